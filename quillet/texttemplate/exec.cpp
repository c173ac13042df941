#include "texttemplate/exec.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "texttemplate/builtins.h"
#include "texttemplate/print.h"
#include "texttemplate/strconv.h"

namespace texttemplate::detail {

namespace {

struct ExecFailure {
  std::string message;
};

enum class Control { kNormal, kBreak, kContinue };

struct VarEntry {
  Value value;
  bool iface;  // held as interface{} (a list or map element)
  // A declaration that "and" or "or" skipped: not on Go's stack, so a use
  // reaches the outer variable of the name (this slot; -1: none).
  bool skipped = false;
  int outer = -1;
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
      stackLimit_ = avail > 2 * kMargin ? low + kMargin : low + avail / 2;
    } else {
      stackLimit_ = sp > 4 * 1024 * 1024 ? sp - 4 * 1024 * 1024 : 0;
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

  // The thread's stack ends before Go's depth limit would: the failure is
  // reported where Go reports that limit, at the innermost {{template}}
  // call in progress (in the template that makes it).
  void CheckStack() {
    volatile char here = 0;
    if (reinterpret_cast<uintptr_t>(&here) < stackLimit_) {
      if (calling_ != nullptr) {
        at_ = calling_;
        tmpl_ = callingTree_;
      }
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
        out_->size() + flushed_ - outStart_ > set_.limits.max_output_bytes) {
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
    if (!err.ok()) throw ExecFailure{err.message()};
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
          if (v.is_func()) {
            Errorf("can't print " + NodeString(node) + " of type " + std::string(v.TypeName()));
          }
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
        bool saved = std::exchange(dotIface_, false);
        c = Walk(val, node->list);
        dotIface_ = saved;
      } else {
        c = Walk(dot, node->list);
      }
    } else if (node->else_list != nullptr) {
      c = Walk(dot, node->else_list);
    }
    PopVars(mark);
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
    bool saved = std::exchange(dotIface_, elem_iface);
    Control c = Walk(elem, r->list);
    dotIface_ = saved;
    PopVars(mark);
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
        // Elements of a []interface {} are interfaces; those of a typed list
        // ([]string, []keystore.KVPair) have the element's own type.
        bool elem_iface = val.TypeName() == "[]interface {}";
        for (size_t i = 0; i < n && i < items.size(); ++i) {
          ran = true;
          if (!RangeTurn(r, mark, Value(static_cast<int64_t>(i)), items[i], elem_iface)) break;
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
      PopVars(outer);
      return c;
    }
    PopVars(outer);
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
    const TemplateNode* saved_calling = std::exchange(calling_, t);
    const Tree* saved_calling_tree = std::exchange(callingTree_, tmpl_);
    CheckStack();
    Step();
    Value new_dot = t->pipe != nullptr ? EvalPipeline(dot, t->pipe) : Value::NoValue();
    const Tree* saved_tmpl = tmpl_;
    size_t saved_frame = frame_;
    bool saved_iface = std::exchange(dotIface_, false);
    size_t mark = vars_.size();
    ++depth_;
    tmpl_ = &it->second;
    frame_ = vars_.size();
    vars_.push_back({new_dot, false});
    Walk(new_dot, tmpl_->root);
    PopVars(mark);
    --depth_;
    tmpl_ = saved_tmpl;
    frame_ = saved_frame;
    dotIface_ = saved_iface;
    calling_ = saved_calling;
    callingTree_ = saved_calling_tree;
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

  // Ends the variables' scope at mark (never above the stack's size).
  void PopVars(size_t mark) {
    vars_.erase(vars_.begin() + static_cast<std::ptrdiff_t>(mark), vars_.end());
  }

  VarEntry& VarAt(const VariableNode* var, bool report_at = true) {
    const size_t idx = frame_ + static_cast<size_t>(var->slot);
    if (var->slot >= 0 && idx < vars_.size() && !vars_[idx].skipped) [[likely]] {
      return vars_[idx];
    }
    return OuterVarAt(var, report_at);
  }

  // A variable whose declaration was skipped: the outer one of its name.
  [[gnu::noinline]] VarEntry& OuterVarAt(const VariableNode* var, bool report_at) {
    int slot = var->slot;
    for (;;) {
      const size_t idx = frame_ + static_cast<size_t>(slot);
      if (slot < 0 || idx >= vars_.size()) {
        if (report_at) at_ = var;
        Errorf("undefined variable: " + var->ident[0]);
      }
      if (!vars_[idx].skipped) return vars_[idx];
      slot = vars_[idx].outer;
    }
  }

  // The declarations of parenthesized pipelines in args, which "and" or
  // "or" did not evaluate, hold their stack slots (in the order the parser
  // gave them) without being variables.
  void SkipDecls(std::span<Node* const> args) {
    for (const Node* n : args) {
      if (n->type == NodeType::kChain) n = static_cast<const ChainNode*>(n)->node;
      if (n->type != NodeType::kPipe) continue;
      const auto* pipe = static_cast<const PipeNode*>(n);
      for (const CommandNode* cmd : pipe->cmds) SkipDecls(cmd->args);
      if (pipe->is_assign) continue;
      for (const VariableNode* var : pipe->decl) {
        vars_.push_back({Value::NoValue(), false, true, var->outer});
      }
    }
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
    if (!n->natural.valid()) Errorf(n->text + " overflows int");
    return n->natural;
  }

  Value EvalFieldNode(const Value& dot, const FieldNode* field, std::span<Node* const> args,
                      const Value* final) {
    at_ = field;
    return EvalFieldChain(dot, dot, dotIface_, field, field->ident, args, final);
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
      lastIface_ = entry.iface;
      return entry.value;
    }
    // A copy: evaluating the arguments may declare variables, which can move
    // the entry.
    Value receiver = entry.value;
    return EvalFieldChain(dot, receiver, entry.iface, var,
                          std::span<const std::string>(var->ident).subspan(1), args, final);
  }

