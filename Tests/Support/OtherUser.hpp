#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tovra::testing {

// A second local user for the tests that plant things another user could leave in a shared folder.
// It is a numeric id no account on a build machine uses: the kernel checks ids, not names, so no
// account has to be added to the system (and none is left behind). Only root can act as it.
struct OtherUser {
  static constexpr uid_t id = 54'321;
  static constexpr gid_t group = 54'321;

  // Why the cases that need it must be skipped here; none when they can run.
  static std::optional<std::string> unavailableReason();

  // A Unix-domain socket bound at path and listening, made by a process of the other user, so that
  // a client sees that user as its peer. The caller owns the descriptor; -1 on failure.
  static int listenAt(const std::string& path);
};

}  // namespace tovra::testing
