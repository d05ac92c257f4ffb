#pragma once

// Our stand-in for the parts of Core Audio's base types and Core Media's sample buffers that the
// capture sources use: stream descriptions, buffer lists, audio format descriptions and immutable
// sample buffers holding linear PCM.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using OSStatus = std::int32_t;
inline constexpr OSStatus noErr = 0;

// Statuses of the sample-buffer calls (negative, like the platform's).
inline constexpr OSStatus kCMSampleBufferError_RequiredParameterMissing = -12731;
inline constexpr OSStatus kCMSampleBufferError_ArrayTooSmall = -12737;
inline constexpr OSStatus kCMSampleBufferError_InvalidMediaFormat = -12743;
inline constexpr OSStatus kCMSampleBufferError_SampleIndexOutOfRange = -12733;

using FourCharCode = std::uint32_t;
using AudioFormatID = FourCharCode;
using AudioFormatFlags = std::uint32_t;
using CMItemCount = std::int64_t;

// 'abcd' as the platform packs it: the first character in the most significant byte.
constexpr FourCharCode fourCharCode(std::string_view code) noexcept {
  if (code.size() != 4) return 0;
  FourCharCode value = 0;
  for (const char c : code) value = (value << 8U) | static_cast<unsigned char>(c);
  return value;
}

// The four characters of a code ("lpcm"); a code with unprintable bytes is written in hex.
std::string fourCharCodeText(FourCharCode code);

inline constexpr AudioFormatID kAudioFormatLinearPCM = fourCharCode("lpcm");  // 0x6c70636d
static_assert(kAudioFormatLinearPCM == 0x6c70636dU);

inline constexpr AudioFormatFlags kAudioFormatFlagIsFloat = 1U << 0U;
inline constexpr AudioFormatFlags kAudioFormatFlagIsBigEndian = 1U << 1U;
inline constexpr AudioFormatFlags kAudioFormatFlagIsSignedInteger = 1U << 2U;
inline constexpr AudioFormatFlags kAudioFormatFlagIsPacked = 1U << 3U;
inline constexpr AudioFormatFlags kAudioFormatFlagIsNonInterleaved = 1U << 5U;

struct AudioStreamBasicDescription {
  double mSampleRate;
  AudioFormatID mFormatID;
  AudioFormatFlags mFormatFlags;
  std::uint32_t mBytesPerPacket;
  std::uint32_t mFramesPerPacket;
  std::uint32_t mBytesPerFrame;
  std::uint32_t mChannelsPerFrame;
  std::uint32_t mBitsPerChannel;
  std::uint32_t mReserved;

  friend bool operator==(const AudioStreamBasicDescription&, const AudioStreamBasicDescription&) = default;
};

// The sample types our own producers write.
enum class PCMSampleType { float32, int16, int32 };

// A packed, native-endian linear-PCM description. For a non-interleaved layout each plane holds
// one channel, so a frame of one plane is one sample.
AudioStreamBasicDescription makeLinearPCMDescription(PCMSampleType type, double sampleRate,
                                                     std::uint32_t channelCount, bool interleaved);

// C layout, as Core Audio hands it out: a list is a count followed by that many buffers, so a list
// of more than one buffer lives in an allocation larger than the struct.
struct AudioBuffer {
  std::uint32_t mNumberChannels;
  std::uint32_t mDataByteSize;
  void* mData;
};

struct AudioBufferList {
  std::uint32_t mNumberBuffers;
  AudioBuffer mBuffers[1];  // NOLINT(*-avoid-c-arrays): variable length, as on the platform
};

// Bytes needed for a list of numberBuffers buffers (never less than the struct itself).
constexpr std::size_t audioBufferListByteSize(std::uint32_t numberBuffers) noexcept {
  const std::size_t needed = offsetof(AudioBufferList, mBuffers) + std::size_t{numberBuffers} * sizeof(AudioBuffer);
  return needed < sizeof(AudioBufferList) ? sizeof(AudioBufferList) : needed;
}

struct AudioBufferListDeleter {
  void operator()(AudioBufferList* list) const noexcept;
};
using AudioBufferListPtr = std::unique_ptr<AudioBufferList, AudioBufferListDeleter>;

// A zeroed list with mNumberBuffers set; null pointers and sizes 0 in every buffer.
AudioBufferListPtr allocateAudioBufferList(std::uint32_t numberBuffers);

// The buffers of a list, mNumberBuffers of them. The caller vouches that the list's allocation
// holds them all (see audioBufferListFromBytes for bytes of unknown shape).
std::span<AudioBuffer> audioBuffers(AudioBufferList& list) noexcept;
std::span<const AudioBuffer> audioBuffers(const AudioBufferList& list) noexcept;

// A list read as raw bytes (a property read): the list when the bytes are suitably aligned and
// hold every buffer its count names, else null.
const AudioBufferList* audioBufferListFromBytes(std::span<const std::byte> bytes) noexcept;

// "AudioBufferList(mNumberBuffers: 1, mBuffers: AudioBuffer(mNumberChannels: 1, mDataByteSize: 2048,
// mData: 0x00007f...))": the count and the first buffer, as a debugger shows the record.
std::string description(const AudioBufferList& list);

