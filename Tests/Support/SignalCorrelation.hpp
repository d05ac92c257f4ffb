#pragma once

// Whether a captured signal carries a reference signal: the normalised cross-correlation of the
// two at the best lag. Scale does not matter (a server may mix or attenuate), shape does.

#include <cstddef>
#include <span>

namespace platform::testing {

struct Correlation {
  double value = 0.0;     // in [-1, 1]; 1 for a perfect copy
  std::ptrdiff_t lag = 0; // where in `captured` the reference starts
};

// Searches every lag at which the whole reference lies inside `captured`. To keep it cheap, the
// search is limited to `window` samples either side of the lag at which both signals first exceed a
// tenth of their peak.
Correlation bestCorrelation(std::span<const float> reference, std::span<const float> captured,
                            std::size_t window = 480);

// The root mean square of the samples.
double rootMeanSquare(std::span<const float> samples);

}  // namespace platform::testing
