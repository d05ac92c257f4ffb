#pragma once

namespace platform {

// Quality-of-service classes of dispatch queues. They are recorded for the queue's owner to read;
// the scheduler of this platform does not rank threads by them.
enum class DispatchQoS { unspecified, background, utility, defaultQoS, userInitiated, userInteractive };

}  // namespace platform