// A sound format description: the stream description of the samples that go with it.
class CMAudioFormatDescription {
 public:
  explicit CMAudioFormatDescription(const AudioStreamBasicDescription& asbd) noexcept : asbd_(asbd) {}
  static std::shared_ptr<const CMAudioFormatDescription> make(const AudioStreamBasicDescription& asbd);

  const AudioStreamBasicDescription& streamBasicDescription() const noexcept { return asbd_; }
  // The multi-line text the platform prints for a format description (media type, subtype, ASBD).
  std::string description() const;

 private:
  AudioStreamBasicDescription asbd_;
};

class CMSampleBuffer;
using CMSampleBufferRef = std::shared_ptr<const CMSampleBuffer>;

// An immutable sample buffer: an optional format description, a sample (frame) count and the PCM
// bytes in the description's layout, one plane when interleaved, one plane per channel when not.
// Shared between threads without locking since nothing changes after creation.
class CMSampleBuffer {
 public:
  // frames: samples in time order with the channels of a frame side by side (interleaved), of
  // the description's sample type; stored in the description's layout (transposed to planes when
  // non-interleaved). Null when the description is not packed native-endian linear PCM of that
  // sample type, or frames is not a whole number of frames.
  static CMSampleBufferRef make(std::shared_ptr<const CMAudioFormatDescription> format, std::span<const float> frames);
  static CMSampleBufferRef make(std::shared_ptr<const CMAudioFormatDescription> format, std::span<const std::int16_t> frames);
  static CMSampleBufferRef make(std::shared_ptr<const CMAudioFormatDescription> format, std::span<const std::int32_t> frames);

  // Shorthands that build a packed description of their own.
  static CMSampleBufferRef makeFloat32(std::span<const float> frames, std::uint32_t channelCount,
                                       double sampleRate, bool interleaved = true);
  static CMSampleBufferRef makeInt16(std::span<const std::int16_t> frames, std::uint32_t channelCount,
                                     double sampleRate, bool interleaved = true);
  static CMSampleBufferRef makeInt32(std::span<const std::int32_t> frames, std::uint32_t channelCount,
                                     double sampleRate, bool interleaved = true);

  // Any description, any declared count and bytes as given (split evenly into the description's
  // planes). The bytes may hold fewer frames than numSamples: such a buffer stands for a damaged
  // one, and copying its data out fails instead of reading past it.
  static CMSampleBufferRef makeRaw(std::shared_ptr<const CMAudioFormatDescription> format,
                                   CMItemCount numSamples, std::vector<std::byte> bytes);
  // A buffer that carries no format description at all.
  static CMSampleBufferRef makeWithoutFormatDescription(CMItemCount numSamples, std::vector<std::byte> bytes = {});
  // The same samples in a buffer whose PCM buffers the platform offers no writable buffer list for
  // (what a capture layer under memory pressure may hand out); see bufferListReadOnly().
  static CMSampleBufferRef makeWithReadOnlyBufferList(const CMSampleBuffer& buffer);

  const CMAudioFormatDescription* formatDescription() const noexcept { return format_.get(); }
  CMItemCount numSamples() const noexcept { return numSamples_; }
  std::size_t planeCount() const noexcept { return planeCount_; }
  std::span<const std::byte> plane(std::size_t index) const noexcept;
  // Whether a PCM buffer made for these samples is to offer only a read-only buffer list.
  bool bufferListReadOnly() const noexcept { return bufferListReadOnly_; }

 private:
  // Keeps construction to the factories while still allowing make_shared.
  struct Token {
    explicit Token() = default;
  };

 public:
  CMSampleBuffer(Token, std::shared_ptr<const CMAudioFormatDescription> format, CMItemCount numSamples,
                 std::size_t planeCount, std::vector<std::byte> bytes);

 private:
  std::shared_ptr<const CMAudioFormatDescription> format_;
  CMItemCount numSamples_;
  std::size_t planeCount_;
  std::size_t planeSize_;
  std::vector<std::byte> bytes_;
  bool bufferListReadOnly_ = false;
};

// Null when the buffer has no format description.
const CMAudioFormatDescription* CMSampleBufferGetFormatDescription(const CMSampleBuffer& buffer) noexcept;
CMItemCount CMSampleBufferGetNumSamples(const CMSampleBuffer& buffer) noexcept;
const AudioStreamBasicDescription* CMAudioFormatDescriptionGetStreamBasicDescription(
    const CMAudioFormatDescription& description) noexcept;

// Copies frameCount frames from frameOffset into the list's buffers, one per plane, and sets each
// buffer's mDataByteSize to the bytes written. Refuses (nothing written) when the buffer has no
// linear-PCM description, the range lies outside the frames the buffer holds, the list's count
// differs from the plane count, or a buffer is too small or has no data.
OSStatus CMSampleBufferCopyPCMDataIntoAudioBufferList(const CMSampleBuffer& buffer, std::int32_t frameOffset,
                                                      std::int32_t frameCount, AudioBufferList* bufferList) noexcept;

}  // namespace platform
