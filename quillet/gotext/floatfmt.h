// Go's float formatting, strconv.AppendFloat(f, fmt, prec, 64) byte for
// byte: the one float formatter of the engine (%v, %e, %f, %g and the
// like), the JSON encoders and the daemon (file values in plain decimal).
// Pure and thread-safe.
#pragma once

#include <string>

namespace gotext {

// strconv.AppendFloat(f, fmt, prec, 64) for fmt in e E f F g G; prec -1
// gives the shortest digits that read back to the same double ('f', -1:
// 1e6 -> "1000000", 1.2345678901234567e19 -> "12345678901234567000").
// NaN, +Inf and -Inf are written "NaN", "+Inf" and "-Inf".
void AppendFloat(std::string* out, double f, char fmt, int prec);

// The same as a new string (strconv.FormatFloat).
inline std::string FormatFloat(double f, char fmt, int prec) {
  std::string out;
  AppendFloat(&out, f, fmt, prec);
  return out;
}

}  // namespace gotext
