#pragma once

// The names under which the stand-ins consult the backend's fault plan (FaultPlan.hpp), so that a
// test plans a fault by the same name on every backend. The subject is given with each.

#include <string_view>

namespace platform::CaptureLayerFaults {

// The capture device's lock fails with the planned error. Subject: the device's UID.
inline constexpr std::string_view lockForConfiguration = "lockForConfiguration";
// No device input can be made of the device: the planned error. Subject: the UID.
inline constexpr std::string_view makeDeviceInput = "makeDeviceInput";
// Sessions refuse the device's input (any planned fault). Subject: the UID.
inline constexpr std::string_view canAddInput = "canAddInput";
// Sessions refuse every output (any planned fault). No subject.
inline constexpr std::string_view canAddOutput = "canAddOutput";
// The capture layer reports no default audio device, whatever the backend says. No subject.
inline constexpr std::string_view defaultDevice = "defaultDevice";
// The audio data outputs hand out sample buffers whose PCM buffers get no writable buffer list
// (CMSampleBuffer::makeWithReadOnlyBufferList; any planned fault). No subject. Consulted per buffer
// only while the plan holds any fault, and then not counted.
inline constexpr std::string_view readOnlyBufferList = "readOnlyBufferList";
// A Core Audio property read returns the planned status and writes nothing. Subject:
// propertySubject(object, selector).
inline constexpr std::string_view getPropertyDataSize = "AudioObjectGetPropertyDataSize";
inline constexpr std::string_view getPropertyData = "AudioObjectGetPropertyData";

}  // namespace platform::CaptureLayerFaults
