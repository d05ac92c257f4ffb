#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovra::testing {

// Sets (or unsets, with none) environment variables for one test and puts them back afterwards.
// Only for tests that run no other threads while it lives.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tovra::testing
