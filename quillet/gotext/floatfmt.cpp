#include "gotext/floatfmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

namespace gotext {

namespace {

// The decimal digits of |f| (no leading or trailing zeros) and the position
// of the decimal point: value = 0.DIGITS * 10^dp. Zero has no digits.
struct Digits {
  std::string d;
  int dp = 0;
};

Digits DigitsOf(double f, int significant /* -1: shortest */) {
  Digits out;
  f = std::fabs(f);
  if (f == 0) return out;
  if (significant > 800) significant = 800;  // a double has at most 767 digits
  char buf[1024];
  std::to_chars_result r =
      significant < 0
          ? std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific)
          : std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific, significant - 1);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = s.find('e');
  for (size_t i = 0; i < e; ++i) {
    if (s[i] != '.') out.d.push_back(s[i]);
  }
  int exp = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  out.dp = exp + 1;
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  return out;
}

void AppendE(std::string* out, bool neg, const Digits& dg, int prec, char fmt) {
  if (neg) out->push_back('-');
  out->push_back(dg.d.empty() ? '0' : dg.d[0]);
  if (prec > 0) {
    out->push_back('.');
    for (int i = 1; i <= prec; ++i) {
      out->push_back(static_cast<size_t>(i) < dg.d.size() ? dg.d[static_cast<size_t>(i)] : '0');
    }
  }
  out->push_back(fmt);
  int exp = dg.d.empty() ? 0 : dg.dp - 1;
  out->push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out->push_back('0');
  out->append(std::to_string(exp));
}

void AppendF(std::string* out, bool neg, const Digits& dg, int prec) {
  if (neg) out->push_back('-');
  int nd = static_cast<int>(dg.d.size());
  if (dg.dp > 0) {
    for (int i = 0; i < dg.dp; ++i) out->push_back(i < nd ? dg.d[static_cast<size_t>(i)] : '0');
  } else {
    out->push_back('0');
  }
  if (prec > 0) {
    out->push_back('.');
    for (int i = 0; i < prec; ++i) {
      int j = dg.dp + i;
      out->push_back(j >= 0 && j < nd ? dg.d[static_cast<size_t>(j)] : '0');
    }
  }
}

}  // namespace

void AppendFloat(std::string* out, double f, char fmt, int prec) {
  if (std::isnan(f)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(f)) {
    out->append(f > 0 ? "+Inf" : "-Inf");
    return;
  }
  bool neg = std::signbit(f);
  char buf[400];
  switch (fmt) {
    case 'e':
    case 'E': {
      if (prec > 300) {
        AppendE(out, neg, DigitsOf(f, prec + 1), prec, fmt);
        return;
      }
      std::to_chars_result r = prec < 0 ? std::to_chars(buf, buf + sizeof buf, std::fabs(f),
                                                        std::chars_format::scientific)
                                        : std::to_chars(buf, buf + sizeof buf, std::fabs(f),
                                                        std::chars_format::scientific, prec);
      if (neg) out->push_back('-');
      for (char* p = buf; p < r.ptr; ++p) out->push_back(*p == 'e' ? fmt : *p);
      return;
    }
    case 'f':
    case 'F': {
      if (prec < 0 && std::fabs(f) >= 1e15) {
        // Go's shortest digits, then zeros up to the point: from about 2^53
        // on, the integer part has more digits than it needs (1.2345678901234567e19
        // is 12345678901234567000, where the exact value ends in ...168).
        Digits dg = DigitsOf(f, -1);
        AppendF(out, neg, dg, std::max(0, static_cast<int>(dg.d.size()) - dg.dp));
        return;
      }
      // Below that, every digit of the integer part is needed, and the
      // shortest fixed form is Go's.
      std::to_chars_result r =
          prec < 0
              ? std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::fixed)
              : std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::fixed, prec);
      if (r.ec != std::errc()) {
        // Too long for the buffer (huge precision): fall back to digits.
        Digits dg = DigitsOf(f, -1);
        AppendF(out, neg, dg, prec < 0 ? 0 : prec);
        return;
      }
      if (neg) out->push_back('-');
      out->append(buf, r.ptr);
      return;
    }
    case 'g':
    case 'G':
    default: {
      bool shortest = prec < 0;
      if (prec == 0) prec = 1;
      Digits dg = DigitsOf(f, shortest ? -1 : prec);
      int nd = static_cast<int>(dg.d.size());
      if (shortest) prec = nd;
      int eprec = prec;
      if (eprec > nd && nd >= dg.dp) eprec = nd;
      if (shortest) eprec = 6;
      int exp = dg.dp - 1;
      char e = fmt == 'G' ? 'E' : 'e';
      if (exp < -4 || exp >= eprec) {
        if (prec > nd) prec = nd;
        AppendE(out, neg, dg, prec - 1, e);
        return;
      }
      if (prec > dg.dp) prec = nd;
      AppendF(out, neg, dg, prec - dg.dp > 0 ? prec - dg.dp : 0);
      return;
    }
  }
}

}  // namespace gotext
