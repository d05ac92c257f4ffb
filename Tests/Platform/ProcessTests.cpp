/*
 * Launches small real programs through Process and checks the results from two sides: what the
 * object reports, and what the kernel shows under /proc. The tests set launch path and arguments,
 * launch, wait with a time limit and then read how the child ended. One parameterised fixture
 * changes the state of the test process before launching, so that shell conditions run in the
 * child can tell what was passed on. Another feeds in paths that cannot be launched. The rest
 * cover a refused second launch and the reaping of a child whose object is gone.
 */
#include "Platform/Process/Process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::Process;
using platform::ProcessError;

// Limit for waits that should succeed, so a stuck child fails its test instead of hanging the run.
constexpr auto kBoundedWait = 10s;

// Returns the process configured but not launched. The whole script is one argument after -c, so
// the shell does all the parsing.
Process shellProcess(const std::string& script) {
  Process process;
  process.setLaunchPath("/bin/sh");
  process.setArguments({"-c", script});
  return process;
}

bool procEntryExists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Polls until the kernel has dropped the process entry, which happens only once it was reaped.
bool procEntryGoneWithin(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (procEntryExists(pid)) {
    // Checked only after the entry was seen to exist, so even a zero timeout looks once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ProcessTest, LaunchReturnsWhileTheChildStillRuns) {
  Process process;
  process.setLaunchPath("/bin/sleep");
  process.setArguments({"2"});
  EXPECT_EQ(process.processIdentifier(), 0);
  EXPECT_FALSE(process.isRunning());

  const auto started = std::chrono::steady_clock::now();
  process.launch();
  const auto elapsed = std::chrono::steady_clock::now() - started;

  const pid_t pid = process.processIdentifier();
  // Has to stop the test on 0: kill() with pid 0 would signal the whole process group of the test
  // itself.
  ASSERT_GT(pid, 0);
  // The child sleeps for 2 s, so a launch that waited for it could not stay below 1 s.
  EXPECT_LT(elapsed, 1s);
  EXPECT_TRUE(process.isRunning());
  EXPECT_FALSE(process.termination().has_value());
  EXPECT_TRUE(procEntryExists(pid));

  // No need to sit out the two seconds; how it ended must be reported all the same.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_TRUE(process.waitUntilExit(kBoundedWait));
  EXPECT_FALSE(process.isRunning());
  const auto termination = process.termination();
  ASSERT_TRUE(termination.has_value());
  EXPECT_EQ(termination->reason, Process::TerminationReason::uncaughtSignal);
  // For an uncaught signal the status is the signal number; for a normal exit it is the exit code,
  // as the next test shows with 7.
  EXPECT_EQ(termination->status, SIGTERM);
}

TEST(ProcessTest, PassesArgumentsAndReportsTheExitStatus) {
  // argv[0] is the launch path; the arguments follow unchanged, blanks and quotes included.
  Process process;
  process.setLaunchPath("/bin/sh");
  // After -c and the script, sh takes the next argument as $0 and the others as $1 onwards, so
  // "zero" is $0 and $# is 2. The first failing condition cuts the && chain short and leaves
  // status 1; 7 comes out only when all of them hold.
  process.setArguments({"-c",
                        R"sh([ "$(tr '\0' '\n' < /proc/$$/cmdline | head -n 1)" = /bin/sh ] && )sh"
                        R"sh([ "$0" = zero ] && [ "$1" = "a b" ] && [ "$2" = "'q'" ] && [ $# = 2 ] && exit 7)sh",
                        "zero", "a b", "'q'"});
  process.launch();
  ASSERT_TRUE(process.waitUntilExit(kBoundedWait));
  const auto termination = process.termination();
  ASSERT_TRUE(termination.has_value());
  EXPECT_EQ(termination->reason, Process::TerminationReason::exit);
  EXPECT_EQ(termination->status, 7);
}

// What the child finds of ours: the fixture sets up every condition the cases look at.
class ProcessInheritanceTest : public ::testing::TestWithParam<std::pair<const char*, const char*>> {
 protected:
  // Alters the test process itself, because that is what a child would inherit from; TearDown puts
  // it back for the tests that follow.
  void SetUp() override {
    ASSERT_EQ(setenv(kVariable, kValue, 1), 0);
    ASSERT_EQ(pipe(leakedPipe_), 0);  // deliberately without O_CLOEXEC
    // Ignored signals stay ignored across exec, whereas handlers fall back to the default, so
    // SIG_IGN is the setting that could reach the child.
    previousPipeHandler_ = signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    // The signal mask also survives exec. It belongs to the calling thread, the same one that
    // later calls launch().
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previousMask_), 0);
  }

  void TearDown() override {
    pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
    signal(SIGPIPE, previousPipeHandler_);
    close(leakedPipe_[0]);
    close(leakedPipe_[1]);
    unsetenv(kVariable);
  }

  // The case's condition with the placeholders filled in.
  std::string script() const {
    std::string text = GetParam().second;
    // Searches from the start after each replacement, so a value must not contain its own key or
    // the loop would not end. With descriptor 5, "/fd/@FD@" becomes "/fd/5".
    const auto replace = [&text](const std::string& key, const std::string& value) {
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), value);
    };
    replace("@FD@", std::to_string(leakedPipe_[1]));
    replace("@CWD@", std::filesystem::current_path().string());
    return text;
  }

  static constexpr const char* kVariable = "TOVRA_PROCESS_TEST_VARIABLE";
  static constexpr const char* kValue = "inherited value";
  // Invalid until pipe() succeeds: gtest runs TearDown even after a fatal failure in SetUp, and
  // zeros here would make it close standard input.
  int leakedPipe_[2] = {-1, -1};
  sighandler_t previousPipeHandler_ = SIG_DFL;
  sigset_t previousMask_{};
};

