#include "Executable/KillOtherInstances.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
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

  // Ends the child and everything it started, and reaps it.
  void end() {
    kill(-pid_, SIGKILL);
    waitForExit(kBoundedWait);
  }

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

// The start time the command itself compares against, read the same way.
std::optional<std::uint64_t> startTimeOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  return KillOtherInstances::startTimeFromStat(text);
}

// A start time later than that of every given child, so that the age filter lets them all
// through and only the other filters decide.
std::uint64_t startTimeAfter(const std::vector<const Child*>& children) {
  std::uint64_t latest = 0;
  for (const Child* child : children) {
    const auto startTime = startTimeOf(child->pid());
    EXPECT_TRUE(startTime.has_value()) << "pid " << child->pid();
    latest = std::max(latest, startTime.value_or(0));
  }
  return latest + 1;
}

// Start times count clock ticks; after this a process started now starts in a later tick than
// one started before.
void letAClockTickPass() {
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * 1000 / (ticksPerSecond > 0 ? ticksPerSecond : 100)));
}

// Runs the command to its end and checks that it went well.
void runKillCommand(platform::Process task) {
  task.launch();
  ASSERT_TRUE(task.waitUntilExit(kBoundedWait));
  const auto termination = task.termination();
  ASSERT_TRUE(termination.has_value());
  EXPECT_EQ(termination->reason, platform::Process::TerminationReason::exit);
  // Non-zero would mean kill ran without ids or failed on one.
  EXPECT_EQ(termination->status, 0);
}

void runKillCommand(pid_t ownPid, uid_t uid, std::uint64_t ownStartTime, const std::string& name) {
  runKillCommand(KillOtherInstances::makeKillProcessesTask(ownPid, uid, ownStartTime, name));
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

  std::vector<const Child*> everyone{&own};
  for (const auto& child : children) everyone.push_back(child.get());
  runKillCommand(own.pid(), geteuid(), startTimeAfter(everyone), name);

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

  runKillCommand(static_cast<pid_t>(std::stol(part)), geteuid(), startTimeAfter({&other}), name);
  EXPECT_TRUE(endedByTermination(other.waitForExit(kBoundedWait))) << "own " << part << ", other " << digits;
}

INSTANTIATE_TEST_SUITE_P(Parts, KillOtherInstancesOwnDigitsTest, ::testing::Values("prefix", "suffix"));

TEST(KillOtherInstancesTest, WithNoOtherInstanceEndsNothingAndRunsNoKill) {
  const std::string name = instanceName();
  Child own("exec -a " + name + " sleep 30");
  ASSERT_GT(own.pid(), 0);
  ASSERT_TRUE(own.waitForArgv0(name, kBoundedWait));

  // Older than the start time given, so only the own-pid filter can spare it.
  runKillCommand(own.pid(), geteuid(), startTimeAfter({&own}), name);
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

  runKillCommand(getpid(), ourUser, startTimeAfter({&foreign, &ours}), name);
  EXPECT_TRUE(endedByTermination(ours.waitForExit(kBoundedWait)));
  expectSurvivors({{&foreign, "another user's instance"}});
}