  // receiver is borrowed: .Field on dot, the commonest action in a loop,
  // copies no value (each copy is an atomic count up and down). Only a call
  // with arguments holds a copy, since evaluating the arguments may reorder
  // the list that dot lies in.
  Value EvalFieldChain(const Value& dot, const Value& receiver, bool iface, const Node* node,
                       std::span<const std::string> ident, std::span<Node* const> args,
                       const Value* final) {
    size_t n = ident.size();
    const Value* r = &receiver;
    Value step;  // the receiver of the next element of a longer chain
    if (n == 1 && (args.size() > 1 || final != nullptr)) {
      step = receiver;
      r = &step;
    }
    for (size_t i = 0; i + 1 < n; ++i) {
      step = EvalField(dot, ident[i], node, {}, nullptr, *r, &iface);
      r = &step;
    }
    Value v = EvalField(dot, ident[n - 1], node, args, final, *r, &iface);
    lastIface_ = iface;
    return v;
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
    if (const Function* fn = slot.function())
      return CallFunction(dot, *fn, Builtin::kNone, slot.name, cmd, args, final, nullptr);
    if (slot.builtin == Builtin::kNone) Errorf(Quote(node->ident) + " is not a defined function");
    return CallBuiltin(dot, slot.builtin, slot.name, cmd, args, final);
  }

  // --- Arguments -----------------------------------------------------------

  // The nil of a parameter kind that has one: an empty interface, list or
  // map.
  static std::optional<Value> NilOf(PType kind) {
    switch (kind.kind) {
      case PKind::kAny:
        return Value();
      case PKind::kReflect:
        return Value::NoValue();  // a zero reflect.Value, as Go passes nil to a built-in
      case PKind::kStringList:
        return Value::TypedList({}, "[]string");
      case PKind::kList:
        return Value(List{});
      case PKind::kMap:
        return Value::NilMap();
      case PKind::kTypedList:
        return Value::TypedList({}, kind.list_type);
      default:
        return std::nullopt;
    }
  }

  Value ValidateType(const Value& value, PType kind) {
    if (!value.valid()) {
      if (kind.kind == PKind::kReflect) return value;
      if (auto nil = NilOf(kind)) return *nil;
      Errorf("invalid value; expected " + std::string(PKindName(kind)));
    }
    if (HasKind(value, kind)) return value;
    Errorf("wrong type for value; expected " + std::string(PKindName(kind)) + "; got " +
           std::string(value.is_nil() ? std::string_view("interface {}") : value.TypeName()));
  }

