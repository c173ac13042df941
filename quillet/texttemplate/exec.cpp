#include "texttemplate/exec.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "texttemplate/print.h"
#include "texttemplate/strconv.h"

namespace texttemplate::detail {

namespace {

// Parameter kinds: the public Type values plus reflect.Value, which the
// built-ins use to receive any value unconverted (even "no value").
enum class PKind : uint8_t {
  kAny,
  kBool,
  kInt,
  kUint,
  kFloat,
  kString,
  kStringList,
  kList,
  kMap,
  kReflect,
};

PKind ToPKind(Type t) { return static_cast<PKind>(t); }

std::string_view PKindName(PKind k) {
  if (k == PKind::kReflect) return "reflect.Value";
  return TypeName(static_cast<Type>(k));
}

struct Signature {
  std::vector<PKind> params;
  bool variadic;
};

struct BuiltinInfo {
  const char* name;
  Builtin id;
  Signature sig;
};

// Never destroyed: templates may execute on other threads while the process
// ends.
const std::vector<BuiltinInfo>& Builtins() {
  static const std::vector<BuiltinInfo>& table = *new std::vector<BuiltinInfo>{
      {"and", Builtin::kAnd, {{PKind::kReflect, PKind::kReflect}, true}},
      {"call", Builtin::kCall, {{PKind::kReflect, PKind::kReflect}, true}},
      {"html", Builtin::kHtml, {{PKind::kAny}, true}},
      {"index", Builtin::kIndex, {{PKind::kReflect, PKind::kReflect}, true}},
      {"slice", Builtin::kSlice, {{PKind::kReflect, PKind::kReflect}, true}},
      {"js", Builtin::kJs, {{PKind::kAny}, true}},
      {"len", Builtin::kLen, {{PKind::kReflect}, false}},
      {"not", Builtin::kNot, {{PKind::kReflect}, false}},
      {"or", Builtin::kOr, {{PKind::kReflect, PKind::kReflect}, true}},
      {"print", Builtin::kPrint, {{PKind::kAny}, true}},
      {"printf", Builtin::kPrintf, {{PKind::kString, PKind::kAny}, true}},
      {"println", Builtin::kPrintln, {{PKind::kAny}, true}},
      {"urlquery", Builtin::kUrlquery, {{PKind::kAny}, true}},
      {"eq", Builtin::kEq, {{PKind::kReflect, PKind::kReflect}, true}},
      {"ge", Builtin::kGe, {{PKind::kReflect, PKind::kReflect}, false}},
      {"gt", Builtin::kGt, {{PKind::kReflect, PKind::kReflect}, false}},
      {"le", Builtin::kLe, {{PKind::kReflect, PKind::kReflect}, false}},
      {"lt", Builtin::kLt, {{PKind::kReflect, PKind::kReflect}, false}},
      {"ne", Builtin::kNe, {{PKind::kReflect, PKind::kReflect}, false}},
  };
  return table;
}

struct ExecFailure {
  std::string message;
};

enum class Control { kNormal, kBreak, kContinue };

struct VarEntry {
  Value value;
  bool iface;  // held as interface{} (a list or map element)
};

// Where the thread's stack ends, so that deep recursion stops with an error
// instead of overflowing. 0 when unknown.
uintptr_t ThreadStackLow() {
  thread_local uintptr_t low = 0;
  thread_local bool known = false;
  if (!known) {
    known = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) low = reinterpret_cast<uintptr_t>(addr);
      pthread_attr_destroy(&attr);
    }
  }
  return low;
}

// A value of a basic kind for comparisons, after Go's indirectInterface.
enum class BasicKind { kInvalid, kBool, kInt, kUint, kFloat, kString };

BasicKind BasicKindOf(const Value& v) {
  switch (v.kind()) {
    case Kind::kBool:
      return BasicKind::kBool;
    case Kind::kInt:
      return BasicKind::kInt;
    case Kind::kUint:
      return BasicKind::kUint;
    case Kind::kFloat:
      return BasicKind::kFloat;
    case Kind::kString:
      return BasicKind::kString;
    default:
      return BasicKind::kInvalid;
  }
}

bool IsNilish(const Value& v) { return !v.valid() || v.is_nil(); }

// A []string, as Go's type rules see it: a list made as a list of strings.
bool IsStringList(const Value& v) {
  return v.is_list() && v.TypeName() == "[]string" &&
         std::all_of(v.list().begin(), v.list().end(),
                     [](const Value& e) { return e.is_string(); });
}

// Whether v already has the declared kind; kAny and kReflect take anything.
bool HasKind(const Value& v, PKind kind) {
  switch (kind) {
    case PKind::kAny:
    case PKind::kReflect:
      return true;
    case PKind::kBool:
      return v.is_bool();
    case PKind::kInt:
      return v.is_int();
    case PKind::kUint:
      return v.is_uint();
    case PKind::kFloat:
      return v.is_float();
    case PKind::kString:
      return v.is_string();
    case PKind::kStringList:
      return IsStringList(v);
    case PKind::kList:
      return v.is_list() && v.TypeName() == "[]interface {}";
    case PKind::kMap:
      return v.is_map();
  }
  return false;
}

class State {
 public:
  State(const TemplateSet& set, const Tree& tree, std::string* out, const OutputWriter* sink)
      : set_(set), tmpl_(&tree), out_(out), sink_(sink) {
    vars_.reserve(16);
    args_.reserve(32);
    volatile char here = 0;
    uintptr_t sp = reinterpret_cast<uintptr_t>(&here);
    uintptr_t low = ThreadStackLow();
    constexpr uintptr_t kMargin = 512 * 1024;
    if (low != 0 && sp > low) {
      uintptr_t avail = sp - low;
      stack_limit_ = avail > 2 * kMargin ? low + kMargin : low + avail / 2;
    } else {
      stack_limit_ = sp > 4 * 1024 * 1024 ? sp - 4 * 1024 * 1024 : 0;
    }
  }

