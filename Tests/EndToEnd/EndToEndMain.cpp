// The end-to-end tests run the built utility, which uses fixed paths in /tmp and ends every other
// running instance of its user. So that a test run never touches the user's own instance or its
// files, the whole test program runs in a place of its own: a new mount namespace with a private
// /tmp and a new process namespace with its own /proc (the utility sees only the processes of the
// tests). Everything the tests make in /tmp is there for the utility as well, and gone afterwards.
// Where no such place can be made, every test is skipped with the reason.
#include <fcntl.h>
#include <sys/stat.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

class SkipEverything final : public ::testing::Environment {
 public:
  explicit SkipEverything(std::string reason) : reason_(std::move(reason)) {}
  void SetUp() override { GTEST_SKIP() << "no isolated place for the end-to-end tests: " << reason_; }

 private:
  std::string reason_;
};

std::string failure(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

bool writeFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// The folders of the project (its sources and its build) that lie in /tmp: the private /tmp shows
// them at the same paths, so the built binary and the scripts stay where the tests expect them.
std::vector<std::string> keptFolders() {
  std::vector<std::string> kept;
  const std::string_view list = TOVRA_KEPT_FOLDERS;
  std::size_t begin = 0;
  while (begin <= list.size()) {
    const auto end = std::min(list.find(':', begin), list.size());
    const std::string folder(list.substr(begin, end - begin));
    if (folder.starts_with("/tmp/")) kept.push_back(folder);
    begin = end + 1;
  }
  return kept;
}

bool makeFolders(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

// Mounts the private /tmp and /proc; run as the first process of the new namespaces.
std::optional<std::string> mountPrivatePlaces() {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failure("making mounts private");
  // Held open across the mount that hides them, then bound back at their own paths.
  std::vector<std::pair<std::string, int>> kept;
  for (const auto& folder : keptFolders()) {
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) kept.emplace_back(folder, fd);
  }
  if (::mount("tovra-e2e-tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    return failure("mounting a private /tmp");
  }
  for (const auto& [folder, fd] : kept) {
    const std::string source = "/proc/self/fd/" + std::to_string(fd);
    if (!makeFolders(folder) || ::mount(source.c_str(), folder.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return failure("showing " + folder + " in the private /tmp");
    }
    ::close(fd);
  }
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    return failure("mounting /proc for the new process namespace");
  }
  return std::nullopt;
}

// Enters the new namespaces. Returns in the child, the first process of the new process namespace,
// with the reason when the place could not be completed; the parent only waits for the child and
// ends as it ended. None is returned when the namespaces themselves cannot be made.
std::optional<std::string> isolate(bool& isolated) {
  isolated = false;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  int flags = CLONE_NEWNS | CLONE_NEWPID;
  // Root needs no user namespace; anyone else becomes root of one of their own.
  if (uid != 0) flags |= CLONE_NEWUSER;
  if (::unshare(flags) != 0) return failure("unshare");
  if (uid != 0) {
    if (!writeFile("/proc/self/setgroups", "deny") || !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return failure("mapping the user");
    }
  }
  const pid_t child = ::fork();
  if (child < 0) return failure("fork");
  if (child == 0) {
    // The tests and whatever they left running go with the program, whoever ends it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (auto reason = mountPrivatePlaces()) return reason;
    isolated = true;
    return std::nullopt;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::kill(::getpid(), WTERMSIG(status));
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

bool onlyListing(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> skipReason;
  if (!onlyListing(argc, argv)) {
    bool isolated = false;
    skipReason = isolate(isolated);
    if (!isolated && !skipReason) skipReason = "the isolated place could not be completed";
  }
  ::testing::InitGoogleTest(&argc, argv);
  if (skipReason) ::testing::AddGlobalTestEnvironment(new SkipEverything(*skipReason));
  return RUN_ALL_TESTS();
}
