/*
 * Formats template values the way Go's fmt does, appending to a string the caller passes in. The
 * three Sprint-style entry points and the action printer each build a Printer around that string,
 * and the format-string walker fills in one set of flags per verb before handing over an argument.
 * PrintArg then picks a formatter by the value's kind, and lists, maps and objects recurse into it
 * with the same flags. Those flags are shared state: a formatter that changes one for a nested
 * call puts it back afterwards. Problems such as a wrong verb or a missing argument become text in
 * the output, not error returns.
 */
#include "texttemplate/print.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <utility>

#include "texttemplate/function.h"
#include "texttemplate/strconv.h"

namespace texttemplate::detail {

namespace {

// The seventeenth character is the prefix letter, not a digit: digits[16] gives the x or X of 0x,
// so the letter follows the case of the digits.
constexpr std::string_view kLowerHex = "0123456789abcdefx";
constexpr std::string_view kUpperHex = "0123456789ABCDEFX";

// strconv's 'b' format: the integer mantissa and the binary exponent.
std::string BinaryFloat(double d) {
  // Takes the IEEE 754 bits apart: 1 sign bit, 11 exponent bits, 52 fraction bits. For 1.0 the
  // mantissa is 2^52 and the exponent 1023 - 1075 = -52, which gives "4503599627370496p-52".
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  bool neg = (bits >> 63) != 0;
  int exp = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t mant = bits & ((uint64_t{1} << 52) - 1);
  if (exp == 0x7FF) return std::isnan(d) ? "NaN" : (neg ? "-Inf" : "+Inf");
  if (exp == 0) {
    // Denormals share the scale of the smallest normal exponent but have no implicit leading 1, so
    // only the other branch sets bit 52.
    exp = 1;  // denormal
  } else {
    mant |= uint64_t{1} << 52;
  }
  // Removes the bias and also moves the binary point behind all 52 fraction bits, because the
  // mantissa is printed as an integer.
  exp -= 1023 + 52;
  std::string s = neg ? "-" : "";
  s += std::to_string(mant);
  s += 'p';
  if (exp >= 0) s += '+';
  s += std::to_string(exp);
  return s;
}

// strconv's 'x' format: -0x1.hhhhp+dd (normalized, at least two exponent
// digits), the shortest digits for prec < 0, else rounded to prec digits.
std::string HexFloat(double d, bool upper, int prec) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // signbit rather than d < 0, so that negative zero keeps its sign.
  std::string s = std::signbit(d) ? "-" : "";
  d = std::fabs(d);
  int exp = 0;
  uint64_t mant = 0;  // 1.fraction as 1 + 52 bits, or 0
  if (d != 0) {
    double f = std::frexp(d, &exp);  // d = f * 2^exp, f in [0.5, 1)
    // Scaling by 2^53 makes the mantissa an exact integer with bit 52 set, for denormals too,
    // since frexp normalizes them. The exponent drops by one because the form is 1.x and not 0.5
    // to 1.
    mant = static_cast<uint64_t>(std::ldexp(f, 53));
    --exp;
  }
  if (prec >= 0 && prec < 13) {
    // Round to prec hex digits, half to even; the leading 1 is the last
    // kept digit when prec is 0.
    int drop = 4 * (13 - prec);
    // Exactly half of the last kept digit's unit; rest holds the bits being dropped. With 1.5 and
    // prec 0, rest equals half and the kept 1 is odd, so it rounds up to 2 and the carry below
    // turns it into 0x1p+01.
    uint64_t half = uint64_t{1} << (drop - 1);
    uint64_t rest = mant & ((uint64_t{1} << drop) - 1);
    mant >>= drop;
    if (rest > half || (rest == half && (mant & 1) != 0)) ++mant;
    mant <<= drop;
    if (mant >> 53 != 0) {  // carried into a new leading digit: 2.0 is 1.0p+1
      mant >>= 1;
      ++exp;
    }
  }
  // Masks off the leading 1, which is printed separately as lead.
  uint64_t frac = mant & ((uint64_t{1} << 52) - 1);      // 13 hex digits
  if (prec >= 0 && prec < 13) frac >>= 4 * (13 - prec);  // the prec kept ones
  int lead = mant == 0 ? 0 : 1;
  int ndigits = prec < 0 ? 13 : std::min(prec, 13);
  std::string hex;
  for (int i = ndigits - 1; i >= 0; --i) hex.push_back(digits[(frac >> (4 * i)) & 0xF]);
  // The shortest form starts from all 13 digits and drops trailing zeros, so 1.0 loses its whole
  // fraction and prints as 0x1p+00 without a point.
  if (prec < 0) {
    while (!hex.empty() && hex.back() == '0') hex.pop_back();
  } else if (prec > 13) {
    // A double has no more than 13 hex fraction digits, so further ones are exactly zero.
    hex.append(static_cast<size_t>(prec - 13), '0');
  }
  s += upper ? "0X" : "0x";
  s.push_back(static_cast<char>('0' + lead));
  if (!hex.empty()) s += "." + hex;
  s.push_back(upper ? 'P' : 'p');
  s.push_back(exp < 0 ? '-' : '+');
  int e = exp < 0 ? -exp : exp;
  if (e < 10) s.push_back('0');
  s += std::to_string(e);
  return s;
}

// One formatting operation's flags, as Go's fmt keeps them.
struct Flags {
  bool wid_present = false;
  bool prec_present = false;
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plus_v = false;   // %+v
  bool sharp_v = false;  // %#v
  int wid = 0;
  int prec = 0;
};

// Writes formatted values to one output string under the current flags. The flags are public
// because the callers reset them between arguments; a Printer carries nothing else from one
// argument to the next.
class Printer {
 public:
  explicit Printer(std::string* out) : out_(out) {}

