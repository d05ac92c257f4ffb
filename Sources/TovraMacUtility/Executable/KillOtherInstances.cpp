#include "Executable/KillOtherInstances.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace tovra {

namespace {

// The fields after the process name start with the state, field 3, so starttime (field 22) is
// the 20th of them.
constexpr std::size_t startTimeFieldAfterName = 20;

bool isSafeProgramName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

platform::Process KillOtherInstances::makeKillProcessesTask(pid_t ownPid, uid_t uid, std::uint64_t ownStartTime,
                                                            std::string_view programName) {
  if (ownPid <= 0) throw std::invalid_argument("the own process id must be positive");
  if (!isSafeProgramName(programName)) throw std::invalid_argument("the program name holds unsafe characters");

  // pgrep uses extended regular expressions; the name's characters are all literal in them.
  std::string commandLine = "pgrep -u " + std::to_string(uid) + " -f '^([^ ]*/)?";
  commandLine += programName;
  commandLine += "( |$)' | grep -vx " + std::to_string(ownPid);
  // The greedy sed strips up to the last ") ", the end of the process name, as the parser below
  // does. An empty or non-numeric result (the process is gone, or its stat is odd) fails the
  // digit test, so the pid is dropped rather than signalled.
  commandLine +=
      " | while read -r p; do s=$(sed 's/^.*) //' \"/proc/$p/stat\" 2>/dev/null | cut -d' ' -f" +
      std::to_string(startTimeFieldAfterName) + "); [[ $s =~ ^[0-9]+$ ]] && [ \"$s\" -lt " +
      std::to_string(ownStartTime) + " ] && echo \"$p\"; done";
  commandLine += " | xargs -r kill";

  platform::Process task;
  task.setLaunchPath(std::string(Constants::shellPath));
  task.setArguments({"-c", std::move(commandLine)});
  return task;
}

platform::Process KillOtherInstances::makeKillProcessesTask() {
  return makeKillProcessesTask(getpid(), geteuid(), ownStartTime());
}

std::optional<std::uint64_t> KillOtherInstances::startTimeFromStat(std::string_view statText) {
  const auto nameEnd = statText.rfind(')');
  if (nameEnd == std::string_view::npos) return std::nullopt;
  std::string_view rest = statText.substr(nameEnd + 1);

  std::string_view field;
  for (std::size_t index = 0; index < startTimeFieldAfterName; ++index) {
    // Exactly one blank before each field, as the kernel writes them.
    if (rest.empty() || rest.front() != ' ') return std::nullopt;
    rest.remove_prefix(1);
    const auto end = rest.find_first_of(" \n");
    field = rest.substr(0, end);
    rest.remove_prefix(field.size());
  }
  // from_chars takes no sign for an unsigned value, and the end check refuses anything after the
  // digits, so only a whole decimal number that fits 64 bits gets through.
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

std::uint64_t KillOtherInstances::ownStartTime() {
  std::ifstream file{std::string(Constants::ownStatPath)};
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // A file that did not open reads as empty text, which does not parse either.
  const auto startTime = startTimeFromStat(text);
  if (!startTime) throw std::runtime_error("cannot read the own start time");
  return *startTime;
}

}  // namespace tovra
