#include "Platform/Audio/Simulated/SimulatedAudioPlatform.hpp"

#include <utility>

#include "Platform/Runtime/Dispatch.hpp"

namespace platform {

SimulatedAudioPlatform::SimulatedAudioPlatform(std::shared_ptr<SimulatedAudioSystem> system, DispatchQueue* mainQueue)
    : ownMainQueue_(mainQueue == nullptr ? std::make_unique<DispatchQueue>(Constants::ownMainQueueLabel) : nullptr),
      system_(std::move(system)),
      mainQueue_(mainQueue == nullptr ? ownMainQueue_.get() : mainQueue) {}

// The system goes first (its clock stops), then the queue of our own drains what is left on it.
SimulatedAudioPlatform::~SimulatedAudioPlatform() { system_.reset(); }

}  // namespace platform