  void Run(const Value& data) {
    Value dot = data.is_nil() ? Value::NoValue() : data;
    vars_.push_back({dot, false});
    frame_ = 0;
    if (tmpl_->root == nullptr) {
      at_ = nullptr;
      Errorf(Quote(tmpl_->name) + " is an incomplete or empty template");
    }
    Walk(dot, tmpl_->root);
    if (sink_ != nullptr) Flush();
  }

 private:
  [[noreturn]] void Errorf(const std::string& msg) {
    std::string text = "template: ";
    if (at_ == nullptr) {
      text += tmpl_->name + ": " + msg;
    } else {
      const std::string& src = tmpl_->unit->text;
      size_t pos = std::min<size_t>(at_->pos, src.size());
      size_t nl = src.rfind('\n', pos == 0 ? std::string::npos : pos - 1);
      if (pos == 0) nl = std::string::npos;
      size_t col = nl == std::string::npos ? pos : pos - nl - 1;
      size_t line = 1 + static_cast<size_t>(std::count(
                            src.begin(), src.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
      text += tmpl_->unit->parse_name + ":" + std::to_string(line) + ":" + std::to_string(col) +
              ": executing " + Quote(tmpl_->name) + " at <" + NodeString(at_) + ">: " + msg;
    }
    throw ExecFailure{std::move(text)};
  }

  void CheckStack() {
    volatile char here = 0;
    if (reinterpret_cast<uintptr_t>(&here) < stack_limit_) {
      Errorf("exceeded maximum template depth (" + std::to_string(kMaxExecDepth) + ")");
    }
  }

  void Step() {
    if (set_.limits.max_steps != 0 && ++steps_ > set_.limits.max_steps) {
      Errorf("exceeded maximum number of execution steps (" +
             std::to_string(set_.limits.max_steps) + ")");
    }
  }

  // Under an output budget, the text that functions produce counts too (up
  // to eight times the budget), so that building and dropping large strings
  // in a loop also ends.
  void CountProduced(const Value& v) {
    if (!v.is_string()) return;
    produced_ += v.str().size();
    if (v.str().size() > set_.limits.max_output_bytes ||
        produced_ / 8 > set_.limits.max_output_bytes) {
      Errorf("exceeded maximum output size (" + std::to_string(set_.limits.max_output_bytes) +
             " bytes)");
    }
  }

  void CheckOutput() {
    if (set_.limits.max_output_bytes != 0 &&
        out_->size() + flushed_ - out_start_ > set_.limits.max_output_bytes) {
      Errorf("exceeded maximum output size (" + std::to_string(set_.limits.max_output_bytes) +
             " bytes)");
    }
  }

  // With a writer, the output is handed on in pieces of about kFlushBytes,
  // so that memory stays bounded whatever the size of the output.
  static constexpr size_t kFlushBytes = 64 * 1024;

  void Wrote() {
    if (set_.limits.max_output_bytes != 0) CheckOutput();
    if (sink_ != nullptr && out_->size() >= kFlushBytes) Flush();
  }

  // A failed write ends the execution with the writer's error as it is, as
  // Go's executor reports the errors of its io.Writer.
  void Flush() {
    if (out_->empty()) return;
    quillet::Error err = (*sink_)(*out_);
    flushed_ += out_->size();
    out_->clear();
    if (err) throw ExecFailure{err.message()};
  }

  // --- Walking the tree -------------------------------------------------

  Control Walk(const Value& dot, const Node* node) {
    at_ = node;
    switch (node->type) {
      case NodeType::kText:
        out_->append(static_cast<const TextNode*>(node)->text);
        Wrote();
        return Control::kNormal;
      case NodeType::kList:
        for (const Node* n : static_cast<const ListNode*>(node)->nodes) {
          Control c = Walk(dot, n);
          if (c != Control::kNormal) return c;
        }
        return Control::kNormal;
      case NodeType::kAction: {
        Step();
        const PipeNode* pipe = static_cast<const ActionNode*>(node)->pipe;
        Value v = EvalPipeline(dot, pipe);
        if (pipe->decl.empty()) {
          at_ = node;
          PrintAction(out_, v);
          Wrote();
        }
        return Control::kNormal;
      }
      case NodeType::kIf:
      case NodeType::kWith:
        return WalkIfOrWith(dot, static_cast<const BranchNode*>(node));
      case NodeType::kRange:
        return WalkRange(dot, static_cast<const BranchNode*>(node));
      case NodeType::kTemplate:
        WalkTemplate(dot, static_cast<const TemplateNode*>(node));
        return Control::kNormal;
      case NodeType::kBreak:
        return Control::kBreak;
      case NodeType::kContinue:
        return Control::kContinue;
      default:
        Errorf("unknown node: " + NodeString(node));
    }
  }

  Control WalkIfOrWith(const Value& dot, const BranchNode* node) {
    CheckStack();
    Step();
    size_t mark = vars_.size();
    Value val = EvalPipeline(dot, node->pipe);
    Control c = Control::kNormal;
    if (val.Truth()) {
      if (node->type == NodeType::kWith) {
        bool saved = std::exchange(dot_iface_, false);
        c = Walk(val, node->list);
        dot_iface_ = saved;
      } else {
        c = Walk(dot, node->list);
      }
    } else if (node->else_list != nullptr) {
      c = Walk(dot, node->else_list);
    }
    vars_.resize(mark);
    return c;
  }

  // One turn of a range loop; returns false when the loop must stop.
  bool RangeTurn(const BranchNode* r, size_t mark, const Value& index, const Value& elem,
                 bool elem_iface) {
    at_ = r;
    Step();
    size_t ndecl = r->pipe->decl.size();
    if (ndecl > 0) vars_[mark - 1] = {elem, elem_iface};
    if (ndecl > 1) vars_[mark - 2] = {index, false};
    bool saved = std::exchange(dot_iface_, elem_iface);
    Control c = Walk(elem, r->list);
    dot_iface_ = saved;
    vars_.resize(mark);
    return c != Control::kBreak;
  }

  Control WalkRange(const Value& dot, const BranchNode* r) {
    CheckStack();
    at_ = r;
    size_t outer = vars_.size();
    Value val = EvalPipeline(dot, r->pipe);
    size_t mark = vars_.size();
    bool ran = false;
    switch (val.kind()) {
      case Kind::kList: {
        // Hold the list while iterating; the body may not change its length
        // in a way that would invalidate the loop (lists are shared, but
        // functions that reorder in place keep the size).
        const List& items = val.list();
        size_t n = items.size();
        for (size_t i = 0; i < n && i < items.size(); ++i) {
          ran = true;
          if (!RangeTurn(r, mark, Value(static_cast<int64_t>(i)), items[i], true)) break;
        }
        break;
      }
      case Kind::kMap: {
        for (const auto& [key, value] : val.map()) {
          ran = true;
          if (!RangeTurn(r, mark, Value(key), value, true)) break;
        }
        break;
      }
      case Kind::kInt:
      case Kind::kUint: {
        if (r->pipe->decl.size() > 1) {
          Errorf("can't use " + Sprint1(val) + " to iterate over more than one variable");
        }
        if (val.is_int()) {
          for (int64_t i = 0; i < val.int_value(); ++i) {
            ran = true;
            if (!RangeTurn(r, mark, Value(), Value(i), false)) break;
          }
        } else {
          for (uint64_t i = 0; i < val.uint_value(); ++i) {
            ran = true;
            if (!RangeTurn(r, mark, Value(), Value(i), false)) break;
          }
        }
        break;
      }
      case Kind::kInvalid:
        break;
      default:
        Errorf("range can't iterate over " + Sprint1(val));
    }
    if (!ran && r->else_list != nullptr) {
      Control c = Walk(dot, r->else_list);
      vars_.resize(outer);
      return c == Control::kNormal ? c : c;
    }
    vars_.resize(outer);
    return Control::kNormal;
  }

  void WalkTemplate(const Value& dot, const TemplateNode* t) {
    at_ = t;
    auto it = set_.trees.find(t->name);
    if (it == set_.trees.end() || it->second.root == nullptr) {
      Errorf("template " + Quote(t->name) + " not defined");
    }
    if (depth_ >= kMaxExecDepth) {
      Errorf("exceeded maximum template depth (" + std::to_string(kMaxExecDepth) + ")");
    }
    CheckStack();
    Step();
    Value new_dot = t->pipe != nullptr ? EvalPipeline(dot, t->pipe) : Value::NoValue();
    const Tree* saved_tmpl = tmpl_;
    size_t saved_frame = frame_;
    bool saved_iface = std::exchange(dot_iface_, false);
    size_t mark = vars_.size();
    ++depth_;
    tmpl_ = &it->second;
    frame_ = vars_.size();
    vars_.push_back({new_dot, false});
    Walk(new_dot, tmpl_->root);
    vars_.resize(mark);
    --depth_;
    tmpl_ = saved_tmpl;
    frame_ = saved_frame;
    dot_iface_ = saved_iface;
  }

  // --- Evaluating pipelines ---------------------------------------------

  Value EvalPipeline(const Value& dot, const PipeNode* pipe) {
    CheckStack();
    at_ = pipe;
    Value value;
    const Value* final = nullptr;
    for (const CommandNode* cmd : pipe->cmds) {
      value = EvalCommand(dot, cmd, final);
      // A nil interface{} becomes "no value", as Go's pipeline does.
      if (value.is_nil()) value = Value::NoValue();
      final = &value;
    }
    for (const VariableNode* var : pipe->decl) {
      if (pipe->is_assign) {
        VarAt(var, /*report_at=*/false) = {value, false};
      } else {
        vars_.push_back({value, false});
      }
    }
    return value;
  }

  VarEntry& VarAt(const VariableNode* var, bool report_at = true) {
    size_t idx = frame_ + static_cast<size_t>(var->slot);
    if (var->slot < 0 || idx >= vars_.size()) {
      if (report_at) at_ = var;
      Errorf("undefined variable: " + var->ident[0]);
    }
    return vars_[idx];
  }

  void NotAFunction(std::span<Node* const> args, const Value* final) {
    if (args.size() > 1 || final != nullptr) {
      Errorf("can't give argument to non-function " + NodeString(args[0]));
    }
  }

  Value EvalCommand(const Value& dot, const CommandNode* cmd, const Value* final) {
    Node* first = cmd->args[0];
    std::span<Node* const> args(cmd->args);
    switch (first->type) {
      case NodeType::kField:
        return EvalFieldNode(dot, static_cast<const FieldNode*>(first), args, final);
      case NodeType::kChain:
        return EvalChainNode(dot, static_cast<const ChainNode*>(first), args, final);
      case NodeType::kIdentifier:
        return EvalFunction(dot, static_cast<const IdentifierNode*>(first), cmd, args, final);
      case NodeType::kPipe:
        NotAFunction(args, final);
        return EvalPipeline(dot, static_cast<const PipeNode*>(first));
      case NodeType::kVariable:
        return EvalVariableNode(dot, static_cast<const VariableNode*>(first), args, final);
      default:
        break;
    }
    at_ = first;
    NotAFunction(args, final);
    switch (first->type) {
      case NodeType::kBool:
        return Value(static_cast<const BoolNode*>(first)->value);
      case NodeType::kDot:
        return dot;
      case NodeType::kNil:
        Errorf("nil is not a command");
      case NodeType::kNumber:
        return IdealConstant(static_cast<const NumberNode*>(first));
      case NodeType::kString:
        return static_cast<const StringNode*>(first)->value;
      default:
        Errorf("can't evaluate command " + Quote(NodeString(first)));
    }
  }

  Value IdealConstant(const NumberNode* n) {
    if (n->is_complex) Errorf("complex constant " + n->text + " is not supported");
    if (!n->natural.valid()) Errorf(n->text + " overflows int");
    return n->natural;
  }

  Value EvalFieldNode(const Value& dot, const FieldNode* field, std::span<Node* const> args,
                      const Value* final) {
    at_ = field;
    return EvalFieldChain(dot, dot, dot_iface_, field, field->ident, args, final);
  }

  Value EvalChainNode(const Value& dot, const ChainNode* chain, std::span<Node* const> args,
                      const Value* final) {
    at_ = chain;
    if (chain->node->type == NodeType::kNil) {
      Errorf("indirection through explicit nil in " + NodeString(chain));
    }
    Value pipe = EvalArg(dot, PKind::kReflect, chain->node);
    return EvalFieldChain(dot, pipe, false, chain, chain->field, args, final);
  }

  Value EvalVariableNode(const Value& dot, const VariableNode* var, std::span<Node* const> args,
                         const Value* final) {
    at_ = var;
    const VarEntry& entry = VarAt(var);
    if (var->ident.size() == 1) {
      NotAFunction(args, final);
      return entry.value;
    }
    Value receiver = entry.value;
    return EvalFieldChain(dot, receiver, entry.iface, var,
                          std::span<const std::string>(var->ident).subspan(1), args, final);
  }

  Value EvalFieldChain(const Value& dot, Value receiver, bool iface, const Node* node,
                       std::span<const std::string> ident, std::span<Node* const> args,
                       const Value* final) {
    size_t n = ident.size();
    for (size_t i = 0; i + 1 < n; ++i) {
      receiver = EvalField(dot, ident[i], node, {}, nullptr, receiver, &iface);
    }
    return EvalField(dot, ident[n - 1], node, args, final, receiver, &iface);
  }

  // .name on receiver; *iface says whether receiver is held as interface{}
  // and is updated for the result.
  Value EvalField(const Value& dot, const std::string& name, const Node* node,
                  std::span<Node* const> args, const Value* final, const Value& receiver,
                  bool* iface) {
    if (!receiver.valid()) {
      if (set_.missing_key == MissingKey::kError) {
        Errorf("nil data; no entry for key " + Quote(name));
      }
      return Value::NoValue();
    }
    if (receiver.is_nil()) Errorf("nil pointer evaluating interface {}." + name);
    bool has_args = args.size() > 1 || final != nullptr;
    if (receiver.is_object()) {
      const Object& obj = receiver.object();
      if (const Function* method = obj.Method(name)) {
        *iface = false;
        return CallFunction(dot, *method, Builtin::kNone, name, node, args, final, &receiver);
      }
      Value field;
      if (obj.Field(name, &field)) {
        if (has_args) Errorf(name + " has arguments but cannot be invoked as function");
        *iface = false;
        return field;
      }
    } else if (receiver.is_map()) {
      if (has_args) Errorf(name + " is not a method but has arguments");
      const Map& m = receiver.map();
      auto it = m.find(name);
      *iface = true;
      if (it != m.end()) return it->second;
      switch (set_.missing_key) {
        case MissingKey::kInvalid:
          return Value::NoValue();
        case MissingKey::kZero:
          return Value();
        case MissingKey::kError:
          Errorf("map has no entry for key " + Quote(name));
      }
    }
    Errorf("can't evaluate field " + name + " in type " +
           std::string(*iface ? std::string_view("interface {}") : receiver.TypeName()));
  }

  Value EvalFunction(const Value& dot, const IdentifierNode* node, const Node* cmd,
                     std::span<Node* const> args, const Value* final) {
    at_ = node;
    const FuncSlot& slot = set_.funcs[static_cast<size_t>(node->slot)];
    if (slot.fn)
      return CallFunction(dot, slot.fn, Builtin::kNone, slot.name, cmd, args, final, nullptr);
    if (slot.builtin == Builtin::kNone) Errorf(Quote(node->ident) + " is not a defined function");
    return CallBuiltin(dot, slot.builtin, slot.name, cmd, args, final);
  }

  // --- Arguments -----------------------------------------------------------

  // The nil of a parameter kind that has one: an empty interface, list or
  // map.
  static std::optional<Value> NilOf(PKind kind) {
    switch (kind) {
      case PKind::kAny:
      case PKind::kReflect:
        return Value();
      case PKind::kStringList:
        return Value::TypedList({}, "[]string");
      case PKind::kList:
        return Value(List{});
      case PKind::kMap:
        return Value(Map{});
      default:
        return std::nullopt;
    }
  }

  Value ValidateType(const Value& value, PKind kind) {
    if (!value.valid()) {
      if (kind == PKind::kReflect) return value;
      if (auto nil = NilOf(kind)) return *nil;
      Errorf("invalid value; expected " + std::string(PKindName(kind)));
    }
    if (HasKind(value, kind)) return value;
    Errorf("wrong type for value; expected " + std::string(PKindName(kind)) + "; got " +
           std::string(value.is_nil() ? std::string_view("interface {}") : value.TypeName()));
  }

  Value EvalArg(const Value& dot, PKind kind, const Node* n) {
    at_ = n;
    switch (n->type) {
      case NodeType::kDot:
        return ValidateType(dot, kind);
      case NodeType::kNil:
        if (auto nil = NilOf(kind)) return *nil;
        Errorf("cannot assign nil to " + std::string(PKindName(kind)));
      case NodeType::kField: {
        Node* const self[] = {const_cast<Node*>(n)};
        return ValidateType(EvalFieldNode(dot, static_cast<const FieldNode*>(n),
                                          std::span<Node* const>(self, 1), nullptr),
                            kind);
      }
      case NodeType::kVariable:
        return ValidateType(EvalVariableNode(dot, static_cast<const VariableNode*>(n), {}, nullptr),
                            kind);
      case NodeType::kPipe:
        return ValidateType(EvalPipeline(dot, static_cast<const PipeNode*>(n)), kind);
      case NodeType::kIdentifier:
        return ValidateType(
            EvalFunction(dot, static_cast<const IdentifierNode*>(n), n, {}, nullptr), kind);
      case NodeType::kChain:
        return ValidateType(EvalChainNode(dot, static_cast<const ChainNode*>(n), {}, nullptr),
                            kind);
      default:
        break;
    }
    switch (kind) {
      case PKind::kBool:
        if (n->type == NodeType::kBool) return Value(static_cast<const BoolNode*>(n)->value);
        Errorf("expected bool; found " + NodeString(n));
      case PKind::kFloat:
        if (n->type == NodeType::kNumber && static_cast<const NumberNode*>(n)->is_float) {
          return Value(static_cast<const NumberNode*>(n)->float64);
        }
        Errorf("expected float; found " + NodeString(n));
      case PKind::kInt:
        if (n->type == NodeType::kNumber && static_cast<const NumberNode*>(n)->is_int) {
          return Value(static_cast<const NumberNode*>(n)->int64);
        }
        Errorf("expected integer; found " + NodeString(n));
      case PKind::kUint:
        if (n->type == NodeType::kNumber && static_cast<const NumberNode*>(n)->is_uint) {
          return Value(static_cast<const NumberNode*>(n)->uint64);
        }
        Errorf("expected unsigned integer; found " + NodeString(n));
      case PKind::kString:
        if (n->type == NodeType::kString) return static_cast<const StringNode*>(n)->value;
        Errorf("expected string; found " + NodeString(n));
      case PKind::kAny:
      case PKind::kReflect:
        switch (n->type) {
          case NodeType::kBool:
            return Value(static_cast<const BoolNode*>(n)->value);
          case NodeType::kNumber:
            return IdealConstant(static_cast<const NumberNode*>(n));
          case NodeType::kString:
            return static_cast<const StringNode*>(n)->value;
          default:
            Errorf("can't handle assignment of " + NodeString(n) + " to empty interface argument");
        }
      default:
        Errorf("can't handle " + NodeString(n) + " for arg of type " +
               std::string(PKindName(kind)));
    }
  }

  // Checks the argument count against the signature and evaluates the
  // arguments onto args_ (from base); returns how many there are.
  size_t EvalCallArgs(const Value& dot, std::span<const PKind> params, bool variadic,
                      const std::string& name, std::span<Node* const> args, const Value* final) {
    if (!args.empty()) args = args.subspan(1);  // the function's own node
    size_t num_in = args.size() + (final != nullptr ? 1 : 0);
    size_t num_fixed = args.size();
    if (variadic) {
      num_fixed = params.size() - 1;
      if (num_in < num_fixed) {
        Errorf("wrong number of args for " + name + ": want at least " +
               std::to_string(params.size() - 1) + " got " + std::to_string(args.size()));
      }
    } else if (num_in != params.size()) {
      Errorf("wrong number of args for " + name + ": want " + std::to_string(params.size()) +
             " got " + std::to_string(num_in));
    }
    size_t i = 0;
    for (; i < num_fixed && i < args.size(); ++i) {
      Value v = EvalArg(dot, params[i], args[i]);
      args_.push_back(std::move(v));
    }
    if (variadic) {
      PKind elem = params.back();
      for (; i < args.size(); ++i) {
        Value v = EvalArg(dot, elem, args[i]);
        args_.push_back(std::move(v));
      }
    }
    if (final != nullptr) {
      PKind t = params.empty() ? PKind::kAny : params.back();
      if (variadic && num_in - 1 < num_fixed) t = params[num_in - 1];
      Value v = ValidateType(*final, t);
      args_.push_back(std::move(v));
    }
    return num_in;
  }

  // Keeps the argument stack balanced even when evaluation fails.
  struct ArgFrame {
    explicit ArgFrame(std::vector<Value>* a) : args(a), base(a->size()) {}
    ~ArgFrame() { args->resize(base); }
    std::span<const Value> Span() const {
      return std::span<const Value>(args->data() + base, args->size() - base);
    }
    std::vector<Value>* args;
    size_t base;
  };

  Value CallFunction(const Value& dot, const Function& fn, Builtin, const std::string& name,
                     const Node* node, std::span<Node* const> args, const Value* final,
                     const Value* receiver) {
    Step();
    std::span<const Type> types = fn.params();
    std::array<PKind, 8> small;
    std::vector<PKind> big;
    std::span<const PKind> params;
    if (types.size() <= small.size()) {
      for (size_t i = 0; i < types.size(); ++i) small[i] = ToPKind(types[i]);
      params = std::span<const PKind>(small.data(), types.size());
    } else {
      for (Type t : types) big.push_back(ToPKind(t));
      params = big;
    }
    if (fn.variadic() && params.empty()) Errorf("can't call function " + Quote(name));
    ArgFrame frame(&args_);
    if (receiver != nullptr) args_.push_back(*receiver);
    EvalCallArgs(dot, params, fn.variadic(), name, args, final);
    Result<Value> r = fn.Call(frame.Span());
    if (!r.ok()) {
      at_ = node;
      Errorf("error calling " + name + ": " + r.error().message());
    }
    if (set_.limits.max_output_bytes != 0) CountProduced(*r);
    return std::move(r).value();
  }

  // --- Built-ins ------------------------------------------------------------

  Value CallBuiltin(const Value& dot, Builtin id, const std::string& name, const Node* node,
                    std::span<Node* const> args, const Value* final) {
    Step();
    const BuiltinInfo& info = Builtins()[static_cast<size_t>(id)];
    const std::vector<PKind>& params = info.sig.params;
    if (id == Builtin::kAnd || id == Builtin::kOr) {
      std::span<Node* const> rest = args.empty() ? args : args.subspan(1);
      size_t num_in = rest.size() + (final != nullptr ? 1 : 0);
      if (num_in < 1) {
        Errorf("wrong number of args for " + name + ": want at least 1 got " +
               std::to_string(rest.size()));
      }
      Value v;
      bool want = id == Builtin::kOr;
      for (Node* a : rest) {
        v = EvalArg(dot, PKind::kReflect, a);
        if (v.Truth() == want) return v;
      }
      if (final != nullptr) v = *final;
      return v;
    }
    ArgFrame frame(&args_);
    EvalCallArgs(dot, params, info.sig.variadic, name, args, final);
    std::span<const Value> argv = frame.Span();
    std::string err;
    Value result = RunBuiltin(id, argv, &err);
    if (!err.empty()) {
      at_ = node;
      Errorf("error calling " + name + ": " + err);
    }
    if (set_.limits.max_output_bytes != 0) CountProduced(result);
    return result;
  }

  static std::string Sprint1(const Value& v) {
    std::string s;
    Value one[] = {v};
    Sprint(&s, one);
    return s;
  }

  static std::string EvalArgsText(std::span<const Value> args) {
    if (args.size() == 1 && args[0].is_string()) return std::string(args[0].str());
    std::vector<Value> printable(args.begin(), args.end());
    for (Value& v : printable) {
      if (!v.valid() || v.is_nil()) v = Value("<no value>");
    }
    std::string s;
    Sprint(&s, printable);
    return s;
  }

  static Value Unwrap(const Value& v) { return v.is_nil() ? Value::NoValue() : v; }

  // Go's indexArg: an integer index within [0, cap].
  static bool IndexArg(const Value& raw, size_t cap, int64_t* x, std::string* err) {
    Value index = Unwrap(raw);
    if (index.is_int()) {
      *x = index.int_value();
    } else if (index.is_uint()) {
      *x = static_cast<int64_t>(index.uint_value());
    } else if (!index.valid()) {
      *err = "cannot index slice/array with nil";
      return false;
    } else {
      *err = "cannot index slice/array with type " + std::string(index.TypeName());
      return false;
    }
    if (*x < 0 || static_cast<uint64_t>(*x) > cap) {
      *err = "index out of range: " + std::to_string(*x);
      return false;
    }
    return true;
  }

  Value RunBuiltin(Builtin id, std::span<const Value> argv, std::string* err) {
    switch (id) {
      case Builtin::kNot:
        return Value(!argv[0].Truth());
      case Builtin::kLen: {
        const Value& item = argv[0];
        if (!item.valid()) {
          *err = "reflect: call of reflect.Value.Type on zero Value";
          return {};
        }
        switch (item.kind()) {
          case Kind::kNil:
            *err = "len of nil pointer";
            return {};
          case Kind::kString:
            return Value(static_cast<int64_t>(item.str().size()));
          case Kind::kList:
            return Value(static_cast<int64_t>(item.list().size()));
          case Kind::kMap:
            return Value(static_cast<int64_t>(item.map().size()));
          default:
            *err = "len of type " + std::string(item.TypeName());
            return {};
        }
      }
      case Builtin::kIndex: {
        Value item = Unwrap(argv[0]);
        if (!item.valid()) {
          *err = "index of untyped nil";
          return {};
        }
        for (const Value& index : argv.subspan(1)) {
          if (item.is_nil()) {
            *err = "index of nil pointer";
            return {};
          }
          if (item.is_list() || item.is_string()) {
            size_t len = item.is_list() ? item.list().size() : item.str().size();
            int64_t x;
            if (!IndexArg(index, len, &x, err)) return {};
            if (static_cast<size_t>(x) == len) {
              *err = item.is_list() ? "reflect: slice index out of range"
                                    : "reflect: string index out of range";
              return {};
            }
            if (item.is_list()) {
              Value next = item.list()[static_cast<size_t>(x)];
              item = std::move(next);
            } else {
              item = Value(static_cast<uint8_t>(item.str()[static_cast<size_t>(x)]));
            }
          } else if (item.is_map()) {
            Value key = Unwrap(index);
            if (!key.valid()) {
              *err = "value is nil; should be of type string";
              return {};
            }
            if (!key.is_string()) {
              *err = "value has type " + std::string(key.TypeName()) + "; should be string";
              return {};
            }
            auto it = item.map().find(key.str());
            Value next = it != item.map().end() ? it->second : Value();
            item = std::move(next);
          } else {
            *err = "can't index item of type " + std::string(item.TypeName());
            return {};
          }
        }
        return item;
      }
      case Builtin::kSlice: {
        Value item = Unwrap(argv[0]);
        std::span<const Value> indexes = argv.subspan(1);
        if (!item.valid()) {
          *err = "slice of untyped nil";
          return {};
        }
        if (indexes.size() > 3) {
          *err = "too many slice indexes: " + std::to_string(indexes.size());
          return {};
        }
        size_t len;
        if (item.is_string()) {
          if (indexes.size() == 3) {
            *err = "cannot 3-index slice a string";
            return {};
          }
          len = item.str().size();
        } else if (item.is_list()) {
          len = item.list().size();
        } else {
          *err = "can't slice item of type " + std::string(item.TypeName());
          return {};
        }
        int64_t idx[3] = {0, static_cast<int64_t>(len), static_cast<int64_t>(len)};
        for (size_t i = 0; i < indexes.size(); ++i) {
          if (!IndexArg(indexes[i], len, &idx[i], err)) return {};
        }
        if (idx[0] > idx[1]) {
          *err = "invalid slice index: " + std::to_string(idx[0]) + " > " + std::to_string(idx[1]);
          return {};
        }
        if (indexes.size() == 3 && idx[1] > idx[2]) {
          *err = "invalid slice index: " + std::to_string(idx[1]) + " > " + std::to_string(idx[2]);
          return {};
        }
        auto from = static_cast<size_t>(idx[0]);
        auto to = static_cast<size_t>(idx[1]);
        if (item.is_string()) return Value(item.str().substr(from, to - from));
        List part(item.list().begin() + static_cast<std::ptrdiff_t>(from),
                  item.list().begin() + static_cast<std::ptrdiff_t>(to));
        std::string_view type = item.TypeName();
        return type == "[]interface {}" ? Value(std::move(part))
                                        : Value::TypedList(std::move(part), type);
      }
      case Builtin::kPrint: {
        std::string s;
        Sprint(&s, argv);
        return Value(std::move(s));
      }
      case Builtin::kPrintln: {
        std::string s;
        Sprintln(&s, argv);
        return Value(std::move(s));
      }
      case Builtin::kPrintf: {
        std::string s;
        Sprintf(&s, argv[0].str(), argv.subspan(1));
        return Value(std::move(s));
      }
      case Builtin::kHtml: {
        std::string s;
        HTMLEscape(&s, EvalArgsText(argv));
        return Value(std::move(s));
      }
      case Builtin::kJs: {
        std::string s;
        JSEscape(&s, EvalArgsText(argv));
        return Value(std::move(s));
      }
      case Builtin::kUrlquery: {
        std::string s;
        QueryEscape(&s, EvalArgsText(argv));
        return Value(std::move(s));
      }
      case Builtin::kEq: {
        if (argv.size() < 2) {
          *err = "missing argument for comparison";
          return {};
        }
        for (const Value& b : argv.subspan(1)) {
          int r = Equal(argv[0], b, err);
          if (r < 0) return {};
          if (r > 0) return Value(true);
        }
        return Value(false);
      }
      case Builtin::kNe: {
        int r = Equal(argv[0], argv[1], err);
        if (r < 0) return {};
        return Value(r == 0);
      }
      case Builtin::kLt:
      case Builtin::kLe:
      case Builtin::kGt:
      case Builtin::kGe: {
        int lt = Less(argv[0], argv[1], err);
        if (lt < 0) return {};
        if (id == Builtin::kGe) return Value(lt == 0);
        if (id == Builtin::kLt) return Value(lt == 1);
        int le = lt;
        if (le == 0) {
          le = Equal(argv[0], argv[1], err);
          if (le < 0) return {};
        }
        return Value(id == Builtin::kLe ? le == 1 : le == 0);
      }
      case Builtin::kCall:
        return RunCall(argv, err);
      default:
        *err = "unknown built-in";
        return {};
    }
  }

  // 1: equal, 0: not equal, -1: error (in *err).
  static int Equal(const Value& a0, const Value& b0, std::string* err) {
    Value a = Unwrap(a0);
    Value b = Unwrap(b0);
    BasicKind k1 = BasicKindOf(a);
    BasicKind k2 = BasicKindOf(b);
    if (k1 != k2) {
      if (k1 == BasicKind::kInt && k2 == BasicKind::kUint) {
        return a.int_value() >= 0 && static_cast<uint64_t>(a.int_value()) == b.uint_value();
      }
      if (k1 == BasicKind::kUint && k2 == BasicKind::kInt) {
        return b.int_value() >= 0 && a.uint_value() == static_cast<uint64_t>(b.int_value());
      }
      if (a.valid() && b.valid()) {
        *err = "incompatible types for comparison";
        return -1;
      }
      return 0;
    }
    switch (k1) {
      case BasicKind::kBool:
        return a.boolean() == b.boolean();
      case BasicKind::kFloat:
        return a.float_value() == b.float_value();
      case BasicKind::kInt:
        return a.int_value() == b.int_value();
      case BasicKind::kString:
        return a.str() == b.str();
      case BasicKind::kUint:
        return a.uint_value() == b.uint_value();
      case BasicKind::kInvalid:
        break;
    }
    if (!a.valid() || !b.valid()) return !a.valid() && !b.valid();
    if (a.kind() != b.kind()) {
      *err = "non-comparable types " + Sprintf1("%s", a) + ": " + std::string(a.TypeName()) + ", " +
             std::string(b.TypeName()) + ": " + Sprint1(b);
      return -1;
    }
    if (a.is_object()) {
      if (a.object().TypeName() != b.object().TypeName()) return 0;
      return a.object().Equal(b.object());
    }
    *err = "non-comparable type " + Sprintf1("%s", b) + ": " + std::string(b.TypeName());
    return -1;
  }

  // 1: a < b, 0: not, -1: error.
  static int Less(const Value& a0, const Value& b0, std::string* err) {
    Value a = Unwrap(a0);
    Value b = Unwrap(b0);
    BasicKind k1 = BasicKindOf(a);
    BasicKind k2 = BasicKindOf(b);
    if (k1 == BasicKind::kInvalid || k2 == BasicKind::kInvalid) {
      *err = "invalid type for comparison";
      return -1;
    }
    if (k1 != k2) {
      if (k1 == BasicKind::kInt && k2 == BasicKind::kUint) {
        return a.int_value() < 0 || static_cast<uint64_t>(a.int_value()) < b.uint_value();
      }
      if (k1 == BasicKind::kUint && k2 == BasicKind::kInt) {
        return b.int_value() >= 0 && a.uint_value() < static_cast<uint64_t>(b.int_value());
      }
      *err = "incompatible types for comparison";
      return -1;
    }
    switch (k1) {
      case BasicKind::kBool:
        *err = "invalid type for comparison";
        return -1;
      case BasicKind::kFloat:
        return a.float_value() < b.float_value();
      case BasicKind::kInt:
        return a.int_value() < b.int_value();
      case BasicKind::kString:
        return a.str() < b.str();
      case BasicKind::kUint:
        return a.uint_value() < b.uint_value();
      case BasicKind::kInvalid:
        break;
    }
    return 0;
  }

  static std::string Sprintf1(std::string_view format, const Value& v) {
    std::string s;
    Value one[] = {v};
    Sprintf(&s, format, one);
    return s;
  }

  Value RunCall(std::span<const Value> argv, std::string* err) {
    Value fnv = Unwrap(argv[0]);
    if (!fnv.valid()) {
      *err = "call of nil";
      return {};
    }
    if (!fnv.is_func()) {
      *err = "non-function of type " + std::string(fnv.TypeName());
      return {};
    }
    Function fn = fnv.func();
    std::span<const Value> rest = argv.subspan(1);
    std::span<const Type> params = fn.params();
    size_t num_in = params.size();
    if (fn.variadic()) {
      if (rest.size() < num_in - 1) {
        *err = "wrong number of args: got " + std::to_string(rest.size()) + " want at least " +
               std::to_string(num_in - 1);
        return {};
      }
    } else if (rest.size() != num_in) {
      *err = "wrong number of args: got " + std::to_string(rest.size()) + " want " +
             std::to_string(num_in);
      return {};
    }
    std::vector<Value> call_args;
    call_args.reserve(rest.size());
    for (size_t i = 0; i < rest.size(); ++i) {
      Type t = i < num_in ? params[i] : params.back();
      if (fn.variadic() && i >= num_in - 1) t = params.back();
      Value v = rest[i];
      if (t == Type::kAny && !v.valid()) v = Value();
      const bool ok = HasKind(v, ToPKind(t));
      if (!ok) {
        *err = "arg " + std::to_string(i) + ": " +
               (IsNilish(v) ? "value is nil; should be of type " + std::string(TypeName(t))
                            : "value has type " + std::string(v.TypeName()) + "; should be " +
                                  std::string(TypeName(t)));
        return {};
      }
      call_args.push_back(std::move(v));
    }
    Result<Value> r = fn.Call(call_args);
    if (!r.ok()) {
      *err = r.error().message();
      return {};
    }
    return std::move(r).value();
  }

  const TemplateSet& set_;
  const Tree* tmpl_;
  std::string* out_;          // with a writer: what is not yet handed on
  const OutputWriter* sink_;  // may be null
  uint64_t flushed_ = 0;      // bytes handed on to sink_
  size_t out_start_ = 0;
  const Node* at_ = nullptr;
  std::vector<VarEntry> vars_;
  size_t frame_ = 0;  // index of $ of the running template in vars_
  std::vector<Value> args_;
  bool dot_iface_ = false;
  int depth_ = 0;
  uint64_t steps_ = 0;
  uint64_t produced_ = 0;  // bytes of strings functions returned
  uintptr_t stack_limit_ = 0;

 public:
  void set_out_start(size_t n) { out_start_ = n; }
};

}  // namespace

TemplateSet::TemplateSet() {
  for (const BuiltinInfo& b : Builtins()) {
    func_index[b.name] = static_cast<int>(funcs.size());
    funcs.push_back(FuncSlot{b.name, Function(), b.id});
  }
}

int TemplateSet::FuncSlotOf(std::string_view name) const {
  auto it = func_index.find(name);
  if (it == func_index.end()) return -1;
  const FuncSlot& slot = funcs[static_cast<size_t>(it->second)];
  if (!slot.fn && slot.builtin == Builtin::kNone) return -1;
  return it->second;
}

void TemplateSet::AddFunc(const std::string& name, const Function& fn) {
  auto it = func_index.find(name);
  if (it != func_index.end()) {
    funcs[static_cast<size_t>(it->second)].fn = fn;
    return;
  }
  func_index[name] = static_cast<int>(funcs.size());
  funcs.push_back(FuncSlot{name, fn, Builtin::kNone});
}

quillet::Error Execute(const TemplateSet& set, const Tree& tree, std::string* out,
                       const Value& data, const OutputWriter* sink) {
  State state(set, tree, out, sink);
  state.set_out_start(out->size());
  try {
    state.Run(data);
  } catch (const ExecFailure& f) {
    return quillet::Error(f.message);
  }
  return quillet::Error();
}

void HTMLEscape(std::string* out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '"':
        out->append("&#34;");
        break;
      case '\'':
        out->append("&#39;");
        break;
      case '&':
        out->append("&amp;");
        break;
      case '<':
        out->append("&lt;");
        break;
      case '>':
        out->append("&gt;");
        break;
      case '\0':
        out->append("\xEF\xBF\xBD");
        break;
      default:
        out->push_back(c);
    }
  }
}

void JSEscape(std::string* out, std::string_view s) {
  static const char kHexUpper[] = "0123456789ABCDEF";
  auto unicode = [&](char32_t r) {
    out->append("\\u");
    for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHexUpper[(r >> shift) & 0xF]);
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\':
          out->append("\\\\");
          break;
        case '\'':
          out->append("\\'");
          break;
        case '"':
          out->append("\\\"");
          break;
        case '<':
        case '>':
        case '&':
        case '=':
          unicode(c);
          break;
        default:
          if (c < ' ') {
            unicode(c);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    if (IsPrint(r)) {
      out->append(s.substr(i, w));
    } else {
      unicode(r);
    }
    i += w;
  }
}

void QueryEscape(std::string* out, std::string_view s) {
  static const char kHexUpper[] = "0123456789ABCDEF";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out->push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out->push_back('+');
    } else {
      out->push_back('%');
      out->push_back(kHexUpper[c >> 4]);
      out->push_back(kHexUpper[c & 0xF]);
    }
  }
}

}  // namespace texttemplate::detail
