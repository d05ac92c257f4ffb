#include "Platform/Audio/AudioBackendRegistry.hpp"

#include <algorithm>
#include <utility>

namespace platform {

AudioBackendRegistry& AudioBackendRegistry::shared() {
  // Never destroyed: a backend made late in the process's life must still find it.
  static auto* registry = new AudioBackendRegistry();
  return *registry;
}

void AudioBackendRegistry::add(std::string name, Factory factory) {
  const std::lock_guard lock(mutex_);
  const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == name; });
  if (found != entries_.end()) {
    found->factory = std::move(factory);
    return;
  }
  entries_.push_back(Entry{std::move(name), std::move(factory)});
}

std::vector<std::string> AudioBackendRegistry::names() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const auto& entry : entries_) names.push_back(entry.name);
  return names;
}

std::shared_ptr<AudioBackend> AudioBackendRegistry::make(std::string_view name) const {
  Factory factory;
  {
    const std::lock_guard lock(mutex_);
    const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == name; });
    if (found == entries_.end() || !found->factory) return nullptr;
    factory = found->factory;
  }
  return factory();  // outside the lock: a backend may take a while to connect
}

void AudioBackendRegistry::setInfoLog(InfoLog log) {
  auto shared = log ? std::make_shared<const InfoLog>(std::move(log)) : nullptr;
  const std::lock_guard lock(mutex_);
  infoLog_ = std::move(shared);
}

void AudioBackendRegistry::info(std::string_view message) const {
  std::shared_ptr<const InfoLog> log;
  {
    const std::lock_guard lock(mutex_);
    log = infoLog_;
  }
  if (log) (*log)(message);  // outside the lock: the sink may take its time
}

}  // namespace platform