TEST_P(ProcessInheritanceTest, ChildSeesIt) {
  Process process = shellProcess(script());
  process.launch();
  ASSERT_TRUE(process.waitUntilExit(kBoundedWait));
  const auto termination = process.termination();
  ASSERT_TRUE(termination.has_value());
  EXPECT_EQ(termination->reason, Process::TerminationReason::exit);
  EXPECT_EQ(termination->status, 0) << GetParam().first << ": " << script();
}

// gtest allows no blanks in test names, so "working directory" becomes "working_directory".
std::string caseName(const ::testing::TestParamInfo<ProcessInheritanceTest::ParamType>& entry) {
  std::string name = entry.param.first;
  for (auto& c : name) {
    if (c == ' ') c = '_';
  }
  return name;
}

// Each pair holds a case name and a shell condition that must exit with 0. In the signal masks,
// signal n is bit n-1: an inherited ignored SIGPIPE (13) would show as 0x1000, and 0x7fffffff
// keeps signals 1 to 31.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessInheritanceTest,
    ::testing::Values(
        std::pair{"environment", R"sh([ "$TOVRA_PROCESS_TEST_VARIABLE" = "inherited value" ])sh"},
        std::pair{"working directory", R"sh([ "$(pwd -P)" = "$(cd '@CWD@' && pwd -P)" ])sh"},
        std::pair{"standard descriptors", "[ -e /proc/$$/fd/0 ] && [ -e /proc/$$/fd/1 ] && [ -e /proc/$$/fd/2 ]"},
        std::pair{"no other descriptor", "[ ! -e /proc/$$/fd/@FD@ ]"},
        // Only the standard signals: glibc's spawn leaves its own two internal ones (32, 33) ignored.
        std::pair{"no ignored signal",
                  "v=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status); [ $((0x$v & 0x7fffffff)) -eq 0 ]"},
        std::pair{"no blocked signal",
                  "v=$(sed -n 's/^SigBlk:[[:space:]]*//p' /proc/$$/status); [ $((0x$v & 0x7fffffff)) -eq 0 ]"}),
    caseName);

