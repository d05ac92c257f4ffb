#pragma once

#include <exception>
#include <memory>
#include <string>

#include "Platform/Foundation/NSError.hpp"

namespace platform {

// A platform call that fails with an NSError throws it wrapped in this exception; what() is the
// error's default textual description, and error() hands the error object itself on unchanged.
class NSErrorException : public std::exception {
 public:
  explicit NSErrorException(std::shared_ptr<NSError> error);

  const char* what() const noexcept override { return description_.c_str(); }
  const std::shared_ptr<NSError>& error() const noexcept { return error_; }

 private:
  std::shared_ptr<NSError> error_;
  std::string description_;
};

}  // namespace platform
