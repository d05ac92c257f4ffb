/*
 * Spawns a child with pipes on its standard descriptors and lets a test feed it, watch its output
 * and learn how it ended. The constructor sets up the pipes, spawns, and last starts a collector
 * thread that appends what it reads to two strings and wakes the text waits. The child is reaped
 * in one place, which caches the exit status for the waits, the signal sender and the destructor.
 * The mutex covers the strings and the closed flag, not the process id, the exit status or the
 * descriptors.
 */
#include "Support/UtilityProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace tovra::testing {

namespace {

[[noreturn]] void throwSystemError(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

void makePipe(int fds[2]) {
  // Close-on-exec keeps our ends out of the child; the copies that dup2 makes on descriptors 0 to
  // 2 do not inherit the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throwSystemError("pipe2");
}

// Resetting to -1 makes a second call harmless, so the clean-up paths can close without tracking
// what is still open.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The child's environment: ours, with the options' changes.
std::vector<std::string> childEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    // Whole names are compared, so a change to PATH leaves PATHEXT alone. An entry without '='
    // counts as a name in full.
    const std::string name(text.substr(0, text.find('=')));
    if (!changes.contains(name)) entries.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

// The null-terminated array that posix_spawn expects. It points into the given strings, which must
// outlive it and stay unmodified.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// The state letter and parent id of a process, from the fields after the command name in
// /proc/<id>/stat (the name itself may hold spaces and parentheses, so it ends at the last ')').
struct ProcessEntry {
  char state = '?';
  pid_t parent = -1;
};

std::optional<ProcessEntry> readProcessEntry(const std::filesystem::path& folder) {
  std::ifstream file(folder / "stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // For "12 (a) b) S 1", the last ')' leaves " S 1", that is state S and parent 1; the first one
  // would give "b)" as the state.
  const auto nameEnd = line.rfind(')');
  if (nameEnd == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(nameEnd + 1));
  ProcessEntry entry;
  if (!(fields >> entry.state >> entry.parent)) return std::nullopt;
  return entry;
}

bool isProcessFolderName(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// Whether the process has a child, zombies included; none when the process itself is gone or a
// zombie. Every process's parent is looked up, as /proc/<id>/task/<id>/children is not present on
// every kernel.
std::optional<bool> hasChildren(pid_t pid) {
  const std::filesystem::path proc = "/proc";
  const auto own = readProcessEntry(proc / std::to_string(pid));
  if (!own || own->state == 'Z' || own->state == 'X') return std::nullopt;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(proc, error), end; !error && entry != end; entry.increment(error)) {
    if (!isProcessFolderName(entry->path().filename().string())) continue;
    // A process that ends while we look simply drops out.
    const auto other = readProcessEntry(entry->path());
    // Zombies still have an entry with their parent's id, which is why they count here.
    if (other && other->parent == pid) return true;
  }
  if (error) return std::nullopt;
  return false;
}

}  // namespace

// Both flags stay false for a status that is neither an exit nor a death by signal.
ExitStatus ExitStatus::fromWaitStatus(int status) {
  ExitStatus result;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.signal = WTERMSIG(status);
  }
  return result;
}

UtilityProcess::UtilityProcess(std::vector<std::string> arguments) : UtilityProcess(Options{std::move(arguments), {}}) {}

UtilityProcess::UtilityProcess(Options options) : UtilityProcess(std::move(options), Descriptors{}) {}

UtilityProcess::UtilityProcess(Options options, Descriptors descriptors) {
  int input[2], output[2], error[2];
  makePipe(input);
  makePipe(output);
  makePipe(error);
  makePipe(wakeFd_);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, error[1], STDERR_FILENO);
  // File actions run in the order they were added, so these closes come after the dup2 calls and
  // undo them for the chosen descriptors.
  for (const int fd : descriptors.closed) posix_spawn_file_actions_addclose(&actions, fd);

  // The child starts with no blocked signals and default dispositions, whatever the test runner set.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so each of these has to be reset explicitly.
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv{options.executable};
  argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
  auto environment = childEnvironment(options.environment);
  auto argvPointers = pointers(argv);
  auto environmentPointers = pointers(environment);

  // posix_spawn returns its error number instead of setting errno; the result is kept until the
  // descriptors have been sorted out.
  const int result = ::posix_spawn(&pid_, options.executable.c_str(), &actions, &attributes, argvPointers.data(),
                                   environmentPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(input[0]);
  ::close(output[1]);
  ::close(error[1]);
  // Our copies of the child's ends are closed by now. Holding on to the writing ends would keep
  // the collector from ever seeing end of file.
  stdinFd_ = input[1];
  stdoutFd_ = output[0];
  stderrFd_ = error[0];
  switch (descriptors.standardOutput) {
    case StandardOutput::collected:
      break;
    case StandardOutput::unread:
      // Moved to a separate member, so that the collector, which reads stdoutFd_, never touches
      // this pipe.
      unreadStdoutFd_ = stdoutFd_;
      stdoutFd_ = -1;
      break;
    case StandardOutput::readerGone:
      closeFd(stdoutFd_);
      break;
  }
  if (result != 0) {
    // The destructor does not run for an object whose constructor throws, so everything opened so
    // far is closed here.
    pid_ = -1;
    closeFd(stdinFd_);
    closeFd(stdoutFd_);
    closeFd(stderrFd_);
    closeFd(unreadStdoutFd_);
    closeFd(wakeFd_[0]);
    closeFd(wakeFd_[1]);
    throw std::system_error(result, std::generic_category(), "posix_spawn " + options.executable);
  }
  // Started last, because the thread reads the descriptor members as soon as it runs.
  collector_ = std::thread([this] { collectOutput(); });
}

