/*
 * Captures the type, permissions, owner, content and extended attributes of one path entry as
 * plain values, so that two snapshots can be compared with == and printed when they differ.
 */
#include "Support/FileSnapshot.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace tovra::testing {

FileSnapshot FileSnapshot::of(const std::string& path) {
  FileSnapshot snapshot;
  struct stat status {};
  // Any lstat failure, not just a missing entry, gives the default snapshot with exists false.
  if (::lstat(path.c_str(), &status) != 0) return snapshot;
  snapshot.exists = true;
  // st_mode holds the file type as well as the permissions, so a file replaced by a link shows up
  // here.
  snapshot.mode = status.st_mode;
  snapshot.owner = status.st_uid;
  if (S_ISREG(status.st_mode)) {
    std::ifstream file(path, std::ios::binary);
    snapshot.content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  if (S_ISLNK(status.st_mode)) {
    std::vector<char> target(4096);
    const ssize_t size = ::readlink(path.c_str(), target.data(), target.size());
    if (size > 0) snapshot.linkTarget.assign(target.data(), static_cast<std::size_t>(size));
  }
  std::vector<char> names(4096);
  const ssize_t size = ::llistxattr(path.c_str(), names.data(), names.size());
  // The names come back to back, each ended by a null: "user.a" and "user.b" take 14 bytes, and at
  // goes 0, 7, 14. An error or an empty list skips the loop.
  for (ssize_t at = 0; size > 0 && at < size;) {
    const std::string name(names.data() + at);
    at += static_cast<ssize_t>(name.size()) + 1;
    std::vector<char> value(4096);
    const ssize_t length = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    // An attribute whose value can't be read is still recorded, with "?" as its value.
    snapshot.attributes[name] = length >= 0 ? std::string(value.data(), static_cast<std::size_t>(length)) : "?";
  }
  return snapshot;
}

void PrintTo(const FileSnapshot& s, std::ostream* out) {
  if (!s.exists) {
    *out << "(missing)";
    return;
  }
  *out << "mode " << std::oct << s.mode << std::dec << ", uid " << s.owner << ", content \"" << s.content << "\"";
  if (!s.linkTarget.empty()) *out << ", link to " << s.linkTarget;
  for (const auto& [name, value] : s.attributes) *out << ", " << name << "=" << value;
}

}  // namespace tovra::testing
