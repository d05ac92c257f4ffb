/*
 * Builds sample buffers from typed frames or raw bytes and copies their PCM data out into an
 * AudioBufferList. Typed frames come in interleaved, are checked against the format description
 * and are split into one plane per channel when the format is planar; raw bytes are stored as
 * given. Both paths end in makeRaw, which takes the plane count from the format. The copy function
 * relies on that count and on planes of equal size. The remaining code makes stream descriptions,
 * variable-length buffer lists and debug text.
 */
#include "Platform/Media/CoreMedia.hpp"

#include <cstdio>
#include <cstring>
#include <new>
#include <sstream>
#include <type_traits>
#include <utility>

namespace platform {

namespace {

std::string hexAddress(const void* pointer) {
  char text[2 + 16 + 1];
  std::snprintf(text, sizeof text, "0x%016llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer)));
  return text;
}

bool isLinearPCM(const AudioStreamBasicDescription& asbd) noexcept {
  return asbd.mFormatID == kAudioFormatLinearPCM;
}

// Never 0, so sizes can be divided by it: a missing format or a planar one without channels counts
// as one plane.
std::size_t planeCountOf(const CMAudioFormatDescription* format) noexcept {
  if (format == nullptr) return 1;
  const auto& asbd = format->streamBasicDescription();
  const bool planar = (asbd.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
  return planar && asbd.mChannelsPerFrame > 0 ? asbd.mChannelsPerFrame : 1;
}

template <typename T>
constexpr PCMSampleType sampleTypeOf() noexcept {
  if constexpr (std::is_same_v<T, float>) {
    return PCMSampleType::float32;
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    return PCMSampleType::int16;
  } else {
    static_assert(std::is_same_v<T, std::int32_t>);
    return PCMSampleType::int32;
  }
}

// Packed native-endian PCM whose samples are exactly T.
template <typename T>
bool describesSamplesOf(const AudioStreamBasicDescription& asbd) noexcept {
  if (!isLinearPCM(asbd) || asbd.mChannelsPerFrame == 0) return false;
  if ((asbd.mFormatFlags & kAudioFormatFlagIsBigEndian) != 0) return false;
  if (asbd.mBitsPerChannel != 8 * sizeof(T)) return false;
  const bool isFloat = (asbd.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
  const bool isSigned = (asbd.mFormatFlags & kAudioFormatFlagIsSignedInteger) != 0;
  if (std::is_floating_point_v<T> ? (!isFloat || isSigned) : (isFloat || !isSigned)) return false;
  const bool planar = (asbd.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
  const std::size_t samplesPerFrame = planar ? 1 : asbd.mChannelsPerFrame;
  // Rules out padding. For std::int16_t stereo this is 4 bytes interleaved but 2 planar, since a
  // planar frame covers one channel.
  return asbd.mBytesPerFrame == samplesPerFrame * sizeof(T);
}

// The input is interleaved whatever the format says; a planar format only changes how the bytes
// are stored. Null comes back for a missing format, samples that are not exactly T, or a partial
// last frame.
template <typename T>
CMSampleBufferRef makeFromFrames(std::shared_ptr<const CMAudioFormatDescription> format, std::span<const T> frames) {
  if (!format || !describesSamplesOf<T>(format->streamBasicDescription())) return nullptr;
  const std::size_t channels = format->streamBasicDescription().mChannelsPerFrame;
  // The check above has ruled out zero channels, so the division is defined. Five samples for two
  // channels are refused.
  if (frames.size() % channels != 0) return nullptr;
  const std::size_t frameCount = frames.size() / channels;

  std::vector<std::byte> bytes(frames.size_bytes());
  const std::size_t planes = planeCountOf(format.get());
  if (planes == 1) {
    // An empty span may have a null data pointer, which memcpy must not get even for zero bytes.
    if (!frames.empty()) std::memcpy(bytes.data(), frames.data(), frames.size_bytes());
  } else {
    // One plane per channel, each frameCount samples long.
    auto* out = bytes.data();
    // Channels outside and frames inside let the output pointer simply advance: L0 R0 L1 R1
    // becomes L0 L1 R0 R1.
    for (std::size_t channel = 0; channel < channels; ++channel) {
      for (std::size_t frame = 0; frame < frameCount; ++frame) {
        std::memcpy(out, &frames[frame * channels + channel], sizeof(T));
        out += sizeof(T);
      }
    }
  }
  return CMSampleBuffer::makeRaw(std::move(format), static_cast<CMItemCount>(frameCount), std::move(bytes));
}

// Frames with a packed description of their own sample type.
template <typename T>
CMSampleBufferRef makeWithOwnDescription(std::span<const T> frames, std::uint32_t channelCount, double sampleRate,
                                         bool interleaved) {
  return makeFromFrames(CMAudioFormatDescription::make(
                            makeLinearPCMDescription(sampleTypeOf<T>(), sampleRate, channelCount, interleaved)),
                        frames);
}

}  // namespace

// Takes the highest byte first, so 0x6C70636D reads "lpcm". One unprintable byte turns the whole
// code into hex: 1 gives "0x00000001".
std::string fourCharCodeText(FourCharCode code) {
  std::string text(4, ' ');
  for (std::size_t i = 0; i < 4; ++i) {
    const auto byte = static_cast<unsigned char>((code >> (8U * (3U - i))) & 0xFFU);
    if (byte < 0x20 || byte > 0x7E) {
      char hex[2 + 8 + 1];
      std::snprintf(hex, sizeof hex, "0x%08x", code);
      return hex;
    }
    text[i] = static_cast<char>(byte);
  }
  return text;
}

// A packet holds one frame, so both have the same byte size. Stereo int16 gives 2 * 2 = 4 bytes
// interleaved and 1 * 2 = 2 planar, where the size counts one plane only. The arguments are not
// checked here.
AudioStreamBasicDescription makeLinearPCMDescription(PCMSampleType type, double sampleRate,
                                                     std::uint32_t channelCount, bool interleaved) {
  std::uint32_t bits = 32;
  AudioFormatFlags flags = kAudioFormatFlagIsPacked;
  switch (type) {
    case PCMSampleType::float32: flags |= kAudioFormatFlagIsFloat; break;
    case PCMSampleType::int16: flags |= kAudioFormatFlagIsSignedInteger; bits = 16; break;
    case PCMSampleType::int32: flags |= kAudioFormatFlagIsSignedInteger; break;
  }
  if (!interleaved) flags |= kAudioFormatFlagIsNonInterleaved;
  const std::uint32_t bytesPerFrame = (interleaved ? channelCount : 1U) * (bits / 8U);
  return AudioStreamBasicDescription{sampleRate, kAudioFormatLinearPCM, flags, bytesPerFrame, 1,
                                     bytesPerFrame, channelCount, bits, 0};
}

// Pairs with the raw ::operator new in allocateAudioBufferList. The samples that mData points at
// are not freed.
void AudioBufferListDeleter::operator()(AudioBufferList* list) const noexcept {
  ::operator delete(static_cast<void*>(list));
}

AudioBufferListPtr allocateAudioBufferList(std::uint32_t numberBuffers) {
  const std::size_t size = audioBufferListByteSize(numberBuffers);
  void* memory = ::operator new(size);
  // Initialising the struct covers only the buffer entries it declares; the memset is what leaves
  // any further ones with null data and zero sizes.
  std::memset(memory, 0, size);
  auto* list = new (memory) AudioBufferList{};
  list->mNumberBuffers = numberBuffers;
  return AudioBufferListPtr(list);
}

// The span is as long as mNumberBuffers claims, so the list must have been allocated for at least
// that many.
std::span<AudioBuffer> audioBuffers(AudioBufferList& list) noexcept {
  return {list.mBuffers, list.mNumberBuffers};
}

std::span<const AudioBuffer> audioBuffers(const AudioBufferList& list) noexcept {
  return {list.mBuffers, list.mNumberBuffers};
}

// The result points into bytes and lives no longer than they do. Size and alignment are tested
// first because mNumberBuffers cannot be read before that; the last test covers the buffers it
// announces.
const AudioBufferList* audioBufferListFromBytes(std::span<const std::byte> bytes) noexcept {
  if (bytes.size() < sizeof(AudioBufferList)) return nullptr;
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(AudioBufferList) != 0) return nullptr;
  const auto* list = reinterpret_cast<const AudioBufferList*>(bytes.data());
  return bytes.size() >= audioBufferListByteSize(list->mNumberBuffers) ? list : nullptr;
}

std::string description(const AudioBufferList& list) {
  const AudioBuffer& first = list.mBuffers[0];
  std::string text = "AudioBufferList(mNumberBuffers: " + std::to_string(list.mNumberBuffers) +
                     ", mBuffers: AudioBuffer(mNumberChannels: " + std::to_string(first.mNumberChannels) +
                     ", mDataByteSize: " + std::to_string(first.mDataByteSize) + ", mData: ";
  text += first.mData != nullptr ? hexAddress(first.mData) : std::string("nil");
  text += "))";
  return text;
}

std::shared_ptr<const CMAudioFormatDescription> CMAudioFormatDescription::make(const AudioStreamBasicDescription& asbd) {
  return std::make_shared<const CMAudioFormatDescription>(asbd);
}

// Rate and flags are formatted separately so that the stream keeps its default decimal output. The
// address is this object's own, so equal formats print differently.
std::string CMAudioFormatDescription::description() const {
  char rate[64];
  std::snprintf(rate, sizeof rate, "%f", asbd_.mSampleRate);
  char flags[16];
  std::snprintf(flags, sizeof flags, "0x%x", asbd_.mFormatFlags);
  std::ostringstream out;
  out << "<CMAudioFormatDescription " << hexAddress(this) << "> {\n"
      << "\tmediaType:'soun'\n"
      << "\tmediaSubType:'" << fourCharCodeText(asbd_.mFormatID) << "'\n"
      << "\tmediaSpecific: {\n"
      << "\t\tASBD: {\n"
      << "\t\t\tmSampleRate: " << rate << "\n"
      << "\t\t\tmFormatID: '" << fourCharCodeText(asbd_.mFormatID) << "'\n"
      << "\t\t\tmFormatFlags: " << flags << "\n"
      << "\t\t\tmBytesPerPacket: " << asbd_.mBytesPerPacket << "\n"
      << "\t\t\tmFramesPerPacket: " << asbd_.mFramesPerPacket << "\n"
      << "\t\t\tmBytesPerFrame: " << asbd_.mBytesPerFrame << "\n"
      << "\t\t\tmChannelsPerFrame: " << asbd_.mChannelsPerFrame << "\n"
      << "\t\t\tmBitsPerChannel: " << asbd_.mBitsPerChannel << "\t}\n"
      << "\t\tcookie: {(null)}\n"
      << "\t\tACL: {(null)}\n"
      << "\t\tFormatList Array: {(null)}\n"
      << "\t}\n"
      << "\textensions: {(null)}\n"
      << "}";
  return out.str();
}

// planeSize_ must be declared ahead of bytes_, because it reads the size of bytes before the move
// empties it. Bytes that do not divide evenly belong to no plane: 10 bytes in 3 planes give 3
// each.
CMSampleBuffer::CMSampleBuffer(Token, std::shared_ptr<const CMAudioFormatDescription> format, CMItemCount numSamples,
                               std::size_t planeCount, std::vector<std::byte> bytes)
    : format_(std::move(format)),
      numSamples_(numSamples),
      planeCount_(planeCount),
      planeSize_(planeCount == 0 ? 0 : bytes.size() / planeCount),
      bytes_(std::move(bytes)) {}

// The overload picked fixes the sample type; a format of another type gives null, not a
// conversion.
CMSampleBufferRef CMSampleBuffer::make(std::shared_ptr<const CMAudioFormatDescription> format, std::span<const float> frames) {
  return makeFromFrames(std::move(format), frames);
}

CMSampleBufferRef CMSampleBuffer::make(std::shared_ptr<const CMAudioFormatDescription> format,
                                       std::span<const std::int16_t> frames) {
  return makeFromFrames(std::move(format), frames);
}

CMSampleBufferRef CMSampleBuffer::make(std::shared_ptr<const CMAudioFormatDescription> format,
                                       std::span<const std::int32_t> frames) {
  return makeFromFrames(std::move(format), frames);
}

CMSampleBufferRef CMSampleBuffer::makeFloat32(std::span<const float> frames, std::uint32_t channelCount,
                                              double sampleRate, bool interleaved) {
  return makeWithOwnDescription(frames, channelCount, sampleRate, interleaved);
}

CMSampleBufferRef CMSampleBuffer::makeInt16(std::span<const std::int16_t> frames, std::uint32_t channelCount,
                                            double sampleRate, bool interleaved) {
  return makeWithOwnDescription(frames, channelCount, sampleRate, interleaved);
}

CMSampleBufferRef CMSampleBuffer::makeInt32(std::span<const std::int32_t> frames, std::uint32_t channelCount,
                                            double sampleRate, bool interleaved) {
  return makeWithOwnDescription(frames, channelCount, sampleRate, interleaved);
}

CMSampleBufferRef CMSampleBuffer::makeRaw(std::shared_ptr<const CMAudioFormatDescription> format,
                                          CMItemCount numSamples, std::vector<std::byte> bytes) {
  // Counted before the call, as moving format in the same argument list could empty it first.
  const std::size_t planes = planeCountOf(format.get());
  return std::make_shared<const CMSampleBuffer>(Token{}, std::move(format), numSamples, planes, std::move(bytes));
}

CMSampleBufferRef CMSampleBuffer::makeWithReadOnlyBufferList(const CMSampleBuffer& buffer) {
  // The bytes are copied while the format is shared. The pointer stays non-const until the flag is
  // set, then converts to the const type.
  auto copy = std::make_shared<CMSampleBuffer>(Token{}, buffer.format_, buffer.numSamples_, buffer.planeCount_,
                                               buffer.bytes_);
  copy->bufferListReadOnly_ = true;
  return copy;
}

// With no format the bytes form a single plane, and copying PCM data out of the buffer fails with
// kCMSampleBufferError_InvalidMediaFormat.
CMSampleBufferRef CMSampleBuffer::makeWithoutFormatDescription(CMItemCount numSamples, std::vector<std::byte> bytes) {
  return makeRaw(nullptr, numSamples, std::move(bytes));
}

// Sixteen bytes in two planes make plane 1 bytes 8 to 15; an index past the last plane gives an
// empty span.
std::span<const std::byte> CMSampleBuffer::plane(std::size_t index) const noexcept {
  if (index >= planeCount_) return {};
  return std::span<const std::byte>(bytes_).subspan(index * planeSize_, planeSize_);
}

const CMAudioFormatDescription* CMSampleBufferGetFormatDescription(const CMSampleBuffer& buffer) noexcept {
  return buffer.formatDescription();
}

CMItemCount CMSampleBufferGetNumSamples(const CMSampleBuffer& buffer) noexcept { return buffer.numSamples(); }

const AudioStreamBasicDescription* CMAudioFormatDescriptionGetStreamBasicDescription(
    const CMAudioFormatDescription& description) noexcept {
  return &description.streamBasicDescription();
}

// Every check comes before the first write, so an error leaves the target list as it was. Planes
// are copied one to one: the layout is not converted.
OSStatus CMSampleBufferCopyPCMDataIntoAudioBufferList(const CMSampleBuffer& buffer, std::int32_t frameOffset,
                                                      std::int32_t frameCount, AudioBufferList* bufferList) noexcept {
  if (bufferList == nullptr) return kCMSampleBufferError_RequiredParameterMissing;
  const CMAudioFormatDescription* format = buffer.formatDescription();
  // A frame size of zero is refused here because it is a divisor below.
  if (format == nullptr || !isLinearPCM(format->streamBasicDescription()) ||
      format->streamBasicDescription().mBytesPerFrame == 0) {
    return kCMSampleBufferError_InvalidMediaFormat;
  }
  const std::size_t bytesPerFrame = format->streamBasicDescription().mBytesPerFrame;
  if (frameOffset < 0 || frameCount < 0) return kCMSampleBufferError_SampleIndexOutOfRange;

  // Both the declared count and the bytes actually held bound the range; 64-bit sums cannot wrap.
  const auto end = static_cast<std::int64_t>(frameOffset) + frameCount;
  const auto framesHeld = static_cast<std::int64_t>(buffer.plane(0).size() / bytesPerFrame);
  // With 120 frames, offset 100 and count 50 end at 150 and are refused; offset 120 with count 0
  // is accepted.
  if (end > buffer.numSamples() || end > framesHeld) return kCMSampleBufferError_SampleIndexOutOfRange;

  // The count must match exactly; a list with more buffers than planes gets the same error.
  if (bufferList->mNumberBuffers != buffer.planeCount()) return kCMSampleBufferError_ArrayTooSmall;
  const std::size_t byteCount = static_cast<std::size_t>(frameCount) * bytesPerFrame;
  auto targets = audioBuffers(*bufferList);
  for (const AudioBuffer& target : targets) {
    if (target.mDataByteSize < byteCount || (byteCount > 0 && target.mData == nullptr)) {
      return kCMSampleBufferError_ArrayTooSmall;
    }
  }
  const std::size_t byteOffset = static_cast<std::size_t>(frameOffset) * bytesPerFrame;
  // Each size shrinks to what was copied, so a reused list offers less room: after 256 frames into
  // a 1024-frame list, a request for 512 fails until the sizes are restored, as
  // AVAudioPCMBuffer::mutableAudioBufferList() does from its frameLength.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (byteCount > 0) std::memcpy(targets[i].mData, buffer.plane(i).data() + byteOffset, byteCount);
    // byteCount is at most the target's old mDataByteSize, so it fits.
    targets[i].mDataByteSize = static_cast<std::uint32_t>(byteCount);
  }
  return noErr;
}

}  // namespace platform