  Value EvalArg(const Value& dot, PType kind, const Node* n) {
    at_ = n;
    switch (n->type) {
      case NodeType::kDot:
        argIface_ = dotIface_;
        return ValidateType(dot, kind);
      case NodeType::kNil:
        argIface_ = false;
        if (auto nil = NilOf(kind)) return *nil;
        Errorf("cannot assign nil to " + std::string(PKindName(kind)));
      case NodeType::kField: {
        Node* const self[] = {const_cast<Node*>(n)};
        Value v = EvalFieldNode(dot, static_cast<const FieldNode*>(n),
                                std::span<Node* const>(self, 1), nullptr);
        argIface_ = lastIface_;
        return ValidateType(v, kind);
      }
      case NodeType::kVariable: {
        Value v = EvalVariableNode(dot, static_cast<const VariableNode*>(n), {}, nullptr);
        argIface_ = lastIface_;
        return ValidateType(v, kind);
      }
      case NodeType::kPipe: {
        Value v = EvalPipeline(dot, static_cast<const PipeNode*>(n));
        argIface_ = false;
        return ValidateType(v, kind);
      }
      case NodeType::kIdentifier: {
        Value v = EvalFunction(dot, static_cast<const IdentifierNode*>(n), n, {}, nullptr);
        argIface_ = false;
        return ValidateType(v, kind);
      }
      case NodeType::kChain: {
        Value v = EvalChainNode(dot, static_cast<const ChainNode*>(n), {}, nullptr);
        argIface_ = lastIface_;
        return ValidateType(v, kind);
      }
      default:
        break;
    }
    argIface_ = false;
    switch (kind.kind) {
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
  // With iface_mask, bit i tells whether argument i is held as interface{}.
  size_t EvalCallArgs(const Value& dot, std::span<const PType> params, bool variadic,
                      std::string_view name, std::span<Node* const> args, const Value* final,
                      uint32_t* iface_mask = nullptr) {
    if (!args.empty()) args = args.subspan(1);  // the function's own node
    size_t num_in = args.size() + (final != nullptr ? 1 : 0);
    size_t num_fixed = args.size();
    if (variadic) {
      num_fixed = params.size() - 1;
      if (num_in < num_fixed) {
        Errorf("wrong number of args for " + std::string(name) + ": want at least " +
               std::to_string(params.size() - 1) + " got " + std::to_string(args.size()));
      }
    } else if (num_in != params.size()) {
      Errorf("wrong number of args for " + std::string(name) + ": want " +
             std::to_string(params.size()) + " got " + std::to_string(num_in));
    }
    size_t i = 0;
    auto note_iface = [&](size_t k) {
      if (iface_mask != nullptr && argIface_ && k < 32) *iface_mask |= uint32_t{1} << k;
    };
    for (; i < num_fixed && i < args.size(); ++i) {
      Value v = EvalArg(dot, params[i], args[i]);
      note_iface(i);
      args_.push_back(std::move(v));
    }
    if (variadic) {
      PType elem = params.back();
      for (; i < args.size(); ++i) {
        Value v = EvalArg(dot, elem, args[i]);
        note_iface(i);
        args_.push_back(std::move(v));
      }
    }
    if (final != nullptr) {
      PType t = params.empty() ? PType(PKind::kAny) : params.back();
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

  Value CallFunction(const Value& dot, const Function& fn, Builtin, std::string_view name,
                     const Node* node, std::span<Node* const> args, const Value* final,
                     const Value* receiver) {
    Step();
    std::span<const Type> types = fn.params();
    std::array<PType, 8> small{PKind::kAny, PKind::kAny, PKind::kAny, PKind::kAny,
                               PKind::kAny, PKind::kAny, PKind::kAny, PKind::kAny};
    std::vector<PType> big;
    std::span<const PType> params;
    if (types.size() <= small.size()) {
      for (size_t i = 0; i < types.size(); ++i) small[i] = ToPKind(types[i]);
      params = std::span<const PType>(small.data(), types.size());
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
      Errorf("error calling " + std::string(name) + ": " + r.error().message());
    }
    if (set_.limits.max_output_bytes != 0) CountProduced(*r);
    return std::move(r).value();
  }

  // --- Built-ins ------------------------------------------------------------

  Value CallBuiltin(const Value& dot, Builtin id, std::string_view name, const Node* node,
                    std::span<Node* const> args, const Value* final) {
    Step();
    const BuiltinInfo& info = Builtins()[static_cast<size_t>(id)];
    std::span<const PType> params = info.Params();
    if (id == Builtin::kAnd || id == Builtin::kOr) {
      std::span<Node* const> rest = args.empty() ? args : args.subspan(1);
      size_t num_in = rest.size() + (final != nullptr ? 1 : 0);
      if (num_in < 1) {
        Errorf("wrong number of args for " + std::string(name) + ": want at least 1 got " +
               std::to_string(rest.size()));
      }
      Value v;
      bool want = id == Builtin::kOr;
      for (size_t i = 0; i < rest.size(); ++i) {
        v = EvalArg(dot, PKind::kReflect, rest[i]);
        if (v.Truth() == want) {
          SkipDecls(rest.subspan(i + 1));
          return v;
        }
      }
      if (final != nullptr) v = *final;
      return v;
    }
    ArgFrame frame(&args_);
    uint32_t iface_mask = 0;
    EvalCallArgs(dot, params, info.variadic, name, args, final, &iface_mask);
    std::span<const Value> argv = frame.Span();
    std::string err;
    Value result = RunBuiltin(id, argv, &err, iface_mask);
    if (!err.empty()) {
      at_ = node;
      Errorf("error calling " + std::string(name) + ": " + err);
    }
    if (set_.limits.max_output_bytes != 0) CountProduced(result);
    return result;
  }

  const TemplateSet& set_;
  const Tree* tmpl_;
  std::string* out_;          // with a writer: what is not yet handed on
  const OutputWriter* sink_;  // may be null
  uint64_t flushed_ = 0;      // bytes handed on to sink_
  size_t outStart_ = 0;
  const Node* at_ = nullptr;
  std::vector<VarEntry> vars_;
  size_t frame_ = 0;  // index of $ of the running template in vars_
  // The innermost {{template}} call in progress and the template making it.
  const TemplateNode* calling_ = nullptr;
  const Tree* callingTree_ = nullptr;
  std::vector<Value> args_;
  bool dotIface_ = false;
  // Whether the value just evaluated is held as interface{} (an element of
  // a map or of a []interface {}), which Go's slice does not look through:
  // lastIface_ for field chains and variables, argIface_ for an argument.
  bool lastIface_ = false;
  bool argIface_ = false;
  int depth_ = 0;
  uint64_t steps_ = 0;
  uint64_t produced_ = 0;  // bytes of strings functions returned
  uintptr_t stackLimit_ = 0;

 public:
  void set_out_start(size_t n) { outStart_ = n; }
};

}  // namespace

TemplateSet::TemplateSet() {
  funcs.reserve(Builtins().size());
  for (const BuiltinInfo& b : Builtins()) {
    funcs.push_back(FuncSlot{b.name, Function(), nullptr, b.id});
  }
  func_order.resize(funcs.size());
  for (size_t i = 0; i < funcs.size(); ++i) func_order[i] = static_cast<int>(i);
  std::sort(func_order.begin(), func_order.end(),
            [this](int a, int b) { return funcs[a].name < funcs[b].name; });
}

namespace {

// The slot named name in set's name order, or -1.
int FindSlot(const TemplateSet& set, std::string_view name) {
  auto it =
      std::lower_bound(set.func_order.begin(), set.func_order.end(), name,
                       [&set](int slot, std::string_view n) { return set.funcs[slot].name < n; });
  if (it == set.func_order.end() || set.funcs[*it].name != name) return -1;
  return *it;
}

}  // namespace

int TemplateSet::FuncSlotOf(std::string_view name) const {
  const int slot = FindSlot(*this, name);
  if (slot < 0) return -1;
  const FuncSlot& s = funcs[static_cast<size_t>(slot)];
  if (s.function() == nullptr && s.builtin == Builtin::kNone) return -1;
  return slot;
}

void TemplateSet::AddFunc(const std::string& name, const Function& fn) {
  AddFuncs({FuncEntry{name, &fn}}, /*copy=*/true);
}

void TemplateSet::AddFuncs(const std::vector<FuncEntry>& fns, bool copy) {
  const size_t first_new = funcs.size();
  funcs.reserve(funcs.size() + fns.size());
  for (const FuncEntry& e : fns) {
    FuncSlot* slot = nullptr;
    if (int at = FindSlot(*this, e.name); at >= 0) {
      slot = &funcs[static_cast<size_t>(at)];
    } else {
      // A copied name needs storage of its own; a shared one lives in its
      // map, which shared_maps keeps.
      std::string_view name = e.name;
      if (copy) name = owned_names.emplace_back(e.name);
      slot = &funcs.emplace_back(FuncSlot{name, Function(), nullptr, Builtin::kNone});
    }
    if (copy) {
      slot->fn = *e.fn;
      slot->shared = nullptr;
    } else {
      slot->fn = Function();
      slot->shared = e.fn;
    }
  }
  if (funcs.size() == first_new) return;
  // The new slots are already in name order: one merge keeps the index sorted.
  std::vector<int> merged;
  merged.reserve(funcs.size());
  auto by_name = [this](int a, int b) { return funcs[a].name < funcs[b].name; };
  size_t i = 0;
  int next = static_cast<int>(first_new);
  const int end = static_cast<int>(funcs.size());
  while (i < func_order.size() || next < end) {
    if (next == end || (i < func_order.size() && by_name(func_order[i], next))) {
      merged.push_back(func_order[i++]);
    } else {
      merged.push_back(next++);
    }
  }
  func_order = std::move(merged);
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

}  // namespace texttemplate::detail
