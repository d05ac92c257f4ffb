#include "Executable/KillOtherInstances.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using tovra::KillOtherInstances;

constexpr auto kBoundedWait = 10s;
// How long a process that must survive is watched after the command has finished.
constexpr auto kSurvivalGrace = 300ms;

// A child of the test run by /bin/bash in a process group of its own, so that everything it
// starts goes with it; it is killed and reaped on every path out of a test.
class Child {
 public:
  explicit Child(const std::string& script) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::string path = "/bin/bash";
    std::string option = "-c";
    std::string text = script;
    char* argv[] = {path.data(), option.data(), text.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), nullptr, &attributes, argv, environ) != 0) pid_ = 0;
    posix_spawnattr_destroy(&attributes);
  }

  ~Child() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    if (!status_) waitpid(pid_, nullptr, 0);
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The wait status once the child has ended within the timeout.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
      } else if (std::chrono::steady_clock::now() > deadline) {
        break;
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return status_;
  }

  // Waits until the child shows the argv[0] it should run with, so that the command never sees
  // the bash that is about to exec into it.
  bool waitForArgv0(const std::string& expected, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream file("/proc/" + std::to_string(pid_) + "/cmdline");
      const std::string cmdline{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
      if (cmdline.substr(0, cmdline.find('\0')) == expected) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  pid_t pid_ = 0;
  std::optional<int> status_;
};

bool endedByTermination(const std::optional<int>& status) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM;
}

// A name of our own per test process: the real name would end the instances other people run
// on this machine, and their instances' start-up would end ours.
std::string instanceName() { return "tovra-mac-utility-t" + std::to_string(getpid()); }

struct FakeProcess {
  const char* description;
  std::string script;
  std::string argv0;
  bool isInstance;
};

// Signals are sent before the command ends but take a moment to act, so survivors are judged
// after one grace period.
void expectSurvivors(const std::vector<std::pair<Child*, std::string>>& survivors) {
  std::this_thread::sleep_for(kSurvivalGrace);
  for (const auto& [child, description] : survivors) {
    EXPECT_FALSE(child->waitForExit(0ms).has_value()) << description << " was ended";
  }
}

// Runs the command to its end and checks that it went well.
void runKillCommand(pid_t ownPid, uid_t uid, const std::string& name) {
  platform::Process task = KillOtherInstances::makeKillProcessesTask(ownPid, uid, name);
  task.launch();
  ASSERT_TRUE(task.waitUntilExit(kBoundedWait));
  const auto termination = task.termination();
  ASSERT_TRUE(termination.has_value());
  EXPECT_EQ(termination->reason, platform::Process::TerminationReason::exit);
  // Non-zero would mean kill ran without ids or failed on one.
  EXPECT_EQ(termination->status, 0);
}

TEST(KillOtherInstancesTest, EndsExactlyTheOtherInstancesOfTheSameUser) {
  const std::string name = instanceName();
  const std::vector<FakeProcess> fakes = {
      {"bare name", "exec -a " + name + " sleep 30", name, true},
      {"path ending in the name", "exec -a /some/dir/" + name + " sleep 30", "/some/dir/" + name, true},
      {"bare name without arguments", "exec -a " + name + " cat < <(exec sleep 30)", name, true},
      {"editor with the name as argument", "exec -a vim bash -c 'sleep 30; :' " + name, "vim", false},
      {"editor with a path to the name as argument",
       "exec -a /usr/bin/vim bash -c 'sleep 30; :' /some/dir/" + name, "/usr/bin/vim", false},
      {"shell whose script holds the name", "sleep 30; : " + name, "/bin/bash", false},
      {"longer name", "exec -a " + name + "-old sleep 30", name + "-old", false},
      {"name with a prefix in a path", "exec -a /some/dir/old-" + name + " sleep 30",
       "/some/dir/old-" + name, false},
  };

  std::vector<std::unique_ptr<Child>> children;
  for (const auto& fake : fakes) {
    children.push_back(std::make_unique<Child>(fake.script));
    ASSERT_GT(children.back()->pid(), 0) << fake.description;
  }
  Child own("exec -a " + name + " sleep 30");
  ASSERT_GT(own.pid(), 0);
  for (std::size_t i = 0; i < fakes.size(); ++i) {
    ASSERT_TRUE(children[i]->waitForArgv0(fakes[i].argv0, kBoundedWait)) << fakes[i].description;
  }
  ASSERT_TRUE(own.waitForArgv0(name, kBoundedWait));

  runKillCommand(own.pid(), geteuid(), name);

  for (std::size_t i = 0; i < fakes.size(); ++i) {
    if (fakes[i].isInstance) {
      EXPECT_TRUE(endedByTermination(children[i]->waitForExit(kBoundedWait))) << fakes[i].description;
    }
  }
  std::vector<std::pair<Child*, std::string>> survivors{{&own, "our own instance"}};
  for (std::size_t i = 0; i < fakes.size(); ++i) {
    if (!fakes[i].isInstance) survivors.emplace_back(children[i].get(), fakes[i].description);
  }
  expectSurvivors(survivors);
}

