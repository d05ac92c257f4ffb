// The platform media types the conversion stands on: the copy out of a sample buffer, and the
// shapes a PCM buffer accepts and presents.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Platform/Media/AVFAudio.hpp"
#include "Platform/Media/CoreMedia.hpp"

namespace platform {
namespace {

constexpr double kRate = 48'000.0;
constexpr std::byte kGuard{0xAB};

// A buffer list over caller-owned planes filled with a guard byte, so that any byte written
// outside what a call promises shows.
struct GuardedList {
  // byteSize is the room the list announces. Each plane really holds 16 bytes more, so an overrun
  // lands in guard bytes instead of outside the vector.
  GuardedList(std::uint32_t buffers, std::uint32_t byteSize, std::uint32_t channelsPerBuffer = 1)
      : list(allocateAudioBufferList(buffers)), planes(buffers, std::vector<std::byte>(byteSize + 16, kGuard)) {
    for (std::uint32_t i = 0; i < buffers; ++i) {
      // The list points straight into the planes' storage, so a plane must not be resized once
      // this has run.
      audioBuffers(*list)[i] = AudioBuffer{channelsPerBuffer, byteSize, planes[i].data()};
    }
  }
  // Looks at every plane byte, the 16 extra ones included, but not at the list's own fields. A
  // changed mDataByteSize or mData goes unnoticed here.
  bool untouched() const {
    return std::all_of(planes.begin(), planes.end(), [](const auto& plane) {
      return std::all_of(plane.begin(), plane.end(), [](std::byte b) { return b == kGuard; });
    });
  }
  // Copies the bytes out instead of casting the pointer, because the plane is a byte vector.
  // Nothing checks the range: count * sizeof(T) must fit in the plane.
  template <typename T>
  std::vector<T> values(std::size_t plane, std::size_t count) const {
    std::vector<T> out(count);
    std::memcpy(out.data(), planes[plane].data(), count * sizeof(T));
    return out;
  }

