/*
 * Builds paths and file URLs as text, asking the system only for the working directory. A relative
 * path is joined to that directory, and "." and ".." stay as they are. The URL is encoded byte by
 * byte from the path as given, without making it absolute first.
 */
#include "TovraLogger/FilePaths.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tovra {

namespace {

std::string currentDirectory() {
  std::vector<char> buffer(256);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    // ERANGE means the buffer was too small, so it doubles; any other failure falls back to the
    // root.
    if (errno != ERANGE) return "/";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

bool allowedInURLPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating zero, so a zero byte has to be ruled out separately.
  return std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr && c != '\0';
}

}  // namespace

std::string absolutePath(std::string_view path) {
  std::string result = (!path.empty() && path.front() == '/') ? std::string(path)
                                                              : joinPath(currentDirectory(), path);
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

std::string joinPath(std::string_view folder, std::string_view name) {
  std::string result(folder);
  if (name.empty()) return result;
  if (result.empty() || result.back() != '/') result += '/';
  result += name;
  return result;
}

std::string fileURLString(std::string_view absolutePath) {
  static constexpr std::array<char, 16> hex{'0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
  std::string url = "file://";
  url.reserve(url.size() + absolutePath.size());
  for (const char character : absolutePath) {
    const auto c = static_cast<unsigned char>(character);
    if (allowedInURLPath(c)) {
      url += character;
    } else {
      url += '%';
      // A space, 0x20, gives hex[2] and hex[0]; the unsigned byte keeps both indexes within 0 to
      // 15.
      url += hex[c >> 4];
      url += hex[c & 0x0F];
    }
  }
  return url;
}

}  // namespace tovra