class ProcessBadLaunchPathTest : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    // The pid in the name keeps test runs going on at the same time out of each other's folder.
    folder_ = std::filesystem::temp_directory_path() / ("tovra-process-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    // A valid script that lacks only the execute permission, so nothing else can explain the
    // failure.
    std::ofstream(folder_ / "not-executable") << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(folder_ / "not-executable", std::filesystem::perms::owner_read |
                                                                 std::filesystem::perms::owner_write);
    // The opposite case: executable, but with neither a "#!" line nor a binary format the kernel
    // knows. The temporary stream closes at the end of the statement, so the file is complete
    // before it is launched.
    std::ofstream(folder_ / "not-a-program") << "\x01\x02 no program here\n";
    std::filesystem::permissions(folder_ / "not-a-program", std::filesystem::perms::owner_all);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }

  static std::filesystem::path folder_;
};

std::filesystem::path ProcessBadLaunchPathTest::folder_;

TEST_P(ProcessBadLaunchPathTest, LaunchFailsWithAnError) {
  std::string path = GetParam();
  // "@/" stands for the suite's folder. Both characters are cut off, since joining a path that
  // begins with a slash would discard folder_.
  if (path.rfind("@/", 0) == 0) path = (folder_ / path.substr(2)).string();
  Process process;
  process.setLaunchPath(path);
  try {
    process.launch();
    FAIL() << "launched " << path;
  } catch (const std::system_error& error) {
    EXPECT_EQ(platform::errorCase<ProcessError>(error.code()), ProcessError::failedToLaunch) << path;
    EXPECT_STREQ(error.what(), "Failed to launch the process");
  }
  // A failed launch leaves the object as it was before: no pid, not running, and no exit to wait
  // for.
  EXPECT_EQ(process.processIdentifier(), 0);
  EXPECT_FALSE(process.isRunning());
  EXPECT_FALSE(process.waitUntilExit(0ms));
}

INSTANTIATE_TEST_SUITE_P(Paths, ProcessBadLaunchPathTest,
                         ::testing::Values("", "/nonexistent/tovra-no-such-program", "/tmp",
                                           "@/not-executable", "@/not-a-program"));

TEST(ProcessTest, SecondLaunchIsRefusedAndLeavesTheFirstChildAlone) {
  Process process;
  process.setLaunchPath("/bin/sleep");
  process.setArguments({"30"});
  process.launch();
  const pid_t pid = process.processIdentifier();
  ASSERT_GT(pid, 0);
  try {
    process.launch();
    // Does not return from the test, unlike FAIL(), so the kill below still ends the 30-second
    // child.
    ADD_FAILURE() << "launched twice";
  } catch (const std::system_error& error) {
    EXPECT_EQ(platform::errorCase<ProcessError>(error.code()), ProcessError::alreadyLaunched);
  }
  EXPECT_EQ(process.processIdentifier(), pid);
  EXPECT_TRUE(process.isRunning());
  kill(pid, SIGKILL);
  EXPECT_TRUE(process.waitUntilExit(kBoundedWait));
}

TEST(ProcessTest, EndedChildIsReapedEvenAfterTheObjectIsGone) {
  // The way the executable uses it: launch, drop the object, never wait.
  pid_t pid = 0;
  {
    Process process;
    process.setLaunchPath("/bin/sh");
    // The short sleep lets the child end after launch() has returned, so its reaping cannot rest
    // on a further call to the object.
    process.setArguments({"-c", "sleep 0.2"});
    process.launch();
    pid = process.processIdentifier();
  }
  ASSERT_GT(pid, 0);
  // A zombie keeps its /proc entry until someone waits for it.
  EXPECT_TRUE(procEntryGoneWithin(pid, kBoundedWait));
}

}  // namespace
