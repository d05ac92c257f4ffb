#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "Platform/Process/Process.hpp"

namespace tovra {

// Builds the command that ends every other running instance of this utility that belongs to the
// same user and was started before this one, so that only one instance feeds the pipes and
// answers on the sockets.
//
// The command is "/bin/bash -c" with a four-stage pipeline: pgrep lists the instances, a
// whole-line filter drops our own pid (so 412 still goes when we are 41), an age filter keeps only
// the pids that started strictly before us, and "xargs -r kill" sends SIGTERM to the rest, running
// nothing when none is left.
//
// The age filter is what makes a late command harmless: nothing waits for the command, so an
// instance that exits at once leaves it running, and without the filter it would end the next
// instance started after it. Our start time is baked into the command line, and each candidate's
// is read from /proc/PID/stat when the command gets to it; a pid whose stat cannot be read (the
// process is gone) or does not parse is dropped. Start times count clock ticks since boot, so an
// older instance started within the same tick as us is spared too.
//
// An instance is a process of the given user whose argv[0] is the program name or a path ending
// in "/" + the name. The kernel cuts the process name to 15 characters, so we match the command
// line (pgrep -f) with an anchored pattern; a process that merely has the name among its
// arguments (an editor, a shell) is never signalled. An instance started from a folder whose path
// holds a blank is not recognised; that is the price of never matching an argument.
//
// The command needs pgrep and kill from procps, sed and cut at run time.
struct KillOtherInstances {
  struct Constants {
    static constexpr std::string_view shellPath = "/bin/bash";
    static constexpr std::string_view programName = "tovra-mac-utility";
    static constexpr std::string_view ownStatPath = "/proc/self/stat";
  };

  // A configured process that has not been launched. Only the numbers and the name given here
  // go into the command line: ownPid must be positive, and programName may hold only letters,
  // digits, '-' and '_' (std::invalid_argument otherwise), so nothing in it needs quoting.
  // ownStartTime is our starttime from /proc/PID/stat; instances that started at it or later are
  // spared.
  static platform::Process makeKillProcessesTask(pid_t ownPid, uid_t uid, std::uint64_t ownStartTime,
                                                 std::string_view programName = Constants::programName);

  // The same for the running utility: our pid, our effective user and our start time. Throws
  // std::runtime_error when our start time cannot be read, so that no command runs that could
  // not tell older instances from newer ones.
  static platform::Process makeKillProcessesTask();

  // The starttime field (the 22nd) of the text of a /proc/PID/stat file, in clock ticks since
  // boot. The fields are counted after the last ')', because the process name before it may hold
  // blanks and parentheses. Absent when the text is not such a file.
  static std::optional<std::uint64_t> startTimeFromStat(std::string_view statText);

  // Our own start time, read from /proc/self/stat; throws std::runtime_error when it cannot be.
  static std::uint64_t ownStartTime();
};

}  // namespace tovra
