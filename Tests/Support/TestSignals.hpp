#pragma once

// Signals for the tests that play into a sound server and look for what they played in a capture:
// a spoken phrase (espeak-ng and sox), a known signal unlike its own shifted copy, and the ways to
// play them into a sink or write them into a pipe source.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace platform::testing {

// A spoken phrase as raw float32 at `sampleRate`: mono, and stereo with a silent right channel so a
// mixed-up channel order shows.
struct SpeechFiles {
  std::string mono;
  std::string stereo;
};

// Makes the files in `folder`; none when espeak-ng or sox fails.
std::optional<SpeechFiles> makeSpeech(const std::string& folder, int sampleRate);

// Plays raw float32 into the sink through paplay; paplay's exit status.
int play(const std::string& file, const std::string& sink, int channels, int sampleRate);

// A few tones under pseudo-random noise, at 48 kHz.
std::vector<float> knownSignal(std::size_t samples);

// Writes all samples into the FIFO at `path` (a pipe source's); false when it cannot.
bool writeIntoFifo(const std::string& path, const std::vector<float>& samples);

}  // namespace platform::testing
