#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Process/ProcessError.hpp"

namespace platform {

// A child program to run beside this one, configured first and then launched once.
//
// The child gets the launch path as argv[0], then the arguments; it inherits standard input,
// output and error, the working directory and the environment, and no other descriptor. It
// starts with no blocked signals and every signal at its default action, so a SIGPIPE we ignore
// for our own pipes does not leak into it.
//
// launch() never waits for the child. Each launched child is reaped by a detached thread that
// waits for that one pid, so it never lingers as a zombie, even after this object is gone; we do
// not touch SIGCHLD, which would break other code's waits.
class Process {
 public:
  enum class TerminationReason { exit, uncaughtSignal };

  struct Termination {
    TerminationReason reason;
    int status;  // the exit status, or the number of the signal that ended the child
  };

  Process();
  ~Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  const std::string& launchPath() const { return launchPath_; }
  void setLaunchPath(std::string path) { launchPath_ = std::move(path); }
  const std::vector<std::string>& arguments() const { return arguments_; }
  void setArguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }

  // Starts the child and returns at once. Throws std::system_error with
  // ProcessError::alreadyLaunched on a second call and ProcessError::failedToLaunch when the
  // program cannot be started (missing, not executable, out of resources).
  void launch();

  // The child's pid once launched, else 0.
  pid_t processIdentifier() const { return pid_; }
  // True from a successful launch until the child has been reaped.
  bool isRunning() const;
  // How the child ended; absent while it runs, before the launch, or when the exit could not
  // be observed.
  std::optional<Termination> termination() const;
  // Blocks until the child has been reaped or the timeout passes; true when it has ended.
  // Before a launch there is nothing to wait for and the answer is false.
  bool waitUntilExit(std::chrono::milliseconds timeout) const;

 private:
  struct ExitRecord;

  std::string launchPath_;
  std::vector<std::string> arguments_;
  pid_t pid_ = 0;
  // Shared with the reaper thread, which outlives this object when the child runs on.
  std::shared_ptr<ExitRecord> exit_;
};

}  // namespace platform
