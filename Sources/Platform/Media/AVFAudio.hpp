#pragma once

// Our stand-in for the audio format and PCM buffer types of AVFAudio: a format read from a stream
// description, its settings dictionary, and a PCM buffer that owns (or borrows) its sample planes
// and presents them as a buffer list and as per-channel pointers.

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "Platform/Media/CoreMedia.hpp"

namespace platform {

using AVAudioFrameCount = std::uint32_t;
using AVAudioChannelCount = std::uint32_t;

enum class AVAudioCommonFormat {
  otherFormat = 0,
  pcmFormatFloat32 = 1,
  pcmFormatFloat64 = 2,
  pcmFormatInt16 = 3,
  pcmFormatInt32 = 4,
};

// A settings dictionary: text keys to values of any type, the one form for a format's settings and
// for the output settings of a capture output. A format writes the format id as std::uint32_t,
// counts as std::int64_t, the sample rate as double and the PCM flags as bool; callers that set
// settings write numbers as whatever type they have at hand (see settingNumber).
using AVAudioSettings = std::map<std::string, std::any, std::less<>>;

inline constexpr std::string_view AVFormatIDKey = "AVFormatIDKey";
inline constexpr std::string_view AVSampleRateKey = "AVSampleRateKey";
inline constexpr std::string_view AVNumberOfChannelsKey = "AVNumberOfChannelsKey";
inline constexpr std::string_view AVLinearPCMBitDepthKey = "AVLinearPCMBitDepthKey";
inline constexpr std::string_view AVLinearPCMIsFloatKey = "AVLinearPCMIsFloatKey";
inline constexpr std::string_view AVLinearPCMIsNonInterleaved = "AVLinearPCMIsNonInterleaved";
inline constexpr std::string_view AVLinearPCMIsBigEndianKey = "AVLinearPCMIsBigEndianKey";

// A setting's value as a number: int, long, long long, unsigned, unsigned long, std::int64_t,
// std::uint32_t, float or double. None for anything else (text, booleans, an empty value).
std::optional<double> settingNumber(const std::any& value) noexcept;

// The platform's dictionary text: "{\n    key = value;\n ...}", keys in sorted order, booleans as
// 0 and 1, whole-numbered doubles without a fraction.
std::string description(const AVAudioSettings& settings);

class AVAudioFormat {
 public:
  explicit AVAudioFormat(const CMAudioFormatDescription& formatDescription) noexcept;
  explicit AVAudioFormat(const AudioStreamBasicDescription& asbd) noexcept;

  static std::shared_ptr<const AVAudioFormat> make(const CMAudioFormatDescription& formatDescription);
  // Null for a description no format can be made of: no channels, or no positive sample rate.
  static std::shared_ptr<const AVAudioFormat> make(const AudioStreamBasicDescription& asbd);

  const AudioStreamBasicDescription& streamDescription() const noexcept { return asbd_; }
  AVAudioChannelCount channelCount() const noexcept { return asbd_.mChannelsPerFrame; }
  double sampleRate() const noexcept { return asbd_.mSampleRate; }
  bool isInterleaved() const noexcept { return (asbd_.mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0; }
  AVAudioCommonFormat commonFormat() const noexcept { return commonFormat_; }
  AVAudioSettings settings() const;
  // "<AVAudioFormat 0x...:  2 ch,  48000 Hz, Float32, deinterleaved>"
  std::string description() const;

 private:
  AudioStreamBasicDescription asbd_;
  AVAudioCommonFormat commonFormat_;
};

// A PCM buffer of one format. Its planes (one when interleaved, one per channel when not) are
// presented three ways: the buffer list, and the channel pointers of its common format. For an
// interleaved buffer of several channels there is a single channel pointer with stride equal to
// the channel count. Not synchronised: one thread fills it, then hands it on.
class AVAudioPCMBuffer {
 public:
  // Whether the buffer offers a writable buffer list (a read-only one stands for a buffer whose
  // list the platform will not hand out for writing).
  enum class BufferListAccess { writable, readOnly };

  // Null when the format is not linear PCM a buffer can hold: another format id, no channels,
  // a sample size that is not a whole number of bytes or does not match the bytes per frame,
  // or a size that does not fit memory. The samples start out zeroed; frameLength starts at 0.
  static std::shared_ptr<AVAudioPCMBuffer> make(std::shared_ptr<const AVAudioFormat> format,
                                                AVAudioFrameCount frameCapacity,
                                                BufferListAccess access = BufferListAccess::writable);
  // A buffer over another party's buffer list, without copying: frameCapacity and frameLength are
  // the frames every buffer of the list holds. The list and its data must outlive the buffer, and
  // its samples are read, never written (no writable list is offered). Null when the list does not
  // have the format's shape (buffer count, data present, sizes).
  static std::shared_ptr<AVAudioPCMBuffer> makeNoCopy(std::shared_ptr<const AVAudioFormat> format,
                                                      const AudioBufferList* bufferList);

  AVAudioPCMBuffer(const AVAudioPCMBuffer&) = delete;
  AVAudioPCMBuffer& operator=(const AVAudioPCMBuffer&) = delete;
  ~AVAudioPCMBuffer();

  const AVAudioFormat& format() const noexcept { return *format_; }
  const std::shared_ptr<const AVAudioFormat>& sharedFormat() const noexcept { return format_; }
  AVAudioFrameCount frameCapacity() const noexcept { return frameCapacity_; }
  AVAudioFrameCount frameLength() const noexcept { return frameLength_; }
  // Clamped to frameCapacity; the list's byte sizes follow.
  void setFrameLength(AVAudioFrameCount frameLength) noexcept;

  const AudioBufferList* audioBufferList() const noexcept { return list_.get(); }
  // Null for a read-only buffer. Each call restores the list's pointers to the buffer's own planes
  // and its sizes to frameLength, so a caller's earlier edits of the list cannot point us elsewhere.
  AudioBufferList* mutableAudioBufferList() noexcept;

  // Channel pointers, present only for the matching common format (null otherwise: 24-bit or
  // 64-bit samples have none of the three).
  float* const* floatChannelData() const noexcept;
  std::int16_t* const* int16ChannelData() const noexcept;
  std::int32_t* const* int32ChannelData() const noexcept;
  // Samples between one frame and the next in a channel: 1, or the channel count when interleaved.
  std::size_t stride() const noexcept;

 private:
  struct Token {
    explicit Token() = default;
  };

 public:
  AVAudioPCMBuffer(Token, std::shared_ptr<const AVAudioFormat> format, AVAudioFrameCount frameCapacity,
                   std::unique_ptr<std::byte[]> storage, AudioBufferListPtr list, std::vector<std::byte*> planes,
                   bool writable);

 private:
  void syncBufferList() noexcept;

  std::shared_ptr<const AVAudioFormat> format_;
  AVAudioFrameCount frameCapacity_;
  AVAudioFrameCount frameLength_ = 0;
  std::unique_ptr<std::byte[]> storage_;  // null for a buffer over another party's list
  AudioBufferListPtr list_;
  std::vector<std::byte*> planes_;
  // The channel pointers of the common format; only the matching one is filled.
  std::vector<float*> floatPlanes_;
  std::vector<std::int16_t*> int16Planes_;
  std::vector<std::int32_t*> int32Planes_;
  bool writable_;
};

}  // namespace platform
