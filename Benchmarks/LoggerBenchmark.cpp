// Cost of one log call that reaches both the rotating file and the console (on /dev/null), from one
// thread and from eight at once. Rotations happen as in the product, every 1,048,576 characters.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "TovraLogger/TovraLogger.hpp"

namespace {

class BenchmarkLogger {
 public:
  BenchmarkLogger() : consoleFd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {
    std::string pattern = "/tmp/tovra-logger-benchmark-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (consoleFd_ < 0 || ::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("set-up failed");
    folder_ = buffer.data();
    logger_ = std::make_unique<tovra::TovraLogger>(consoleFd_);
    logger_->setLogPath(folder_);
  }
  ~BenchmarkLogger() {
    logger_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    ::close(consoleFd_);
  }

  tovra::TovraLogger& logger() { return *logger_; }

 private:
  int consoleFd_;
  std::string folder_;
  std::unique_ptr<tovra::TovraLogger> logger_;
};

BenchmarkLogger& benchmarkLogger() {
  static BenchmarkLogger instance;
  return instance;
}

void BM_LogToFileAndConsole(benchmark::State& state) {
  tovra::TovraLogger& logger = benchmarkLogger().logger();
  const std::string message = "Wrote 48000 samples to \"/tmp/tovramicrophone\" in the last 30 seconds";
  for (auto _ : state) {
    logger.log(message, tovra::LogLevel::info, tovra::TovraProcess::namedPipe);
  }
  state.SetItemsProcessed(state.iterations());
}

// A dropped record should cost next to nothing: callers may log debug freely.
void BM_DroppedDebugRecord(benchmark::State& state) {
  tovra::TovraLogger& logger = benchmarkLogger().logger();
  for (auto _ : state) {
    logger.log("not shown", tovra::LogLevel::debug, tovra::TovraProcess::namedPipe);
  }
}

}  // namespace

BENCHMARK(BM_LogToFileAndConsole)->UseRealTime();
BENCHMARK(BM_LogToFileAndConsole)->Threads(8)->UseRealTime();
BENCHMARK(BM_DroppedDebugRecord);

BENCHMARK_MAIN();
