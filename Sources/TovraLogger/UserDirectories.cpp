/*
 * Names the documents folder by reading the user-dirs file line by line, falling back to a default
 * below the home folder. Environment access goes through a lookup function: the overload without
 * arguments supplies one backed by the process, and the other does the work with whichever lookup
 * it is given. Without a home folder there is no result, even if the config folder is known.
 */
#include "TovraLogger/UserDirectories.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "TovraLogger/FilePaths.hpp"

namespace tovra {

namespace {

std::optional<std::string> nonEmpty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> homeFromUserDatabase() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no size to suggest, hence the fixed fallback.
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  struct passwd entry {};
  struct passwd* result = nullptr;
  // A user without an entry is reported as success with a null result, so both are checked.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) {
    return std::nullopt;
  }
  if (result->pw_dir == nullptr || result->pw_dir[0] == '\0') return std::nullopt;
  // Copied out because pw_dir points into the local buffer.
  return std::string(result->pw_dir);
}

// The value of one `KEY="value"` line as the shell would read it; none for a line of another key
// or a value that is neither absolute nor below $HOME (the file's format allows only those).
std::optional<std::string> documentsValue(std::string_view line, const std::string& home) {
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  line.remove_prefix(start);
  const std::string_view key = UserDirectories::Constants::documentsKey;
  if (line.substr(0, key.size()) != key) return std::nullopt;
  line.remove_prefix(key.size());
  // The equals sign must follow at once, so a longer key that shares this prefix is turned away
  // here.
  if (line.empty() || line.front() != '=') return std::nullopt;
  line.remove_prefix(1);

  std::string value;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '\\' && i + 1 < line.size()) {
      value += line[++i];
    } else if (!quoted && (c == ' ' || c == '\t' || c == '#')) {
      break;
    } else {
      value += c;
    }
  }

  constexpr std::string_view homeVariable = "$HOME";
  // Only a whole $HOME is replaced: with home /home/a, $HOME/Docs gives /home/a/Docs, while
  // $HOMER/Docs does not match and, lacking a leading slash, gives none.
  if (value.compare(0, homeVariable.size(), homeVariable) == 0 &&
      (value.size() == homeVariable.size() || value[homeVariable.size()] == '/')) {
    return home + value.substr(homeVariable.size());
  }
  if (!value.empty() && value.front() == '/') return value;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> UserDirectories::documentsFolder() {
  return documentsFolder([](std::string_view name) -> std::optional<std::string> {
    const std::string variable(name);
    if (const char* value = std::getenv(variable.c_str()); value != nullptr && value[0] != '\0') {
      return std::string(value);
    }
    if (name == "HOME") return homeFromUserDatabase();
    return std::nullopt;
  });
}

std::optional<std::string> UserDirectories::documentsFolder(const Environment& environment) {
  const std::optional<std::string> home = nonEmpty(environment("HOME"));
  if (!home) return std::nullopt;

  std::optional<std::string> configHome = nonEmpty(environment("XDG_CONFIG_HOME"));
  // Relative values are invalid for XDG variables and are ignored.
  if (!configHome || configHome->front() != '/') configHome = joinPath(*home, Constants::defaultConfigFolder);

  std::optional<std::string> documents;
  // A file that cannot be opened yields no lines, so the default at the end applies.
  std::ifstream file(joinPath(*configHome, Constants::userDirsFile));
  for (std::string line; std::getline(file, line);) {
    // The file is sourced by shells: a later assignment wins.
    if (auto value = documentsValue(line, *home)) documents = std::move(value);
  }
  if (documents) return documents;
  return joinPath(*home, Constants::defaultDocumentsFolder);
}

}  // namespace tovra
