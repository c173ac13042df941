// The template lexer: turns template text into a sequence of items (text,
// delimiters, identifiers, fields, variables, numbers, strings, keywords).
//
// A small state machine in the manner of Go's text/template/parse lexer: the
// text outside actions is one item per run, trim markers ("{{- " and " -}}")
// remove the adjacent white space, comments vanish, and the first lexical
// error ends the sequence with an error item whose value is the message.
// Internal to the engine; pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace texttemplate::detail {

enum class ItemType : uint8_t {
  kError,         // val is the message
  kBool,          // true, false
  kChar,          // printable ASCII character, e.g. ','
  kCharConstant,  // 'a'
  kComplex,       // 1+2i
  kAssign,        // =
  kDeclare,       // :=
  kEOF,
  kField,       // .Name
  kIdentifier,  // name
  kLeftDelim,
  kLeftParen,
  kNumber,
  kPipe,
  kRawString,  // `text`, quotes included
  kRightDelim,
  kRightParen,
  kSpace,
  kString,  // "text", quotes included
  kText,
  kVariable,  // $ or $name
  kKeyword,   // only delimits the keywords below
  kBlock,
  kBreak,
  kContinue,
  kDot,
  kDefine,
  kElse,
  kEnd,
  kIf,
  kNil,
  kRange,
  kTemplate,
  kWith,
};

struct Item {
  ItemType type;
  uint32_t pos;  // byte offset in the input
  int line;      // 1-based line of the item's start
  std::string_view val;
};

// Go's item.String(): EOF, the error text, <keyword>, or the quoted value
// (truncated to 10 characters with "...").
std::string ItemString(const Item& item);

class Lexer {
 public:
  // Lexes all of input. Empty delimiters mean "{{" and "}}". break_ok and
  // continue_ok make break/continue keywords (false when a function has
  // that name).
  Lexer(std::string_view input, std::string_view left, std::string_view right, bool break_ok,
        bool continue_ok);

  const std::vector<Item>& items() const { return items_; }

 private:
  enum class State { kText, kLeftDelim, kComment, kRightDelim, kInsideAction, kDone };

  State LexText();
  State LexLeftDelim();
  State LexComment();
  State LexRightDelim();
  State LexInsideAction();
  State LexSpace();
  State LexIdentifier();
  State LexFieldOrVariable(ItemType type);
  State LexChar();
  State LexNumber();
  State LexQuote();
  State LexRawQuote();
  State Errorf(std::string message);

  char32_t Next();
  char32_t Peek();
  void Backup();
  void Emit(ItemType type);
  void Ignore();
  bool Accept(std::string_view valid);
  void AcceptRun(std::string_view valid);
  bool AtTerminator();
  bool AtRightDelim(bool* trim);
  bool ScanNumber();

  std::string_view input_;
  std::string_view left_;
  std::string_view right_;
  bool breakOk_;
  bool continueOk_;
  size_t pos_ = 0;
  size_t start_ = 0;
  size_t lastWidth_ = 0;  // width of the rune Next() returned, 0 at EOF
  int line_ = 1;
  int startLine_ = 1;
  int parenDepth_ = 0;
  std::vector<Item> items_;
  std::string error_;  // the text of the error item, if any
};

}  // namespace texttemplate::detail
