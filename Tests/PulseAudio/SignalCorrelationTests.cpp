#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Support/SignalCorrelation.hpp"

namespace platform::testing {
namespace {

std::vector<float> noise(std::size_t samples, std::uint32_t seed) {
  std::vector<float> out(samples);
  for (auto& s : out) {
    seed = seed * 1'664'525U + 1'013'904'223U;
    s = static_cast<float>(static_cast<double>(seed >> 8) / 16'777'216.0 - 0.5);
  }
  return out;
}

// The helper the capture tests rely on must find a scaled, delayed copy and reject what is not one.
TEST(SignalCorrelation, FindsAScaledDelayedCopyAndRejectsUnrelatedSignals) {
  const auto reference = noise(2'000, 1);
  std::vector<float> captured(700, 0.0F);
  for (const float s : reference) captured.push_back(0.25F * s);
  captured.resize(captured.size() + 300, 0.0F);

  const auto copy = bestCorrelation(reference, captured);
  EXPECT_NEAR(copy.value, 1.0, 1e-6);
  EXPECT_EQ(copy.lag, 700);

  const auto other = bestCorrelation(reference, noise(3'000, 2));
  EXPECT_LT(other.value, 0.2);
  EXPECT_EQ(bestCorrelation(reference, std::vector<float>(100, 1.0F)).value, 0.0);  // shorter than the reference
  EXPECT_NEAR(rootMeanSquare(std::vector<float>{3.0F, -3.0F}), 3.0, 1e-9);
}

}  // namespace
}  // namespace platform::testing
