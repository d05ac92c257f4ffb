#include "Executable/KillOtherInstances.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <stdexcept>
#include <string>
#include <tuple>

namespace tovra {

namespace {

// The fields after the process name start with the state, field 3, so starttime (field 22) is
// the 20th of them.
constexpr std::size_t startTimeFieldAfterName = 20;
// Enough for any stat or status file and for an argv[0] worth comparing.
constexpr std::size_t readLimit = 8192;

std::string procFile(pid_t pid, std::string_view name) {
  std::string path(KillOtherInstances::Constants::procPath);
  path += '/';
  path += std::to_string(pid);
  path += '/';
  path += name;
  return path;
}

std::optional<std::string> readSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text(readLimit, '\0');
  std::size_t size = 0;
  while (size < text.size()) {
    const ssize_t n = ::read(fd, text.data() + size, text.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(size);
  return text;
}

template <typename Number>
std::optional<Number> wholeNumber(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The effective user from the "Uid:" line of a status file (real, effective, saved, file system).
std::optional<uid_t> effectiveUser(std::string_view status) {
  constexpr std::string_view key = "\nUid:";
  const auto at = status.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = status.substr(at + key.size());
  rest = rest.substr(0, rest.find('\n'));
  std::array<std::string_view, 2> ids{};
  for (auto& id : ids) {
    const auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    id = rest.substr(0, rest.find_first_of(" \t"));
    rest.remove_prefix(id.size());
  }
  return wholeNumber<uid_t>(ids[1]);
}

std::optional<KillOtherInstances::FileIdentity> fileIdentity(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return KillOtherInstances::FileIdentity{status.st_dev, status.st_ino};
}

std::string_view baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Sends SIGTERM to the very process that was looked at: the process descriptor holds it, and its
// start time read again through it rules out an id that was given to a new process meanwhile.
bool terminate(const KillOtherInstances::ProcessEntry& entry) noexcept {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, entry.pid, 0));
  if (pidfd < 0) {
    // Kernels before 5.3 have no process descriptors; fall back to the plain id.
    return errno == ENOSYS && ::kill(entry.pid, SIGTERM) == 0;
  }
  bool sent = false;
  try {
    const auto again = KillOtherInstances::readProcess(entry.pid);
    if (again && again->startTime == entry.startTime) {
      sent = ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) == 0;
    }
  } catch (...) {
  }
  ::close(pidfd);
  return sent;
}

}  // namespace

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
  return wholeNumber<std::uint64_t>(field);
}

std::optional<KillOtherInstances::ProcessEntry> KillOtherInstances::readProcess(pid_t pid) {
  ProcessEntry entry;
  entry.pid = pid;
  const auto stat = readSmallFile(procFile(pid, "stat"));
  const auto startTime = stat ? startTimeFromStat(*stat) : std::nullopt;
  if (!startTime) return std::nullopt;
  entry.startTime = *startTime;
  const auto status = readSmallFile(procFile(pid, "status"));
  const auto uid = status ? effectiveUser(*status) : std::nullopt;
  if (!uid) return std::nullopt;
  entry.uid = *uid;
  const auto commandLine = readSmallFile(procFile(pid, "cmdline"));
  if (commandLine) entry.argv0 = commandLine->substr(0, commandLine->find('\0'));
  entry.executable = fileIdentity(procFile(pid, "exe"));
  return entry;
}

std::vector<KillOtherInstances::ProcessEntry> KillOtherInstances::runningProcesses() {
  std::vector<ProcessEntry> processes;
  DIR* directory = ::opendir(std::string(Constants::procPath).c_str());
  if (directory == nullptr) return processes;
  while (const dirent* item = ::readdir(directory)) {
    const auto pid = wholeNumber<pid_t>(item->d_name);
    if (!pid || *pid <= 0) continue;
    // A process that ends while we look simply drops out.
    if (auto entry = readProcess(*pid)) processes.push_back(std::move(*entry));
  }
  ::closedir(directory);
  return processes;
}

bool KillOtherInstances::isInstance(const Identity& own, const ProcessEntry& entry) {
  if (entry.pid == own.pid || entry.uid != own.uid) return false;
  if (own.executable && entry.executable == own.executable) return true;
  return !own.programName.empty() && baseName(entry.argv0) == own.programName;
}

KillOtherInstances::Decision KillOtherInstances::decide(const Identity& own,
                                                        const std::vector<ProcessEntry>& processes) {
  Decision decision;
  for (const auto& entry : processes) {
    if (!isInstance(own, entry)) continue;
    if (std::tie(entry.startTime, entry.pid) < std::tie(own.startTime, own.pid)) {
      decision.toEnd.push_back(entry);
    } else {
      decision.newerInstanceRunning = true;
    }
  }
  return decision;
}

std::vector<pid_t> KillOtherInstances::Task::launch() const noexcept {
  std::vector<pid_t> signalled;
  try {
    const auto decision = decide(own_, runningProcesses());
    for (const auto& entry : decision.toEnd) {
      if (terminate(entry)) signalled.push_back(entry.pid);
    }
    if (decision.newerInstanceRunning) {
      const auto self = readProcess(own_.pid);
      if (self && self->startTime == own_.startTime && terminate(*self)) signalled.push_back(own_.pid);
    }
  } catch (...) {
    // Out of memory while looking: the other instances keep running, as when the ending fails.
  }
  return signalled;
}

KillOtherInstances::Identity KillOtherInstances::ownIdentity() {
  Identity own;
  own.pid = ::getpid();
  own.uid = ::geteuid();
  const auto self = readProcess(own.pid);
  if (!self) throw std::runtime_error("cannot read the own start time");
  own.startTime = self->startTime;
  own.executable = self->executable;
  return own;
}

KillOtherInstances::Task KillOtherInstances::makeKillProcessesTask() { return Task(ownIdentity()); }

}  // namespace tovra
