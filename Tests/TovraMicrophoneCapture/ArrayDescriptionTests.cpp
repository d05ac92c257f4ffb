// Arrays in log lines: floats in their shortest round-trip form, Swift's array notation.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "TovraMicrophoneCapture/ArrayDescription.hpp"

namespace tovra {
namespace {

struct FloatCase {
  float value;
  const char* text;
};

TEST(ArrayDescriptionTest, FloatsAreShortestWithAFractionOrAnExponent) {
  const std::vector<FloatCase> cases{
      {0.5F, "0.5"},
      {-1.0F, "-1.0"},
      {0.25F, "0.25"},
      {0.1F, "0.1"},
      {1.0F / 3.0F, "0.33333334"},
      {0.0F, "0.0"},
      {-0.0F, "-0.0"},
      {0.0001F, "0.0001"},     // the smallest magnitude still written as a decimal
      {0.00001F, "1e-05"},     // below it: exponential, two exponent digits at least
      {-0.000123F, "-0.000123"},
      {5.9604645e-08F, "5.9604645e-08"},
      {1.0e-40F, "1e-40"},  // subnormal
      {123.5F, "123.5"},
      {16777216.0F, "16777216.0"},       // 2^24: the largest written as a decimal
      {16777218.0F, "1.6777218e+07"},    // beyond it: exponential
      {1.0e20F, "1e+20"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "nan"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(ArrayDescription::element(value), text) << text;
}

TEST(ArrayDescriptionTest, ArraysAreBracketedAndCommaSeparated) {
  const std::vector<float> samples{0.5F, -1.0F, 0.25F};
  EXPECT_EQ(ArrayDescription::of(samples), "[0.5, -1.0, 0.25]");
  EXPECT_EQ(ArrayDescription::of(std::vector<float>{}), "[]");
  EXPECT_EQ(ArrayDescription::of(std::vector<float>{2.0F}), "[2.0]");

  const std::vector<std::string> texts{"0 tovra 0x1 main + 4", "say \"hi\" \\ bye"};
  EXPECT_EQ(ArrayDescription::of(texts), R"(["0 tovra 0x1 main + 4", "say \"hi\" \\ bye"])");
  EXPECT_EQ(ArrayDescription::of(std::vector<std::string>{}), "[]");
}

}  // namespace
}  // namespace tovra
