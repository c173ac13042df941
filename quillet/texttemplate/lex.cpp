#include "texttemplate/lex.h"

#include <algorithm>

#include "texttemplate/strconv.h"

namespace texttemplate::detail {

namespace {

constexpr char32_t kEOF = 0xFFFFFFFF;

bool IsSpace(char32_t r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }
bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsAlphaNumeric(char32_t r) { return r == '_' || IsLetter(r) || IsDigit(r); }

bool HasLeftTrimMarker(std::string_view s) {
  return s.size() >= 2 && s[0] == '-' && IsSpaceByte(s[1]);
}
bool HasRightTrimMarker(std::string_view s) {
  return s.size() >= 2 && IsSpaceByte(s[0]) && s[1] == '-';
}

size_t RightTrimLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsSpaceByte(s[s.size() - 1 - n])) ++n;
  return n;
}
size_t LeftTrimLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsSpaceByte(s[n])) ++n;
  return n;
}

// Go's %#U: U+0041 'A'.
std::string RuneDescription(char32_t r) {
  char buf[16];
  snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
  std::string s = buf;
  if (IsPrint(r)) {
    s += " '";
    AppendRune(&s, r);
    s += "'";
  }
  return s;
}

ItemType Keyword(std::string_view word) {
  if (word.empty()) return ItemType::kError;
  switch (word[0]) {
    case '.':
      return word.size() == 1 ? ItemType::kDot : ItemType::kError;
    case 'b':
      if (word == "block") return ItemType::kBlock;
      if (word == "break") return ItemType::kBreak;
      break;
    case 'c':
      if (word == "continue") return ItemType::kContinue;
      break;
    case 'd':
      if (word == "define") return ItemType::kDefine;
      break;
    case 'e':
      if (word == "else") return ItemType::kElse;
      if (word == "end") return ItemType::kEnd;
      break;
    case 'i':
      if (word == "if") return ItemType::kIf;
      break;
    case 'n':
      if (word == "nil") return ItemType::kNil;
      break;
    case 'r':
      if (word == "range") return ItemType::kRange;
      break;
    case 't':
      if (word == "template") return ItemType::kTemplate;
      break;
    case 'w':
      if (word == "with") return ItemType::kWith;
      break;
  }
  return ItemType::kError;
}

}  // namespace

std::string ItemString(const Item& item) {
  if (item.type == ItemType::kEOF) return "EOF";
  if (item.type == ItemType::kError) return std::string(item.val);
  if (item.type > ItemType::kKeyword) return "<" + std::string(item.val) + ">";
  std::string out;
  if (RuneCount(item.val) > 10) {
    // Go's %.10q: the first ten characters, quoted, then "...".
    size_t i = 0;
    for (int n = 0; n < 10; ++n) {
      size_t w;
      DecodeRune(item.val, i, &w);
      i += w;
    }
    AppendQuoted(&out, item.val.substr(0, i), false);
    out += "...";
    return out;
  }
  AppendQuoted(&out, item.val, false);
  return out;
}

Lexer::Lexer(std::string_view input, std::string_view left, std::string_view right, bool break_ok,
             bool continue_ok)
    : input_(input),
      left_(left.empty() ? "{{" : left),
      right_(right.empty() ? "}}" : right),
      breakOk_(break_ok),
      continueOk_(continue_ok) {
  State state = State::kText;
  while (state != State::kDone) {
    switch (state) {
      case State::kText:
        state = LexText();
        break;
      case State::kLeftDelim:
        state = LexLeftDelim();
        break;
      case State::kComment:
        state = LexComment();
        break;
      case State::kRightDelim:
        state = LexRightDelim();
        break;
      case State::kInsideAction:
        state = LexInsideAction();
        break;
      case State::kDone:
        break;
    }
  }
  // The error item's text lives in error_, which no longer moves.
  if (!items_.empty() && items_.back().type == ItemType::kError) items_.back().val = error_;
}

char32_t Lexer::Next() {
  if (pos_ >= input_.size()) {
    lastWidth_ = 0;
    return kEOF;
  }
  size_t w;
  char32_t r = DecodeRune(input_, pos_, &w);
  pos_ += w;
  lastWidth_ = w;
  if (r == '\n') ++line_;
  return r;
}

char32_t Lexer::Peek() {
  if (pos_ >= input_.size()) return kEOF;
  size_t w;
  return DecodeRune(input_, pos_, &w);
}

void Lexer::Backup() {
  if (lastWidth_ == 0) return;  // at EOF nothing was consumed
  pos_ -= lastWidth_;
  if (input_[pos_] == '\n') --line_;
  lastWidth_ = 0;
}

void Lexer::Emit(ItemType type) {
  items_.push_back(
      Item{type, static_cast<uint32_t>(start_), startLine_, input_.substr(start_, pos_ - start_)});
  start_ = pos_;
  startLine_ = line_;
}

void Lexer::Ignore() {
  line_ += static_cast<int>(std::count(input_.begin() + static_cast<std::ptrdiff_t>(start_),
                                       input_.begin() + static_cast<std::ptrdiff_t>(pos_), '\n'));
  start_ = pos_;
  startLine_ = line_;
}

