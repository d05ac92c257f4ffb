/*
 * Tests how the documents folder is found from HOME, XDG_CONFIG_HOME and user-dirs.dirs, and how
 * paths are made absolute, joined and turned into file URLs. The folder lookup takes its variables
 * from a function passed in, so the tests supply a map instead of changing the process
 * environment.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>

#include "LogFiles.hpp"
#include "TemporaryFolder.hpp"
#include "TovraLogger/FilePaths.hpp"
#include "TovraLogger/UserDirectories.hpp"

namespace tovra {
namespace {

using testing::TemporaryFolder;
using testing::writeText;

struct DocumentsCase {
  const char* name;
  const char* homeUserDirs;    // content of $HOME/.config/user-dirs.dirs, or none
  const char* configUserDirs;  // content of $XDG_CONFIG_HOME/user-dirs.dirs (set when not none)
  std::string expected;        // "~" stands for the home folder
};

TEST(UserDirectoriesTest, FindsTheDocumentsFolder) {
  // Three cases are near misses: a commented assignment, a key that merely begins with the right
  // name, and $HOMEX, which merely begins with $HOME. All of them must fall back to Documents
  // below the home folder, as must a relative value.
  const std::vector<DocumentsCase> cases{
      {"no file", nullptr, nullptr, "~/Documents"},
      {"below home", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", nullptr, "~/Docs"},
      {"absolute", "XDG_DOCUMENTS_DIR=\"/srv/shared docs\"\n", nullptr, "/srv/shared docs"},
      {"commented out and other keys",
       "# XDG_DOCUMENTS_DIR=\"$HOME/No\"\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIRX=\"/x\"\n", nullptr,
       "~/Documents"},
      {"relative value is invalid", "XDG_DOCUMENTS_DIR=\"Docs\"\n", nullptr, "~/Documents"},
      {"later assignment wins", "XDG_DOCUMENTS_DIR=\"$HOME/A\"\n  XDG_DOCUMENTS_DIR=\"$HOME/B\"\n", nullptr, "~/B"},
      {"escaped quote", "XDG_DOCUMENTS_DIR=\"$HOME/say \\\"hi\\\"\"\n", nullptr, "~/say \"hi\""},
      {"$HOMEX is no home", "XDG_DOCUMENTS_DIR=\"$HOMEX/Docs\"\n", nullptr, "~/Documents"},
      {"config home wins", "XDG_DOCUMENTS_DIR=\"$HOME/FromHome\"\n", "XDG_DOCUMENTS_DIR=\"$HOME/FromConfig\"\n",
       "~/FromConfig"},
  };
  for (const auto& c : cases) {
    TemporaryFolder home;
    std::map<std::string, std::string> variables{{"HOME", home.path()}};
    if (c.homeUserDirs) {
      std::filesystem::create_directories(home / ".config");
      writeText(home / ".config/user-dirs.dirs", c.homeUserDirs);
    }
    if (c.configUserDirs) {
      std::filesystem::create_directories(home / "cfg");
      writeText(home / "cfg/user-dirs.dirs", c.configUserDirs);
      variables["XDG_CONFIG_HOME"] = home / "cfg";
    }
    // A name that is not in the map is answered with none, as for an unset variable;
    // XDG_CONFIG_HOME is present only in the case that gives it a file.
    const auto found = UserDirectories::documentsFolder([&](std::string_view name) -> std::optional<std::string> {
      const auto it = variables.find(std::string(name));
      if (it == variables.end()) return std::nullopt;
      return it->second;
    });
    std::string expected = c.expected;
    // The home folder is new for every case, so its path is put in here: "~/Docs" becomes the
    // temporary path followed by "/Docs".
    if (expected.front() == '~') expected = home.path() + expected.substr(1);
    EXPECT_EQ(found, expected) << c.name;
  }
}

TEST(UserDirectoriesTest, NoHomeGivesNoFolder) {
  EXPECT_EQ(UserDirectories::documentsFolder([](std::string_view) { return std::optional<std::string>{}; }),
            std::nullopt);
  // An empty HOME counts as no HOME; otherwise the result would be "/Documents" at the root.
  EXPECT_EQ(UserDirectories::documentsFolder([](std::string_view) { return std::optional<std::string>{""}; }),
            std::nullopt);
}

TEST(FilePathsTest, AbsolutePathsAndFileURLs) {
  const std::string cwd = std::filesystem::current_path().string();
  // Trailing slashes go, however many there are, except that the root stays "/"; joining to the
  // root must not double the slash.
  EXPECT_EQ(absolutePath("logs/"), cwd + "/logs");
  EXPECT_EQ(absolutePath("/var/log//"), "/var/log");
  EXPECT_EQ(absolutePath("/"), "/");
  EXPECT_EQ(joinPath("/", "mac_exe.log"), "/mac_exe.log");
  EXPECT_EQ(fileURLString("/tmp/my logs/mac_exe.log"), "file:///tmp/my%20logs/mac_exe.log");
  // Escaping works on bytes, so the two UTF-8 bytes of "ü" become %C3%BC. The slashes stay, and
  // "%" itself becomes %25.
  EXPECT_EQ(fileURLString("/a%b/\xC3\xBC#?"), "file:///a%25b/%C3%BC%23%3F");
}

}  // namespace
}  // namespace tovra
