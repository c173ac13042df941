#include "kivstringutils.h"

#include <climits>

void sdfStringToArray(const ObsoleteString& text, KIVTValOrderedVector<ObsoleteString>& out,
                      char separator) {
  ObsoleteString token;
  bool inToken = false;  // a token has started, possibly as an empty quoted run
  bool inQuotes = false;
  for (char c : text) {
    if (c == '"') {
      inQuotes = !inQuotes;
      inToken = true;
    } else if (c == separator && !inQuotes) {
      if (inToken) out.push_back(token);
      token.clear();
      inToken = false;
    } else {
      token.push_back(c);
      inToken = true;
    }
  }
  if (inToken) out.push_back(token);
}

void stringToArray(const ObsoleteString& text, KIVTValOrderedVector<ObsoleteString>& out,
                   char separator) {
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(separator, start);
    if (pos == ObsoleteString::npos) {
      out.push_back(text.substr(start));
      return;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

void arrayToString(const KIVTValOrderedVector<ObsoleteString>& items, ObsoleteString& out,
                   bool quoteItems, char separator) {
  out.clear();
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(separator);
    const ObsoleteString& item = items[i];
    bool quote = quoteItems && (item.empty() || item.find(separator) != ObsoleteString::npos ||
                                item.find('"') != ObsoleteString::npos);
    if (quote) {
      out.push_back('"');
      for (char c : item)
        if (c != '"') out.push_back(c);
      out.push_back('"');
    } else {
      out += item;
    }
  }
}

void stripMultiple(UString& text, const UString& characters, StripType type) {
  std::u32string& cps = text.codePoints();
  const std::u32string& set = characters.codePoints();
  auto inSet = [&](char32_t c) { return set.find(c) != std::u32string::npos; };
  if (type == StripType::kTrailing || type == StripType::kBoth) {
    while (!cps.empty() && inSet(cps.back())) cps.pop_back();
  }
  if (type == StripType::kLeading || type == StripType::kBoth) {
    size_t n = 0;
    while (n < cps.size() && inSet(cps[n])) ++n;
    cps.erase(0, n);
  }
}

bool cstrToInt2(const char* text, int& out) {
  if (text == nullptr || *text == '\0') return false;
  const char* p = text;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  if (*p == '\0') return false;
  long long value = 0;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (negative) value = -value;
  if (value < INT_MIN || value > INT_MAX) return false;
  out = static_cast<int>(value);
  return true;
}
