/*
 * Appending comes first, so a chunk may join samples left from an earlier call with new ones.
 */
#include "TovraAudioProcessing/AudioBuffer.hpp"

namespace tovra {

std::vector<std::vector<float>> AudioBuffer::addAndGetAllSamples(std::span<const float> samples) {
  buffer_.append(samples);
  std::vector<std::vector<float>> chunks;
  // With 1,300 samples held, this reserves room for 2 chunks and 276 samples stay behind.
  chunks.reserve(buffer_.size() / Constants::chunkSize);
  while (auto chunk = getSamples()) chunks.push_back(std::move(*chunk));
  return chunks;
}

}  // namespace tovra
