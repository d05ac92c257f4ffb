#pragma once

#include <string>
#include <string_view>

namespace tovra {

// A path as the log lines show it: between double quotes, so that blanks and an empty path stay
// visible.
inline std::string quotedPath(std::string_view path) {
  std::string text;
  text.reserve(path.size() + 2);
  text += '"';
  text += path;
  text += '"';
  return text;
}

}  // namespace tovra
