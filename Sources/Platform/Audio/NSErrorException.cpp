#include "Platform/Audio/NSErrorException.hpp"

#include <utility>

namespace platform {

namespace {
std::shared_ptr<NSError> orUnknown(std::shared_ptr<NSError> error) {
  // An exception without an error object would leave error() unusable; stand in a generic one.
  if (error) return error;
  return std::make_shared<NSError>("NSOSStatusErrorDomain", -1, "The operation couldn’t be completed.");
}
}  // namespace

NSErrorException::NSErrorException(std::shared_ptr<NSError> error)
    : error_(orUnknown(std::move(error))), description_(error_->description()) {}

}  // namespace platform
