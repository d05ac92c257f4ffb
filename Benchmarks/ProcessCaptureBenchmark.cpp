// The whole utility as the application runs it, on the simulated audio system: once idle and once
// capturing both sources (after "start"), each for the same span, with both FIFOs read as the
// application reads them. Reported per run: CPU seconds of the process, its wake-ups per second
// (context switches of all its threads) and its peak resident memory.
//
// It starts the built utility, which ends every other instance of itself and uses the fixed /tmp
// paths, so run it on its own. TOVRA_BENCH_SECONDS sets the span (default 60).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr const char* systemAudioPipe = "/tmp/tovrasystemaudio";
constexpr const char* microphonePipe = "/tmp/tovramicrophone";

std::chrono::seconds span() {
  const char* text = std::getenv("TOVRA_BENCH_SECONDS");
  const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 60);
}

// Reads one FIFO to its end as the application does, counting the bytes.
class FifoReader {
 public:
  explicit FifoReader(const char* path)
      : thread_([this, path] {
          int fd = -1;
          while (fd < 0 && !stop_.load()) {
            fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) std::this_thread::sleep_for(10ms);
          }
          std::vector<char> buffer(1 << 16);
          pollfd ready{fd, POLLIN, 0};
          while (!stop_.load()) {
            const auto got = ::read(fd, buffer.data(), buffer.size());
            if (got > 0) {
              bytes_ += static_cast<std::uint64_t>(got);
            } else {
              ::poll(&ready, 1, 20);
              if (got == 0) std::this_thread::sleep_for(5ms);  // no writer yet: poll reports hang-up at once
            }
          }
          if (fd >= 0) ::close(fd);
        }) {}
  ~FifoReader() {
    stop_.store(true);
    thread_.join();
  }
  std::uint64_t bytes() const { return bytes_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> bytes_{0};
  std::thread thread_;
};

struct ProcessFigures {
  double cpuSeconds = 0;
  std::uint64_t contextSwitches = 0;
  std::uint64_t peakResidentKiB = 0;
};

std::uint64_t fieldOf(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
  }
  return 0;
}

ProcessFigures figuresOf(pid_t pid) {
  ProcessFigures figures;
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream stat(base + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold blanks: utime and stime are fields 14 and 15.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  std::uint64_t ticks = 0;
  for (int index = 3; rest >> field && index <= 15; ++index) {
    if (index >= 14) ticks += std::stoull(field);
  }
  figures.cpuSeconds = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(base + "/task", error)) {
    const auto status = task.path().string() + "/status";
    figures.contextSwitches += fieldOf(status, "voluntary_ctxt_switches:") +
                               fieldOf(status, "nonvoluntary_ctxt_switches:");
  }
  figures.peakResidentKiB = fieldOf(base + "/status", "VmHWM:");
  return figures;
}

void runUtility(benchmark::State& state, bool capture) {
  std::string folder = (std::filesystem::temp_directory_path() / "tovra-process-bench-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  int input[2];
  if (::pipe2(input, O_CLOEXEC) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::setenv("SENTRY_DSN", "", 1);
  ::setenv("TOVRA_AUDIO_BACKEND", "simulated", 1);
  std::string program = TOVRA_UTILITY_PATH;
  std::string option = "--log-path";
  std::vector<char*> argv{program.data(), option.data(), folder.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  if (spawned != 0) {
    ::close(input[1]);
    state.SkipWithError("the utility did not start");
    return;
  }
  {
    FifoReader systemAudio(systemAudioPipe);
    FifoReader microphone(microphonePipe);
    std::this_thread::sleep_for(2s);  // start-up, and the command that ends other instances
    if (capture) {
      const std::string start = "start\n";
      if (::write(input[1], start.data(), start.size()) < 0) state.SkipWithError("no standard input");
      std::this_thread::sleep_for(1s);
    }
    const auto before = figuresOf(pid);
    const auto bytesBefore = systemAudio.bytes() + microphone.bytes();
    const auto duration = span();
    for (auto _ : state) {
      const auto started = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(duration);
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    const auto after = figuresOf(pid);
    const double seconds = static_cast<double>(duration.count());
    state.counters["cpu_s"] = after.cpuSeconds - before.cpuSeconds;
    state.counters["wakeups_per_s"] = static_cast<double>(after.contextSwitches - before.contextSwitches) / seconds;
    state.counters["peak_rss_MB"] = static_cast<double>(after.peakResidentKiB) / 1024.0;
    state.counters["pipe_MB"] =
        static_cast<double>(systemAudio.bytes() + microphone.bytes() - bytesBefore) / (1024.0 * 1024.0);
  }
  const std::string exit = "exit\n";
  if (::write(input[1], exit.data(), exit.size()) < 0) ::kill(pid, SIGTERM);
  ::close(input[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

void BM_UtilityIdle(benchmark::State& state) { runUtility(state, false); }
BENCHMARK(BM_UtilityIdle)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_UtilityCapturingBoth(benchmark::State& state) { runUtility(state, true); }
BENCHMARK(BM_UtilityCapturingBoth)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
