#include "texttemplate/parse.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <utility>
#include <vector>

#include "texttemplate/lex.h"
#include "texttemplate/strconv.h"
#include "texttemplate/template.h"

namespace texttemplate::detail {

namespace {

struct ParseFailure {
  std::string message;
};

class Parser {
 public:
  Parser(std::string_view name, const std::vector<Item>& items, ParseUnit* unit,
         const FuncLookup& lookup, ParseOutput* out)
      : name_(name), items_(items), unit_(unit), lookup_(lookup), out_(out) {}

  void Run();

 private:
  // Token stream, with Go's look-ahead behaviour (errors report the line of
  // the furthest token read).
  const Item& NextItem() {
    const Item& it = items_[std::min(i_, items_.size() - 1)];
    if (i_ < items_.size()) ++i_;
    furthest_ = std::max(furthest_, i_);
    return it;
  }
  void Backup() { --i_; }
  void BackupTo(const Item& it) { i_ = static_cast<size_t>(&it - items_.data()); }
  const Item& Peek() {
    const Item& it = NextItem();
    Backup();
    return it;
  }
  const Item& NextNonSpace() {
    for (;;) {
      const Item& it = NextItem();
      if (it.type != ItemType::kSpace) return it;
    }
  }
  const Item& PeekNonSpace() {
    const Item& it = NextNonSpace();
    Backup();
    return it;
  }

  [[noreturn]] void Errorf(const std::string& msg) {
    int line = furthest_ == 0 ? 1 : items_[furthest_ - 1].line;
    throw ParseFailure{"template: " + name_ + ":" + std::to_string(line) + ": " + msg};
  }
  [[noreturn]] void Unexpected(const Item& it, std::string_view context) {
    if (it.type == ItemType::kError) {
      std::string extra;
      if (actionLine_ != 0 && actionLine_ != it.line) {
        extra = " in action started at " + name_ + ":" + std::to_string(actionLine_);
        if (it.val.ends_with(" action"))
          extra = extra.substr(std::string_view(" in action").size());
      }
      Errorf(ItemString(it) + extra);
    }
    Errorf("unexpected " + ItemString(it) + " in " + std::string(context));
  }
  const Item& Expect(ItemType type, std::string_view context) {
    const Item& it = NextNonSpace();
    if (it.type != type) Unexpected(it, context);
    return it;
  }
  void Deeper() {
    if (++depth_ > kMaxParseDepth) Errorf("max expression depth exceeded");
  }

  void ParseDefinition(Tree tree);
  void AddTree(Tree tree);
  ListNode* ItemList(Node** end);
  Node* TextOrAction();
  Node* Action();
  Node* BreakControl(const Item& tok, bool is_break);
  PipeNode* Pipeline(std::string_view context, ItemType end);
  void CheckPipeline(PipeNode* pipe, std::string_view context);
  Node* Control(NodeType type, bool allow_else_if, std::string_view context);
  Node* ElseControl();
  Node* BlockControl();
  Node* TemplateControl();
  std::string TemplateName(const Item& tok, std::string_view context);
  CommandNode* Command();
  Node* Operand();
  Node* Term();
  // Kept out of line: Term recurses through Pipeline, and a number's
  // temporaries would otherwise widen every level of that recursion.
  [[gnu::noinline]] NumberNode* Number(const Item& tok);
  VariableNode* UseVar(uint32_t pos, std::string_view name);
  // The stack slot of the innermost variable called name: -1 for a phantom,
  // kNoSlot when there is none.
  static constexpr int kNoSlot = -2;
  int SlotOf(std::string_view name) const;
  std::string UnquoteOrFail(std::string_view lit);

