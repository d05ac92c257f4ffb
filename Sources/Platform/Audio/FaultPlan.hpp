#pragma once

// Planned failures of platform calls: a test names a call (and optionally the object it is made on)
// and the status or error it is to fail with; the stand-in asks the plan before it acts. One plan
// belongs to one backend, so tests that build their own backend never share faults.
//
// Call names are the platform's own names ("AudioDeviceStart", "lockForConfiguration",
// "startCapture", ...). The subject is whatever the stand-in names the object by (a device UID, an
// object id in decimal); an empty subject matches every object. A subject-specific fault wins.
//
// Cheap when nothing is planned (one relaxed atomic load), so stand-ins may ask on every call.

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "Platform/Foundation/NSError.hpp"
#include "Platform/Media/CoreMedia.hpp"

namespace platform {

class FaultPlan {
 public:
  // A status for calls that return one, an error for calls that fail with an error object.
  using Fault = std::variant<OSStatus, std::shared_ptr<NSError>>;

  // Until cleared; `times` > 0 limits it to that many matching calls.
  void fail(std::string_view call, std::string_view subject, Fault fault, std::size_t times = 0);
  void clear(std::string_view call, std::string_view subject = {});
  // Every fault planned for the call, whatever its subject.
  void clearCall(std::string_view call);
  void clearAll();

  // Whether any fault is planned at all: one relaxed load, for paths that run per buffer and then
  // skip check() (and its count) while the plan is empty.
  bool anyPlanned() const noexcept { return anyPlanned_.load(std::memory_order_relaxed); }

  // The fault planned for this call now, counting the call whether it fails or not.
  std::optional<Fault> check(std::string_view call, std::string_view subject = {});
  // The status of a planned fault (an error fault reads as `errorStatus`), noErr when none.
  OSStatus checkStatus(std::string_view call, std::string_view subject = {}, OSStatus errorStatus = -1);
  // The error of a planned fault (a status fault becomes an NSError of NSOSStatusErrorDomain), null
  // when none.
  std::shared_ptr<NSError> checkError(std::string_view call, std::string_view subject = {});

  // How many times the call was checked on that subject (empty: on any subject).
  std::size_t callCount(std::string_view call, std::string_view subject = {}) const;

 private:
  struct Planned {
    Fault fault;
    std::size_t remaining;  // 0: unlimited
  };
  using Key = std::pair<std::string, std::string>;

  mutable std::mutex mutex_;
  std::atomic<bool> anyPlanned_{false};
  std::map<Key, Planned, std::less<>> faults_;
  std::map<Key, std::size_t, std::less<>> calls_;
  std::map<std::string, std::size_t, std::less<>> callsByName_;
};

}  // namespace platform
