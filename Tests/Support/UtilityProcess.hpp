#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tovra::testing {

// How a child process ended.
struct ExitStatus {
  bool exited = false;  // ended through exit(); code holds the status
  int code = 0;
  bool signaled = false;  // ended by a signal; signal holds its number
  int signal = 0;

  static ExitStatus fromWaitStatus(int status);
};

// Runs the built utility (or another program) as a child with pipes on its standard input, output
// and error, as the desktop application does. Output is collected on a thread of its own, so the
// child never blocks on a full pipe. Every wait is bounded. The destructor kills and reaps the
// child if it still runs.
class UtilityProcess {
 public:
  // What the child's standard output is.
  enum class StandardOutput {
    collected,   // a pipe read on a thread of our own (standardOutput(), waitForOutput())
    unread,      // a pipe nobody reads until the test takes its reading end (takeStandardOutputReader())
    readerGone,  // a pipe whose reading end is closed at once: every write to it fails with EPIPE
  };

  struct Options {
    std::vector<std::string> arguments;
    // Added to (or replacing in) this process's environment; none removes the variable.
    std::map<std::string, std::optional<std::string>> environment;
    std::string executable = TOVRA_UTILITY_PATH;
  };

  // How the child's standard descriptors differ from the usual pipes.
  struct Descriptors {
    StandardOutput standardOutput = StandardOutput::collected;
    // Standard descriptors (0, 1, 2) the child starts with closed.
    std::vector<int> closed;
  };

  static constexpr std::chrono::milliseconds defaultTimeout{10'000};
  struct Constants {
    // The utility logs it right after launching the command that ends its other instances.
    static constexpr std::string_view startUpMessage = "Started the executable";
    // How often the waits for the child's end and for its own children look again.
    static constexpr std::chrono::milliseconds pollInterval{10};
  };

  explicit UtilityProcess(Options options);
  UtilityProcess(Options options, Descriptors descriptors);
  explicit UtilityProcess(std::vector<std::string> arguments);
  ~UtilityProcess();
  UtilityProcess(const UtilityProcess&) = delete;
  UtilityProcess& operator=(const UtilityProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }

  // Writes the bytes to the child's standard input; false when the child no longer reads it.
  bool write(std::string_view bytes);
  // Writes the line and a line feed.
  bool writeLine(std::string_view line);
  void closeStandardInput();
  // With StandardOutput::unread: the reading end of the child's standard output, which the caller
  // then owns; -1 otherwise or once taken.
  int takeStandardOutputReader();

  // Everything the child wrote so far.
  std::string standardOutput() const;
  std::string standardError() const;
  // Wait until the output holds the fragment; false on time-out.
  bool waitForOutput(std::string_view fragment, std::chrono::milliseconds timeout = defaultTimeout) const;
  bool waitForErrorOutput(std::string_view fragment, std::chrono::milliseconds timeout = defaultTimeout) const;

  // Waits for the child to end and returns how; none on time-out (the child then still runs).
  // Once it has ended, the output it wrote before is complete.
  std::optional<ExitStatus> waitForExit(std::chrono::milliseconds timeout = defaultTimeout);
  // True while the child has not ended (reaps it when it has).
  bool isRunning();
  void sendSignal(int signal);

  // True once the child has no child process of its own left; false when some remain after the
  // time-out, or when the child has already ended (its children then have another parent and can
  // no longer be told apart from anyone else's).
  bool waitUntilChildless(std::chrono::milliseconds timeout = defaultTimeout);
  // For the utility: waits for its start-up line and then until the command it launched before that
  // line has run to its end. Until then that command could end the instance a later test starts, so
  // call this before letting the utility go ("exit", the end of its input, a signal).
  bool waitForStartUp(std::chrono::milliseconds timeout = defaultTimeout);

 private:
  void collectOutput();
  bool waitForText(const std::string& text, std::string_view fragment, std::chrono::milliseconds timeout) const;
  bool reap(bool block);

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  int unreadStdoutFd_ = -1;
  int wakeFd_[2] = {-1, -1};  // ends the collector thread
  std::optional<ExitStatus> exitStatus_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string stdout_;
  std::string stderr_;
  bool outputClosed_ = false;
  std::thread collector_;
};

}  // namespace tovra::testing
