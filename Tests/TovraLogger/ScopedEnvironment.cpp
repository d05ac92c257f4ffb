/*
 * Remembers each variable's earlier value before changing it and restores them in reverse order,
 * so a name set twice ends at its first value; tzset follows each round of changes so that a new
 * TZ takes effect.
 */
#include "ScopedEnvironment.hpp"

#include <time.h>

#include <cstdlib>

namespace tovra::testing {

namespace {
void apply(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}
}  // namespace

void ScopedEnvironment::set(const std::string& name, const std::optional<std::string>& value) {
  const char* current = std::getenv(name.c_str());
  saved_.emplace_back(name, current ? std::optional<std::string>(current) : std::nullopt);
  apply(name, value);
  ::tzset();
}

ScopedEnvironment::~ScopedEnvironment() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  ::tzset();
}

}  // namespace tovra::testing
