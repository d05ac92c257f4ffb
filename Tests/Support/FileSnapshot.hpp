#pragma once

#include <sys/types.h>

#include <map>
#include <ostream>
#include <string>

namespace tovra::testing {

// What an entry of the file system looks like, seen without following a link, so that a test can
// check that something planted, or what it points at, was left exactly as it was.
struct FileSnapshot {
  bool exists = false;
  mode_t mode = 0;
  uid_t owner = 0;
  std::string content;     // of a regular file
  std::string linkTarget;  // of a symbolic link
  std::map<std::string, std::string> attributes;  // extended attributes, of the entry itself

  static FileSnapshot of(const std::string& path);
  bool operator==(const FileSnapshot&) const = default;
};

void PrintTo(const FileSnapshot& snapshot, std::ostream* out);

}  // namespace tovra::testing
