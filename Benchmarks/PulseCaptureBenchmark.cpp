// The utility capturing both sources from a private PulseAudio server against parec recording the
// sink's monitor alone, side by side in one run: CPU per minute of capture and how long a marker
// takes from where it enters the server to the reader of each pipe.
//
//   flock -o /tmp/tovra-e2e.lock build/<preset>/Benchmarks/PulseCaptureBenchmark [seconds]
//
// The span defaults to 60 s. The utility uses the fixed /tmp/tovra* paths and ends its other
// instances, hence the lock when run by hand. The system-audio marker is played through pacat and
// so carries pacat's own latency as well, for parec just the same; the microphone's marker is
// written into the pipe source, which reads it at once.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Support/PulseTestServer.hpp"
#include "Support/UtilityProcess.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t blockFrames = 480;  // 10 ms at 48 kHz
constexpr float markerLevel = 0.9F;
constexpr auto markerPeriod = 1s;

// CPU seconds (user + system) a process has used so far.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Reads float32 samples from a descriptor and notes when each marker (a loud block after silence)
// arrives.
class MarkerReader {
 public:
  explicit MarkerReader(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~MarkerReader() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::vector<Clock::time_point> arrivals() const {
    const std::lock_guard lock(mutex_);
    return arrivals_;
  }
  std::size_t samples() const { return samples_; }

 private:
  void run() {
    std::vector<float> buffer(4096);
    std::size_t quiet = 0;
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const auto n = ::read(fd_, buffer.data(), buffer.size() * sizeof(float));
      if (n <= 0) break;
      const auto now = Clock::now();
      // Samples may be cut between reads; whole ones are enough to find a marker's start.
      for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof(float); ++i) {
        if (std::fabs(buffer[i]) > markerLevel / 2) {
          if (quiet > blockFrames * 10) {
            const std::lock_guard lock(mutex_);
            arrivals_.push_back(now);
          }
          quiet = 0;
        } else {
          ++quiet;
        }
      }
      samples_ += static_cast<std::size_t>(n) / sizeof(float);
    }
  }

  const int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> samples_{0};
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> arrivals_;
  std::thread thread_;
};

