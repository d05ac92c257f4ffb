#pragma once

#include <string_view>

namespace tovra::testing {

// The status reply right after a normal start-up (both pipes set up, no "start" and no "getDevices"
// yet), byte for byte as the desktop application receives it.
inline constexpr std::string_view startedUpStatus =
    R"({"systemAudioCaptureState":{"status":"idle","hasError":false,"errorMessage":""},)"
    R"("microphoneCaptureState":{"status":"idle","hasError":false,"errorMessage":""},)"
    R"("systemAudioPipeState":{"status":"ready","hasError":false,"errorMessage":""},)"
    R"("microphonePipeState":{"status":"ready","hasError":false,"errorMessage":""},)"
    R"("getDevicesSocketState":{"status":"unavailable","hasError":false,"errorMessage":""}})";

}  // namespace tovra::testing