bool Lexer::Accept(std::string_view valid) {
  if (pos_ < input_.size() && valid.find(input_[pos_]) != std::string_view::npos) {
    ++pos_;
    return true;
  }
  return false;
}

void Lexer::AcceptRun(std::string_view valid) {
  while (Accept(valid)) {
  }
}

Lexer::State Lexer::Errorf(std::string message) {
  error_ = std::move(message);
  items_.push_back(Item{ItemType::kError, static_cast<uint32_t>(start_), startLine_, {}});
  return State::kDone;
}

Lexer::State Lexer::LexText() {
  size_t x = input_.find(left_, pos_);
  if (x != std::string_view::npos) {
    size_t ldn = left_.size();
    size_t trim = 0;
    if (HasLeftTrimMarker(input_.substr(x + ldn))) {
      trim = RightTrimLength(input_.substr(start_, x - start_));
    }
    pos_ = x - trim;
    if (pos_ > start_) {
      line_ +=
          static_cast<int>(std::count(input_.begin() + static_cast<std::ptrdiff_t>(start_),
                                      input_.begin() + static_cast<std::ptrdiff_t>(pos_), '\n'));
      Emit(ItemType::kText);
    }
    pos_ += trim;
    Ignore();
    return State::kLeftDelim;
  }
  pos_ = input_.size();
  if (pos_ > start_) {
    line_ += static_cast<int>(
        std::count(input_.begin() + static_cast<std::ptrdiff_t>(start_), input_.end(), '\n'));
    Emit(ItemType::kText);
  }
  Emit(ItemType::kEOF);
  return State::kDone;
}

bool Lexer::AtRightDelim(bool* trim) {
  std::string_view rest = input_.substr(pos_);
  if (HasRightTrimMarker(rest) && rest.substr(2).starts_with(right_)) {
    *trim = true;
    return true;
  }
  *trim = false;
  return rest.starts_with(right_);
}

Lexer::State Lexer::LexLeftDelim() {
  pos_ += left_.size();
  bool trim = HasLeftTrimMarker(input_.substr(pos_));
  size_t after = trim ? 2 : 0;
  if (input_.substr(pos_ + after).starts_with("/*")) {
    pos_ += after;
    Ignore();
    return State::kComment;
  }
  Emit(ItemType::kLeftDelim);
  pos_ += after;
  Ignore();
  parenDepth_ = 0;
  return State::kInsideAction;
}

Lexer::State Lexer::LexComment() {
  pos_ += 2;
  size_t i = input_.find("*/", pos_);
  if (i == std::string_view::npos) return Errorf("unclosed comment");
  pos_ = i + 2;
  bool trim;
  if (!AtRightDelim(&trim)) return Errorf("comment ends before closing delimiter");
  if (trim) pos_ += 2;
  pos_ += right_.size();
  if (trim) pos_ += LeftTrimLength(input_.substr(pos_));
  Ignore();
  return State::kText;
}

Lexer::State Lexer::LexRightDelim() {
  bool trim = HasRightTrimMarker(input_.substr(pos_));
  if (trim) {
    pos_ += 2;
    Ignore();
  }
  pos_ += right_.size();
  Emit(ItemType::kRightDelim);
  if (trim) {
    pos_ += LeftTrimLength(input_.substr(pos_));
    Ignore();
  }
  return State::kText;
}

Lexer::State Lexer::LexInsideAction() {
  for (;;) {
    bool trim;
    if (AtRightDelim(&trim)) {
      if (parenDepth_ == 0) return State::kRightDelim;
      return Errorf("unclosed left paren");
    }
    char32_t r = Next();
    if (r == kEOF) return Errorf("unclosed action");
    if (IsSpace(r)) {
      Backup();
      if (LexSpace() == State::kRightDelim) return State::kRightDelim;
      continue;
    }
    State next = State::kInsideAction;
    switch (r) {
      case '=':
        Emit(ItemType::kAssign);
        break;
      case ':':
        if (Next() != '=') return Errorf("expected :=");
        Emit(ItemType::kDeclare);
        break;
      case '|':
        Emit(ItemType::kPipe);
        break;
      case '"':
        next = LexQuote();
        break;
      case '`':
        next = LexRawQuote();
        break;
      case '$':
        if (AtTerminator()) {
          Emit(ItemType::kVariable);
        } else {
          next = LexFieldOrVariable(ItemType::kVariable);
        }
        break;
      case '\'':
        next = LexChar();
        break;
      case '(':
        Emit(ItemType::kLeftParen);
        ++parenDepth_;
        break;
      case ')':
        Emit(ItemType::kRightParen);
        --parenDepth_;
        if (parenDepth_ < 0) return Errorf("unexpected right paren " + RuneDescription(r));
        break;
      default:
        if (r == '.' && pos_ < input_.size() && (input_[pos_] < '0' || input_[pos_] > '9')) {
          next = LexFieldOrVariable(ItemType::kField);
        } else if (r == '.' || r == '+' || r == '-' || (r >= '0' && r <= '9')) {
          Backup();
          next = LexNumber();
        } else if (IsAlphaNumeric(r)) {
          Backup();
          next = LexIdentifier();
        } else if (r < 0x80 && IsPrint(r)) {
          Emit(ItemType::kChar);
        } else {
          return Errorf("unrecognized character in action: " + RuneDescription(r));
        }
    }
    if (next == State::kDone) return next;
  }
}