  void PrintArg(const Value& v, char32_t verb, int depth = 0);
  void DoPrintf(std::string_view format, std::span<const Value> args);
  Flags f;

 private:
  // The fill character depends on f.zero, so a formatter that has already placed its zeros, or
  // must not have them, clears the flag around its padding. Zero and negative counts write
  // nothing, which lets callers pass a plain width difference.
  void WritePadding(int n) {
    if (n <= 0) return;
    out_->append(static_cast<size_t>(n), f.zero ? '0' : ' ');
  }
  void Pad(std::string_view s) {
    if (!f.wid_present || f.wid == 0) {
      out_->append(s);
      return;
    }
    // Width counts characters, not bytes: a two-byte letter such as é uses up one column.
    int width = f.wid - static_cast<int>(RuneCount(s));
    if (!f.minus) {
      WritePadding(width);
      out_->append(s);
    } else {
      out_->append(s);
      WritePadding(width);
    }
  }
  void BadVerb(const Value& v, char32_t verb);
  void FmtBool(bool b, char32_t verb, const Value& v);
  void FmtInteger(uint64_t u, bool is_signed, char32_t verb, const Value& v);
  void FmtIntegerBase(uint64_t u, int base, bool is_signed, char32_t verb, std::string_view digits);
  void Fmt0x64(uint64_t u, bool leading0x);
  void FmtC(uint64_t c);
  void FmtQc(uint64_t c);
  void FmtUnicode(uint64_t u);
  void FmtFloat(double d, char32_t verb, const Value& v);
  void FmtComplex(std::complex<double> c, char32_t verb, const Value& v);
  void FmtFloatRaw(double d, char verb, int prec);
  void FmtString(std::string_view s, char32_t verb, const Value& v);
  void FmtS(std::string_view s);
  void FmtSx(std::string_view s, std::string_view digits);
  void FmtQ(std::string_view s);
  std::string_view Truncate(std::string_view s);
  void PrintComposite(const Value& v, char32_t verb, int depth);

