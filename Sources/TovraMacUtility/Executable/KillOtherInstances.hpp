#pragma once

#include <sys/types.h>

#include <string_view>

#include "Platform/Process/Process.hpp"

namespace tovra {

// Builds the command that ends every other running instance of this utility that belongs to the
// same user, so that only one instance feeds the pipes and answers on the sockets.
//
// The command is "/bin/bash -c" with a three-stage pipeline: pgrep lists the instances, a
// whole-line filter drops our own pid (so 412 still goes when we are 41), and "xargs -r kill"
// sends SIGTERM to the rest, running nothing when none is left.
//
// An instance is a process of the given user whose argv[0] is the program name or a path ending
// in "/" + the name. The kernel cuts the process name to 15 characters, so we match the command
// line (pgrep -f) with an anchored pattern; a process that merely has the name among its
// arguments (an editor, a shell) is never signalled. An instance started from a folder whose path
// holds a blank is not recognised; that is the price of never matching an argument.
//
// The command needs pgrep and kill from procps at run time.
struct KillOtherInstances {
  struct Constants {
    static constexpr std::string_view shellPath = "/bin/bash";
    static constexpr std::string_view programName = "tovra-mac-utility";
  };

  // A configured process that has not been launched. Only the numbers and the name given here
  // go into the command line: ownPid must be positive, and programName may hold only letters,
  // digits, '-' and '_' (std::invalid_argument otherwise), so nothing in it needs quoting.
  static platform::Process makeKillProcessesTask(pid_t ownPid, uid_t uid,
                                                 std::string_view programName = Constants::programName);

  // The same for the running utility: our pid and our effective user.
  static platform::Process makeKillProcessesTask();
};

}  // namespace tovra
