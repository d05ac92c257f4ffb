// The end-to-end tests run the built utility, which uses fixed paths in /tmp and ends every other
// running instance of its user. So that a test run never touches the user's own instance or its
// files, the whole test program runs in a place of its own: a new mount namespace with a private
// /tmp and a new process namespace with its own /proc (the utility sees only the processes of the
// tests). Everything the tests make in /tmp is there for the utility as well, and gone afterwards.
// Where no such place can be made, every test is skipped with the reason.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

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

// Mounts the private /tmp and /proc; run as the first process of the new namespaces.
std::optional<std::string> mountPrivatePlaces() {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failure("making mounts private");
  if (::mount("tovra-e2e-tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    return failure("mounting a private /tmp");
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
