/*
 * Feeds fake sample buffers through the two conversion steps and checks samples, errors and log
 * lines. createPCMBuffer copies a sample buffer into a PCM buffer, and pcmBufferFloatData then
 * turns that into one flat float array, channel after channel. The first step has three outcomes:
 * a buffer, an error without a buffer, or neither when the input is refused with only a warning.
 * The fixture's log capture tells these apart, so many tests check the exact number of lines as
 * well as their text. The parameterized suites run one check over several layouts or formats.
 */
#include "TovraAudioProcessing/AudioProcessing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "Support/LogCapture.hpp"

namespace tovra {
namespace {

using platform::AudioStreamBasicDescription;
using platform::AVAudioPCMBuffer;
using platform::CMAudioFormatDescription;
using platform::CMSampleBuffer;
using platform::CMSampleBufferRef;
using testing::LogCapture;

// Every format built here uses this rate, but no expected sample value depends on it.
constexpr double kRate = 48'000.0;

// getline removes the newline, and a newline at the very end adds no empty last entry. Empty text
// gives no lines at all, so callers must check before using front().
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A description the conversion accepts as a format but whose samples are none of the three
// common types (24-bit integers, 64-bit floats).
AudioStreamBasicDescription packedDescription(std::uint32_t bits, platform::AudioFormatFlags typeFlag) {
  // With one channel and one frame per packet, the same byte count serves as packet size and frame
  // size: 24 bits give 3 bytes, 64 bits give 8.
  const std::uint32_t bytes = bits / 8;
  return {kRate, platform::kAudioFormatLinearPCM, typeFlag | platform::kAudioFormatFlagIsPacked, bytes, 1, bytes, 1,
          bits, 0};
}

// The sample count and the byte count are independent, so a test can declare more frames than the
// data holds. The data bytes are all zero.
CMSampleBufferRef rawBuffer(const AudioStreamBasicDescription& asbd, platform::CMItemCount samples,
                            std::size_t byteCount) {
  return CMSampleBuffer::makeRaw(CMAudioFormatDescription::make(asbd), samples, std::vector<std::byte>(byteCount));
}

class AudioProcessingTest : public ::testing::Test {
 protected:
  // createPCMBuffer, then pcmBufferFloatData, expecting both to succeed.
  std::vector<float> convert(const CMSampleBufferRef& sampleBuffer) {
    // The EXPECT macros record a failure but carry on, and the ASSERT macros cannot be used in a
    // function that returns a value. The explicit returns are what keep a null reference from
    // being dereferenced.
    EXPECT_NE(sampleBuffer, nullptr);
    if (!sampleBuffer) return {};
    auto result = AudioProcessing::createPCMBuffer(*sampleBuffer, false);
    EXPECT_FALSE(result.error.has_value());
    EXPECT_NE(result.buffer, nullptr);
    if (!result.buffer) return {};
    auto samples = AudioProcessing::pcmBufferFloatData(*result.buffer);
    EXPECT_TRUE(samples.has_value());
    // Absent data becomes an empty array, so the caller's comparison can still run after the
    // failure has been recorded.
    return samples.value_or(std::vector<float>{});
  }

