/*
 * Helpers that read log files back, take their lines apart and handle extended attributes for the
 * logger tests. Text flows from readText through readLines into rests, which strips the dates so
 * that lines can be compared exactly. Failed writes throw, while failed reads give an empty or
 * missing result.
 */
#include "LogFiles.hpp"

#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace tovra::testing {

// A file that cannot be opened gives an empty text, the same as an empty file.
std::string readText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void writeText(const std::string& path, std::string_view text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!file) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream text(readText(path));
  // The newline is dropped and a final one adds no empty line, while a last line without one still
  // counts.
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::optional<DatedLine> splitDate(const std::string& line) {
  // Checks the digits' layout only, so a month of 99 would pass.
  static const std::regex dated(R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}) (.*)$)");
  std::smatch match;
  if (!std::regex_match(line, match, dated)) return std::nullopt;
  return DatedLine{match[1], match[2]};
}

std::vector<std::string> rests(const std::vector<std::string>& lines) {
  std::vector<std::string> result;
  for (const auto& line : lines) {
    const auto split = splitDate(line);
    // An undated line keeps its place, so the result has one entry per input line.
    result.push_back(split ? split->rest : "<undated> " + line);
  }
  return result;
}

std::uint64_t countedCharacters(const std::vector<std::string>& lines) {
  std::uint64_t count = 0;
  for (const auto& line : lines) {
    if (line != "-- ** ** ** --") count += line.size();
  }
  return count;
}

std::vector<std::string> archiveNames(const std::string& folder) {
  static const std::regex archive(R"(^mac_exe_\d{4}-\d{2}-\d{2}_\d{6}\.log$)");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, archive)) names.push_back(name);
  }
  // Directory order is unspecified. The fixed-width dates make name order the order of time.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> attribute(const std::string& path, const char* name) {
  std::array<char, 256> value{};
  const ssize_t size = ::getxattr(path.c_str(), name, value.data(), value.size());
  // Covers a missing attribute as well as a value longer than 256 bytes. An empty value gives an
  // empty string instead.
  if (size < 0) return std::nullopt;
  return std::string(value.data(), static_cast<std::size_t>(size));
}

void setAttribute(const std::string& path, const char* name, std::string_view value) {
  // Flags of 0 create the attribute or replace an existing one.
  if (::setxattr(path.c_str(), name, value.data(), value.size(), 0) != 0) {
    throw std::runtime_error("setxattr failed on " + path);
  }
}

bool supportsUserAttributes(const std::string& folder) {
  // Tries it on a real file, which is removed again whatever the outcome. A folder that cannot be
  // written throws instead of giving false.
  const std::string probe = folder + "/.attribute-probe";
  writeText(probe, "");
  const bool supported = ::setxattr(probe.c_str(), "user.tovra.probe", "1", 1, 0) == 0;
  ::unlink(probe.c_str());
  return supported;
}

}  // namespace tovra::testing