  // Borrowed from the caller, and only appended to.
  std::string* out_;
  bool erroring_ = false;  // inside BadVerb: no String methods, as in Go
};

// Writes the %!verb(type=value) form, such as %!d(string=x). The value is printed with 'v' under
// the flags still in force, and nil has no type to show. The old erroring_ value is restored, not
// just cleared, because elements of a value printed here can run into BadVerb again.
void Printer::BadVerb(const Value& v, char32_t verb) {
  out_->append("%!");
  AppendRune(out_, verb);
  out_->push_back('(');
  if (v.is_nil() || !v.valid()) {
    out_->append("<nil>");
  } else {
    out_->append(v.TypeName());
    out_->push_back('=');
    bool saved = std::exchange(erroring_, true);
    PrintArg(v, 'v');
    erroring_ = saved;
  }
  out_->push_back(')');
}

void Printer::FmtBool(bool b, char32_t verb, const Value& v) {
  if (verb == 't' || verb == 'v') {
    Pad(b ? "true" : "false");
  } else {
    BadVerb(v, verb);
  }
}

// Shared by all the integer bases. The digits, zero fill, prefix and sign are collected in reverse
// and turned round once at the end, so whatever must stand leftmost is pushed last.
void Printer::FmtIntegerBase(uint64_t u, int base, bool is_signed, char32_t verb,
                             std::string_view digits) {
  bool negative = is_signed && static_cast<int64_t>(u) < 0;
  // Unsigned negation gives the right magnitude even for the smallest int64, whose absolute value
  // 2^63 has no signed form.
  if (negative) u = 0 - u;
  int prec = 0;
  if (f.prec_present) {
    prec = f.prec;
    // An explicit precision of zero prints the value zero as nothing but blanks, even when the
    // zero flag is set.
    if (prec == 0 && u == 0) {
      bool old = f.zero;
      f.zero = false;
      WritePadding(f.wid);
      f.zero = old;
      return;
    }
  } else if (f.zero && f.wid_present) {
    // Zero padding is done as a minimum digit count so that the sign stays in front: -42 under
    // %05d gets 4 digits plus the sign, "-0042". A base prefix is not deducted, so 255 under %#06x
    // comes out as "0x0000ff", eight characters.
    prec = f.wid;
    if (negative || f.plus || f.space) --prec;
  }
  // Digits right to left.
  std::string buf;
  // A do-while, so that zero still yields one digit.
  do {
    buf.push_back(digits[u % static_cast<uint64_t>(base)]);
    u /= static_cast<uint64_t>(base);
  } while (u != 0);
  while (static_cast<int>(buf.size()) < prec) buf.push_back('0');
  if (f.sharp) {
    switch (base) {
      case 2:
        buf.append("b0");
        break;
      case 8:
        // back() is the leftmost digit of the reversed buffer; a number already led by a zero, for
        // example through precision, gets no second one.
        if (buf.back() != '0') buf.push_back('0');
        break;
      case 16:
        buf.push_back(digits[16]);
        buf.push_back('0');
        break;
    }
  }
  if (verb == 'O') buf.append("o0");
  if (negative) {
    buf.push_back('-');
  } else if (f.plus) {
    buf.push_back('+');
  } else if (f.space) {
    buf.push_back(' ');
  }
  std::string s(buf.rbegin(), buf.rend());
  bool old = f.zero;
  // Any zeros wanted are already in the digits, so the rest of the width is filled with spaces: 7
  // under %08.3d is five spaces and "007".
  f.zero = false;
  Pad(s);
  f.zero = old;
}

// Sets f.sharp just for this call, since FmtIntegerBase decides on the 0x prefix from that flag
// alone.
void Printer::Fmt0x64(uint64_t u, bool leading0x) {
  bool sharp = f.sharp;
  f.sharp = leading0x;
  FmtIntegerBase(u, 16, false, 'v', kLowerHex);
  f.sharp = sharp;
}

void Printer::FmtC(uint64_t c) {
  // The test is made on the full 64 bits before narrowing; a cast first could turn a huge number
  // into some valid character. Negative integers arrive here as huge unsigned values and so become
  // kRuneError as well.
  char32_t r = c > 0x10FFFF ? kRuneError : static_cast<char32_t>(c);
  std::string s;
  AppendRune(&s, r);
  Pad(s);
}

void Printer::FmtQc(uint64_t c) {
  char32_t r = c > 0x10FFFF ? kRuneError : static_cast<char32_t>(c);
  std::string s;
  // Here the plus flag is no sign request; it is passed on to the quoting function, as FmtQ does
  // too.
  AppendQuotedRune(&s, r, f.plus);
  Pad(s);
}

void Printer::FmtUnicode(uint64_t u) {
  std::string s = "U+";
  std::string hex;
  uint64_t v = u;
  do {
    hex.push_back(kUpperHex[v % 16]);
    v /= 16;
  } while (v != 0);
  // At least four digits, so 'A' is U+0041; precision can only raise that minimum.
  int prec = f.prec_present && f.prec > 4 ? f.prec : 4;
  while (static_cast<int>(hex.size()) < prec) hex.push_back('0');
  s.append(hex.rbegin(), hex.rend());
  // The range test has to come before the cast to char32_t. With the sharp flag 'A' prints as
  // U+0041 'A'.
  if (f.sharp && u <= 0x10FFFF && IsPrint(static_cast<char32_t>(u))) {
    s.append(" '");
    AppendRune(&s, static_cast<char32_t>(u));
    s.push_back('\'');
  }
  bool old = f.zero;
  f.zero = false;
  Pad(s);
  f.zero = old;
}

// Signed values come in as their 64-bit pattern, with is_signed telling FmtIntegerBase how to read
// it. The value v itself is needed only for the bad verb form.
void Printer::FmtInteger(uint64_t u, bool is_signed, char32_t verb, const Value& v) {
  switch (verb) {
    case 'v':
      // Under %#v unsigned numbers print in hex with 0x, signed ones in decimal.
      if (f.sharp_v && !is_signed) {
        Fmt0x64(u, true);
      } else {
        FmtIntegerBase(u, 10, is_signed, verb, kLowerHex);
      }
      return;
    case 'd':
      FmtIntegerBase(u, 10, is_signed, verb, kLowerHex);
      return;
    case 'b':
      FmtIntegerBase(u, 2, is_signed, verb, kLowerHex);
      return;
    case 'o':
    case 'O':
      FmtIntegerBase(u, 8, is_signed, verb, kLowerHex);
      return;
    case 'x':
      FmtIntegerBase(u, 16, is_signed, verb, kLowerHex);
      return;
    case 'X':
      FmtIntegerBase(u, 16, is_signed, verb, kUpperHex);
      return;
    case 'c':
      FmtC(u);
      return;
    case 'q':
      FmtQc(u);
      return;
    case 'U':
      FmtUnicode(u);
      return;
    default:
      BadVerb(v, verb);
  }
}

// Keeps a sign in num[0] throughout and decides only at the end whether to print it, so the steps
// between can count digits from index 1. The prec argument is the verb's default and gives way to
// an explicit precision.
void Printer::FmtFloatRaw(double d, char verb, int prec) {
  if (f.prec_present) prec = f.prec;
  std::string num = "+";
  if (verb == 'b') {
    num += BinaryFloat(d);
  } else if (verb == 'x' || verb == 'X') {
    num += HexFloat(d, verb == 'X', prec);
  } else {
    AppendFloat(&num, d, verb, prec);
  }
  // A converter that wrote its own sign makes the provisional '+' superfluous.
  if (num[1] == '-' || num[1] == '+') {
    num.erase(0, 1);
  } else {
    num[0] = '+';
  }
  if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
  // Infinity and NaN are never filled with zeros. NaN drops its sign slot unless a plus or space
  // was asked for, while infinity keeps its '+'.
  if (num[1] == 'I' || num[1] == 'N') {
    bool old = f.zero;
    f.zero = false;
    if (num[1] == 'N' && !f.space && !f.plus) num.erase(0, 1);
    Pad(num);
    f.zero = old;
    return;
  }
  // The sharp flag forces a decimal point and, for the verbs listed below, keeps trailing zeros.
  // With %#g, 1.0 starts from 6 digits, the "1" uses one, and five zeros follow the added point:
  // "1.00000". For the other verbs digits starts at 0, so only the point can be added.
  if (f.sharp && verb != 'b') {
    int digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
      digits = prec;
      if (digits == -1) digits = 6;
    }
    std::string tail;
    bool has_point = false;
    bool saw_nonzero = false;
    for (size_t i = 1; i < num.size(); ++i) {
      char c = num[i];
      if (c == '.') {
        has_point = true;
        continue;
      }
      // The exponent is set aside so that the point and zeros go in before it. In hex output e is
      // a digit, so only p ends the mantissa there.
      if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        tail = num.substr(i);
        num.resize(i);
        break;
      }
      if (c != '0') saw_nonzero = true;
      if (saw_nonzero) --digits;
    }
    if (!has_point) {
      // A lone zero was not counted by the loop, which starts at the first nonzero digit, yet it
      // does fill one place: %#g of 0 is "0.00000".
      if (num.size() == 2 && num[1] == '0') --digits;
      num.push_back('.');
    }
    while (digits > 0) {
      num.push_back('0');
      --digits;
    }
    num += tail;
  }
  if (f.plus || num[0] != '+') {
    // With zero padding the sign must come before the zeros: -2.5 under %07.2f writes '-', then
    // two zeros, then "2.50", giving "-002.50".
    if (f.zero && f.wid_present && f.wid > static_cast<int>(num.size())) {
      out_->push_back(num[0]);
      WritePadding(f.wid - static_cast<int>(num.size()));
      out_->append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

void Printer::FmtFloat(double d, char32_t verb, const Value& v) {
  switch (verb) {
    case 'v':
      FmtFloatRaw(d, 'g', -1);
      return;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      FmtFloatRaw(d, static_cast<char>(verb), -1);
      return;
    case 'f':
    case 'e':
    case 'E':
    case 'F':
      FmtFloatRaw(d, static_cast<char>(verb), 6);
      return;
    default:
      BadVerb(v, verb);
  }
}

// Go prints a complex number as (real+imagi), each part formatted as a
// float with the same flags, the imaginary part always signed.
void Printer::FmtComplex(std::complex<double> c, char32_t verb, const Value& v) {
  // The verb is checked before the bracket is written, so a bad one reports the whole complex
  // number once and not each part. Width and precision apply to each part separately; forcing plus
  // gives the imaginary part its sign, as in (1.0-2.0i) for %.1f.
  switch (verb) {
    case 'v':
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
    case 'f':
    case 'F':
    case 'e':
    case 'E': {
      bool old_plus = f.plus;
      out_->push_back('(');
      FmtFloat(c.real(), verb, v);
      f.plus = true;
      FmtFloat(c.imag(), verb, v);
      out_->append("i)");
      f.plus = old_plus;
      return;
    }
    default:
      BadVerb(v, verb);
  }
}

// Precision on strings counts characters, so a multi-byte character is never cut: "héllo" at
// precision 2 keeps "hé", three bytes. The result is a view into s.
std::string_view Printer::Truncate(std::string_view s) {
  if (f.prec_present) {
    size_t i = 0;
    for (int n = 0; n < f.prec && i < s.size(); ++n) {
      size_t w;
      DecodeRune(s, i, &w);
      i += w;
    }
    return s.substr(0, i);
  }
  return s;
}

void Printer::FmtS(std::string_view s) { Pad(Truncate(s)); }

// Hex dump of the bytes; unlike Truncate, precision here limits bytes, not characters. It streams
// straight to the output, so the width has to be worked out beforehand instead of going through
// Pad.
void Printer::FmtSx(std::string_view s, std::string_view digits) {
  size_t length = s.size();
  if (f.prec_present && f.prec >= 0 && static_cast<size_t>(f.prec) < length) {
    length = static_cast<size_t>(f.prec);
  }
  int width = 2 * static_cast<int>(length);
  if (width > 0) {
    // For the two bytes of "hi": plain is 4 columns, with space 4 + 1 (68 69), with space and
    // sharp 8 + 1 (0x68 0x69), with sharp alone 4 + 2 (0x6869).
    if (f.space) {
      if (f.sharp) width *= 2;
      width += static_cast<int>(length) - 1;
    } else if (f.sharp) {
      width += 2;
    }
  } else {
    // Nothing to dump still fills the requested width.
    if (f.wid_present) WritePadding(f.wid);
    return;
  }
  if (f.wid_present && f.wid > width && !f.minus) WritePadding(f.wid - width);
  if (f.sharp) {
    out_->push_back('0');
    out_->push_back(digits[16]);
  }
  for (size_t i = 0; i < length; ++i) {
    if (f.space && i > 0) {
      out_->push_back(' ');
      if (f.sharp) {
        out_->push_back('0');
        out_->push_back(digits[16]);
      }
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    out_->push_back(digits[c >> 4]);
    out_->push_back(digits[c & 0xF]);
  }
  if (f.wid_present && f.wid > width && f.minus) WritePadding(f.wid - width);
}

void Printer::FmtQ(std::string_view s) {
  // Cut before quoting, so precision never removes the closing quote; the quotes and escapes do
  // count towards the width.
  s = Truncate(s);
  std::string q;
  if (f.sharp && CanBackquote(s)) {
    q = "`" + std::string(s) + "`";
  } else {
    AppendQuoted(&q, s, f.plus);
  }
  Pad(q);
}

void Printer::FmtString(std::string_view s, char32_t verb, const Value& v) {
  switch (verb) {
    case 'v':
      // For %#v the sharp flag has been moved to sharp_v, so FmtQ sees f.sharp unset and uses
      // double quotes, not backquotes.
      if (f.sharp_v) {
        FmtQ(s);
      } else {
        FmtS(s);
      }
      return;
    case 's':
      FmtS(s);
      return;
    case 'x':
      FmtSx(s, kLowerHex);
      return;
    case 'X':
      FmtSx(s, kUpperHex);
      return;
    case 'q':
      FmtQ(s);
      return;
    default:
      BadVerb(v, verb);
  }
}

// Brackets and separators go out unpadded while each element is printed with the same verb and
// flags, so the list 1, 2 under %3d is "[  1   2]". Passing depth + 1 tells PrintArg that it is
// inside a composite, which changes how nil is written.
void Printer::PrintComposite(const Value& v, char32_t verb, int depth) {
  switch (v.kind()) {
    case Kind::kList: {
      const List& items = v.list();
      if (f.sharp_v) {
        out_->append(v.TypeName());
        out_->push_back('{');
        for (size_t i = 0; i < items.size(); ++i) {
          if (i > 0) out_->append(", ");
          PrintArg(items[i], verb, depth + 1);
        }
        out_->push_back('}');
        return;
      }
      out_->push_back('[');
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out_->push_back(' ');
        PrintArg(items[i], verb, depth + 1);
      }
      out_->push_back(']');
      return;
    }
    case Kind::kMap: {
      const Map& m = v.map();
      if (f.sharp_v) {
        out_->append(v.TypeName());
        out_->push_back('{');
      } else {
        out_->append("map[");
      }
      bool first = true;
      for (const auto& [key, value] : m) {
        if (!first) out_->append(f.sharp_v ? ", " : " ");
        first = false;
        // Keys are wrapped in a Value so that they follow the same verb and flag rules as the
        // elements.
        PrintArg(Value(key), verb, depth + 1);
        out_->push_back(':');
        PrintArg(value, verb, depth + 1);
      }
      out_->push_back(f.sharp_v ? '}' : ']');
      return;
    }
    case Kind::kObject: {
      const Object& o = v.object();
      if (f.sharp_v) out_->append(o.TypeName());
      out_->push_back('{');
      for (size_t i = 0, n = o.NumFields(); i < n; ++i) {
        if (i > 0) out_->append(f.sharp_v ? ", " : " ");
        // An object with A = 1 and B = 2 prints as {1 2} with %v and {A:1 B:2} with %+v; %#v adds
        // the type name in front and commas.
        if (f.plus_v || f.sharp_v) {
          out_->append(o.FieldName(i));
          out_->push_back(':');
        }
        PrintArg(o.FieldValue(i), verb, depth + 1);
      }
      out_->push_back('}');
      return;
    }
    case Kind::kFunc: {
      // A function prints as its address (Go's fmtPointer); no two runs
      // share one, only the form is Go's.
      uint64_t u = reinterpret_cast<uintptr_t>(v.func_address());
      switch (verb) {
        case 'v':
          if (f.sharp_v) {
            out_->push_back('(');
            out_->append(v.TypeName());
            out_->append(")(");
            Fmt0x64(u, true);
            out_->push_back(')');
          } else {
            Fmt0x64(u, !f.sharp);
          }
          return;
        case 'p':
          // The sharp flag is reversed for addresses: %p writes 0x and %#p leaves it out.
          Fmt0x64(u, !f.sharp);
          return;
        case 'b':
        case 'o':
        case 'd':
        case 'x':
        case 'X':
          FmtInteger(u, false, verb, v);
          return;
        default:
          BadVerb(v, verb);
          return;
      }
    }
    default:
      return;
  }
}

// The order of the checks matters. Nil and invalid values are dealt with first, before any
// accessor is used, then %T, which needs only the type name and works for every kind, and only
// then the dispatch by kind.
void Printer::PrintArg(const Value& v, char32_t verb, int depth) {
  if (!v.valid() || v.is_nil()) {
    if (depth > 0) {
      // A nil element of a list or map: written as it is, never padded.
      out_->append(f.sharp_v ? "interface {}(nil)" : "<nil>");
      return;
    }
    if (verb == 'T' || verb == 'v') {
      Pad("<nil>");
    } else {
      BadVerb(v, verb);
    }
    return;
  }
  if (verb == 'T') {
    FmtS(v.TypeName());
    return;
  }
  // %w wraps errors only (in Errorf); any other list, map, object or
  // function is a bad verb as a whole, before its elements are looked at.
  if (verb == 'w' && !erroring_ && v.kind() >= Kind::kList && v.kind() <= Kind::kFunc) {
    BadVerb(v, verb);
    return;
  }
  switch (v.kind()) {
    case Kind::kBool:
      FmtBool(v.boolean(), verb, v);
      return;
    case Kind::kInt:
      FmtInteger(static_cast<uint64_t>(v.int_value()), true, verb, v);
      return;
    case Kind::kUint:
      FmtInteger(v.uint_value(), false, verb, v);
      return;
    case Kind::kFloat:
      FmtFloat(v.float_value(), verb, v);
      return;
    case Kind::kComplex:
      FmtComplex(v.complex_value(), verb, v);
      return;
    case Kind::kString:
      FmtString(v.str(), verb, v);
      return;
    case Kind::kObject: {
      // An object's own String form is used only for verbs that make sense on text; %d, for
      // example, goes to the fields. %#v skips it to show the structure, and an object whose
      // String call returns false is also printed by its fields.
      if (!f.sharp_v && !erroring_ &&
          (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q')) {
        std::string s;
        if (v.object().String(&s)) {
          FmtString(s, verb, v);
          return;
        }
      }
      PrintComposite(v, verb, depth);
      return;
    }
    default:
      PrintComposite(v, verb, depth);
      return;
  }
}

// Digits at format[i..end): the number and whether there was one; stops
// (returning false) on absurdly long numbers as fmt does.
bool ParseNum(std::string_view format, size_t* i, size_t end, int* num) {
  *num = 0;
  bool isnum = false;
  if (*i >= end) return false;
  while (*i < end && format[*i] >= '0' && format[*i] <= '9') {
    // The limit is tested before each further digit, so 9999999 still passes but an eighth digit
    // fails. Moving *i to the end then makes the caller's scan stop there too. Stopping this early
    // also keeps the multiplication below far from int overflow.
    if (*num > 1000000) {
      *num = 0;
      *i = end;
      return false;
    }
    *num = *num * 10 + (format[*i] - '0');
    isnum = true;
    ++*i;
  }
  return isnum;
}

// Fetches a '*' width or precision from the arguments. An argument is used up even if it is not an
// integer, so the verb takes the one after it; with no arguments left nothing moves. Magnitudes
// above 1000000 are refused.
bool IntFromArg(std::span<const Value> args, size_t* arg_num, int* out) {
  *out = 0;
  bool ok = false;
  if (*arg_num < args.size()) {
    const Value& v = args[*arg_num];
    if (v.is_int()) {
      *out = static_cast<int>(v.int_value());
      ok = static_cast<int64_t>(*out) == v.int_value();
    } else if (v.is_uint()) {
      ok = v.uint_value() <= static_cast<uint64_t>(INT32_MAX);
      if (ok) *out = static_cast<int>(v.uint_value());
    }
    ++*arg_num;
    if (*out > 1000000 || *out < -1000000) {
      *out = 0;
      ok = false;
    }
  }
  return ok;
}

// Walks the format once, copying literal text and handling each verb in fixed order: flags, width,
// precision, then the verb. An [n] index may stand before a '*' or before the verb. For
// "%[2]*[1]d" with arguments 7 and 5, the width is 5, the value 7, and the output "    7".
void Printer::DoPrintf(std::string_view format, std::span<const Value> args) {
  size_t end = format.size();
  size_t arg_num = 0;
  bool after_index = false;
  bool reordered = false;
  bool good_arg_num = true;

  // Go's argNumber: an explicit [n] index.
  auto arg_number = [&](size_t i, size_t* new_i) -> bool {
    if (i >= end || format[i] != '[') {
      *new_i = i;
      return false;
    }
    // Set for the whole call, even by a malformed index: once arguments are picked by number,
    // leftover ones are no longer reported as extra.
    reordered = true;
    // [n]: at least three bytes.
    size_t wid = 1;
    bool ok = false;
    int index = 0;
    if (end - i >= 3) {
      for (size_t k = i + 1; k < end; ++k) {
        if (format[k] == ']') {
          size_t p = i + 1;
          int n;
          bool isnum = ParseNum(format, &p, k, &n);
          if (!isnum || p != k) {
            // Brackets without a plain number are still skipped up to the ']', so the verb behind
            // them can be named in the error. With no ']' at all only the '[' is skipped.
            wid = k - i + 1;
            ok = false;
          } else {
            index = n - 1;
            wid = k - i + 1;
            ok = true;
          }
          break;
        }
      }
    }
    *new_i = i + wid;
    if (ok && index >= 0 && static_cast<size_t>(index) < args.size()) {
      arg_num = static_cast<size_t>(index);
      return true;
    }
    // An index that is well formed but out of range lands here and still returns true. "%[9]d"
    // with two arguments therefore counts as indexed and prints %!d(BADINDEX).
    good_arg_num = false;
    return ok;
  };

  size_t i = 0;
  while (i < end) {
    good_arg_num = true;
    size_t last = i;
    while (i < end && format[i] != '%') ++i;
    if (i > last) out_->append(format.substr(last, i - last));
    if (i >= end) break;
    ++i;
    // Fresh flags per verb, so that nothing carries over from the one before.
    f = Flags();
    bool simple_done = false;
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        f.sharp = true;
      } else if (c == '0') {
        // Minus beats zero in either order: a zero after it is ignored, and the minus branch
        // clears one set earlier.
        f.zero = !f.minus;
      } else if (c == '+') {
        f.plus = true;
      } else if (c == '-') {
        f.minus = true;
        f.zero = false;
      } else if (c == ' ') {
        f.space = true;
      } else {
        // Shortcut for a lower-case verb directly after the flags. With no argument left it is not
        // taken, and the longer path below reports the missing argument.
        if (c >= 'a' && c <= 'z' && arg_num < args.size()) {
          if (c == 'v') {
            // %#v and %+v have meanings of their own, so the flags move to sharp_v and plus_v.
            // Left in place they would also add prefixes and plus signs to every number inside the
            // value.
            f.sharp_v = f.sharp;
            f.sharp = false;
            f.plus_v = f.plus;
            f.plus = false;
          }
          PrintArg(args[arg_num], static_cast<char32_t>(c));
          ++arg_num;
          ++i;
          simple_done = true;
        }
        break;
      }
    }
    if (simple_done) continue;

    after_index = arg_number(i, &i);
    if (i < end && format[i] == '*') {
      ++i;
      f.wid_present = IntFromArg(args, &arg_num, &f.wid);
      if (!f.wid_present) out_->append("%!(BADWIDTH)");
      // A negative '*' width means left-aligned, and so turns zero padding off as the minus flag
      // does.
      if (f.wid < 0) {
        f.wid = -f.wid;
        f.minus = true;
        f.zero = false;
      }
      after_index = false;
    } else {
      f.wid_present = ParseNum(format, &i, end, &f.wid);
      // An index must be followed by '*' or the verb; one in front of a literal width, as in
      // "%[3]2d", is a bad index.
      if (after_index && f.wid_present) good_arg_num = false;
    }
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num = false;
      after_index = arg_number(i, &i);
      if (i < end && format[i] == '*') {
        ++i;
        f.prec_present = IntFromArg(args, &arg_num, &f.prec);
        if (f.prec < 0) {
          f.prec = 0;
          f.prec_present = false;
        }
        if (!f.prec_present) out_->append("%!(BADPREC)");
        after_index = false;
      } else {
        f.prec_present = ParseNum(format, &i, end, &f.prec);
        // A point without digits means precision 0, so "%.f" prints no decimals.
        if (!f.prec_present) {
          f.prec = 0;
          f.prec_present = true;
        }
      }
    }
    if (!after_index) after_index = arg_number(i, &i);
    if (i >= end) {
      out_->append("%!(NOVERB)");
      break;
    }
    size_t w = 1;
    char32_t verb = static_cast<unsigned char>(format[i]);
    // Verbs outside ASCII are decoded as a whole, so an error form shows the full character and
    // the scan resumes after it.
    if (verb >= 0x80) verb = DecodeRune(format, i, &w);
    i += w;
    // Tested before the argument checks: "%%" needs no argument and uses none up.
    if (verb == '%') {
      out_->push_back('%');
    } else if (!good_arg_num) {
      out_->append("%!");
      AppendRune(out_, verb);
      out_->append("(BADINDEX)");
    } else if (arg_num >= args.size()) {
      out_->append("%!");
      AppendRune(out_, verb);
      out_->append("(MISSING)");
    } else {
      if (verb == 'v') {
        f.sharp_v = f.sharp;
        f.sharp = false;
        f.plus_v = f.plus;
        f.plus = false;
      }
      PrintArg(args[arg_num], verb);
      ++arg_num;
    }
  }
  if (!reordered && arg_num < args.size()) {
    // Clears the last verb's flags so they don't shape the leftovers. The format "%d" with 1 and 2
    // gives "1%!(EXTRA int=2)".
    f = Flags();
    out_->append("%!(EXTRA ");
    for (size_t k = arg_num; k < args.size(); ++k) {
      if (k > arg_num) out_->append(", ");
      const Value& a = args[k];
      if (a.is_nil() || !a.valid()) {
        out_->append("<nil>");
      } else {
        out_->append(a.TypeName());
        out_->push_back('=');
        PrintArg(a, 'v');
      }
    }
    out_->push_back(')');
  }
}

}  // namespace