  // gtest builds a new fixture for each test, so this lives for one test. The exact line counts
  // below rely on it starting without lines.
  LogCapture capture;
};

// Dividing by 32767 makes the largest positive value exactly 1, but the range is not symmetric:
// -32768 / 32767 is about -1.0000305. The test pins that this value is kept and not clamped to -1.
TEST_F(AudioProcessingTest, Int16SamplesAreDividedBy32767) {
  const std::vector<std::int16_t> samples{32'767, 0, -32'768, 16'384};
  const auto floats = convert(CMSampleBuffer::makeInt16(samples, 1, kRate));
  ASSERT_EQ(floats.size(), 4U);
  EXPECT_EQ(floats[0], 1.0F);
  EXPECT_EQ(floats[1], 0.0F);
  // The expected value is a rounded decimal, so this comparison allows a few units in the last
  // place while the others are exact.
  EXPECT_FLOAT_EQ(floats[2], -1.0000305F);
  EXPECT_EQ(floats[3], 16'384.0F / 32'767.0F);
}

TEST_F(AudioProcessingTest, Int32SamplesAreScaledByTwoToTheMinus31) {
  // The minimum, -2^31, becomes exactly -1, and 2^30 becomes 0.5. The maximum, 2^31 - 1, has too
  // many digits for a float and rounds up to 2^31, so 1.0 is the exact expectation.
  const std::vector<std::int32_t> samples{std::numeric_limits<std::int32_t>::min(), 1 << 30, 0,
                                          std::numeric_limits<std::int32_t>::max(), -(1 << 30)};
  const auto floats = convert(CMSampleBuffer::makeInt32(samples, 1, kRate));
  EXPECT_EQ(floats, (std::vector<float>{-1.0F, 0.5F, 0.0F, 1.0F, -0.5F}));
}

TEST_F(AudioProcessingTest, MonoFloatBufferComesBackUnchangedAndLogsNothing) {
  std::vector<float> samples(512);
  // Multiples of 1/1024 between -0.25 and just under 0.25 are exact as floats, so the arrays can
  // be compared without a tolerance.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 1024.0F - 0.25F;
  EXPECT_EQ(convert(CMSampleBuffer::makeFloat32(samples, 1, kRate)), samples);
  EXPECT_TRUE(capture.lines().empty());
}

// No frames is a valid input: the result is a buffer of length 0 and an array that is present but
// empty. An absent array is reserved for buffers whose samples cannot be read as floats.
TEST_F(AudioProcessingTest, ZeroFramesGiveAnEmptyArray) {
  const auto sampleBuffer = CMSampleBuffer::makeFloat32({}, 1, kRate);
  auto result = AudioProcessing::createPCMBuffer(*sampleBuffer, false);
  ASSERT_NE(result.buffer, nullptr);
  EXPECT_EQ(result.buffer->frameLength(), 0U);
  const auto floats = AudioProcessing::pcmBufferFloatData(*result.buffer);
  ASSERT_TRUE(floats.has_value());
  EXPECT_TRUE(floats->empty());
}

// Frames given as L0 R0 L1 R1 L2 R2 come out channel after channel, whichever layout the buffer has.
struct StereoCase {
  const char* name;
  platform::PCMSampleType type;
  // Selects only how the sample buffer stores its data. The samples are handed to the factory in
  // frame order in both cases.
  bool interleaved;
};

// The fixture already derives from ::testing::Test, so the parameter comes from
// WithParamInterface. TestWithParam would bring in a second Test base.
class StereoLayout : public AudioProcessingTest, public ::testing::WithParamInterface<StereoCase> {};

TEST_P(StereoLayout, ResultIsChannelAfterChannel) {
  const StereoCase& c = GetParam();
  // Stays null if no case of the switch matches, which convert reports as a failure.
  CMSampleBufferRef sampleBuffer;
  std::vector<float> expected;
  switch (c.type) {
    case platform::PCMSampleType::float32:
      sampleBuffer = CMSampleBuffer::makeFloat32(std::vector<float>{0.1F, -0.1F, 0.2F, -0.2F, 0.3F, -0.3F}, 2, kRate,
                                                 c.interleaved);
      // All left samples come first, then all right ones: the input's positions 0, 2, 4 followed
      // by 1, 3, 5.
      expected = {0.1F, 0.2F, 0.3F, -0.1F, -0.2F, -0.3F};
      break;
    case platform::PCMSampleType::int16:
      sampleBuffer = CMSampleBuffer::makeInt16(std::vector<std::int16_t>{1, -1, 2, -2, 32'767, -32'767}, 2, kRate,
                                               c.interleaved);
      expected = {1 / 32'767.0F, 2 / 32'767.0F, 1.0F, -1 / 32'767.0F, -2 / 32'767.0F, -1.0F};
      break;
    case platform::PCMSampleType::int32:
      sampleBuffer = CMSampleBuffer::makeInt32(
          std::vector<std::int32_t>{1 << 30, -(1 << 30), 1 << 29, -(1 << 29), 1 << 28, -(1 << 28)}, 2, kRate,
          c.interleaved);
      // Scaled by 2^-31, the powers 2^30, 2^29 and 2^28 become 0.5, 0.25 and 0.125, all exact as
      // floats.
      expected = {0.5F, 0.25F, 0.125F, -0.5F, -0.25F, -0.125F};
      break;
  }
  EXPECT_EQ(convert(sampleBuffer), expected);
}

INSTANTIATE_TEST_SUITE_P(Layouts, StereoLayout,
                         ::testing::Values(StereoCase{"FloatPlanar", platform::PCMSampleType::float32, false},
                                           StereoCase{"FloatInterleaved", platform::PCMSampleType::float32, true},
                                           StereoCase{"Int16Planar", platform::PCMSampleType::int16, false},
                                           StereoCase{"Int16Interleaved", platform::PCMSampleType::int16, true},
                                           StereoCase{"Int32Planar", platform::PCMSampleType::int32, false},
                                           StereoCase{"Int32Interleaved", platform::PCMSampleType::int32, true}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(AudioProcessingTest, NoFormatDescriptionFailsWithOneWarning) {
  // 1920 bytes are 4 for each of the 480 samples, so the missing description is what stops the
  // conversion.
  const auto sampleBuffer = CMSampleBuffer::makeWithoutFormatDescription(480, std::vector<std::byte>(1'920));
  const auto result = AudioProcessing::createPCMBuffer(*sampleBuffer, true);
  EXPECT_EQ(result.buffer, nullptr);
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(*result.error, AudioProcessingError::noSampleBufferDescription());
  // Logging is switched on, yet the warning is the only line: the conversion ends before a buffer
  // description is logged.
  ASSERT_EQ(capture.lines().size(), 1U);
  EXPECT_EQ(capture.count(LogLevel::warning, TovraProcess::audioProcessing,
                         "Aborting PCM buffer creation due to no sample buffer format description"),
            1U);
}

TEST_F(AudioProcessingTest, LoggedDescriptionHasTheTenLines) {
  const auto sampleBuffer = CMSampleBuffer::makeFloat32(std::vector<float>(512, 0.5F), 1, kRate);
  const auto result = AudioProcessing::createPCMBuffer(*sampleBuffer, true);
  ASSERT_NE(result.buffer, nullptr);
  const auto lines = capture.lines();
  // The whole description is one log entry with newlines inside it, not one entry per line.
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].level, LogLevel::info);

  const std::string prefix = "[" + std::string(text(TovraProcess::audioProcessing)) + "] ";
  // rfind with position 0 matches only at the very start, so this is a prefix check. It must hold
  // before the prefix is cut off by its length.
  ASSERT_EQ(lines[0].text.rfind(prefix, 0), 0U);
  const std::string info = lines[0].text.substr(prefix.size());
  EXPECT_NE(info.back(), '\n');
  // The format description and the settings span several lines each; find the labelled ones.
  const auto all = splitLines(info);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), "Buffer info:");
  const std::string formatLine = "Sample buffer format description: " + sampleBuffer->formatDescription()->description();
  // The leading newline pins the label to the start of a line, and the joined text also fixes the
  // order of the entries that follow.
  EXPECT_NE(info.find("\n" + formatLine + "\nSample buffer number of samples: 512\nAudio format: {\n"),
            std::string::npos);
  EXPECT_NE(info.find("\n    AVFormatIDKey = 1819304813;\n"), std::string::npos);
  // 512 mono frames of 4 bytes give the 2048 bytes. The text stops after 0x because the address
  // differs from run to run, and the next check picks up behind it.
  const std::string tail =
      "}\nPCM buffer channel count: 1\nPCM buffer frame length: 512\n"
      "PCM buffer audio buffer list: AudioBufferList(mNumberBuffers: 1, mBuffers: AudioBuffer(mNumberChannels: 1, "
      "mDataByteSize: 2048, mData: 0x";
  EXPECT_NE(info.find(tail), std::string::npos);
  EXPECT_NE(info.find("))\nPCM buffer Int16 buffer: empty\nPCM buffer Int32 buffer: empty\n"
                      "PCM buffer Float buffer: has values"),
            std::string::npos);
  // The description must end here, with neither a newline nor another entry after it.
  EXPECT_EQ(info.substr(info.size() - std::string("has values").size()), "has values");
}

// PCM that a buffer can hold but whose samples are none of the three common types.
struct NoSamplesCase {
  const char* name;
  AudioStreamBasicDescription asbd;
};

class NoAudioSamples : public AudioProcessingTest, public ::testing::WithParamInterface<NoSamplesCase> {};

TEST_P(NoAudioSamples, FailsCarryingTheDescriptionEvenWhenNotLogged) {
  const auto& asbd = GetParam().asbd;
  // The byte count matches the four frames, 12 bytes for Int24 and 32 for Float64, so the failure
  // comes from the sample type and not from a failed copy.
  const auto sampleBuffer = rawBuffer(asbd, 4, 4 * std::size_t{asbd.mBytesPerFrame});
  const auto result = AudioProcessing::createPCMBuffer(*sampleBuffer, false);
  EXPECT_EQ(result.buffer, nullptr);
  ASSERT_TRUE(result.error.has_value());
  ASSERT_TRUE(result.error->isNoAudioSamples());
  const std::string& info = result.error->bufferInfo;
  EXPECT_EQ(info.rfind("Buffer info:\nSample buffer format description: ", 0), 0U);
  // The frame length is already set when the failure is found, so the description in the error
  // shows the real count.
  EXPECT_NE(info.find("\nPCM buffer frame length: 4\n"), std::string::npos);
  EXPECT_NE(info.find("\nPCM buffer Int16 buffer: empty\nPCM buffer Int32 buffer: empty\nPCM buffer Float buffer: empty"),
            std::string::npos);

  ASSERT_EQ(capture.lines().size(), 1U);  // the error line only: no info line
  EXPECT_EQ(capture.count(LogLevel::error, TovraProcess::audioProcessing, "Buffer has no audio samples. " + info), 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, NoAudioSamples,
    ::testing::Values(NoSamplesCase{"Int24", packedDescription(24, platform::kAudioFormatFlagIsSignedInteger)},
                      NoSamplesCase{"Float64", packedDescription(64, platform::kAudioFormatFlagIsFloat)}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// With logging on, the description appears once at info level and once in the error line behind
// its leading sentence. Two frames of 3 bytes make the 6 bytes.
TEST_F(AudioProcessingTest, NoAudioSamplesWithLoggingLogsTheSameDescriptionTwice) {
  const auto sampleBuffer = rawBuffer(packedDescription(24, platform::kAudioFormatFlagIsSignedInteger), 2, 6);
  const auto result = AudioProcessing::createPCMBuffer(*sampleBuffer, true);
  ASSERT_TRUE(result.error.has_value());
  const std::string& info = result.error->bufferInfo;
  EXPECT_EQ(capture.count(LogLevel::info, TovraProcess::audioProcessing, info), 1U);
  EXPECT_EQ(capture.count(LogLevel::error, TovraProcess::audioProcessing, "Buffer has no audio samples. " + info), 1U);
}

// A format no PCM buffer can hold, or a sample count beyond the 32-bit frame limits: the buffer is
// refused without a failure, and no count wraps around into a smaller, valid-looking one.
struct RefusedCase {
  const char* name;
  AudioStreamBasicDescription asbd;
  platform::CMItemCount samples;
  // Size of the data really supplied, whatever the sample count claims.
  std::size_t bytes;
};

class PCMBufferRefused : public AudioProcessingTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(PCMBufferRefused, LogsPCMBufferIsNilAndReturnsNothing) {
  const RefusedCase& c = GetParam();
  const auto result = AudioProcessing::createPCMBuffer(*rawBuffer(c.asbd, c.samples, c.bytes), true);
  EXPECT_EQ(result.buffer, nullptr);
  // Neither a buffer nor an error comes back, so a caller that checks only the error would go on
  // with a null buffer.
  EXPECT_FALSE(result.error.has_value());
  ASSERT_EQ(capture.lines().size(), 1U);
  EXPECT_EQ(capture.count(LogLevel::warning, TovraProcess::audioProcessing, "PCMBuffer is nil"), 1U);
}

// The valid starting point of the refused cases: 4 bytes per frame, so their 64 bytes hold exactly
// 16 frames.
AudioStreamBasicDescription monoFloat() {
  return platform::makeLinearPCMDescription(platform::PCMSampleType::float32, kRate, 1, true);
}

// Works on its own copy, so each case differs from the valid format in just the field it changes.
// The change is a plain function pointer, so the lambdas passed in must not capture anything.
AudioStreamBasicDescription with(AudioStreamBasicDescription asbd, void (*change)(AudioStreamBasicDescription&)) {
  change(asbd);
  return asbd;
}

// The first three cases spoil one field of the format, the others only the count. 2^31 is one more
// than a signed 32-bit count can hold, and 2^31 - 1 frames of 4 bytes need 8,589,934,588 bytes,
// beyond the unsigned 32-bit limit of 4,294,967,295.
INSTANTIATE_TEST_SUITE_P(
    Cases, PCMBufferRefused,
    ::testing::Values(
        RefusedCase{"NotLinearPCM",
                    with(monoFloat(), [](auto& d) { d.mFormatID = platform::fourCharCode("aac "); }), 16, 64},
        RefusedCase{"NoChannels", with(monoFloat(), [](auto& d) { d.mChannelsPerFrame = 0; }), 16, 64},
        RefusedCase{"BitsDoNotMatchBytesPerFrame", with(monoFloat(), [](auto& d) { d.mBitsPerChannel = 16; }), 16, 64},
        RefusedCase{"NegativeCount", monoFloat(), -1, 64},
        RefusedCase{"CountBeyondSigned32Bits", monoFloat(), platform::CMItemCount{1} << 31, 64},
        // Truncated to 32 bits this count would read as 16 frames, which the bytes hold.
        RefusedCase{"CountBeyondUnsigned32Bits", monoFloat(), (platform::CMItemCount{1} << 32) + 16, 64},
        // Fits the frame count, but not a 32-bit byte size of the buffer list.
        RefusedCase{"ByteSizeBeyond32Bits", monoFloat(), std::numeric_limits<std::int32_t>::max(), 64}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(AudioProcessingTest, WithoutWritableBufferListGoesOnWithoutCopying) {
  // The source holds 0.75 throughout, so a copy that did take place would stand out against the
  // zeros expected at the end.
  const auto sampleBuffer = CMSampleBuffer::makeWithReadOnlyBufferList(
      *CMSampleBuffer::makeFloat32(std::vector<float>(8, 0.75F), 1, kRate));
  const auto result = AudioProcessing::createPCMBuffer(*sampleBuffer, false);
  ASSERT_NE(result.buffer, nullptr);
  EXPECT_FALSE(result.error.has_value());
  EXPECT_EQ(result.buffer->frameLength(), 8U);
  // This warning is logged although the description logging is off, and the call still returns a
  // buffer of full length.
  EXPECT_EQ(capture.count(LogLevel::warning, TovraProcess::audioProcessing,
                         "PCMBuffer audio buffer list reference is nil"),
            1U);
  // Nothing was copied: the frames are the buffer's zeroed storage, never stale memory.
  EXPECT_EQ(AudioProcessing::pcmBufferFloatData(*result.buffer), std::vector<float>(8, 0.0F));
}

TEST_F(AudioProcessingTest, DataThatCannotBeCopiedIsNotPassedOnAsAudio) {
  // Declares 480 frames but holds only 100: the copy refuses, and no silent frames go out.
  const auto sampleBuffer = rawBuffer(monoFloat(), 480, 400);
  const auto result = AudioProcessing::createPCMBuffer(*sampleBuffer, false);
  EXPECT_EQ(result.buffer, nullptr);
  EXPECT_FALSE(result.error.has_value());
  // The status of the failed copy appears only in this log line, since the result carries no
  // error.
  EXPECT_EQ(capture.count(LogLevel::warning, TovraProcess::audioProcessing,
                         "PCMBuffer data copy failed with status: " +
                             std::to_string(platform::kCMSampleBufferError_SampleIndexOutOfRange)),
            1U);
}

TEST_F(AudioProcessingTest, FloatDataOfABufferWithoutChannelDataIsAbsent) {
  const auto format = platform::AVAudioFormat::make(packedDescription(24, platform::kAudioFormatFlagIsSignedInteger));
  const auto pcmBuffer = AVAudioPCMBuffer::make(format, 16);
  ASSERT_NE(pcmBuffer, nullptr);
  // A non-zero length matters here: the array must be absent because of the sample type, whereas
  // zero frames of a readable type give an empty one.
  pcmBuffer->setFrameLength(16);
  EXPECT_FALSE(AudioProcessing::pcmBufferFloatData(*pcmBuffer).has_value());
  // Called directly, this step logs the short message, without the buffer description that
  // createPCMBuffer appends.
  EXPECT_EQ(capture.count(LogLevel::error, TovraProcess::audioProcessing, "Buffer has no audio samples"), 1U);
}

}  // namespace
}  // namespace tovra