  std::string name_;  // the name errors are reported under
  const std::vector<Item>& items_;
  ParseUnit* unit_;
  const FuncLookup& lookup_;
  ParseOutput* out_;
  size_t i_ = 0;
  size_t furthest_ = 0;
  int actionLine_ = 0;
  int rangeDepth_ = 0;
  int depth_ = 0;
  // Variables in scope, innermost last. A phantom is a name the parser
  // knows but the stack does not hold where it is used: one only assigned
  // to, never declared; one being declared, within its own pipeline; one
  // declared in the first list of a branch, within the else list. Go's
  // parser accepts uses of them, which reach an outer variable of the name
  // or fail when executed. Real variables own the stack slots in order.
  struct VarName {
    std::string name;
    bool phantom;
  };
  int RealVars() const {
    int n = 0;
    for (const VarName& v : vars_) n += v.phantom ? 0 : 1;
    return n;
  }
  std::vector<VarName> vars_;
};

std::vector<std::string> SplitDots(std::string_view s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

void Parser::Run() {
  Tree body;
  body.name = name_;
  vars_ = {{"$", false}};
  body.root = unit_->New<ListNode>(Peek().pos);
  while (Peek().type != ItemType::kEOF) {
    if (Peek().type == ItemType::kLeftDelim) {
      const Item& delim = NextItem();
      if (NextNonSpace().type == ItemType::kDefine) {
        Tree def;
        ParseDefinition(std::move(def));
        continue;
      }
      BackupTo(delim);
    }
    Node* n = TextOrAction();
    if (n->type == NodeType::kEnd || n->type == NodeType::kElse) {
      Errorf("unexpected " + NodeString(n));
    }
    body.root->nodes.push_back(n);
  }
  AddTree(std::move(body));
}

void Parser::AddTree(Tree tree) {
  auto it = out_->trees.find(tree.name);
  if (it == out_->trees.end() || IsEmptyTree(it->second.root)) {
    out_->trees[tree.name] = std::move(tree);
    return;
  }
  if (!IsEmptyTree(tree.root)) {
    Errorf("template: multiple definition of template " + Quote(tree.name));
  }
}

void Parser::ParseDefinition(Tree tree) {
  const Item& tok = NextNonSpace();
  if (tok.type != ItemType::kString && tok.type != ItemType::kRawString) {
    Unexpected(tok, "define clause");
  }
  tree.name = UnquoteOrFail(tok.val);
  Expect(ItemType::kRightDelim, "define clause");
  std::vector<VarName> saved = std::move(vars_);
  vars_ = {{"$", false}};
  Node* end = nullptr;
  tree.root = ItemList(&end);
  if (end->type != NodeType::kEnd) Errorf("unexpected " + NodeString(end) + " in define clause");
  vars_ = std::move(saved);
  AddTree(std::move(tree));
}

ListNode* Parser::ItemList(Node** end) {
  Deeper();
  ListNode* list = unit_->New<ListNode>(PeekNonSpace().pos);
  while (PeekNonSpace().type != ItemType::kEOF) {
    Node* n = TextOrAction();
    if (n->type == NodeType::kEnd || n->type == NodeType::kElse) {
      *end = n;
      --depth_;
      return list;
    }
    list->nodes.push_back(n);
  }
  Errorf("unexpected EOF");
}

Node* Parser::TextOrAction() {
  const Item& tok = NextNonSpace();
  switch (tok.type) {
    case ItemType::kText:
      return unit_->New<TextNode>(tok.pos, tok.val);
    case ItemType::kLeftDelim: {
      actionLine_ = tok.line;
      Node* n = Action();
      actionLine_ = 0;
      return n;
    }
    default:
      Unexpected(tok, "input");
  }
}

Node* Parser::Action() {
  const Item& tok = NextNonSpace();
  switch (tok.type) {
    case ItemType::kBlock:
      return BlockControl();
    case ItemType::kBreak:
      return BreakControl(tok, true);
    case ItemType::kContinue:
      return BreakControl(tok, false);
    case ItemType::kElse:
      return ElseControl();
    case ItemType::kEnd:
      return unit_->New<LeafNode>(NodeType::kEnd, Expect(ItemType::kRightDelim, "end").pos);
    case ItemType::kIf:
      return Control(NodeType::kIf, true, "if");
    case ItemType::kRange:
      return Control(NodeType::kRange, false, "range");
    case ItemType::kTemplate:
      return TemplateControl();
    case ItemType::kWith:
      return Control(NodeType::kWith, true, "with");
    default:
      break;
  }
  Backup();
  const Item& first = Peek();
  // Variables declared here persist until the enclosing "end".
  return unit_->New<ActionNode>(first.pos, Pipeline("command", ItemType::kRightDelim));
}

Node* Parser::BreakControl(const Item& tok, bool is_break) {
  std::string_view context = is_break ? "{{break}}" : "{{continue}}";
  const Item& next = NextNonSpace();
  if (next.type != ItemType::kRightDelim) Unexpected(next, context);
  if (rangeDepth_ == 0) Errorf(std::string(context) + " outside {{range}}");
  return unit_->New<LeafNode>(is_break ? NodeType::kBreak : NodeType::kContinue, tok.pos);
}

PipeNode* Parser::Pipeline(std::string_view context, ItemType end) {
  Deeper();
  const Item& first = PeekNonSpace();
  PipeNode* pipe = unit_->New<PipeNode>(first.pos, first.line);
  for (;;) {
    const Item& v = PeekNonSpace();
    if (v.type != ItemType::kVariable) break;
    NextItem();
    const Item& next = PeekNonSpace();
    if (next.type == ItemType::kAssign || next.type == ItemType::kDeclare) {
      pipe->is_assign = next.type == ItemType::kAssign;
      NextNonSpace();
      pipe->decl.push_back(unit_->New<VariableNode>(v.pos, SplitDots(v.val)));
      break;
    }
    if (next.type == ItemType::kChar && next.val == ",") {
      NextNonSpace();
      pipe->decl.push_back(unit_->New<VariableNode>(v.pos, SplitDots(v.val)));
      if (context == "range" && pipe->decl.size() < 2) {
        ItemType t = PeekNonSpace().type;
        if (t == ItemType::kVariable || t == ItemType::kRightDelim || t == ItemType::kRightParen) {
          continue;  // the second variable of a range
        }
        Errorf("range can only initialize variables");
      }
      Errorf("too many declarations in " + std::string(context));
    }
    BackupTo(v);  // an argument, not a declaration
    break;
  }
  // As in Go, the names are in scope already while the commands are
  // parsed, though not yet on the stack when they run: a use of one of them
  // reaches an outer variable of that name, or fails when executed.
  const size_t before_decl = vars_.size();
  for (const VariableNode* var : pipe->decl) vars_.push_back({var->ident[0], true});
  for (;;) {
    const Item& tok = NextNonSpace();
    if (tok.type == end) break;
    switch (tok.type) {
      case ItemType::kBool:
      case ItemType::kCharConstant:
      case ItemType::kComplex:
      case ItemType::kDot:
      case ItemType::kField:
      case ItemType::kIdentifier:
      case ItemType::kNumber:
      case ItemType::kNil:
      case ItemType::kRawString:
      case ItemType::kString:
      case ItemType::kVariable:
      case ItemType::kLeftParen:
        Backup();
        pipe->cmds.push_back(Command());
        break;
      default:
        Unexpected(tok, context);
    }
  }
  CheckPipeline(pipe, context);
  // The names being declared leave; the variables that parenthesized
  // pipelines among the commands declared stay, as in Go, up to the end of
  // the enclosing control structure (the executor has pushed them by now).
  vars_.erase(vars_.begin() + static_cast<std::ptrdiff_t>(before_decl),
              vars_.begin() + static_cast<std::ptrdiff_t>(before_decl + pipe->decl.size()));
  // The executor pushes declared variables after evaluating the commands,
  // so they take their stack slots only now; each gets the next one.
  // Assignments refer to the nearest existing variable of that name (-1:
  // none, which fails when executed, as in Go).
  for (VariableNode* var : pipe->decl) {
    if (pipe->is_assign) {
      var->slot = SlotOf(var->ident[0]);
      if (var->slot == kNoSlot) vars_.push_back({var->ident[0], true});
    } else {
      var->outer = std::max(SlotOf(var->ident[0]), -1);
      var->slot = RealVars();
      vars_.push_back({var->ident[0], false});
    }
  }
  --depth_;
  return pipe;
}

void Parser::CheckPipeline(PipeNode* pipe, std::string_view context) {
  if (pipe->cmds.empty()) Errorf("missing value for " + std::string(context));
  for (size_t i = 1; i < pipe->cmds.size(); ++i) {
    switch (pipe->cmds[i]->args[0]->type) {
      case NodeType::kBool:
      case NodeType::kDot:
      case NodeType::kNil:
      case NodeType::kNumber:
      case NodeType::kString:
        Errorf("non executable command in pipeline stage " + std::to_string(i + 1));
      default:
        break;
    }
  }
}

Node* Parser::Control(NodeType type, bool allow_else_chain, std::string_view context) {
  size_t mark = vars_.size();
  PipeNode* pipe = Pipeline(context, ItemType::kRightDelim);
  BranchNode* branch = unit_->New<BranchNode>(type, pipe->pos, pipe->line);
  branch->pipe = pipe;
  if (type == NodeType::kRange) ++rangeDepth_;
  Node* next = nullptr;
  const size_t list_mark = vars_.size();
  branch->list = ItemList(&next);
  if (type == NodeType::kRange) --rangeDepth_;
  if (next->type == NodeType::kElse) {
    // The variables of the first list stay in scope for the parser, as in
    // Go, but are never on the stack when the else list runs: they take no
    // slots there, and a use of one reaches an outer variable or fails when
    // executed.
    for (size_t k = list_mark; k < vars_.size(); ++k) vars_[k].phantom = true;
    // "else if" inside if and "else with" inside with: parse the nested
    // control as the whole else list; it consumes the single {{end}}.
    const Item& peek = Peek();
    if (allow_else_chain && ((type == NodeType::kIf && peek.type == ItemType::kIf) ||
                             (type == NodeType::kWith && peek.type == ItemType::kWith))) {
      NextItem();
      ListNode* else_list = unit_->New<ListNode>(next->pos);
      Deeper();
      else_list->nodes.push_back(Control(type, true, context));
      --depth_;
      branch->else_list = else_list;
    } else {
      Node* end = nullptr;
      branch->else_list = ItemList(&end);
      if (end->type != NodeType::kEnd) Errorf("expected end; found " + NodeString(end));
    }
  }
  vars_.resize(mark);
  return branch;
}

Node* Parser::ElseControl() {
  const Item& peek = PeekNonSpace();
  if (peek.type == ItemType::kIf || peek.type == ItemType::kWith) {
    // {{else if ...}} / {{else with ...}}: leave the keyword for Control.
    return unit_->New<LeafNode>(NodeType::kElse, peek.pos);
  }
  return unit_->New<LeafNode>(NodeType::kElse, Expect(ItemType::kRightDelim, "else").pos);
}

std::string Parser::UnquoteOrFail(std::string_view lit) {
  auto s = Unquote(lit);
  if (!s) Errorf("invalid syntax");
  return *s;
}

std::string Parser::TemplateName(const Item& tok, std::string_view context) {
  if (tok.type != ItemType::kString && tok.type != ItemType::kRawString) Unexpected(tok, context);
  return UnquoteOrFail(tok.val);
}

Node* Parser::BlockControl() {
  const Item& tok = NextNonSpace();
  std::string name = TemplateName(tok, "block clause");
  PipeNode* pipe = Pipeline("block clause", ItemType::kRightDelim);
  // Go reports a bad end of the body from the enclosing template's parser,
  // at the line of its last token: the block action's closing delimiter.
  const size_t block_action_end = furthest_;
  Tree block;
  block.name = name;
  // The body is a template of its own, parsed as if from its start: no
  // variables, no enclosing range, no action in progress.
  std::vector<VarName> saved = std::move(vars_);
  int saved_range = std::exchange(rangeDepth_, 0);
  int saved_action = std::exchange(actionLine_, 0);
  vars_ = {{"$", false}};
  Node* end = nullptr;
  block.root = ItemList(&end);
  if (end->type != NodeType::kEnd) {
    furthest_ = block_action_end;
    Errorf("unexpected " + NodeString(end) + " in block clause");
  }
  vars_ = std::move(saved);
  rangeDepth_ = saved_range;
  actionLine_ = saved_action;
  AddTree(std::move(block));
  return unit_->New<TemplateNode>(tok.pos, tok.line, std::move(name), pipe);
}

Node* Parser::TemplateControl() {
  const Item& tok = NextNonSpace();
  std::string name = TemplateName(tok, "template clause");
  PipeNode* pipe = nullptr;
  if (NextNonSpace().type != ItemType::kRightDelim) {
    Backup();
    pipe = Pipeline("template clause", ItemType::kRightDelim);
  }
  return unit_->New<TemplateNode>(tok.pos, tok.line, std::move(name), pipe);
}

CommandNode* Parser::Command() {
  CommandNode* cmd = unit_->New<CommandNode>(PeekNonSpace().pos);
  for (;;) {
    PeekNonSpace();
    if (Node* operand = Operand()) cmd->args.push_back(operand);
    const Item& tok = NextItem();
    if (tok.type == ItemType::kSpace) continue;
    if (tok.type == ItemType::kRightDelim || tok.type == ItemType::kRightParen) {
      Backup();
    } else if (tok.type != ItemType::kPipe) {
      Unexpected(tok, "operand");
    }
    break;
  }
  if (cmd->args.empty()) Errorf("empty command");
  return cmd;
}

Node* Parser::Operand() {
  Node* node = Term();
  if (node == nullptr) return nullptr;
  if (Peek().type == ItemType::kField) {
    ChainNode* chain = unit_->New<ChainNode>(Peek().pos, node);
    while (Peek().type == ItemType::kField) chain->field.emplace_back(NextItem().val.substr(1));
    switch (node->type) {
      case NodeType::kField: {
        auto* f = static_cast<FieldNode*>(node);
        std::vector<std::string> ident = f->ident;
        ident.insert(ident.end(), chain->field.begin(), chain->field.end());
        return unit_->New<FieldNode>(chain->pos, std::move(ident));
      }
      case NodeType::kVariable: {
        auto* v = static_cast<VariableNode*>(node);
        std::vector<std::string> ident = v->ident;
        ident.insert(ident.end(), chain->field.begin(), chain->field.end());
        auto* nv = unit_->New<VariableNode>(chain->pos, std::move(ident));
        nv->slot = v->slot;
        return nv;
      }
      case NodeType::kBool:
      case NodeType::kString:
      case NodeType::kNumber:
      case NodeType::kNil:
      case NodeType::kDot:
        Errorf("unexpected . after term " + Quote(NodeString(node)));
      default:
        return chain;
    }
  }
  return node;
}

Node* Parser::Term() {
  const Item& tok = NextNonSpace();
  switch (tok.type) {
    case ItemType::kIdentifier: {
      int slot = lookup_(tok.val);
      if (slot < 0) Errorf("function " + Quote(tok.val) + " not defined");
      return unit_->New<IdentifierNode>(tok.pos, tok.val, slot);
    }
    case ItemType::kDot:
      return unit_->New<LeafNode>(NodeType::kDot, tok.pos);
    case ItemType::kNil:
      return unit_->New<LeafNode>(NodeType::kNil, tok.pos);
    case ItemType::kVariable:
      return UseVar(tok.pos, tok.val);
    case ItemType::kField: {
      std::vector<std::string> ident = SplitDots(tok.val.substr(1));
      return unit_->New<FieldNode>(tok.pos, std::move(ident));
    }
    case ItemType::kBool:
      return unit_->New<BoolNode>(tok.pos, tok.val == "true");
    case ItemType::kCharConstant:
    case ItemType::kComplex:
    case ItemType::kNumber:
      return Number(tok);
    case ItemType::kLeftParen:
      return Pipeline("parenthesized pipeline", ItemType::kRightParen);
    case ItemType::kString:
    case ItemType::kRawString:
      return unit_->New<StringNode>(tok.pos, tok.val, UnquoteOrFail(tok.val));
    default:
      Backup();
      return nullptr;
  }
}

int Parser::SlotOf(std::string_view name) const {
  bool phantom = false;
  for (size_t k = vars_.size(); k-- > 0;) {
    if (vars_[k].name != name) continue;
    // A phantom is not on the stack: the executor, which looks names up
    // as Go does, would go on to an outer variable of the same name.
    if (vars_[k].phantom) {
      phantom = true;
      continue;
    }
    int slot = 0;
    for (size_t j = 0; j < k; ++j) slot += vars_[j].phantom ? 0 : 1;
    return slot;
  }
  return phantom ? -1 : kNoSlot;
}

VariableNode* Parser::UseVar(uint32_t pos, std::string_view name) {
  std::vector<std::string> ident = SplitDots(name);
  int slot = SlotOf(ident[0]);
  if (slot == kNoSlot) Errorf("undefined variable " + Quote(ident[0]));
  auto* v = unit_->New<VariableNode>(pos, std::move(ident));
  v->slot = slot;  // -1 for a phantom: fails when executed
  return v;
}

// fmt.Sscan of a complex128, which is how Go reads a constant such as
// 1+2i: a float token, a sign, a float token and an "i"; text after that is
// ignored. Returns Go's error text, empty on success.
std::string ScanComplex(std::string_view s, std::complex<double>* out) {
  size_t i = 0;
  auto accept = [&](std::string_view set) {
    if (i < s.size() && set.find(s[i]) != std::string_view::npos) {
      ++i;
      return true;
    }
    return false;
  };
  auto float_token = [&] {
    size_t start = i;
    if (accept("nN") && accept("aA") && accept("nN")) return s.substr(start, i - start);
    accept("+-");
    if (accept("iI") && accept("nN") && accept("fF")) return s.substr(start, i - start);
    std::string_view digits = "0123456789_";
    std::string_view exp = "eEpP";
    if (accept("0") && accept("xX")) {
      digits = "0123456789aAbBcCdDeEfF_";
      exp = "pP";
    }
    while (accept(digits)) {
    }
    if (accept(".")) {
      while (accept(digits)) {
      }
    }
    if (accept(exp)) {
      accept("+-");
      while (accept("0123456789_")) {
      }
    }
    return s.substr(start, i - start);
  };
  const std::string kSyntax = "syntax error scanning complex number";
  bool parens = accept("(");
  std::string_view re = float_token();
  size_t sign = i;
  if (!accept("+-")) return kSyntax;
  float_token();
  std::string_view im = s.substr(sign, i - sign);
  if (!accept("i")) return kSyntax;
  if (parens && !accept(")")) return kSyntax;
  // The lexer never produces a decimal mantissa with a binary exponent
  // (1p4), the one form Sscan evaluates by itself; ParseFloat does the rest.
  double parts[2];
  std::string_view texts[2] = {re, im};
  for (int k = 0; k < 2; ++k) {
    bool range = false;
    auto f = ParseFloat(texts[k], &range);
    if (!f) {
      return "strconv.ParseFloat: parsing " + Quote(texts[k]) +
             (range ? ": value out of range" : ": invalid syntax");
    }
    parts[k] = *f;
  }
  *out = std::complex<double>(parts[0], parts[1]);
  return {};
}

// A complex constant, simplified as Go does: with no imaginary part it
// also serves where a float, an int or a uint is expected.
void SetComplex(NumberNode* n, std::complex<double> c) {
  n->is_complex = true;
  n->complex128 = c;
  n->natural = Value(c);
  n->is_float = c.imag() == 0;
  if (!n->is_float) return;
  double f = c.real();
  n->float64 = f;
  if (f >= -9223372036854775808.0 && f < 9223372036854775808.0 &&
      static_cast<double>(static_cast<int64_t>(f)) == f) {
    n->is_int = true;
    n->int64 = static_cast<int64_t>(f);
  }
  if (f >= 0 && f < 18446744073709551616.0 && static_cast<double>(static_cast<uint64_t>(f)) == f) {
    n->is_uint = true;
    n->uint64 = static_cast<uint64_t>(f);
  }
}

NumberNode* Parser::Number(const Item& tok) {
  NumberNode* n = unit_->New<NumberNode>(tok.pos, tok.val);
  std::string_view text = tok.val;
  if (tok.type == ItemType::kCharConstant) {
    std::string_view tail;
    auto r = UnquoteChar(text.substr(1), '\'', &tail);
    if (!r) Errorf("invalid syntax");
    if (tail != "'") Errorf("malformed character constant: " + std::string(text));
    n->int64 = static_cast<int64_t>(*r);
    n->is_int = n->is_uint = n->is_float = true;
    n->uint64 = static_cast<uint64_t>(*r);
    n->float64 = static_cast<double>(*r);
    n->natural = Value(n->int64);
    return n;
  }
  if (tok.type == ItemType::kComplex) {
    std::complex<double> c;
    if (std::string err = ScanComplex(text, &c); !err.empty()) Errorf(err);
    SetComplex(n, c);
    return n;
  }
  // An imaginary constant is complex unless it is zero.
  if (!text.empty() && text.back() == 'i') {
    if (auto f = ParseFloat(text.substr(0, text.size() - 1))) {
      SetComplex(n, std::complex<double>(0, *f));
      return n;
    }
  }
  if (auto u = ParseUint(text)) {
    n->is_uint = true;
    n->uint64 = *u;
  }
  if (auto i = ParseInt(text)) {
    n->is_int = true;
    n->int64 = *i;
    if (*i == 0) {
      n->is_uint = true;
      n->uint64 = 0;
    }
  }
  if (n->is_int) {
    n->is_float = true;
    n->float64 = static_cast<double>(n->int64);
  } else if (n->is_uint) {
    n->is_float = true;
    n->float64 = static_cast<double>(n->uint64);
  } else if (auto f = ParseFloat(text)) {
    if (text.find_first_of(".eEpP") == std::string_view::npos) {
      Errorf("integer overflow: " + Quote(text));
    }
    n->is_float = true;
    n->float64 = *f;
    if (*f >= -9223372036854775808.0 && *f < 9223372036854775808.0 &&
        static_cast<double>(static_cast<int64_t>(*f)) == *f) {
      n->is_int = true;
      n->int64 = static_cast<int64_t>(*f);
    }
    if (*f >= 0 && *f < 18446744073709551616.0 &&
        static_cast<double>(static_cast<uint64_t>(*f)) == *f) {
      n->is_uint = true;
      n->uint64 = static_cast<uint64_t>(*f);
    }
  }
  if (!n->is_int && !n->is_uint && !n->is_float) {
    Errorf("illegal number syntax: " + Quote(text));
  }
  // The value as an interface{} argument: a float when written as one.
  bool hex_int = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
                 text.find_first_of("pP") == std::string_view::npos;
  if (n->is_float && !hex_int && text.find_first_of(".eEpP") != std::string_view::npos) {
    n->natural = Value(n->float64);
  } else if (n->is_int) {
    n->natural = Value(n->int64);
  } else {
    n->natural = Value::NoValue();  // "overflows int" when used
  }
  return n;
}

}  // namespace

quillet::Error ParseText(std::string_view name, std::string_view text, std::string_view left,
                         std::string_view right, const FuncLookup& lookup, ParseOutput* out) {
  auto unit = std::make_shared<ParseUnit>();
  unit->text = std::string(text);
  unit->parse_name = std::string(name);
  Lexer lex(unit->text, left, right, lookup("break") < 0, lookup("continue") < 0);
  out->unit = unit;
  out->trees.clear();
  Parser parser(name, lex.items(), unit.get(), lookup, out);
  try {
    parser.Run();
  } catch (const ParseFailure& f) {
    out->trees.clear();
    return quillet::Error(f.message);
  }
  for (auto& [n, tree] : out->trees) tree.unit = unit;
  return quillet::Error();
}

}  // namespace texttemplate::detail
