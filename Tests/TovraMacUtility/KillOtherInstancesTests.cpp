#include "Executable/KillOtherInstances.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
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

KillOtherInstances::Identity identity(pid_t pid, uid_t uid, std::uint64_t startTime, const std::string& name,
                                      std::optional<KillOtherInstances::FileIdentity> executable = std::nullopt) {
  KillOtherInstances::Identity own;
  own.pid = pid;
  own.uid = uid;
  own.startTime = startTime;
  own.programName = name;
  own.executable = executable;
  return own;
}

std::optional<KillOtherInstances::FileIdentity> fileIdentity(const std::filesystem::path& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  return KillOtherInstances::FileIdentity{status.st_dev, status.st_ino};
}

std::vector<pid_t> runKillCommand(const KillOtherInstances::Identity& own) {
  return KillOtherInstances::Task(own).launch();
}

// A folder of its own per test, with a copy of sleep that only this test runs: a process is also
// recognised by its executable, and the shared /bin/sleep is run by everyone.
class KillOtherInstancesRecognitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kill-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    ownSleep_ = folder_ / "own sleep";
    std::filesystem::copy_file("/bin/sleep", ownSleep_);
    std::filesystem::permissions(ownSleep_, std::filesystem::perms::owner_all);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::filesystem::path folder_;
  std::filesystem::path ownSleep_;
};