// Returns kRightDelim when the spaces turn out to start " -}}".
Lexer::State Lexer::LexSpace() {
  int spaces = 0;
  while (IsSpace(Peek())) {
    Next();
    ++spaces;
  }
  std::string_view before = input_.substr(pos_ - 1);
  if (HasRightTrimMarker(before) && before.substr(2).starts_with(right_)) {
    // Step back before the last space, which belongs to the trim marker.
    --pos_;
    if (input_[pos_] == '\n') --line_;
    if (spaces == 1) return State::kRightDelim;
  }
  Emit(ItemType::kSpace);
  return State::kInsideAction;
}

Lexer::State Lexer::LexIdentifier() {
  char32_t r;
  for (;;) {
    r = Next();
    if (!IsAlphaNumeric(r)) {
      Backup();
      break;
    }
  }
  std::string_view word = input_.substr(start_, pos_ - start_);
  if (!AtTerminator()) return Errorf("bad character " + RuneDescription(r));
  ItemType kw = Keyword(word);
  if (kw > ItemType::kKeyword) {
    if ((kw == ItemType::kBreak && !breakOk_) || (kw == ItemType::kContinue && !continueOk_)) {
      Emit(ItemType::kIdentifier);
    } else {
      Emit(kw);
    }
  } else if (word == "true" || word == "false") {
    Emit(ItemType::kBool);
  } else {
    Emit(ItemType::kIdentifier);
  }
  return State::kInsideAction;
}

Lexer::State Lexer::LexFieldOrVariable(ItemType type) {
  if (AtTerminator()) {
    Emit(type == ItemType::kVariable ? ItemType::kVariable : ItemType::kDot);
    return State::kInsideAction;
  }
  char32_t r;
  for (;;) {
    r = Next();
    if (!IsAlphaNumeric(r)) {
      Backup();
      break;
    }
  }
  if (!AtTerminator()) return Errorf("bad character " + RuneDescription(r));
  Emit(type);
  return State::kInsideAction;
}

bool Lexer::AtTerminator() {
  char32_t r = Peek();
  if (IsSpace(r)) return true;
  switch (r) {
    case kEOF:
    case '.':
    case ',':
    case '|':
    case ':':
    case ')':
    case '(':
      return true;
  }
  return input_.substr(pos_).starts_with(right_);
}

Lexer::State Lexer::LexChar() {
  for (;;) {
    char32_t r = Next();
    if (r == '\\') {
      r = Next();
      if (r != kEOF && r != '\n') continue;
    }
    if (r == kEOF || r == '\n') return Errorf("unterminated character constant");
    if (r == '\'') break;
  }
  Emit(ItemType::kCharConstant);
  return State::kInsideAction;
}

bool Lexer::ScanNumber() {
  Accept("+-");
  std::string_view digits = "0123456789_";
  if (Accept("0")) {
    if (Accept("xX")) {
      digits = "0123456789abcdefABCDEF_";
    } else if (Accept("oO")) {
      digits = "01234567_";
    } else if (Accept("bB")) {
      digits = "01_";
    }
  }
  AcceptRun(digits);
  if (Accept(".")) AcceptRun(digits);
  if (digits.size() == 11 && Accept("eE")) {
    Accept("+-");
    AcceptRun("0123456789_");
  }
  if (digits.size() == 23 && Accept("pP")) {
    Accept("+-");
    AcceptRun("0123456789_");
  }
  Accept("i");
  if (IsAlphaNumeric(Peek())) {
    Next();
    return false;
  }
  return true;
}

Lexer::State Lexer::LexNumber() {
  auto bad = [&] {
    return Errorf("bad number syntax: " + Quote(input_.substr(start_, pos_ - start_)));
  };
  if (!ScanNumber()) return bad();
  char32_t sign = Peek();
  if (sign == '+' || sign == '-') {
    if (!ScanNumber() || input_[pos_ - 1] != 'i') return bad();
    Emit(ItemType::kComplex);
  } else {
    Emit(ItemType::kNumber);
  }
  return State::kInsideAction;
}

Lexer::State Lexer::LexQuote() {
  for (;;) {
    char32_t r = Next();
    if (r == '\\') {
      r = Next();
      if (r != kEOF && r != '\n') continue;
    }
    if (r == kEOF || r == '\n') return Errorf("unterminated quoted string");
    if (r == '"') break;
  }
  Emit(ItemType::kString);
  return State::kInsideAction;
}

Lexer::State Lexer::LexRawQuote() {
  for (;;) {
    char32_t r = Next();
    if (r == kEOF) return Errorf("unterminated raw quoted string");
    if (r == '`') break;
  }
  Emit(ItemType::kRawString);
  return State::kInsideAction;
}

}  // namespace texttemplate::detail