  AudioBufferListPtr list;
  std::vector<std::vector<std::byte>> planes;
};

TEST(CMSampleBufferCopy, CopiesTheRangeIntoEachPlane) {
  // Frames (L, R): (1, -1) (2, -2) (3, -3) (4, -4), stored as two planes.
  const auto buffer = CMSampleBuffer::makeFloat32(std::vector<float>{1, -1, 2, -2, 3, -3, 4, -4}, 2, kRate, false);
  // Room for three frames per plane, while two are asked for, so a copy that fills the target
  // instead of obeying the count is caught.
  GuardedList target(2, 3 * sizeof(float));
  // Offset 1 and count 2 select frames (2, -2) and (3, -3), which gives 2, 3 on the left and -2,
  // -3 on the right.
  ASSERT_EQ(CMSampleBufferCopyPCMDataIntoAudioBufferList(*buffer, 1, 2, target.list.get()), noErr);
  EXPECT_EQ(target.values<float>(0, 2), (std::vector<float>{2, 3}));
  EXPECT_EQ(target.values<float>(1, 2), (std::vector<float>{-2, -3}));
  // The copy lowers the size from the 12 bytes announced to the 8 it wrote.
  EXPECT_EQ(audioBuffers(*target.list)[0].mDataByteSize, 2 * sizeof(float));
  // A third frame would have put the first byte of 4.0F here, which is not 0xAB.
  EXPECT_EQ(target.planes[0][2 * sizeof(float)], kGuard);  // nothing beyond the two frames
}

// One refused request. The offset and count are in frames, buffers and byteSize shape the target,
// and nullData takes away the first buffer's pointer.
struct RefusedCopy {
  const char* name;
  std::int32_t offset;
  std::int32_t count;
  std::uint32_t buffers;
  std::uint32_t byteSize;
  bool nullData;
};

class CMSampleBufferCopyRefused : public ::testing::TestWithParam<RefusedCopy> {};

TEST_P(CMSampleBufferCopyRefused, WritesNothing) {
  const RefusedCopy& c = GetParam();
  // Four mono frames of 2 bytes, so a full copy needs one buffer of 8 bytes.
  const auto buffer = CMSampleBuffer::makeInt16(std::vector<std::int16_t>{1, 2, 3, 4}, 1, kRate);
  GuardedList target(c.buffers, c.byteSize);
  // Only the pointer in the list is cleared. The plane itself stays, so untouched() can still
  // inspect it.
  if (c.nullData) audioBuffers(*target.list)[0].mData = nullptr;
  // Any error passes. The table fixes that a request is refused, not with which code.
  EXPECT_NE(CMSampleBufferCopyPCMDataIntoAudioBufferList(*buffer, c.offset, c.count, target.list.get()), noErr);
  EXPECT_TRUE(target.untouched());
}

// TargetTooSmall offers 7 bytes for 8, and RangePastTheEnd asks for frames up to 2 + 3 = 5 of 4.
// In OffsetNearInt32Max the offset plus the count does not fit in 32 bits, so a range check that
// adds them in that width would overflow. WrongBufferCount gives mono samples two buffers. Outside
// TargetTooSmall the targets have 64 bytes, so that lack of room cannot be the cause of the
// refusal.
INSTANTIATE_TEST_SUITE_P(Cases, CMSampleBufferCopyRefused,
                         ::testing::Values(RefusedCopy{"TargetTooSmall", 0, 4, 1, 7, false},
                                           RefusedCopy{"RangePastTheEnd", 2, 3, 1, 64, false},
                                           RefusedCopy{"NegativeOffset", -1, 2, 1, 64, false},
                                           RefusedCopy{"NegativeCount", 0, -1, 1, 64, false},
                                           RefusedCopy{"OffsetNearInt32Max", std::numeric_limits<std::int32_t>::max(),
                                                       std::numeric_limits<std::int32_t>::max(), 1, 64, false},
                                           RefusedCopy{"WrongBufferCount", 0, 4, 2, 64, false},
                                           RefusedCopy{"NoData", 0, 4, 1, 64, true}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST(CMSampleBufferCopy, RefusesFramesTheBufferDeclaresButDoesNotHold) {
  // The description promises 100 frames, but the 40 bytes hold only 10. The target below has room
  // for all 100, which leaves the source as the only reason to refuse.
  const auto buffer = CMSampleBuffer::makeRaw(
      CMAudioFormatDescription::make(makeLinearPCMDescription(PCMSampleType::float32, kRate, 1, true)), 100,
      std::vector<std::byte>(10 * sizeof(float)));
  GuardedList target(1, 100 * sizeof(float));
  EXPECT_EQ(CMSampleBufferCopyPCMDataIntoAudioBufferList(*buffer, 0, 100, target.list.get()),
            kCMSampleBufferError_SampleIndexOutOfRange);
  EXPECT_TRUE(target.untouched());
  EXPECT_EQ(CMSampleBufferCopyPCMDataIntoAudioBufferList(*buffer, 0, 1, nullptr),
            kCMSampleBufferError_RequiredParameterMissing);
  // Without a description, the 4 bytes cannot be read as frames of any type, and that has an error
  // code of its own.
  const auto noFormat = CMSampleBuffer::makeWithoutFormatDescription(1, std::vector<std::byte>(4));
  EXPECT_EQ(CMSampleBufferCopyPCMDataIntoAudioBufferList(*noFormat, 0, 1, target.list.get()),
            kCMSampleBufferError_InvalidMediaFormat);
}

TEST(CMSampleBufferFactory, RefusesFramesThatDoNotMatchTheDescription) {
  const auto stereoFloat =
      CMAudioFormatDescription::make(makeLinearPCMDescription(PCMSampleType::float32, kRate, 2, true));
  EXPECT_EQ(CMSampleBuffer::make(stereoFloat, std::vector<float>{1, 2, 3}), nullptr);       // half a frame
  EXPECT_EQ(CMSampleBuffer::make(stereoFloat, std::vector<std::int16_t>{1, 2}), nullptr);   // wrong type
  // Four floats over two channels make two whole frames.
  const auto made = CMSampleBuffer::make(stereoFloat, std::vector<float>{1, 2, 3, 4});
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(CMSampleBufferGetNumSamples(*made), 2);
  // Compares addresses: the sample buffer hands back the very description it was made with, not an
  // equal copy.
  EXPECT_EQ(CMSampleBufferGetFormatDescription(*made), stereoFloat.get());
}

// An input format and what a buffer made from it must look like. For rows with made false the test
// returns early, so their common, buffers and stride are not compared.
struct BufferShape {
  const char* name;
  AudioStreamBasicDescription asbd;
  bool made;
  AVAudioCommonFormat common;
  std::uint32_t buffers;
  std::size_t stride;
};

class PCMBufferShape : public ::testing::TestWithParam<BufferShape> {};

TEST_P(PCMBufferShape, MatchesTheFormat) {
  const BufferShape& c = GetParam();
  // The format must exist even for the refused rows, so the refusal is pinned to the buffer and
  // not to the format.
  const auto format = AVAudioFormat::make(c.asbd);
  ASSERT_NE(format, nullptr);
  const auto buffer = AVAudioPCMBuffer::make(format, 10);
  ASSERT_EQ(buffer != nullptr, c.made);
  if (!buffer) return;
  EXPECT_EQ(format->commonFormat(), c.common);
  EXPECT_EQ(buffer->audioBufferList()->mNumberBuffers, c.buffers);
  // The stride is the step in samples from one frame to the next within a channel: 2 for
  // interleaved stereo, 1 when each channel has its own plane.
  EXPECT_EQ(buffer->stride(), c.stride);
  // At most one of the three typed views exists. For Float64 and Packed24Bit all of them must be
  // null.
  EXPECT_EQ(buffer->floatChannelData() != nullptr, c.common == AVAudioCommonFormat::pcmFormatFloat32);
  EXPECT_EQ(buffer->int16ChannelData() != nullptr, c.common == AVAudioCommonFormat::pcmFormatInt16);
  EXPECT_EQ(buffer->int32ChannelData() != nullptr, c.common == AVAudioCommonFormat::pcmFormatInt32);
}

// Derives an odd format from a valid one, keeping its rate and channel count. The flags are
// replaced, not added to, and the packet size follows the frame size because a PCM packet is one
// frame.
AudioStreamBasicDescription changed(AudioStreamBasicDescription asbd, std::uint32_t bits, std::uint32_t bytesPerFrame,
                                    AudioFormatFlags flags) {
  asbd.mBitsPerChannel = bits;
  asbd.mBytesPerFrame = asbd.mBytesPerPacket = bytesPerFrame;
  asbd.mFormatFlags = flags;
  return asbd;
}

const AudioStreamBasicDescription kStereoFloat = makeLinearPCMDescription(PCMSampleType::float32, kRate, 2, true);
const AudioStreamBasicDescription kStereoFloatPlanar = makeLinearPCMDescription(PCMSampleType::float32, kRate, 2, false);
const AudioStreamBasicDescription kMonoInt16 = makeLinearPCMDescription(PCMSampleType::int16, kRate, 1, true);

// Packed24Bit is accepted since 24 bits fill its 3 bytes exactly, though no common format names
// it. BitsNotWholeBytes fails on 12 bits. BytesPerFrameMismatch has two interleaved 32-bit
// channels, which need 8 bytes per frame, but declares 4.
INSTANTIATE_TEST_SUITE_P(
    Formats, PCMBufferShape,
    ::testing::Values(
        BufferShape{"InterleavedStereoFloat", kStereoFloat, true, AVAudioCommonFormat::pcmFormatFloat32, 1, 2},
        BufferShape{"PlanarStereoFloat", kStereoFloatPlanar, true, AVAudioCommonFormat::pcmFormatFloat32, 2, 1},
        BufferShape{"MonoInt16", kMonoInt16, true, AVAudioCommonFormat::pcmFormatInt16, 1, 1},
        BufferShape{"Packed24Bit", changed(kMonoInt16, 24, 3, kAudioFormatFlagIsSignedInteger), true,
                    AVAudioCommonFormat::otherFormat, 1, 1},
        BufferShape{"Float64", changed(kMonoInt16, 64, 8, kAudioFormatFlagIsFloat), true,
                    AVAudioCommonFormat::pcmFormatFloat64, 1, 1},
        BufferShape{"BitsNotWholeBytes", changed(kMonoInt16, 12, 2, kAudioFormatFlagIsSignedInteger), false,
                    AVAudioCommonFormat::otherFormat, 0, 0},
        BufferShape{"BytesPerFrameMismatch", changed(kStereoFloat, 32, 4, kAudioFormatFlagIsFloat), false,
                    AVAudioCommonFormat::pcmFormatFloat32, 0, 0}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST(AVAudioPCMBuffer, FrameLengthIsClampedAndSizesTheList) {
  const auto buffer = AVAudioPCMBuffer::make(AVAudioFormat::make(kStereoFloatPlanar), 10);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->frameLength(), 0U);
  // Asking for 25 frames with a capacity of 10 gives 10, and the list follows: 40 bytes in each of
  // the two one-channel planes.
  buffer->setFrameLength(25);
  EXPECT_EQ(buffer->frameLength(), 10U);
  for (const AudioBuffer& plane : audioBuffers(*buffer->audioBufferList())) {
    EXPECT_EQ(plane.mDataByteSize, 10 * sizeof(float));
    EXPECT_EQ(plane.mNumberChannels, 1U);
  }
}

TEST(AVAudioPCMBuffer, WritableListIsRestoredAfterACallerEditedIt) {
  const auto buffer = AVAudioPCMBuffer::make(AVAudioFormat::make(kMonoInt16), 4);
  ASSERT_NE(buffer, nullptr);
  buffer->setFrameLength(4);
  AudioBufferList* list = buffer->mutableAudioBufferList();
  ASSERT_NE(list, nullptr);
  list->mBuffers[0].mDataByteSize = 1'000'000;
  list->mBuffers[0].mData = nullptr;
  // Asking for the list again is what puts the size and pointer back: 4 frames of 2 bytes make 8,
  // and the data pointer is once more the one int16ChannelData() shows.
  list = buffer->mutableAudioBufferList();
  EXPECT_EQ(list->mBuffers[0].mDataByteSize, 8U);
  EXPECT_EQ(list->mBuffers[0].mData, static_cast<void*>(buffer->int16ChannelData()[0]));

  // Read-only access withholds the writable list but still offers the const one.
  const auto readOnly =
      AVAudioPCMBuffer::make(AVAudioFormat::make(kMonoInt16), 4, AVAudioPCMBuffer::BufferListAccess::readOnly);
  ASSERT_NE(readOnly, nullptr);
  EXPECT_EQ(readOnly->mutableAudioBufferList(), nullptr);
  EXPECT_NE(readOnly->audioBufferList(), nullptr);
}

TEST(AVAudioPCMBuffer, NoCopyBufferReadsTheCallersSamples) {
  std::vector<float> samples{0.5F, -0.5F, 0.25F, -0.25F, 0.125F, -0.125F};
  auto list = allocateAudioBufferList(1);
  // Six floats are 24 bytes. At two channels a frame takes 8, hence the frame length of 3 below.
  list->mBuffers[0] = AudioBuffer{2, static_cast<std::uint32_t>(samples.size() * sizeof(float)), samples.data()};
  const auto buffer = AVAudioPCMBuffer::makeNoCopy(AVAudioFormat::make(kStereoFloat), list.get());
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->frameLength(), 3U);
  // The same address proves that nothing was copied, so the samples must outlive the buffer.
  EXPECT_EQ(buffer->floatChannelData()[0], samples.data());
  EXPECT_EQ(buffer->mutableAudioBufferList(), nullptr);

  // One channel contradicts interleaved stereo. Planar stereo is refused too, since it needs two
  // buffers and the list has one.
  list->mBuffers[0].mNumberChannels = 1;  // not the format's shape
  EXPECT_EQ(AVAudioPCMBuffer::makeNoCopy(AVAudioFormat::make(kStereoFloat), list.get()), nullptr);
  EXPECT_EQ(AVAudioPCMBuffer::makeNoCopy(AVAudioFormat::make(kStereoFloatPlanar), list.get()), nullptr);
}

TEST(AudioBufferList, FromBytesNeedsRoomForEveryBufferItNames) {
  // 64-bit elements give the alignment that the pointers inside an AudioBufferList need, which a
  // plain byte array would not guarantee.
  std::vector<std::uint64_t> storage(8, 0);  // aligned bytes
  auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
  list->mNumberBuffers = 2;
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(storage.data()), audioBufferListByteSize(2));
  EXPECT_EQ(audioBufferListFromBytes(bytes), list);
  // One byte short of two buffers is already too little.
  EXPECT_EQ(audioBufferListFromBytes(bytes.first(audioBufferListByteSize(2) - 1)), nullptr);
  // The count comes from the bytes themselves, so it has to be measured against their length
  // before anyone walks the buffers.
  list->mNumberBuffers = 1'000;
  EXPECT_EQ(audioBufferListFromBytes(bytes), nullptr);
  EXPECT_EQ(audioBufferListFromBytes(bytes.first(4)), nullptr);
}

TEST(AVAudioFormat, SettingsTextOfMonoFloat) {
  const auto format = AVAudioFormat::make(makeLinearPCMDescription(PCMSampleType::float32, kRate, 1, true));
  // The text is compared character for character, so the alphabetical key order, the indentation,
  // flags as 0 or 1 and a rate without decimals are all fixed.
  EXPECT_EQ(description(format->settings()),
            "{\n"
            "    AVFormatIDKey = 1819304813;\n"
            "    AVLinearPCMBitDepthKey = 32;\n"
            "    AVLinearPCMIsBigEndianKey = 0;\n"
            "    AVLinearPCMIsFloatKey = 1;\n"
            "    AVLinearPCMIsNonInterleaved = 0;\n"
            "    AVNumberOfChannelsKey = 1;\n"
            "    AVSampleRateKey = 48000;\n"
            "}");
  // An all-zero description yields no format at all, unlike the refused rows of PCMBufferShape,
  // where only the buffer is missing.
  EXPECT_EQ(AVAudioFormat::make(AudioStreamBasicDescription{}), nullptr);
}

}  // namespace
}  // namespace platform
