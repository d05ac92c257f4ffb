#pragma once

// Small helpers shared by the system-audio tests: the lines one component logged, and a recorder
// of the chunks (and errors) a source publishes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "Platform/Foundation/ErrorEnum.hpp"
#include "Platform/RuntimeTestSync.hpp"
#include "Platform/Runtime/AnyCancellable.hpp"
#include "Support/LogCapture.hpp"
#include "TovraMicrophoneCapture/AudioCapture.hpp"

namespace tovra::testing {

struct LoggedLine {
  LogLevel level;
  std::string message;
  friend bool operator==(const LoggedLine&, const LoggedLine&) = default;
};

// The lines of one tag, in order, without the tag.
inline std::vector<LoggedLine> linesOf(const LogCapture& capture, TovraProcess process) {
  const std::string prefix = "[" + std::string(text(process)) + "] ";
  std::vector<LoggedLine> found;
  for (const auto& line : capture.lines()) {
    if (line.text.starts_with(prefix)) found.push_back({line.level, line.text.substr(prefix.size())});
  }
  return found;
}

// Sample k of a counting run: the value the fake backend gives frame k on channel 0.
inline std::vector<float> countingRun(std::size_t first, std::size_t count) {
  std::vector<float> run(count);
  for (std::size_t i = 0; i < count; ++i) run[i] = static_cast<float>(first + i);
  return run;
}

inline std::vector<float> joined(std::vector<float> head, const std::vector<float>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

class ChunkRecorder {
 public:
  explicit ChunkRecorder(AudioCapture& source)
      : chunks_(source.audioBufferStream().sink([this](const AudioCapture::Chunk& chunk) {
          {
            const std::lock_guard lock(mutex_);
            received_.push_back(chunk);
          }
          counter_.add();
        })),
        errors_(source.errorStream().sink([this](const AudioProcessingError&) {
          const std::lock_guard lock(mutex_);
          ++errorCount_;
        })) {}

  bool waitFor(std::size_t chunks) { return counter_.waitFor(chunks); }
  std::vector<AudioCapture::Chunk> chunks() const {
    const std::lock_guard lock(mutex_);
    return received_;
  }
  std::size_t errorCount() const {
    const std::lock_guard lock(mutex_);
    return errorCount_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<AudioCapture::Chunk> received_;
  std::size_t errorCount_ = 0;
  platform::testing::EventCounter counter_;
  platform::AnyCancellable chunks_;
  platform::AnyCancellable errors_;
};

// Runs the operation and expects it to fail with exactly that case of the source's enumeration.
template <typename Error, typename Operation>
void expectError(Operation&& operation, Error expected) {
  try {
    operation();
    ADD_FAILURE() << "no error, expected " << platform::caseText(expected);
  } catch (const std::system_error& error) {
    EXPECT_EQ(platform::errorCase<Error>(error.code()), expected) << error.what();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "unexpected " << error.what();
  }
}

}  // namespace tovra::testing
