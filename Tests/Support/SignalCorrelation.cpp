/*
 * Slides a reference over a capture and scores each lag by the dot product divided by the root of
 * both energies, which cancels loudness. A full search would cost one pass over the reference for
 * every lag, so the first loud sample of each signal gives a guess and a window around it is
 * searched.
 */
#include "Support/SignalCorrelation.hpp"

#include <algorithm>
#include <cmath>

namespace platform::testing {

namespace {

// Index of the first sample at a tenth of the peak or louder; 0 for an empty or silent signal.
std::ptrdiff_t onset(std::span<const float> samples) {
  float peak = 0.0F;
  for (const float s : samples) peak = std::max(peak, std::abs(s));
  if (peak == 0.0F) return 0;
  const auto found = std::find_if(samples.begin(), samples.end(), [&](float s) { return std::abs(s) >= peak / 10; });
  return found - samples.begin();
}

}  // namespace

Correlation bestCorrelation(std::span<const float> reference, std::span<const float> captured, std::size_t window) {
  // Below any correlation, so even a lag scoring -1 or 0 replaces it.
  Correlation best{-2.0, 0};
  if (reference.empty() || captured.size() < reference.size()) return {0.0, 0};
  double referenceEnergy = 0.0;
  for (const float s : reference) referenceEnergy += double{s} * s;
  const auto lastLag = static_cast<std::ptrdiff_t>(captured.size() - reference.size());
  const auto guess = onset(captured) - onset(reference);
  const auto spread = static_cast<std::ptrdiff_t>(window);
  // With a guess of 100, a window of 480 and a last lag of 1000, lags 0 to 580 are tried.
  const auto from = std::clamp<std::ptrdiff_t>(guess - spread, 0, lastLag);
  const auto to = std::clamp<std::ptrdiff_t>(guess + spread, 0, lastLag);
  for (auto lag = from; lag <= to; ++lag) {
    double product = 0.0;
    double energy = 0.0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
      const double c = captured[static_cast<std::size_t>(lag) + i];
      product += c * reference[i];
      energy += c * c;
    }
    const double norm = std::sqrt(referenceEnergy * energy);
    const double value = norm > 0.0 ? product / norm : 0.0;
    if (value > best.value) best = {value, lag};
  }
  return best;
}

double rootMeanSquare(std::span<const float> samples) {
  if (samples.empty()) return 0.0;
  double energy = 0.0;
  for (const float s : samples) energy += double{s} * s;
  return std::sqrt(energy / static_cast<double>(samples.size()));
}

}  // namespace platform::testing