// Fakes of which some run under a process name that holds blanks and a ") ", which would shift
// the stat fields of anyone who counted them from the first ')'.
class KillOtherInstancesAgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kill-age-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    oddNamedSleep_ = folder_ / "k) 1 2 3 4";
    std::filesystem::create_symlink("/bin/sleep", oddNamedSleep_);
  }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // The scripts of an instance with a plain and with an odd process name.
  std::vector<std::pair<std::string, std::string>> instanceScripts(const std::string& name) const {
    return {{"plain process name", "exec -a " + name + " sleep 30"},
            {"process name with blanks and ') '", "exec -a " + name + " '" + oddNamedSleep_.string() + "' 30"}};
  }

  // Starts one instance of each kind and waits until they show the name.
  std::vector<std::unique_ptr<Child>> startInstances(const std::string& name) const {
    std::vector<std::unique_ptr<Child>> children;
    for (const auto& [description, script] : instanceScripts(name)) {
      children.push_back(std::make_unique<Child>(script));
      EXPECT_GT(children.back()->pid(), 0) << description;
      EXPECT_TRUE(children.back()->waitForArgv0(name, kBoundedWait)) << description;
    }
    return children;
  }

  std::string description(std::size_t index) const { return instanceScripts("").at(index).first; }

  // Every child must have started strictly before (or after) the given start time, else the test
  // would show nothing.
  void expectStartedRelativeTo(const std::vector<std::unique_ptr<Child>>& children, std::uint64_t startTime,
                               bool before) const {
    for (std::size_t i = 0; i < children.size(); ++i) {
      const auto childStart = startTimeOf(children[i]->pid());
      ASSERT_TRUE(childStart.has_value()) << description(i);
      if (before) {
        ASSERT_LT(*childStart, startTime) << description(i);
      } else {
        ASSERT_GT(*childStart, startTime) << description(i);
      }
    }
  }

  void expectEnded(const std::vector<std::unique_ptr<Child>>& children, const char* what) {
    for (std::size_t i = 0; i < children.size(); ++i) {
      EXPECT_TRUE(endedByTermination(children[i]->waitForExit(kBoundedWait))) << what << ", " << description(i);
    }
  }

  static std::vector<std::pair<Child*, std::string>> survivorsOf(const std::vector<std::unique_ptr<Child>>& children,
                                                                 const std::string& what) {
    std::vector<std::pair<Child*, std::string>> survivors;
    for (const auto& child : children) survivors.emplace_back(child.get(), what);
    return survivors;
  }

  std::filesystem::path folder_;
  std::filesystem::path oddNamedSleep_;
};

TEST_F(KillOtherInstancesAgeTest, EndsOlderInstancesAndSparesNewerOnes) {
  const std::string name = instanceName();
  const auto older = startInstances(name);
  letAClockTickPass();
  Child own("exec -a " + name + " sleep 30");
  ASSERT_GT(own.pid(), 0);
  ASSERT_TRUE(own.waitForArgv0(name, kBoundedWait));
  const auto ownStart = startTimeOf(own.pid());
  ASSERT_TRUE(ownStart.has_value());
  letAClockTickPass();
  const auto newer = startInstances(name);
  expectStartedRelativeTo(older, *ownStart, true);
  expectStartedRelativeTo(newer, *ownStart, false);

  runKillCommand(own.pid(), geteuid(), *ownStart, name);

  expectEnded(older, "older instance");
  auto survivors = survivorsOf(newer, "newer instance");
  survivors.emplace_back(&own, "our own instance");
  expectSurvivors(survivors);
}

// The command of an instance that exited right after its start runs on by itself; when it gets
// going only after the next instance has started, it must still spare that one.
TEST_F(KillOtherInstancesAgeTest, AStaleCommandSparesAnInstanceStartedAfterItsOwnerExited) {
  const std::string name = instanceName();
  const auto older = startInstances(name);
  letAClockTickPass();
  Child own("exec -a " + name + " sleep 30");
  ASSERT_GT(own.pid(), 0);
  ASSERT_TRUE(own.waitForArgv0(name, kBoundedWait));
  const auto ownStart = startTimeOf(own.pid());
  ASSERT_TRUE(ownStart.has_value());
  platform::Process staleCommand = KillOtherInstances::makeKillProcessesTask(own.pid(), geteuid(), *ownStart, name);
  own.end();
  ASSERT_TRUE(own.waitForExit(0ms).has_value());

  letAClockTickPass();
  const auto next = startInstances(name);
  expectStartedRelativeTo(next, *ownStart, false);

  runKillCommand(std::move(staleCommand));

  expectEnded(older, "instance older than the exited one");
  expectSurvivors(survivorsOf(next, "instance started after the exited one"));
}

