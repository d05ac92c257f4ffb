/*
 * Classifies linear PCM stream descriptions, renders them as settings and text, and builds sample
 * buffers shaped by them. Both buffer factories first derive a plane layout from the format and
 * return null when there is none. They then pass the plane pointers to the constructor, which
 * fills the typed channel pointers, and sync the buffer list last. The plane pointers are the
 * authority: the list is rewritten from them and frameLength_ whenever the length is set or a
 * writable list is handed out.
 */
#include "Platform/Media/AVFAudio.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <optional>
#include <utility>

namespace platform {

namespace {

// Float is tested before signed integer, so a description with both flags counts as float. Widths
// outside the four pairs, such as 24-bit integers, become otherFormat. Only flags and bit depth
// are looked at; planeLayoutOf checks the frame size.
AVAudioCommonFormat commonFormatOf(const AudioStreamBasicDescription& asbd) noexcept {
  if (asbd.mFormatID != kAudioFormatLinearPCM || (asbd.mFormatFlags & kAudioFormatFlagIsBigEndian) != 0) {
    return AVAudioCommonFormat::otherFormat;
  }
  const bool isFloat = (asbd.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
  const bool isSigned = (asbd.mFormatFlags & kAudioFormatFlagIsSignedInteger) != 0;
  if (isFloat) {
    if (asbd.mBitsPerChannel == 32) return AVAudioCommonFormat::pcmFormatFloat32;
    if (asbd.mBitsPerChannel == 64) return AVAudioCommonFormat::pcmFormatFloat64;
  } else if (isSigned) {
    if (asbd.mBitsPerChannel == 16) return AVAudioCommonFormat::pcmFormatInt16;
    if (asbd.mBitsPerChannel == 32) return AVAudioCommonFormat::pcmFormatInt32;
  }
  return AVAudioCommonFormat::otherFormat;
}

const char* commonFormatName(AVAudioCommonFormat format) noexcept {
  switch (format) {
    case AVAudioCommonFormat::pcmFormatFloat32: return "Float32";
    case AVAudioCommonFormat::pcmFormatFloat64: return "Float64";
    case AVAudioCommonFormat::pcmFormatInt16: return "Int16";
    case AVAudioCommonFormat::pcmFormatInt32: return "Int32";
    case AVAudioCommonFormat::otherFormat: break;
  }
  return nullptr;
}

// How a PCM buffer of this format lays out its planes; none when it cannot hold the format.
struct PlaneLayout {
  std::size_t planeCount;
  std::size_t bytesPerFrame;  // of one plane
  std::uint32_t channelsPerPlane;
};

// Accepts only tightly packed samples. Interleaved 16-bit stereo needs 2 * 2 = 4 bytes per frame
// and gives one plane of 2 channels; the planar form needs 2 bytes and gives two planes of 1
// channel. A 24-bit mono sample in a 4-byte slot is refused, since 4 is not 3.
std::optional<PlaneLayout> planeLayoutOf(const AVAudioFormat& format) noexcept {
  const auto& asbd = format.streamDescription();
  if (asbd.mFormatID != kAudioFormatLinearPCM || asbd.mChannelsPerFrame == 0) return std::nullopt;
  if (asbd.mBitsPerChannel == 0 || asbd.mBitsPerChannel % 8 != 0) return std::nullopt;
  const bool interleaved = format.isInterleaved();
  const std::uint32_t samplesPerFrame = interleaved ? asbd.mChannelsPerFrame : 1U;
  if (asbd.mBytesPerFrame == 0 ||
      std::uint64_t{asbd.mBytesPerFrame} != std::uint64_t{samplesPerFrame} * (asbd.mBitsPerChannel / 8U)) {
    return std::nullopt;
  }
  return PlaneLayout{interleaved ? 1U : std::size_t{asbd.mChannelsPerFrame}, asbd.mBytesPerFrame, samplesPerFrame};
}

std::string numberText(double number) {
  char text[64];
  // Below 1e15 a double holds whole numbers exactly and the text stays well within the array.
  // 48000.0 becomes "48000", while 0.5, infinities and NaN go through %g.
  if (std::isfinite(number) && number == std::floor(number) && std::fabs(number) < 1e15) {
    std::snprintf(text, sizeof text, "%.0f", number);
  } else {
    std::snprintf(text, sizeof text, "%g", number);
  }
  return text;
}

std::string settingValueText(const std::any& value) {
  // any_cast matches the exact stored type, so each type needs its own test. Integers caught here
  // print in full; those left to settingNumber go through numberText, which shortens values from
  // 1e15 up to six significant digits.
  if (const auto* flag = std::any_cast<bool>(&value)) return *flag ? "1" : "0";
  if (const auto* number = std::any_cast<std::int64_t>(&value)) return std::to_string(*number);
  if (const auto* number = std::any_cast<std::uint32_t>(&value)) return std::to_string(*number);
  if (const auto* number = std::any_cast<int>(&value)) return std::to_string(*number);
  if (const auto* number = std::any_cast<double>(&value)) return numberText(*number);
  if (const auto* text = std::any_cast<std::string>(&value)) return *text;
  if (const auto number = settingNumber(value)) return numberText(*number);
  return "<?>";
}

}  // namespace

// Names the fundamental types, since std::int64_t and std::uint32_t are only aliases of some of
// them. 64-bit integers beyond 2^53 may be rounded.
std::optional<double> settingNumber(const std::any& value) noexcept {
  if (const auto* v = std::any_cast<int>(&value)) return *v;
  if (const auto* v = std::any_cast<long>(&value)) return static_cast<double>(*v);
  if (const auto* v = std::any_cast<long long>(&value)) return static_cast<double>(*v);
  if (const auto* v = std::any_cast<unsigned>(&value)) return *v;
  if (const auto* v = std::any_cast<unsigned long>(&value)) return static_cast<double>(*v);
  if (const auto* v = std::any_cast<unsigned long long>(&value)) return static_cast<double>(*v);
  if (const auto* v = std::any_cast<double>(&value)) return *v;
  if (const auto* v = std::any_cast<float>(&value)) return *v;
  return std::nullopt;
}

std::string description(const AVAudioSettings& settings) {
  std::string text = "{\n";
  for (const auto& [key, value] : settings) {
    text += "    " + key + " = " + settingValueText(value) + ";\n";
  }
  text += "}";
  return text;
}

AVAudioFormat::AVAudioFormat(const AudioStreamBasicDescription& asbd) noexcept
    : asbd_(asbd), commonFormat_(commonFormatOf(asbd)) {}

AVAudioFormat::AVAudioFormat(const CMAudioFormatDescription& formatDescription) noexcept
    : AVAudioFormat(formatDescription.streamBasicDescription()) {}

std::shared_ptr<const AVAudioFormat> AVAudioFormat::make(const CMAudioFormatDescription& formatDescription) {
  return std::make_shared<const AVAudioFormat>(formatDescription);
}

std::shared_ptr<const AVAudioFormat> AVAudioFormat::make(const AudioStreamBasicDescription& asbd) {
  // The negated comparison also refuses a NaN rate, which a test for rate <= 0.0 would let
  // through.
  if (asbd.mChannelsPerFrame == 0 || !(asbd.mSampleRate > 0.0)) return nullptr;
  return std::make_shared<const AVAudioFormat>(asbd);
}

AVAudioSettings AVAudioFormat::settings() const {
  // The value types matter to readers: any_cast needs the exact type, so asking for the channel
  // count as int gives nothing. The initializer list needs explicit std::string keys, whereas
  // emplace builds them from the string_view.
  AVAudioSettings settings{
      {std::string(AVFormatIDKey), std::any{asbd_.mFormatID}},
      {std::string(AVSampleRateKey), std::any{asbd_.mSampleRate}},
      {std::string(AVNumberOfChannelsKey), std::any{std::int64_t{asbd_.mChannelsPerFrame}}},
  };
  if (asbd_.mFormatID == kAudioFormatLinearPCM) {
    settings.emplace(AVLinearPCMBitDepthKey, std::any{std::int64_t{asbd_.mBitsPerChannel}});
    settings.emplace(AVLinearPCMIsFloatKey, std::any{(asbd_.mFormatFlags & kAudioFormatFlagIsFloat) != 0});
    settings.emplace(AVLinearPCMIsNonInterleaved, std::any{!isInterleaved()});
    settings.emplace(AVLinearPCMIsBigEndianKey, std::any{(asbd_.mFormatFlags & kAudioFormatFlagIsBigEndian) != 0});
  }
  return settings;
}

std::string AVAudioFormat::description() const {
  // 24-bit or big-endian PCM has no common name, so it prints its quoted format id, as non-PCM
  // formats do.
  const char* sampleName = commonFormatName(commonFormat_);
  std::string sampleText;
  if (sampleName != nullptr) {
    sampleText = sampleName;
  } else {
    sampleText.append(1, '\'').append(fourCharCodeText(asbd_.mFormatID)).append(1, '\'');
  }
  const char* layout = asbd_.mChannelsPerFrame <= 1 ? "" : (isInterleaved() ? ", interleaved" : ", deinterleaved");
  char text[256];
  std::snprintf(text, sizeof text, "<AVAudioFormat %p:  %u ch,  %.0f Hz, %s%s>", static_cast<const void*>(this),
                asbd_.mChannelsPerFrame, asbd_.mSampleRate, sampleText.c_str(), layout);
  return text;
}

// Public only so that std::make_shared can reach it; the private Token keeps construction inside
// the class. The list arrives with its entries unfilled, so a factory must call syncBufferList()
// before handing the buffer out.
AVAudioPCMBuffer::AVAudioPCMBuffer(Token, std::shared_ptr<const AVAudioFormat> format,
                                   AVAudioFrameCount frameCapacity, std::unique_ptr<std::byte[]> storage,
                                   AudioBufferListPtr list, std::vector<std::byte*> planes, bool writable)
    : format_(std::move(format)),
      frameCapacity_(frameCapacity),
      storage_(std::move(storage)),
      list_(std::move(list)),
      planes_(std::move(planes)),
      writable_(writable) {
  auto typed = [this](auto& target) {
    using Pointer = typename std::remove_reference_t<decltype(target)>::value_type;
    target.reserve(planes_.size());
    for (std::byte* plane : planes_) target.push_back(reinterpret_cast<Pointer>(plane));
  };
  switch (format_->commonFormat()) {
    case AVAudioCommonFormat::pcmFormatFloat32: typed(floatPlanes_); break;
    case AVAudioCommonFormat::pcmFormatInt16: typed(int16Planes_); break;
    case AVAudioCommonFormat::pcmFormatInt32: typed(int32Planes_); break;
    case AVAudioCommonFormat::pcmFormatFloat64:
    case AVAudioCommonFormat::otherFormat: break;
  }
}

// Frees the samples only when storage_ owns them; over a borrowed list it is null and the other
// party's memory stays untouched.
AVAudioPCMBuffer::~AVAudioPCMBuffer() = default;

std::shared_ptr<AVAudioPCMBuffer> AVAudioPCMBuffer::make(std::shared_ptr<const AVAudioFormat> format,
                                                         AVAudioFrameCount frameCapacity, BufferListAccess access) {
  if (!format) return nullptr;
  const auto layout = planeLayoutOf(*format);
  if (!layout) return nullptr;
  // A plane's byte size must fit the list's 32-bit mDataByteSize.
  const std::uint64_t planeBytes = std::uint64_t{frameCapacity} * layout->bytesPerFrame;
  // With 8 bytes per frame, 536870911 frames give 4294967288 bytes and pass; one more gives
  // 4294967296 and is refused.
  if (planeBytes > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  const auto planeByteSize = static_cast<std::size_t>(planeBytes);
  if (planeByteSize != 0 && layout->planeCount > std::numeric_limits<std::size_t>::max() / planeByteSize) {
    return nullptr;
  }
  // Never a null plane pointer, even for a capacity of 0.
  const std::size_t total = std::max<std::size_t>(planeByteSize * layout->planeCount, 1);
  try {
    // The trailing parentheses zero the samples. This allocation reports failure as null, while
    // the smaller ones below throw and are caught.
    std::unique_ptr<std::byte[]> storage(new (std::nothrow) std::byte[total]());
    if (!storage) return nullptr;
    std::vector<std::byte*> planes(layout->planeCount);
    // The planes lie back to back in one block: 480 frames of planar float stereo put them at
    // offsets 0 and 1920. Moving storage afterwards keeps these pointers valid, as only ownership
    // moves.
    for (std::size_t i = 0; i < planes.size(); ++i) planes[i] = storage.get() + i * planeByteSize;
    auto list = allocateAudioBufferList(static_cast<std::uint32_t>(layout->planeCount));
    auto buffer = std::make_shared<AVAudioPCMBuffer>(Token{}, std::move(format), frameCapacity, std::move(storage),
                                                     std::move(list), std::move(planes),
                                                     access == BufferListAccess::writable);
    buffer->syncBufferList();
    return buffer;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::shared_ptr<AVAudioPCMBuffer> AVAudioPCMBuffer::makeNoCopy(std::shared_ptr<const AVAudioFormat> format,
                                                               const AudioBufferList* bufferList) {
  if (!format || bufferList == nullptr) return nullptr;
  const auto layout = planeLayoutOf(*format);
  if (!layout || bufferList->mNumberBuffers != layout->planeCount) return nullptr;
  std::uint32_t frames = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::byte*> planes;
  try {
    planes.reserve(layout->planeCount);
    for (const AudioBuffer& source : audioBuffers(*bufferList)) {
      if (source.mData == nullptr || source.mNumberChannels != layout->channelsPerPlane) return nullptr;
      // The shortest buffer sets the length, and a trailing partial frame is dropped. With 4 bytes
      // per frame, buffers of 4096 and 4002 bytes hold 1024 and 1000 frames, so the result is
      // 1000.
      frames = std::min(frames, static_cast<std::uint32_t>(source.mDataByteSize / layout->bytesPerFrame));
      planes.push_back(static_cast<std::byte*>(source.mData));
    }
    // A list of its own, so that syncing does not write into the caller's list.
    auto list = allocateAudioBufferList(bufferList->mNumberBuffers);
    auto buffer = std::make_shared<AVAudioPCMBuffer>(Token{}, std::move(format), frames, nullptr, std::move(list),
                                                     std::move(planes), false);
    // Must precede the sync, which computes the byte sizes from it.
    buffer->frameLength_ = frames;
    buffer->syncBufferList();
    return buffer;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void AVAudioPCMBuffer::setFrameLength(AVAudioFrameCount frameLength) noexcept {
  frameLength_ = std::min(frameLength, frameCapacity_);
  syncBufferList();
}

AudioBufferList* AVAudioPCMBuffer::mutableAudioBufferList() noexcept {
  if (!writable_) return nullptr;
  syncBufferList();
  return list_.get();
}

void AVAudioPCMBuffer::syncBufferList() noexcept {
  const auto& asbd = format_->streamDescription();
  const std::uint32_t channelsPerPlane = format_->isInterleaved() ? asbd.mChannelsPerFrame : 1U;
  // frameLength <= frameCapacity, whose plane size was checked to fit 32 bits.
  const auto byteSize = static_cast<std::uint32_t>(std::size_t{frameLength_} * asbd.mBytesPerFrame);
  // Restored first, because audioBuffers takes its length from this field and a caller holding the
  // writable list may have changed it. planes_ has as many entries as the list was allocated for.
  list_->mNumberBuffers = static_cast<std::uint32_t>(planes_.size());
  auto buffers = audioBuffers(*list_);
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    buffers[i] = AudioBuffer{channelsPerPlane, byteSize, planes_[i]};
  }
}

// One pointer per plane, not per channel: an interleaved stereo buffer has only entry 0.
float* const* AVAudioPCMBuffer::floatChannelData() const noexcept {
  return floatPlanes_.empty() ? nullptr : floatPlanes_.data();
}

std::int16_t* const* AVAudioPCMBuffer::int16ChannelData() const noexcept {
  return int16Planes_.empty() ? nullptr : int16Planes_.data();
}

std::int32_t* const* AVAudioPCMBuffer::int32ChannelData() const noexcept {
  return int32Planes_.empty() ? nullptr : int32Planes_.data();
}

// Channel c of frame f is at data[0][f * stride() + c] when interleaved and at data[c][f *
// stride()] when planar.
std::size_t AVAudioPCMBuffer::stride() const noexcept {
  return format_->isInterleaved() ? format_->channelCount() : 1U;
}

}  // namespace platform