// Our own id must drop only the line that equals it, not every id that holds its digits.
class KillOtherInstancesOwnDigitsTest : public ::testing::TestWithParam<const char*> {};

TEST_P(KillOtherInstancesOwnDigitsTest, EndsAnInstanceWhoseIdHoldsOurs) {
  const std::string name = instanceName();
  Child other("exec -a " + name + " sleep 30");
  ASSERT_GT(other.pid(), 0);
  ASSERT_TRUE(other.waitForArgv0(name, kBoundedWait));

  const std::string digits = std::to_string(other.pid());
  const std::string part = std::string(GetParam()) == "prefix" ? digits.substr(0, digits.size() - 1)
                                                               : digits.substr(digits.find_first_not_of('0', 1));
  if (part.empty() || part == digits) GTEST_SKIP() << "pid " << digits << " has no such part";

  runKillCommand(static_cast<pid_t>(std::stol(part)), geteuid(), name);
  EXPECT_TRUE(endedByTermination(other.waitForExit(kBoundedWait))) << "own " << part << ", other " << digits;
}

INSTANTIATE_TEST_SUITE_P(Parts, KillOtherInstancesOwnDigitsTest, ::testing::Values("prefix", "suffix"));

TEST(KillOtherInstancesTest, WithNoOtherInstanceEndsNothingAndRunsNoKill) {
  const std::string name = instanceName();
  Child own("exec -a " + name + " sleep 30");
  ASSERT_GT(own.pid(), 0);
  ASSERT_TRUE(own.waitForArgv0(name, kBoundedWait));

  runKillCommand(own.pid(), geteuid(), name);
  expectSurvivors({{&own, "our own instance"}});
}

TEST(KillOtherInstancesTest, SparesInstancesOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  // Ids no account on a build machine uses.
  constexpr uid_t otherUser = 54'321;
  constexpr uid_t ourUser = 54'322;
  const std::string name = instanceName();
  const auto asUser = [&name](uid_t uid) {
    return "exec setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
           " --clear-groups bash -c 'exec -a " + name + " sleep 30'";
  };
  Child foreign(asUser(otherUser));
  Child ours(asUser(ourUser));
  ASSERT_GT(foreign.pid(), 0);
  ASSERT_GT(ours.pid(), 0);
  ASSERT_TRUE(foreign.waitForArgv0(name, kBoundedWait));
  ASSERT_TRUE(ours.waitForArgv0(name, kBoundedWait));

  runKillCommand(getpid(), ourUser, name);
  EXPECT_TRUE(endedByTermination(ours.waitForExit(kBoundedWait)));
  expectSurvivors({{&foreign, "another user's instance"}});
}

TEST(KillOtherInstancesTest, BuildsTheCommandForThisUtilityWithoutLaunchingIt) {
  const platform::Process task = KillOtherInstances::makeKillProcessesTask(41, 1000);
  EXPECT_EQ(task.launchPath(), "/bin/bash");
  EXPECT_EQ(task.arguments(),
            (std::vector<std::string>{
                "-c", "pgrep -u 1000 -f '^([^ ]*/)?tovra-mac-utility( |$)' | grep -vx 41 | xargs -r kill"}));
  EXPECT_EQ(task.processIdentifier(), 0);
  EXPECT_FALSE(task.isRunning());
}

TEST(KillOtherInstancesTest, RefusesWhatWouldNeedQuoting) {
  for (const char* name : {"", "tovra mac", "x'; reboot; '", "$(id)", "a.b", "a/b", "a|b"}) {
    EXPECT_THROW(KillOtherInstances::makeKillProcessesTask(41, 1000, name), std::invalid_argument) << name;
  }
  for (const pid_t pid : {0, -41}) {
    EXPECT_THROW(KillOtherInstances::makeKillProcessesTask(pid, 1000), std::invalid_argument) << pid;
  }
}

}  // namespace
