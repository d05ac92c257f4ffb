/*
 * Starts a child program with posix_spawn and learns of its end through a detached thread that
 * blocks in waitpid. A launch prepares the descriptor and signal settings, then the argument
 * vector, and stores the pid and a fresh exit record only once the spawn has succeeded. The object
 * and the thread share that record: the thread fills it in under the record's mutex, and the state
 * queries and the timed wait read it under the same mutex.
 */
#include "Platform/Process/Process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace platform {

// The two results are separate because waiting can end without a usable outcome: reaped is then
// true while termination stays empty.
struct Process::ExitRecord {
  mutable std::mutex mutex;
  mutable std::condition_variable ended;
  bool reaped = false;
  std::optional<Termination> termination;

  void finish(std::optional<Termination> outcome) {
    {
      std::lock_guard lock(mutex);
      reaped = true;
      termination = outcome;
    }
    // Notifying after the lock is released lets a woken waiter take the mutex at once.
    ended.notify_all();
  }
};

namespace {

// The spawn attribute objects own memory inside glibc; this keeps them from leaking on any path.
template <typename T, int (*initialize)(T*), int (*destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() : valid_(initialize(&object_) == 0) {}
  ~SpawnObject() {
    if (valid_) destroy(&object_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  bool valid() const { return valid_; }
  T* get() { return &object_; }

 private:
  // Must stay declared before valid_: members are initialized in this order, so the zeroing comes
  // before initialize() fills the object in.
  T object_{};
  bool valid_;
};

using SpawnFileActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// Only 0, 1 and 2 pass to the child. Descriptors we open are close-on-exec anyway; this also
// covers those a library opened without it.
bool closeInheritedDescriptors(SpawnFileActions& actions) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // STDERR_FILENO + 1 is 3, so the child closes descriptor 3 and everything above it.
  return posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1) == 0;
#else
  (void)actions;
  return true;
#endif
}

bool resetSignals(SpawnAttributes& attributes) {
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // Without these flags posix_spawn ignores the mask and the default set stored in the attributes.
  const auto flags = static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  return posix_spawnattr_setsigmask(attributes.get(), &none) == 0 &&
         posix_spawnattr_setsigdefault(attributes.get(), &all) == 0 &&
         posix_spawnattr_setflags(attributes.get(), flags) == 0;
}

// A child that returns 3 gives {exit, 3}; one killed by SIGKILL gives {uncaughtSignal, 9}. Any
// other status gives no value.
std::optional<Process::Termination> decodeWaitStatus(int status) {
  if (WIFEXITED(status)) return Process::Termination{Process::TerminationReason::exit, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) {
    return Process::Termination{Process::TerminationReason::uncaughtSignal, WTERMSIG(status)};
  }
  return std::nullopt;
}

}  // namespace

Process::Process() = default;
Process::~Process() = default;

// The source ends with pid 0 and no record, so it reports that nothing is running.
Process::Process(Process&& other) noexcept
    : launchPath_(std::move(other.launchPath_)),
      arguments_(std::move(other.arguments_)),
      pid_(std::exchange(other.pid_, 0)),
      exit_(std::move(other.exit_)) {}

Process& Process::operator=(Process&& other) noexcept {
  launchPath_ = std::move(other.launchPath_);
  arguments_ = std::move(other.arguments_);
  pid_ = std::exchange(other.pid_, 0);
  // Drops only this object's share of an earlier record; the thread waiting for that child holds
  // its own and still reaps it.
  exit_ = std::move(other.exit_);
  return *this;
}

void Process::launch() {
  if (pid_ != 0) platform::throwError(ProcessError::alreadyLaunched);
  if (launchPath_.empty()) platform::throwError(ProcessError::failedToLaunch);

  SpawnFileActions actions;
  SpawnAttributes attributes;
  if (!actions.valid() || !attributes.valid() || !closeInheritedDescriptors(actions) ||
      !resetSignals(attributes)) {
    platform::throwError(ProcessError::failedToLaunch);
  }

  std::vector<char*> argv;
  // Two extra slots hold the program path and the closing null, so two arguments make four
  // entries. The pointers lead into the member strings, which must not change until posix_spawn
  // returns.
  argv.reserve(arguments_.size() + 2);
  argv.push_back(launchPath_.data());
  for (auto& argument : arguments_) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // glibc reports a failed exec (missing file, no permission) as the result of posix_spawn.
  pid_t child = 0;
  if (posix_spawn(&child, launchPath_.c_str(), actions.get(), attributes.get(), argv.data(), environ) != 0) {
    platform::throwError(ProcessError::failedToLaunch);
  }

  pid_ = child;
  exit_ = std::make_shared<ExitRecord>();
  try {
    // Captures the pid and the record by value, never this, since the object may be moved or
    // destroyed while the child runs.
    std::thread([child, record = exit_] {
      int status = 0;
      pid_t result = 0;
      do {
        result = waitpid(child, &status, 0);
      } while (result < 0 && errno == EINTR);
      // A failed wait still finishes the record, without an outcome, so that waiters wake.
      record->finish(result == child ? decodeWaitStatus(status) : std::nullopt);
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child cannot be reaped without waiting here. It runs all the same, so
    // the launch did succeed; it stays a zombie after it ends, which is the lesser harm.
  }
}

bool Process::isRunning() const {
  if (!exit_) return false;
  std::lock_guard lock(exit_->mutex);
  return !exit_->reaped;
}

std::optional<Process::Termination> Process::termination() const {
  if (!exit_) return std::nullopt;
  std::lock_guard lock(exit_->mutex);
  return exit_->termination;
}

bool Process::waitUntilExit(std::chrono::milliseconds timeout) const {
  if (!exit_) return false;
  std::unique_lock lock(exit_->mutex);
  // The predicate is checked before sleeping, so a child already reaped gives true at once, and
  // spurious wake-ups do not end the wait.
  return exit_->ended.wait_for(lock, timeout, [this] { return exit_->reaped; });
}

}  // namespace platform