TEST_F(KillOtherInstancesRecognitionTest, EndsExactlyTheOtherInstancesOfTheSameUser) {
  const std::string name = instanceName();
  const auto renamedLink = folder_ / "renamed link";
  std::filesystem::create_symlink(ownSleep_, renamedLink);
  const std::vector<FakeProcess> fakes = {
      {"bare name", "exec -a " + name + " sleep 30", name, true},
      {"path ending in the name", "exec -a /some/dir/" + name + " sleep 30", "/some/dir/" + name, true},
      {"path with blanks ending in the name", "exec -a '/some dir/a b/" + name + "' sleep 30",
       "/some dir/a b/" + name, true},
      {"our executable through a renamed link", "exec '" + renamedLink.string() + "' 30", renamedLink.string(), true},
      {"our executable under another argv[0]", "exec -a other-name '" + ownSleep_.string() + "' 30", "other-name",
       true},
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
  runKillCommand(identity(own.pid(), geteuid(), startTimeAfter(everyone), name, fileIdentity(ownSleep_)));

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

  runKillCommand(identity(static_cast<pid_t>(std::stol(part)), geteuid(), startTimeAfter({&other}), name));
  EXPECT_TRUE(endedByTermination(other.waitForExit(kBoundedWait))) << "own " << part << ", other " << digits;
}

INSTANTIATE_TEST_SUITE_P(Parts, KillOtherInstancesOwnDigitsTest, ::testing::Values("prefix", "suffix"));

TEST(KillOtherInstancesTest, WithNoOtherInstanceEndsNothing) {
  const std::string name = instanceName();
  Child own("exec -a " + name + " sleep 30");
  ASSERT_GT(own.pid(), 0);
  ASSERT_TRUE(own.waitForArgv0(name, kBoundedWait));

  // Older than the start time given, so only the own-pid filter can spare it.
  EXPECT_EQ(runKillCommand(identity(own.pid(), geteuid(), startTimeAfter({&own}), name)), std::vector<pid_t>{});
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

  runKillCommand(identity(getpid(), ourUser, startTimeAfter({&foreign, &ours}), name));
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

// Only the instance that started last lives on: the older ones are ended, and so is the instance
// itself when a newer one runs (that one may have looked before this one was recognisable).
TEST_F(KillOtherInstancesAgeTest, EndsOlderInstancesAndItselfWhenANewerOneRuns) {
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

  runKillCommand(identity(own.pid(), geteuid(), *ownStart, name));

  expectEnded(older, "older instance");
  EXPECT_TRUE(endedByTermination(own.waitForExit(kBoundedWait))) << "the instance with a newer one beside it";
  expectSurvivors(survivorsOf(newer, "newer instance"));
}

// Start times count clock ticks, so instances started at the same moment often share one: the
// process id decides between them, so that exactly one is left whichever of them looks.
TEST(KillOtherInstancesDecisionTest, OrdersByStartTimeThenProcessIdAndLooksOnlyAtOurInstances) {
  const auto own = identity(500, 1000, 7000, "tovra-mac-utility", KillOtherInstances::FileIdentity{8, 42});
  struct Case {
    const char* description;
    KillOtherInstances::ProcessEntry entry;
    bool ended;
    bool newer;
  };
  using Entry = KillOtherInstances::ProcessEntry;
  const KillOtherInstances::FileIdentity ours{8, 42};
  const KillOtherInstances::FileIdentity other{8, 43};
  const std::vector<Case> cases{
      {"older", Entry{900, 1000, 6999, other, "tovra-mac-utility"}, true, false},
      {"same tick, lower id", Entry{499, 1000, 7000, other, "/a b/tovra-mac-utility"}, true, false},
      {"same tick, higher id", Entry{501, 1000, 7000, other, "tovra-mac-utility"}, false, true},
      {"newer with a lower id", Entry{2, 1000, 7001, ours, "renamed"}, false, true},
      {"older through our executable only", Entry{77, 1000, 10, ours, "renamed"}, true, false},
      {"older, another user", Entry{78, 1001, 10, ours, "tovra-mac-utility"}, false, false},
      {"older, name only as an argument", Entry{79, 1000, 10, other, "vim"}, false, false},
      {"older, longer name", Entry{80, 1000, 10, other, "tovra-mac-utility-old"}, false, false},
      {"older, executable unknown", Entry{81, 1000, 10, std::nullopt, "bash"}, false, false},
      {"ourselves", Entry{500, 1000, 7000, ours, "tovra-mac-utility"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const auto decision = KillOtherInstances::decide(own, {c.entry});
    EXPECT_EQ(decision.toEnd.size(), c.ended ? 1U : 0U);
    EXPECT_EQ(decision.newerInstanceRunning, c.newer);
  }
  // Of any two instances with the same start time, exactly one ends the other and that one is
  // never ended by it.
  const Entry low{10, 1000, 7000, other, "tovra-mac-utility"};
  const Entry high{11, 1000, 7000, other, "tovra-mac-utility"};
  const auto lowDecision = KillOtherInstances::decide(identity(10, 1000, 7000, "tovra-mac-utility"), {high});
  const auto highDecision = KillOtherInstances::decide(identity(11, 1000, 7000, "tovra-mac-utility"), {low});
  EXPECT_TRUE(lowDecision.toEnd.empty());
  EXPECT_TRUE(lowDecision.newerInstanceRunning);
  ASSERT_EQ(highDecision.toEnd.size(), 1U);
  EXPECT_EQ(highDecision.toEnd.front().pid, 10);
  EXPECT_FALSE(highDecision.newerInstanceRunning);
}

TEST(KillOtherInstancesTest, TheUtilitysTaskDescribesThisProcessAndLaunchesNothingYet) {
  const auto task = KillOtherInstances::makeKillProcessesTask();
  const auto& own = task.identity();
  EXPECT_EQ(own.pid, getpid());
  EXPECT_EQ(own.uid, geteuid());
  EXPECT_EQ(own.startTime, startTimeOf(getpid()));
  EXPECT_EQ(own.executable, fileIdentity("/proc/self/exe"));
  EXPECT_EQ(own.programName, "tovra-mac-utility");
}

TEST(KillOtherInstancesTest, ReadsAProcessOfOurOwn) {
  const auto entry = KillOtherInstances::readProcess(getpid());
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->uid, geteuid());
  EXPECT_EQ(entry->executable, fileIdentity("/proc/self/exe"));
  std::ifstream file("/proc/self/cmdline");
  std::string argv0;
  std::getline(file, argv0, '\0');
  EXPECT_EQ(entry->argv0, argv0);
  EXPECT_FALSE(KillOtherInstances::readProcess(0).has_value());
}

}  // namespace

