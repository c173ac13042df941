// The parse tree: the typed nodes that the parser builds and the executor
// walks, with Go's text forms of each node (used in error messages).
//
// Nodes live in a ParseUnit (one per Parse call) that owns them and the
// template text; they point at each other with plain pointers and never
// change after parsing, so any number of executions may share them.
// Internal to the engine.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "texttemplate/value.h"

namespace texttemplate::detail {

enum class NodeType : uint8_t {
  kText,
  kAction,
  kBool,
  kChain,
  kCommand,
  kDot,
  kField,
  kIdentifier,
  kIf,
  kList,
  kNil,
  kNumber,
  kPipe,
  kRange,
  kString,
  kTemplate,
  kVariable,
  kWith,
  kBreak,
  kContinue,
  kEnd,   // parser only
  kElse,  // parser only
};

struct Node {
  Node(NodeType t, uint32_t p) : type(t), pos(p) {}
  virtual ~Node() = default;
  NodeType type;
  uint32_t pos;  // byte offset in the template text
};

struct ListNode;
struct PipeNode;

struct TextNode final : Node {
  TextNode(uint32_t p, std::string_view t) : Node(NodeType::kText, p), text(t) {}
  std::string text;
};

struct CommandNode final : Node {
  explicit CommandNode(uint32_t p) : Node(NodeType::kCommand, p) {}
  std::vector<Node*> args;
};

struct VariableNode final : Node {
  VariableNode(uint32_t p, std::vector<std::string> id)
      : Node(NodeType::kVariable, p), ident(std::move(id)) {}
  std::vector<std::string> ident;  // "$x", then field names
  int slot = -1;                   // index in the variable stack
  // A declared variable: the slot of the variable of the same name it
  // hides (-1: none), which a use reaches when the declaration was skipped.
  int outer = -1;
};

struct PipeNode final : Node {
  PipeNode(uint32_t p, int l) : Node(NodeType::kPipe, p), line(l) {}
  int line;
  bool is_assign = false;
  std::vector<VariableNode*> decl;
  std::vector<CommandNode*> cmds;
};

struct ActionNode final : Node {
  ActionNode(uint32_t p, PipeNode* pp) : Node(NodeType::kAction, p), pipe(pp) {}
  PipeNode* pipe;
};

struct IdentifierNode final : Node {
  IdentifierNode(uint32_t p, std::string_view id, int s)
      : Node(NodeType::kIdentifier, p), ident(id), slot(s) {}
  std::string ident;
  int slot;  // index in the set's function table
};

struct FieldNode final : Node {
  FieldNode(uint32_t p, std::vector<std::string> id)
      : Node(NodeType::kField, p), ident(std::move(id)) {}
  std::vector<std::string> ident;  // without the dots
};

struct ChainNode final : Node {
  ChainNode(uint32_t p, Node* n) : Node(NodeType::kChain, p), node(n) {}
  Node* node;
  std::vector<std::string> field;  // without the dots
};

struct BoolNode final : Node {
  BoolNode(uint32_t p, bool v) : Node(NodeType::kBool, p), value(v) {}
  bool value;
};

struct NumberNode final : Node {
  NumberNode(uint32_t p, std::string_view t) : Node(NodeType::kNumber, p), text(t) {}
  bool is_int = false;
  bool is_uint = false;
  bool is_float = false;
  bool is_complex = false;
  int64_t int64 = 0;
  uint64_t uint64 = 0;
  double float64 = 0;
  std::complex<double> complex128;
  std::string text;
  // The value as an interface{} argument: complex, else float when written
  // as one, else int.
  Value natural;
};

struct StringNode final : Node {
  StringNode(uint32_t p, std::string_view q, std::string t)
      : Node(NodeType::kString, p), quoted(q), value(std::move(t)) {}
  std::string quoted;
  Value value;  // the string
};

struct BranchNode final : Node {
  BranchNode(NodeType t, uint32_t p, int l) : Node(t, p), line(l) {}
  int line;
  PipeNode* pipe = nullptr;
  ListNode* list = nullptr;
  ListNode* else_list = nullptr;
};

struct TemplateNode final : Node {
  TemplateNode(uint32_t p, int l, std::string n, PipeNode* pp)
      : Node(NodeType::kTemplate, p), line(l), name(std::move(n)), pipe(pp) {}
  int line;
  std::string name;
  PipeNode* pipe;  // may be null
};

struct ListNode final : Node {
  explicit ListNode(uint32_t p) : Node(NodeType::kList, p) {}
  std::vector<Node*> nodes;
};

// Node types without payload: dot, nil, break, continue, end, else.
struct LeafNode final : Node {
  LeafNode(NodeType t, uint32_t p) : Node(t, p) {}
};

// The text of one Parse call and every node parsed from it.
struct ParseUnit {
  std::string text;
  std::string parse_name;  // the name the text was parsed under
  std::vector<std::unique_ptr<Node>> nodes;

  template <typename T, typename... Args>
  T* New(Args&&... args) {
    auto n = std::make_unique<T>(std::forward<Args>(args)...);
    T* p = n.get();
    nodes.push_back(std::move(n));
    return p;
  }
};

// One named template: its root list and the unit that owns it.
struct Tree {
  std::string name;
  std::shared_ptr<const ParseUnit> unit;
  ListNode* root = nullptr;
};

// Go's String() of a node, appended to out.
void WriteNode(const Node* n, std::string* out);
std::string NodeString(const Node* n);
// True when the list holds nothing but white-space text (Go's IsEmptyTree).
bool IsEmptyTree(const Node* n);

}  // namespace texttemplate::detail
