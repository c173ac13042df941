#include "texttemplate/node.h"

#include "gotext/unicode.h"
#include "gotext/utf8.h"
#include "texttemplate/strconv.h"

namespace texttemplate::detail {

namespace {

void WritePipe(const PipeNode* p, std::string* out) {
  if (!p->decl.empty()) {
    for (size_t i = 0; i < p->decl.size(); ++i) {
      if (i > 0) out->append(", ");
      WriteNode(p->decl[i], out);
    }
    out->append(" := ");
  }
  for (size_t i = 0; i < p->cmds.size(); ++i) {
    if (i > 0) out->append(" | ");
    WriteNode(p->cmds[i], out);
  }
}

void WriteJoined(const std::vector<std::string>& parts, std::string* out, bool leading_dot) {
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0 || leading_dot) out->push_back('.');
    out->append(parts[i]);
  }
}

}  // namespace

void WriteNode(const Node* n, std::string* out) {
  switch (n->type) {
    case NodeType::kText:
      out->append(static_cast<const TextNode*>(n)->text);
      return;
    case NodeType::kAction:
      out->append("{{");
      WritePipe(static_cast<const ActionNode*>(n)->pipe, out);
      out->append("}}");
      return;
    case NodeType::kBool:
      out->append(static_cast<const BoolNode*>(n)->value ? "true" : "false");
      return;
    case NodeType::kChain: {
      const auto* c = static_cast<const ChainNode*>(n);
      if (c->node->type == NodeType::kPipe) {
        out->push_back('(');
        WriteNode(c->node, out);
        out->push_back(')');
      } else {
        WriteNode(c->node, out);
      }
      for (const std::string& f : c->field) {
        out->push_back('.');
        out->append(f);
      }
      return;
    }
    case NodeType::kCommand: {
      const auto* c = static_cast<const CommandNode*>(n);
      for (size_t i = 0; i < c->args.size(); ++i) {
        if (i > 0) out->push_back(' ');
        if (c->args[i]->type == NodeType::kPipe) {
          out->push_back('(');
          WriteNode(c->args[i], out);
          out->push_back(')');
        } else {
          WriteNode(c->args[i], out);
        }
      }
      return;
    }
    case NodeType::kDot:
      out->push_back('.');
      return;
    case NodeType::kField:
      WriteJoined(static_cast<const FieldNode*>(n)->ident, out, true);
      return;
    case NodeType::kIdentifier:
      out->append(static_cast<const IdentifierNode*>(n)->ident);
      return;
    case NodeType::kIf:
    case NodeType::kRange:
    case NodeType::kWith: {
      const auto* b = static_cast<const BranchNode*>(n);
      out->append(n->type == NodeType::kIf      ? "{{if "
                  : n->type == NodeType::kRange ? "{{range "
                                                : "{{with ");
      WritePipe(b->pipe, out);
      out->append("}}");
      WriteNode(b->list, out);
      if (b->else_list != nullptr) {
        out->append("{{else}}");
        WriteNode(b->else_list, out);
      }
      out->append("{{end}}");
      return;
    }
    case NodeType::kList:
      for (const Node* c : static_cast<const ListNode*>(n)->nodes) WriteNode(c, out);
      return;
    case NodeType::kNil:
      out->append("nil");
      return;
    case NodeType::kNumber:
      out->append(static_cast<const NumberNode*>(n)->text);
      return;
    case NodeType::kPipe:
      WritePipe(static_cast<const PipeNode*>(n), out);
      return;
    case NodeType::kString:
      out->append(static_cast<const StringNode*>(n)->quoted);
      return;
    case NodeType::kTemplate: {
      const auto* t = static_cast<const TemplateNode*>(n);
      out->append("{{template ");
      AppendQuoted(out, t->name, false);
      if (t->pipe != nullptr) {
        out->push_back(' ');
        WritePipe(t->pipe, out);
      }
      out->append("}}");
      return;
    }
    case NodeType::kVariable:
      WriteJoined(static_cast<const VariableNode*>(n)->ident, out, false);
      return;
    case NodeType::kBreak:
      out->append("{{break}}");
      return;
    case NodeType::kContinue:
      out->append("{{continue}}");
      return;
    case NodeType::kEnd:
      out->append("{{end}}");
      return;
    case NodeType::kElse:
      out->append("{{else}}");
      return;
  }
}

std::string NodeString(const Node* n) {
  std::string out;
  WriteNode(n, &out);
  return out;
}

bool IsEmptyTree(const Node* n) {
  if (n == nullptr) return true;
  switch (n->type) {
    case NodeType::kList:
      for (const Node* c : static_cast<const ListNode*>(n)->nodes) {
        if (!IsEmptyTree(c)) return false;
      }
      return true;
    case NodeType::kText: {
      // bytes.TrimSpace leaves nothing: every rune is Unicode white space.
      std::string_view text = static_cast<const TextNode*>(n)->text;
      for (size_t i = 0; i < text.size();) {
        size_t w;
        if (!gotext::IsSpace(gotext::DecodeRune(text, i, &w))) return false;
        i += w;
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace texttemplate::detail
