#pragma once

// Finds a backend by name without knowing any backend's header: each backend's target registers a
// factory under its name, and start-up asks the registry. A factory returns null when its backend
// cannot start here (no sound server answers); the caller then logs a warning and falls back.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Audio/AudioBackend.hpp"

namespace platform {

class AudioBackendRegistry {
 public:
  using Factory = std::function<std::shared_ptr<AudioBackend>()>;

  // The process's registry; registration happens before main() runs or at its start.
  static AudioBackendRegistry& shared();

  // A later factory of the same name replaces the earlier one.
  void add(std::string name, Factory factory);
  // Names in the order they were first added.
  std::vector<std::string> names() const;
  // Null for an unknown name or a backend that cannot start.
  std::shared_ptr<AudioBackend> make(std::string_view name) const;

  // Where backends send what they would log at info level (the platform has no logger of its own);
  // the program routes it to its log at start-up. Without one such lines are dropped. May be called
  // from any thread; the sink runs on the caller's.
  using InfoLog = std::function<void(std::string_view)>;
  void setInfoLog(InfoLog log);
  void info(std::string_view message) const;

 private:
  struct Entry {
    std::string name;
    Factory factory;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::shared_ptr<const InfoLog> infoLog_;
};

}  // namespace platform
