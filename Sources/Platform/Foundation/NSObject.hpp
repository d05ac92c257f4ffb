#pragma once

namespace platform {

// Common base of everything that travels as a notification's object (capture sessions, devices,
// errors). Notifications compare senders by the address of this base, so one object has one identity.
class NSObject {
 public:
  virtual ~NSObject() = default;
};

}  // namespace platform
