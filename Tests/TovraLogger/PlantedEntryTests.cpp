#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "LoggerFixture.hpp"
#include "Support/FileSnapshot.hpp"
#include "Support/OtherUser.hpp"
#include "TovraLogger/RotatingFileDestination.hpp"
#include "TovraLogger/TovraLogger.hpp"

namespace tovra {
namespace {

using testing::OtherUser;
using Attributes = RotatingFileDestination::Constants;

using Snapshot = testing::FileSnapshot;

void makeSocketFile(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ::close(fd);
}

struct PlantedCase {
  const char* description;
  // Makes the entry at path; may make a target in the neighbour folder.
  std::function<void(const std::string& path, const std::string& target)> plant;
  bool needsOtherUser = false;
  const char* failure;  // the system's description in the error line
};

// A log folder shared with other users may hold anything at "mac_exe.log". Only a regular file of our
// own user is written, moved or marked; anything else is a log file that cannot be opened: the error
// line, then standard output only, and the entry and whatever it points at stay as they were.
class PlantedLogEntryTest : public testing::LoggerFixture {
 protected:
  // Beside the log, where an archive clean-up would find it.
  std::string targetPath() const { return logFolder / "notes.txt"; }
};

TEST_F(PlantedLogEntryTest, AnythingButOurOwnRegularFileIsLeftAloneAndTheLogGoesToTheConsole) {
  const std::vector<PlantedCase> cases{
      {"link to a file",
       [](const std::string& path, const std::string& target) {
         testing::writeText(target, "keep me\n");
         std::filesystem::create_symlink(target, path);
       },
       false, "Too many levels of symbolic links"},
      {"link to a folder",
       [](const std::string& path, const std::string& target) {
         std::filesystem::create_directory(target);
         std::filesystem::create_symlink(target, path);
       },
       false, "Too many levels of symbolic links"},
      {"dangling link",
       [](const std::string& path, const std::string& target) { std::filesystem::create_symlink(target, path); },
       false, "Too many levels of symbolic links"},
      {"directory", [](const std::string& path, const std::string&) { std::filesystem::create_directory(path); },
       false, "Is a directory"},
      {"FIFO without a reader",
       [](const std::string& path, const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, false,
       "No such device or address"},
      {"socket file", [](const std::string& path, const std::string&) { makeSocketFile(path); }, false,
       "No such device or address"},
      {"regular file of another user",
       [](const std::string& path, const std::string&) {
         testing::writeText(path, "theirs\n");
         ASSERT_EQ(::chown(path.c_str(), OtherUser::id, OtherUser::group), 0);
       },
       true, "Operation not permitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    if (c.needsOtherUser && OtherUser::unavailableReason()) {
      std::cout << "[  SKIPPED ] " << c.description << ": " << *OtherUser::unavailableReason() << "\n";
      continue;
    }
    std::filesystem::remove_all(logFolder.path());
    std::filesystem::create_directory(logFolder.path());
    ASSERT_EQ(::ftruncate(consoleFd(), 0), 0);
    c.plant(logFile(), targetPath());
    const auto entryBefore = Snapshot::of(logFile());
    const auto targetBefore = Snapshot::of(targetPath());

    {
      // Small enough that the lines below would rotate the file several times.
      TovraLogger logger(consoleFd(), 200);
      logger.setLogPath(logFolder.path());
      for (int i = 0; i < 10; ++i) logger.log("line " + std::to_string(i), LogLevel::info, TovraProcess::executable);
    }

    EXPECT_EQ(Snapshot::of(logFile()), entryBefore);
    EXPECT_EQ(Snapshot::of(targetPath()), targetBefore);
    EXPECT_EQ(testing::archiveNames(logFolder.path()), std::vector<std::string>{});
    const auto console = testing::rests(consoleLines());
    ASSERT_FALSE(console.empty());
    EXPECT_EQ(console.front(), "[Error] > Attempt to open log file for appending failed: " + std::string(c.failure));
    EXPECT_EQ(console.back(), "[Info] > [Executable] line 9");
    EXPECT_EQ(console.size(), 11U);
  }
}

// The clean-up after a rotation deletes only our own regular files of the archive form that carry the
// identifier, looked at without following links.
TEST_F(PlantedLogEntryTest, CleanUpLeavesEverythingButOurOwnArchivesAlone) {
  if (!testing::supportsUserAttributes(logFolder.path())) GTEST_SKIP() << "no user extended attributes here";
  testing::TemporaryFolder elsewhere;
  const auto mark = [](const std::string& path) {
    testing::setAttribute(path, Attributes::identifierAttribute, "mac_exe.log");
    testing::setAttribute(path, Attributes::archivedAttribute, "946684800");
  };
  struct Planted {
    std::string name;
    std::string target;  // what it points at, checked as well; empty for none
  };
  std::vector<Planted> planted;
  {
    const auto target = elsewhere / "marked.txt";
    testing::writeText(target, "marked, but not ours to delete\n");
    mark(target);
    std::filesystem::create_symlink(target, logFolder / "mac_exe_2000-01-01_000000.log");
    planted.push_back({"mac_exe_2000-01-01_000000.log", target});
  }
  if (!OtherUser::unavailableReason()) {
    const auto foreign = logFolder / "mac_exe_2000-01-01_000001.log";
    testing::writeText(foreign, "another user's\n");
    mark(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), OtherUser::id, OtherUser::group), 0);
    planted.push_back({"mac_exe_2000-01-01_000001.log", ""});
  } else {
    std::cout << "[  SKIPPED ] archive of another user: " << *OtherUser::unavailableReason() << "\n";
  }
  std::vector<std::pair<Snapshot, Snapshot>> before;
  for (const auto& p : planted) before.emplace_back(Snapshot::of(logFolder / p.name), Snapshot::of(p.target));
  // One of our own older archives, which must go.
  const auto ownOld = logFolder / "mac_exe_2000-01-02_000000.log";
  testing::writeText(ownOld, "old\n");
  mark(ownOld);

  {
    TovraLogger logger(consoleFd(), 200);
    logger.setLogPath(logFolder.path());
    for (int i = 0; i < 10; ++i) logger.log(std::string(40, 'x'), LogLevel::info, TovraProcess::executable);
  }

  EXPECT_FALSE(testing::fileExists(ownOld)) << "our own old archive stayed";
  for (std::size_t i = 0; i < planted.size(); ++i) {
    SCOPED_TRACE(planted[i].name);
    EXPECT_EQ(Snapshot::of(logFolder / planted[i].name), before[i].first);
    EXPECT_EQ(Snapshot::of(planted[i].target), before[i].second);
  }
}

}  // namespace
}  // namespace tovra
