#include "Executable/KillOtherInstances.hpp"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace tovra {

namespace {

bool isSafeProgramName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

platform::Process KillOtherInstances::makeKillProcessesTask(pid_t ownPid, uid_t uid, std::string_view programName) {
  if (ownPid <= 0) throw std::invalid_argument("the own process id must be positive");
  if (!isSafeProgramName(programName)) throw std::invalid_argument("the program name holds unsafe characters");

  // pgrep uses extended regular expressions; the name's characters are all literal in them.
  std::string commandLine = "pgrep -u " + std::to_string(uid) + " -f '^([^ ]*/)?";
  commandLine += programName;
  commandLine += "( |$)' | grep -vx " + std::to_string(ownPid) + " | xargs -r kill";

  platform::Process task;
  task.setLaunchPath(std::string(Constants::shellPath));
  task.setArguments({"-c", std::move(commandLine)});
  return task;
}

platform::Process KillOtherInstances::makeKillProcessesTask() {
  return makeKillProcessesTask(getpid(), geteuid());
}

}  // namespace tovra
