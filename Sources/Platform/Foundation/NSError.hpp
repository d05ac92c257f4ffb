#pragma once

#include <string>

#include "Platform/Foundation/NSObject.hpp"

namespace platform {

// The platform's error object: a domain, a numeric code and a text meant for people.
struct NSError : NSObject {
  std::string domain;
  long code = 0;
  std::string localizedDescription;

  NSError(std::string domain, long code, std::string localizedDescription);

  // The default textual description:
  //   Error Domain=<domain> Code=<code> "<localizedDescription>"
  std::string description() const;
};

}  // namespace platform