TEST(KillOtherInstancesTest, BuildsTheCommandForThisUtilityWithoutLaunchingIt) {
  const platform::Process task = KillOtherInstances::makeKillProcessesTask(41, 1000, 987'654);
  EXPECT_EQ(task.launchPath(), "/bin/bash");
  EXPECT_EQ(task.arguments(),
            (std::vector<std::string>{
                "-c",
                "pgrep -u 1000 -f '^([^ ]*/)?tovra-mac-utility( |$)' | grep -vx 41"
                " | while read -r p; do s=$(sed 's/^.*) //' \"/proc/$p/stat\" 2>/dev/null | cut -d' ' -f20);"
                " [[ $s =~ ^[0-9]+$ ]] && [ \"$s\" -lt 987654 ] && echo \"$p\"; done"
                " | xargs -r kill"}));
  EXPECT_EQ(task.processIdentifier(), 0);
  EXPECT_FALSE(task.isRunning());
}

TEST(KillOtherInstancesTest, RefusesWhatWouldNeedQuoting) {
  for (const char* name : {"", "tovra mac", "x'; reboot; '", "$(id)", "a.b", "a/b", "a|b"}) {
    EXPECT_THROW(KillOtherInstances::makeKillProcessesTask(41, 1000, 1, name), std::invalid_argument) << name;
  }
  for (const pid_t pid : {0, -41}) {
    EXPECT_THROW(KillOtherInstances::makeKillProcessesTask(pid, 1000, 1), std::invalid_argument) << pid;
  }
}

TEST(KillOtherInstancesTest, TheRunningUtilityUsesItsOwnIdUserAndStartTime) {
  const auto startTime = startTimeOf(getpid());
  ASSERT_TRUE(startTime.has_value());
  EXPECT_EQ(KillOtherInstances::ownStartTime(), *startTime);
  EXPECT_EQ(KillOtherInstances::makeKillProcessesTask().arguments(),
            KillOtherInstances::makeKillProcessesTask(getpid(), geteuid(), *startTime).arguments());
}

// A stat text as the kernel writes it, with the given process name and start time.
std::string statText(const std::string& processName, const std::string& startTime) {
  return "4242 (" + processName + ") S 1 4242 4242 0 -1 4194560 135 0 0 0 1 2 0 0 20 0 1 0 " + startTime +
         " 2990080 410 18446744073709551615 94723702648832 0 0 0 17 4 0 0 0\n";
}

TEST(KillOtherInstancesTest, ReadsTheStartTimeAfterTheProcessName) {
  struct Case {
    const char* description;
    std::string text;
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"plain name", statText("sleep", "439445"), 439'445},
      {"name with blanks and ') '", statText("k) 1 2 3 4", "439445"), 439'445},
      {"name ending in ')'", statText("x)", "7"), 7},
      {"name with '(' and a line break", statText("a (b\nc", "12"), 12},
      {"empty name", statText("", "0"), 0},
      {"largest start time", statText("sleep", "18446744073709551615"), UINT64_MAX},
      {"start time beyond 64 bits", statText("sleep", "18446744073709551616"), std::nullopt},
      {"signed start time", statText("sleep", "-5"), std::nullopt},
      {"start time with letters", statText("sleep", "12a"), std::nullopt},
      {"empty start time", statText("sleep", ""), std::nullopt},
      {"no process name", "4242 S 1 4242 4242 0 -1 4194560 135 0 0 0 1 2 0 0 20 0 1 0 439445 1\n", std::nullopt},
      {"cut off before the start time", "4242 (sleep) S 1 4242 4242 0 -1 4194560 135 0 0 0 1 2 0 0 20 0 1 0",
       std::nullopt},
      {"nothing read", "", std::nullopt},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(KillOtherInstances::startTimeFromStat(testCase.text), testCase.expected) << testCase.description;
  }
}

}  // namespace
