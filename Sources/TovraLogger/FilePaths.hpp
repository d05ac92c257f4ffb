#pragma once

#include <string>
#include <string_view>

namespace tovra {

// A relative path is taken relative to the current working directory; trailing slashes go.
std::string absolutePath(std::string_view path);

// path + "/" + name without doubling a separator that path already ends with.
std::string joinPath(std::string_view folder, std::string_view name);

// "file://" + the absolute path, percent-encoded like a URL path ("a b" gives "a%20b").
std::string fileURLString(std::string_view absolutePath);

}  // namespace tovra
