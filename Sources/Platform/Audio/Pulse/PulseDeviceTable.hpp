#pragma once

// The server's sinks and sources as backend devices. The server numbers sinks and sources apart and
// reuses its numbers, and a restarted server starts afresh, so every device gets an id of our own
// from a counter that never goes back. Each update returns the changes it made, for the caller to
// report to observers once it holds no lock.
//
// Not thread-safe: the owner guards it.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Audio/AudioBackend.hpp"

namespace platform {

struct PulseDeviceKey {
  bool isSink = false;
  std::uint32_t index = 0;  // the server's index among its sinks or its sources
  friend auto operator<=>(const PulseDeviceKey&, const PulseDeviceKey&) = default;
};

// What the server says of one sink or source.
struct PulseDeviceInfo {
  std::string name;         // the server's name: our UID
  std::string description;  // for people: our name
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  bool isMonitor = false;          // a source that mirrors a sink
  std::string monitorSourceName;   // sinks: the source that mirrors it
};

class PulseDeviceTable {
 public:
  struct Constants {
    // Ids below this stay free for the system object and whatever else the stand-ins number low.
    static constexpr BackendDeviceID firstDeviceID = 100;
    // The stand-ins number the objects they make from here on; devices stay below.
    static constexpr BackendDeviceID endOfDeviceIDs = 0x4000'0000;
  };

  struct Entry {
    PulseDeviceKey key;
    BackendDevice device;
    std::string monitorSourceName;
  };
  using Changes = std::vector<BackendDeviceChange>;

  // Adds the device (an `added` change) or refreshes what is known of it (no change). A device that
  // is the default by name becomes the default now.
  Changes update(const PulseDeviceKey& key, const PulseDeviceInfo& info);
  Changes remove(const PulseDeviceKey& key);
  // The server's default source and sink by name; unknown names give no default until such a
  // device appears.
  Changes setDefaults(std::string_view sourceName, std::string_view sinkName);
  // The server is gone: every device is removed, and the defaults with them.
  Changes clear();

  std::vector<BackendDevice> devices() const;
  const Entry* find(BackendDeviceID id) const;
  BackendDeviceID defaultInput() const noexcept { return defaultInput_; }
  BackendDeviceID defaultOutput() const noexcept { return defaultOutput_; }

 private:
  BackendDeviceID idNamed(std::string_view name, bool sink) const;
  void resolveDefaults(Changes& changes);
  BackendDeviceChange defaultChange(BackendDeviceChange::Kind kind, BackendDeviceID id) const;

  std::vector<Entry> entries_;  // in the order the devices appeared
  BackendDeviceID nextID_ = Constants::firstDeviceID;
  std::string defaultSourceName_;
  std::string defaultSinkName_;
  BackendDeviceID defaultInput_ = noBackendDevice;
  BackendDeviceID defaultOutput_ = noBackendDevice;
};

}  // namespace platform
