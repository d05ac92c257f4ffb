// Signal generators and the capture format conversion of the simulated system.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Platform/Audio/CaptureFormatConverter.hpp"
#include "Platform/Audio/Simulated/SignalGenerator.hpp"

namespace platform {
namespace {

// The indexes sit at both ends of a cycle and just past it. An index comes back modulo the period,
// so period + 7 is found again as 7: a value tells the place within a cycle, not which cycle it
// came from.
TEST(CountingSignalTest, ValuesAreExactDistinctAndFoundAgain) {
  const std::uint64_t period = CountingSignal::Constants::period;
  for (const std::uint64_t k : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{511}, period - 1, period, period + 7}) {
    const float value = CountingSignal::valueAt(k);
    EXPECT_GE(value, 0.0F);
    EXPECT_LT(value, 1.0F);
    EXPECT_EQ(CountingSignal::indexOf(value), k % period) << k;
  }
  // The last two indexes of a cycle must still differ as floats. If rounding merged them, indexOf
  // could not tell one from the other.
  EXPECT_NE(CountingSignal::valueAt(period - 1), CountingSignal::valueAt(period - 2));
  EXPECT_EQ(CountingSignal::valueAt(period), CountingSignal::valueAt(0));  // the cycle starts over
  EXPECT_EQ(CountingSignal::indexOf(std::ldexp(1.0F, -25)), std::nullopt);  // between frames 0 and 1
  EXPECT_EQ(CountingSignal::indexOf(-0.5F), std::nullopt);
  EXPECT_EQ(CountingSignal::indexOf(1.0F), std::nullopt);
}

// firstMismatch gets the samples and the index expected for the first of them. It answers with a
// position in the buffer, not a signal index, and with nullopt when the whole run fits.
TEST(CountingSignalTest, CheckerFindsALostADoubledAndASwappedSample) {
  std::vector<float> samples(6, 0.0F);
  const CountingSignal signal;
  signal.render(1000, 48'000.0, 1, samples);
  EXPECT_EQ(CountingSignal::firstMismatch(samples, 1000), std::nullopt);
  EXPECT_EQ(CountingSignal::firstMismatch(samples, 999), 0U);

  auto lost = samples;
  // Without index 1002 the buffer reads 1000, 1001, 1003, so position 2 is the first that is
  // wrong.
  lost.erase(lost.begin() + 2);
  EXPECT_EQ(CountingSignal::firstMismatch(lost, 1000), 2U);
  auto doubled = samples;
  // The copy gives 1000, 1001, 1002, 1003, 1003. Position 3 still fits, and the repeat only shows
  // at position 4.
  doubled.insert(doubled.begin() + 3, doubled[3]);
  EXPECT_EQ(CountingSignal::firstMismatch(doubled, 1000), 4U);
  auto swapped = samples;
  std::swap(swapped[4], swapped[5]);
  EXPECT_EQ(CountingSignal::firstMismatch(swapped, 1000), 4U);
}

TEST(SignalGeneratorTest, EveryChannelOfAFrameCarriesTheSameSample) {
  // The fill of -1 lies outside the signal's range of 0 up to 1, so a sample that render leaves
  // unwritten cannot pass. The division i / 3 is a whole-number one: samples 3, 4 and 5 all belong
  // to frame 1 and carry the value for index 6.
  std::vector<float> counting(3 * 4, -1.0F);
  CountingSignal{}.render(5, 48'000.0, 3, counting);
  for (std::size_t i = 0; i < counting.size(); ++i) EXPECT_EQ(counting[i], CountingSignal::valueAt(5 + i / 3));

  // At 48 kHz, 480 frames hold 4.4 periods of 440 Hz, so the wave passes its crest several times.
  // The sample nearest a crest is at most half a step, about 0.029 rad, away from it, which lowers
  // the peak by roughly 0.0002 and stays within the tolerance of 1e-3.
  std::vector<float> tone(2 * 480, 0.0F);
  const ToneSignal a440(440.0, 0.5F);
  a440.render(0, 48'000.0, 2, tone);
  float peak = 0.0F;
  for (std::size_t i = 0; i < 480; ++i) {
    EXPECT_EQ(tone[2 * i], tone[2 * i + 1]);
    EXPECT_NEAR(tone[2 * i], 0.5 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 48'000.0), 1e-5);
    peak = std::max(peak, std::abs(tone[2 * i]));
  }
  EXPECT_NEAR(peak, 0.5F, 1e-3);
  // Rendering from a later frame continues the same wave.
  std::vector<float> later(2, 0.0F);
  a440.render(100, 48'000.0, 2, later);
  EXPECT_FLOAT_EQ(later[0], tone[200]);

  // Starts at 1 so that render has to write the zeros itself.
  std::vector<float> silence(8, 1.0F);
  SilenceSignal{}.render(0, 48'000.0, 2, silence);
  EXPECT_EQ(silence, std::vector<float>(8, 0.0F));
}

TEST(CaptureFormatConverterTest, EqualRatesPassFramesBitForBitAndTakeTheFirstChannel) {
  CaptureFormatConverter converter(48'000, 2, 48'000, 1);
  std::vector<float> stereo(2 * 100, 0.0F);
  for (std::size_t i = 0; i < 100; ++i) {
    stereo[2 * i] = CountingSignal::valueAt(i);
    // 7 is no value of the counting signal, so taking the second channel, or mixing it in, would
    // show as a mismatch.
    stereo[2 * i + 1] = 7.0F;
  }
  std::vector<float> mono;
  // convert appends to its output: 37 frames and then 63 make the 100 checked below. The uneven
  // split also shows that nothing is lost or repeated where two calls meet.
  converter.convert(std::span(stereo).first(2 * 37), mono);
  converter.convert(std::span(stereo).subspan(2 * 37), mono);
  ASSERT_EQ(mono.size(), 100U);
  EXPECT_EQ(CountingSignal::firstMismatch(mono, 0), std::nullopt);
}

TEST(CaptureFormatConverterTest, MonoToStereoRepeatsTheChannel) {
  CaptureFormatConverter converter(48'000, 1, 48'000, 2);
  std::vector<float> out;
  converter.convert(std::vector<float>{1.0F, 2.0F}, out);
  EXPECT_EQ(out, (std::vector<float>{1.0F, 1.0F, 2.0F, 2.0F}));
}

TEST(CaptureFormatConverterTest, ResamplingIsContinuousAcrossOddBufferSizes) {
  // A ramp resampled from 32 kHz to 48 kHz: output j is input position j * 2/3, exactly.
  std::vector<float> ramp(300);
  // Each ramp sample equals its own position, so interpolating between neighbours gives back the
  // position that was read.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  // With pieces of 1 the neighbours needed for an interpolation come from different calls. Pieces
  // of 7 leave a last one of 6, and 300 is the whole ramp in one call.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{300}}) {
    CaptureFormatConverter converter(32'000, 1, 48'000, 1);
    std::vector<float> out;
    for (std::size_t at = 0; at < ramp.size(); at += piece) {
      converter.convert(std::span(ramp).subspan(at, std::min(piece, ramp.size() - at)), out);
    }
    // Output 449 would sit at 299.33 and need input 300, which never comes, so it must not be
    // produced.
    ASSERT_EQ(out.size(), 449U) << piece;  // positions up to 299 (j = 448 sits at 298.67)
    for (std::size_t j = 0; j < out.size(); ++j) {
      ASSERT_NEAR(out[j], static_cast<double>(j) * 2.0 / 3.0, 1e-3) << "piece " << piece << ", frame " << j;
    }
  }
}

TEST(CaptureFormatConverterTest, DownsamplingKeepsTheOrderAndResetStartsOver) {
  CaptureFormatConverter converter(96'000, 1, 48'000, 1);
  std::vector<float> input{0, 1, 2, 3, 4, 5, 6, 7};
  std::vector<float> out;
  // Halving the rate moves two input frames per output frame, which picks positions 0, 2, 4 and 6.
  converter.convert(input, out);
  EXPECT_EQ(out, (std::vector<float>{0, 2, 4, 6}));
  converter.reset();
  // convert appends, so the earlier output has to be emptied apart from resetting the converter.
  out.clear();
  converter.convert(std::vector<float>{10, 11, 12}, out);
  EXPECT_EQ(out, (std::vector<float>{10, 12}));
  EXPECT_THROW(CaptureFormatConverter(0, 1, 48'000, 1), std::invalid_argument);
}

}  // namespace
}  // namespace platform
