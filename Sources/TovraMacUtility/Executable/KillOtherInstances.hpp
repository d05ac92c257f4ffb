#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra {

// Ends every other running instance of this utility that belongs to the same user, so that only one
// instance feeds the pipes and answers on the sockets.
//
// The work is done in the process itself, without a shell: /proc is read directly and the signal is
// sent with a process descriptor, so no text of anyone else's ever reaches a command line and a
// process id that is used again meanwhile is never hit.
//
// An instance is a process of our effective user whose executable is ours (a renamed link to the
// binary counts), or whose argv[0] is the program name or any path ending in "/" + the name (blanks
// in the folders included). A process that merely has the name among its arguments (an editor, a
// shell) is never ended.
//
// Of any set of instances, only the one that started last lives on: instances are ordered by their
// start time (clock ticks since boot) and, within one tick, by process id. Every instance that
// started before us gets SIGTERM. When one that started after us is found, it may have looked before
// we were recognisable (we may still have been a shell about to exec us), so we end ourselves the same
// way rather than rely on it; this way instances started at the same moment still leave exactly one.
struct KillOtherInstances {
  struct Constants {
    static constexpr std::string_view programName = "tovra-mac-utility";
    static constexpr std::string_view procPath = "/proc";
  };

  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
  };

  // Who we are, as the scan compares it.
  struct Identity {
    pid_t pid = 0;
    uid_t uid = 0;
    std::uint64_t startTime = 0;
    std::optional<FileIdentity> executable;
    std::string programName{Constants::programName};
  };

  // A running process as /proc shows it.
  struct ProcessEntry {
    pid_t pid = 0;
    uid_t uid = 0;  // effective user
    std::uint64_t startTime = 0;
    std::optional<FileIdentity> executable;  // none when it cannot be looked at (another user's)
    std::string argv0;
  };

  struct Decision {
    std::vector<ProcessEntry> toEnd;  // the instances that started before us
    bool newerInstanceRunning = false;
  };

  // The configured ending of the other instances; nothing happens until launch().
  class Task {
   public:
    explicit Task(Identity own) : own_(std::move(own)) {}
    // Reads /proc, sends SIGTERM to every older instance and, when a newer one runs, to our own
    // identity's process as well. Returns the ids signalled. Never throws.
    std::vector<pid_t> launch() const noexcept;
    const Identity& identity() const noexcept { return own_; }

   private:
    Identity own_;
  };

  // For the running utility: our pid, effective user, start time and executable. Throws
  // std::runtime_error when our start time cannot be read, so that no ending happens that could not
  // tell older instances from newer ones.
  static Task makeKillProcessesTask();

  // Whether the entry is an instance of ours (never our own process itself).
  static bool isInstance(const Identity& own, const ProcessEntry& entry);
  // What to do about the processes seen.
  static Decision decide(const Identity& own, const std::vector<ProcessEntry>& processes);

  // One process, or none when it is gone or its files do not parse.
  static std::optional<ProcessEntry> readProcess(pid_t pid);
  // Every process that can be read now.
  static std::vector<ProcessEntry> runningProcesses();

  // The starttime field (the 22nd) of the text of a /proc/PID/stat file, in clock ticks since
  // boot. The fields are counted after the last ')', because the process name before it may hold
  // blanks and parentheses. Absent when the text is not such a file.
  static std::optional<std::uint64_t> startTimeFromStat(std::string_view statText);

  // Our own identity; throws std::runtime_error when our start time cannot be read.
  static Identity ownIdentity();
};

}  // namespace tovra
