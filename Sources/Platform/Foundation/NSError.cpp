/*
 * Stores the given texts by moving them in and renders the error as one line, without escaping
 * quotes inside localizedDescription.
 */
#include "Platform/Foundation/NSError.hpp"

#include <utility>

namespace platform {

NSError::NSError(std::string domainName, long errorCode, std::string description)
    : domain(std::move(domainName)), code(errorCode), localizedDescription(std::move(description)) {}

std::string NSError::description() const {
  return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + localizedDescription + "\"";
}

}  // namespace platform
