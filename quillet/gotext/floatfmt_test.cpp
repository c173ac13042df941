// The float formatter against Go's strconv.FormatFloat (gotext/go_expected.h):
// chosen values from 1e-8 to 1e23 and their neighbours, the extremes and
// the special values, row by row in every format; and per format and
// precision, the hash of the texts of 20,000 generated doubles.
#include "gotext/floatfmt.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "gotext/go_expected.h"

namespace gotext {
namespace {

TEST(FormatFloat, ChosenValuesMatchGo) {
  for (const oracle::GoFloatRow& row : oracle::kGoFloatRows) {
    const double f = std::bit_cast<double>(row.bits);
    EXPECT_EQ(FormatFloat(f, row.fmt, row.prec), row.text)
        << "bits 0x" << std::hex << row.bits << " '" << row.fmt << "' " << std::dec << row.prec;
  }
}

TEST(FormatFloat, GeneratedValuesMatchGo) {
  const std::vector<double> stream = oracle::FloatStream();
  for (const oracle::GoFloatHashRow& row : oracle::kGoFloatHashes) {
    std::string all;
    for (double f : stream) {
      AppendFloat(&all, f, row.fmt, row.prec);
      all.push_back('\n');
    }
    EXPECT_EQ(oracle::Fnv1a(all), row.hash) << "'" << row.fmt << "' " << row.prec;
  }
}

TEST(FormatFloat, AppendAddsToWhatIsThere) {
  std::string out = "x=";
  AppendFloat(&out, 1e21, 'f', -1);
  EXPECT_EQ(out, "x=1000000000000000000000");
}

}  // namespace
}  // namespace gotext
