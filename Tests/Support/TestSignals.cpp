/*
 * Produces test audio and delivers it. Speech is made and played by external programs through
 * shell commands, while the synthetic signal is computed here and can be written straight into a
 * FIFO.
 */
#include "Support/TestSignals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "Support/PulseTestServer.hpp"

namespace platform::testing {

std::optional<SpeechFiles> makeSpeech(const std::string& folder, int sampleRate) {
  const std::string wav = folder + "/speech.wav";
  const std::string tag = std::to_string(sampleRate);
  SpeechFiles files{folder + "/speech-" + tag + ".f32", folder + "/speech-left-" + tag + ".f32"};
  const std::string raw = " -r " + tag + " -e floating-point -b 32 -t raw ";
  // The commands are chained with &&, so the exit status is 0 if all three succeed. In the last
  // one, remix 1 0 puts the voice on the left and silence on the right.
  const std::string command = "espeak-ng -w '" + wav + "' 'Capture test, one two three four five.' && sox '" + wav +
                              "'" + raw + "-c 1 '" + files.mono + "' && sox '" + wav + "'" + raw + "-c 2 '" +
                              files.stereo + "' remix 1 0";
  if (runCommand(command + " >/dev/null 2>&1") != 0) return std::nullopt;
  return files;
}

int play(const std::string& file, const std::string& sink, int channels, int sampleRate) {
  return runCommand("paplay --raw --format=float32le --rate=" + std::to_string(sampleRate) +
                    " --channels=" + std::to_string(channels) + " --device=" + sink + " '" + file + "' >/dev/null 2>&1");
}

std::vector<float> knownSignal(std::size_t samples) {
  constexpr double rate = 48'000.0;
  std::vector<float> signal(samples);
  // A fixed seed makes the signal the same on every run; the unsigned multiplication below wraps
  // modulo 2^32 by design.
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < samples; ++i) {
    noise = noise * 1'664'525U + 1'013'904'223U;
    const double t = static_cast<double>(i) / rate;
    const double tones = 0.2 * std::sin(2 * std::numbers::pi * 440 * t) + 0.15 * std::sin(2 * std::numbers::pi * 1'234 * t);
    // The upper 24 bits divided by 2^24 lie in [0, 1), so the noise spans -0.1 to 0.1 and the sum
    // stays within 0.45 of zero.
    signal[i] = static_cast<float>(tones + 0.2 * (static_cast<double>(noise >> 8) / 16'777'216.0 - 0.5));
  }
  return signal;
}

bool writeIntoFifo(const std::string& path, const std::vector<float>& samples) {
  // Bounded: a server that stopped reading fails the write instead of hanging the test.
  const int fifo = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  // A non-blocking open for writing fails at once while no process has the FIFO open for reading.
  if (fifo < 0) return false;
  const auto* bytes = reinterpret_cast<const char*>(samples.data());
  std::size_t left = samples.size() * sizeof(float);
  while (left > 0) {
    pollfd ready{fifo, POLLOUT, 0};
    // The 10 s apply to each wait for room, not to the whole transfer.
    if (::poll(&ready, 1, 10'000) <= 0) break;
    const auto n = ::write(fifo, bytes, left);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;
    // A write may take just part of the data, so the rest goes in the next round.
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fifo);
  return left == 0;
}

}  // namespace platform::testing
