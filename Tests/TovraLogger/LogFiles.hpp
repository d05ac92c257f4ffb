#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::testing {

std::string readText(const std::string& path);
void writeText(const std::string& path, std::string_view text);
std::vector<std::string> readLines(const std::string& path);
bool fileExists(const std::string& path);

// A log line split after its date; none when it does not start with "yyyy-MM-dd HH:mm:ss.SSS ".
struct DatedLine {
  std::string date;
  std::string rest;  // "[Level] > text"
};
std::optional<DatedLine> splitDate(const std::string& line);
// The rests of all lines; a line without a valid date gives "<undated> " + the line.
std::vector<std::string> rests(const std::vector<std::string>& lines);

// Characters as the rotation counts them: every line without its end, the marker not at all.
std::uint64_t countedCharacters(const std::vector<std::string>& lines);

// Names in folder that look like archives: "mac_exe_yyyy-MM-dd_HHmmss.log", sorted.
std::vector<std::string> archiveNames(const std::string& folder);

std::optional<std::string> attribute(const std::string& path, const char* name);
void setAttribute(const std::string& path, const char* name, std::string_view value);
// Whether the folder's file system takes "user." extended attributes.
bool supportsUserAttributes(const std::string& folder);

}  // namespace tovra::testing
