#pragma once

// The device-list reply's JSON form, apart from the manager so that the JSON library reaches only
// the code that encodes.

#include <nlohmann/json.hpp>

#include "Capturing/AudioDeviceManager.hpp"

namespace tovra {

// One entry: "deviceId", "deviceName", "isDefaultDevice", in this order. A list of entries encodes
// as an array (JSONEncoding.hpp), "[]" when empty.
nlohmann::ordered_json toJSON(const AudioDeviceManager::AudioDevice& device);

}  // namespace tovra