// Strings and integers are appended directly, with no Printer set up; the other kinds go through
// %v with default flags. The invalid value must be caught here, since PrintArg would write it as
// <nil>.
void PrintAction(std::string* out, const Value& v) {
  switch (v.kind()) {
    case Kind::kInvalid:
      out->append("<no value>");
      return;
    case Kind::kString:
      out->append(v.str());
      return;
    case Kind::kInt: {
      // Large enough for any int64, which needs at most 20 characters with its sign, so the
      // conversion result needs no error check.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.int_value());
      out->append(buf, r.ptr);
      return;
    }
    default: {
      Printer p(out);
      p.PrintArg(v, 'v');
    }
  }
}

void Sprint(std::string* out, std::span<const Value> args) {
  Printer p(out);
  bool prev_string = false;
  for (size_t i = 0; i < args.size(); ++i) {
    bool is_string = args[i].is_string();
    // A space goes only between two neighbours that are both not strings: 1, 2, "a", 3 gives "1
    // 2a3".
    if (i > 0 && !is_string && !prev_string) out->push_back(' ');
    p.f = Flags();
    p.PrintArg(args[i], 'v');
    prev_string = is_string;
  }
}

// Unlike Sprint, this puts a space between all arguments, strings included, and ends with a
// newline.
void Sprintln(std::string* out, std::span<const Value> args) {
  Printer p(out);
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out->push_back(' ');
    p.f = Flags();
    p.PrintArg(args[i], 'v');
  }
  out->push_back('\n');
}

void Sprintf(std::string* out, std::string_view format, std::span<const Value> args) {
  Printer p(out);
  p.DoPrintf(format, args);
}

}  // namespace texttemplate::detail
