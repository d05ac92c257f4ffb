/*
 * Keeps the list of server devices and works out which of them are the defaults, turning every
 * edit into an ordered list of changes. The default names are stored apart from the resolved ids,
 * because the server may name a default before its device is known. update(), remove(),
 * setDefaults() and clear() therefore all end in resolveDefaults(), which compares the newly
 * resolved ids with the last ones.
 */
#include "Platform/Audio/Pulse/PulseDeviceTable.hpp"

#include <algorithm>
#include <utility>

namespace platform {

namespace {

// Leaves the id alone, so a refresh keeps the identity under which observers know the device.
void fill(BackendDevice& device, const PulseDeviceKey& key, const PulseDeviceInfo& info) {
  device.uid = info.name;
  device.name = info.description.empty() ? info.name : info.description;
  device.inputStreams.clear();
  device.outputStreams.clear();
  // A sink's recorded side is its monitor, which the server lists as a source of its own.
  (key.isSink ? device.outputStreams : device.inputStreams).push_back(info.channels);
  device.nominalSampleRate = static_cast<double>(info.rate);
  device.isCaptureDevice = !key.isSink && !info.isMonitor;
}

}  // namespace

PulseDeviceTable::Changes PulseDeviceTable::update(const PulseDeviceKey& key, const PulseDeviceInfo& info) {
  Changes changes;
  const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  if (found != entries_.end()) {
    fill(found->device, key, info);
    found->monitorSourceName = info.monitorSourceName;
  } else {
    if (nextID_ >= Constants::endOfDeviceIDs) return changes;  // out of ids: refuse the device
    Entry entry{key, {}, info.monitorSourceName};
    entry.device.id = nextID_++;
    fill(entry.device, key, info);
    entries_.push_back(entry);
    changes.push_back({BackendDeviceChange::Kind::added, entry.device});
  }
  // Runs after the insertion so that the new device can be found. If "mic" was named the default
  // source earlier and now arrives as the first device, the changes are `added` for id 100, then
  // `defaultInputChanged` for 100.
  resolveDefaults(changes);
  return changes;
}

PulseDeviceTable::Changes PulseDeviceTable::remove(const PulseDeviceKey& key) {
  Changes changes;
  const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  if (found == entries_.end()) return changes;
  // Copied before the erase, which destroys the entry, so that the change can still describe the
  // device.
  const BackendDevice gone = found->device;
  entries_.erase(found);
  changes.push_back({BackendDeviceChange::Kind::removed, gone});
  resolveDefaults(changes);
  return changes;
}

PulseDeviceTable::Changes PulseDeviceTable::setDefaults(std::string_view sourceName, std::string_view sinkName) {
  defaultSourceName_ = sourceName;
  defaultSinkName_ = sinkName;
  Changes changes;
  resolveDefaults(changes);
  return changes;
}

PulseDeviceTable::Changes PulseDeviceTable::clear() {
  Changes changes;
  for (const auto& entry : entries_) changes.push_back({BackendDeviceChange::Kind::removed, entry.device});
  entries_.clear();
  defaultSourceName_.clear();
  defaultSinkName_.clear();
  // With no names left both defaults resolve to none, and a change is reported for each one that
  // was set.
  resolveDefaults(changes);
  return changes;
}

std::vector<BackendDevice> PulseDeviceTable::devices() const {
  std::vector<BackendDevice> devices;
  devices.reserve(entries_.size());
  for (const auto& entry : entries_) devices.push_back(entry.device);
  return devices;
}

const PulseDeviceTable::Entry* PulseDeviceTable::find(BackendDeviceID id) const {
  const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.device.id == id; });
  return found == entries_.end() ? nullptr : &*found;
}

BackendDeviceID PulseDeviceTable::idNamed(std::string_view name, bool sink) const {
  if (name.empty()) return noBackendDevice;
  for (const auto& entry : entries_) {
    // Sinks and sources are matched apart, so a default source name can never select a sink.
    if (entry.key.isSink == sink && entry.device.uid == name) return entry.device.id;
  }
  return noBackendDevice;
}

void PulseDeviceTable::resolveDefaults(Changes& changes) {
  const auto input = idNamed(defaultSourceName_, false);
  // Compares ids, not names: setting the same defaults again reports nothing.
  if (input != defaultInput_) {
    defaultInput_ = input;
    changes.push_back(defaultChange(BackendDeviceChange::Kind::defaultInputChanged, input));
  }
  const auto output = idNamed(defaultSinkName_, true);
  if (output != defaultOutput_) {
    defaultOutput_ = output;
    changes.push_back(defaultChange(BackendDeviceChange::Kind::defaultOutputChanged, output));
  }
}

BackendDeviceChange PulseDeviceTable::defaultChange(BackendDeviceChange::Kind kind, BackendDeviceID id) const {
  const auto* entry = find(id);
  // A default that has gone finds no entry, and the change then carries an empty device.
  return {kind, entry != nullptr ? entry->device : BackendDevice{}};
}

}  // namespace platform