int openForReading(const char* path) {
  for (int i = 0; i < 500; ++i) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// Writes 10 ms blocks on the clock, a marker block every second, and notes when each marker went.
class MarkerWriter {
 public:
  explicit MarkerWriter(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~MarkerWriter() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::vector<Clock::time_point> sent() const {
    const std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  void run() {
    const std::vector<float> silence(blockFrames, 0.0F);
    const std::vector<float> marker(blockFrames, markerLevel);
    auto next = Clock::now();
    auto nextMarker = next + markerPeriod;
    while (!stop_) {
      const bool isMarker = next >= nextMarker;
      const auto& block = isMarker ? marker : silence;
      const auto at = Clock::now();
      if (::write(fd_, block.data(), block.size() * sizeof(float)) < 0 && errno != EAGAIN) break;
      if (isMarker) {
        nextMarker += markerPeriod;
        const std::lock_guard lock(mutex_);
        sent_.push_back(at);
      }
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  }

  const int fd_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> sent_;
  std::thread thread_;
};

// The delay of each arrival after the latest marker sent before it; median and largest in ms.
struct Latency {
  double median = 0;
  double largest = 0;
  std::size_t count = 0;
};
Latency latency(const std::vector<Clock::time_point>& sent, const std::vector<Clock::time_point>& arrived,
                Clock::time_point from) {
  std::vector<double> delays;
  for (const auto& a : arrived) {
    if (a < from) continue;
    const auto before = std::upper_bound(sent.begin(), sent.end(), a);
    if (before == sent.begin()) continue;
    const double ms = std::chrono::duration<double, std::milli>(a - *std::prev(before)).count();
    if (ms < 500) delays.push_back(ms);
  }
  if (delays.empty()) return {};
  std::sort(delays.begin(), delays.end());
  return {delays[delays.size() / 2], delays.back(), delays.size()};
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const std::string unavailable = platform::testing::PulseTestServer::unavailableReason();
  if (!unavailable.empty() || !platform::testing::haveProgram("parec") || !platform::testing::haveProgram("pacat")) {
    std::printf("PulseCaptureBenchmark skipped: %s\n", unavailable.empty() ? "no parec or pacat" : unavailable.c_str());
    return 0;
  }
  platform::testing::PulseTestServer server;
  std::string error;
  if (!server.start(error)) {
    std::fprintf(stderr, "no private server: %s\n", error.c_str());
    return 1;
  }
  const std::string folder = server.folder();

  tovra::testing::UtilityProcess::Options options;
  options.arguments = {"--log-path", folder};
  options.environment = {{"SENTRY_DSN", ""}, {"TOVRA_AUDIO_BACKEND", "pulse"}};
  tovra::testing::UtilityProcess utility(std::move(options));
  if (!utility.waitForStartUp(10s)) {
    std::fprintf(stderr, "the utility did not start\n");
    return 1;
  }
  MarkerReader systemAudio(openForReading("/tmp/tovrasystemaudio"));
  MarkerReader microphone(openForReading("/tmp/tovramicrophone"));
  utility.writeLine("start");

  tovra::testing::UtilityProcess::Options parecOptions;
  parecOptions.executable = "/usr/bin/parec";
  parecOptions.arguments = {"--raw", "--format=float32le", "--rate=48000", "--channels=1", "--latency-msec=10",
                            "--device=" + server.sink() + ".monitor"};
  tovra::testing::UtilityProcess parec(std::move(parecOptions), {tovra::testing::UtilityProcess::StandardOutput::unread, {}});
  MarkerReader parecReader(parec.takeStandardOutputReader());

  // The player: pacat with the same latency request; its input pipe kept small so that a marker
  // written is a marker played.
  int toPlayer[2];
  if (::pipe2(toPlayer, O_CLOEXEC) != 0) return 1;
  ::fcntl(toPlayer[1], F_SETPIPE_SZ, 4096);
  const pid_t player = ::fork();
  if (player == 0) {
    ::dup2(toPlayer[0], 0);
    const std::string device = "--device=" + server.sink();
    ::execlp("pacat", "pacat", "--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=1",
             "--latency-msec=10", device.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(toPlayer[0]);
  const int sourceFifo = ::open(server.fifo().c_str(), O_WRONLY | O_CLOEXEC);

  std::optional<MarkerWriter> played;
  std::optional<MarkerWriter> spoken;
  played.emplace(toPlayer[1]);
  spoken.emplace(sourceFifo);

  // The null sink holds back the first chunk after idle for about two seconds: measure once flowing.
  std::this_thread::sleep_for(3s);
  const auto from = Clock::now();
  const double utilityStart = cpuSeconds(utility.pid());
  const double parecStart = cpuSeconds(parec.pid());
  const std::size_t utilitySamplesStart = systemAudio.samples() + microphone.samples();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double utilityCpu = cpuSeconds(utility.pid()) - utilityStart;
  const double parecCpu = cpuSeconds(parec.pid()) - parecStart;
  const std::size_t utilitySamples = systemAudio.samples() + microphone.samples() - utilitySamplesStart;

  const auto perMinute = [&](double cpu) { return cpu * 60.0 / seconds; };
  const auto sys = latency(played->sent(), systemAudio.arrivals(), from);
  const auto mic = latency(spoken->sent(), microphone.arrivals(), from);
  const auto rec = latency(played->sent(), parecReader.arrivals(), from);
  std::printf("span %d s (after 3 s of warm-up), 48 kHz mono float32, 10 ms latency asked\n", seconds);
  std::printf("%-44s %14s %24s\n", "", "CPU s/min", "marker delay ms (median/max, n)");
  std::printf("%-44s %14.3f %11.1f / %5.1f (%zu)  system audio (pacat + capture)\n",
              "tovra-mac-utility, both sources (\"start\")", perMinute(utilityCpu), sys.median, sys.largest, sys.count);
  std::printf("%-44s %14s %11.1f / %5.1f (%zu)  microphone (pipe source + capture)\n", "", "", mic.median,
              mic.largest, mic.count);
  std::printf("%-44s %14.3f %11.1f / %5.1f (%zu)  system audio (pacat + capture)\n", "parec, the sink's monitor",
              perMinute(parecCpu), rec.median, rec.largest, rec.count);
  std::printf("utility samples in the span: %zu (both pipes)\n", utilitySamples);

  played.reset();
  spoken.reset();
  ::waitpid(player, nullptr, 0);
  utility.writeLine("exit");
  utility.waitForExit(10s);
  parec.sendSignal(SIGTERM);
  parec.waitForExit(5s);
  return 0;
}