UtilityProcess::~UtilityProcess() {
  closeFd(stdinFd_);
  // A child that has already ended is just reaped. Otherwise it is killed, and the blocking wait
  // then collects it.
  if (pid_ > 0 && !reap(false)) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  // The child has ended, but a grandchild may still hold the pipes open: stop collecting anyway.
  [[maybe_unused]] auto n = ::write(wakeFd_[1], "x", 1);
  // The thread must be finished before the descriptors it polls are closed, as their numbers could
  // be reused at once.
  if (collector_.joinable()) collector_.join();
  closeFd(stdoutFd_);
  closeFd(stderrFd_);
  closeFd(unreadStdoutFd_);
  closeFd(wakeFd_[0]);
  closeFd(wakeFd_[1]);
}

int UtilityProcess::takeStandardOutputReader() {
  const int fd = unreadStdoutFd_;
  unreadStdoutFd_ = -1;
  return fd;
}

bool UtilityProcess::write(std::string_view bytes) {
  if (stdinFd_ < 0) return false;
  // A child that has gone raises SIGPIPE; keep it from ending the test program, on this thread only.
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  bool ok = true;
  while (!bytes.empty()) {
    const ssize_t n = ::write(stdinFd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // A pipe may accept fewer bytes than offered; the loop goes on with the remainder.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The failed write left a blocked SIGPIPE pending. It is consumed here, before the old mask
  // returns, as unblocking would otherwise deliver it and end the program.
  if (!ok && errno == EPIPE) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

bool UtilityProcess::writeLine(std::string_view line) { return write(std::string(line) + "\n"); }

void UtilityProcess::closeStandardInput() { closeFd(stdinFd_); }

std::string UtilityProcess::standardOutput() const {
  std::lock_guard lock(mutex_);
  return stdout_;
}

std::string UtilityProcess::standardError() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

// The text is a reference to stdout_ or stderr_ and is looked at only under the lock. Closed
// output also ends the wait, so a child that exits early does not cost the full time-out; the
// second search then tells a match from a mere close.
bool UtilityProcess::waitForText(const std::string& text, std::string_view fragment,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return text.find(fragment) != std::string::npos || outputClosed_; }) &&
         text.find(fragment) != std::string::npos;
}

bool UtilityProcess::waitForOutput(std::string_view fragment, std::chrono::milliseconds timeout) const {
  return waitForText(stdout_, fragment, timeout);
}

bool UtilityProcess::waitForErrorOutput(std::string_view fragment, std::chrono::milliseconds timeout) const {
  return waitForText(stderr_, fragment, timeout);
}

// True once the child has been reaped. The kernel hands out a status just once, so it is cached
// and later calls return without asking again.
bool UtilityProcess::reap(bool block) {
  if (exitStatus_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  for (;;) {
    // With WNOHANG, a result of 0 means the child still runs, which falls through to false.
    const pid_t result = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (result == pid_) {
      exitStatus_ = ExitStatus::fromWaitStatus(status);
      return true;
    }
    if (result < 0 && errno == EINTR) continue;
    return false;
  }
}

std::optional<ExitStatus> UtilityProcess::waitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(Constants::pollInterval);
  }
  // The child's own output ends with it; wait briefly for the collector to drain what is left.
  std::unique_lock lock(mutex_);
  // The outcome is ignored: a grandchild holding the pipes can delay the close until the deadline,
  // but the exit status is known either way.
  changed_.wait_until(lock, deadline, [&] { return outputClosed_; });
  return exitStatus_;
}

bool UtilityProcess::isRunning() { return !reap(false); }

void UtilityProcess::sendSignal(int signal) {
  // Reaping first matters: the id of a reaped child may already belong to another process.
  if (pid_ > 0 && !reap(false)) ::kill(pid_, signal);
}

bool UtilityProcess::waitUntilChildless(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pid_ <= 0 || !isRunning()) return false;
    const auto children = hasChildren(pid_);
    if (!children) return false;
    // The look comes before the deadline check, so even a time-out of zero examines the children
    // once.
    if (!*children) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(Constants::pollInterval);
  }
}

bool UtilityProcess::waitForStartUp(std::chrono::milliseconds timeout) {
  // Both waits share this deadline: if the line appears after 3 s of 10 s, 7 s remain for the
  // children.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!waitForOutput(Constants::startUpMessage, timeout)) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return waitUntilChildless(std::max(left, std::chrono::milliseconds::zero()));
}

void UtilityProcess::collectOutput() {
  pollfd fds[3] = {{stdoutFd_, POLLIN, 0}, {stderrFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
  std::string* targets[2] = {&stdout_, &stderr_};
  // A standard output that is not collected counts as closed from the start (poll skips -1).
  int open = (stdoutFd_ >= 0 ? 1 : 0) + (stderrFd_ >= 0 ? 1 : 0);
  char buffer[16 * 1024];
  while (open > 0) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The wake-up pipe is checked before the outputs, so the destructor is not held up by a
    // grandchild that keeps writing.
    if (fds[2].revents != 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // A hang-up also lands here. Data left in the pipe is read in further rounds before read
      // returns 0.
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        {
          std::lock_guard lock(mutex_);
          targets[i]->append(buffer, static_cast<std::size_t>(n));
        }
        changed_.notify_all();
      } else if (n == 0 || errno != EINTR) {
        // End of file or a read error retires this stream, and the loop ends when both are
        // retired.
        fds[i].fd = -1;  // poll skips negative descriptors
        --open;
      }
    }
  }
  {
    // Reached from every way out of the loop, so no waiter is left sleeping until its time-out.
    std::lock_guard lock(mutex_);
    outputClosed_ = true;
  }
  changed_.notify_all();
}

}  // namespace tovra::testing
