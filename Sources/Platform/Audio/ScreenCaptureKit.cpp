/*
 * Answers the question of what can be captured and makes the streams that capture it, with the
 * backend as the one source of displays, applications, permission and planned faults. A content
 * request first reads the permission state, asks the user if that is undecided, and then queues
 * one job that reports a refusal, a planned fault or a fresh snapshot. Streams made here share the
 * same backend and completion queue. The error and type-text helpers are free functions, so they
 * need no instance.
 */
#include "Platform/Audio/ScreenCaptureKit.hpp"

#include <utility>

#include "Platform/Audio/AudioBackend.hpp"
#include "Platform/Audio/SCStream.hpp"
#include "Platform/Runtime/DispatchQueue.hpp"

namespace platform {

namespace {

// Copies the backend's values into new objects on each call, so the same display from two requests
// is two objects: compare displayID or processID, not pointers.
std::shared_ptr<SCShareableContent> currentContent(const AudioBackend& backend) {
  std::vector<std::shared_ptr<SCDisplay>> displays;
  for (const auto& display : backend.displays()) {
    displays.push_back(std::make_shared<SCDisplay>(display.id, display.width, display.height));
  }
  std::vector<std::shared_ptr<SCRunningApplication>> applications;
  for (const auto& application : backend.runningApplications()) {
    applications.push_back(std::make_shared<SCRunningApplication>(application.processID, application.name,
                                                                  application.bundleIdentifier));
  }
  return std::make_shared<SCShareableContent>(std::move(displays), std::move(applications));
}

}  // namespace

std::shared_ptr<NSError> makeSCStreamError(SCStreamErrorCode code) {
  // Stays empty for a value outside the listed codes, which the enum's long base type permits; the
  // error still carries that code.
  std::string text;
  switch (code) {
    case SCStreamErrorUserDeclined:
      text = "The user declined TCCs for application, window, display capture";
      break;
    case SCStreamErrorFailedToStart:
      text = "The stream failed to start";
      break;
    case SCStreamErrorAttemptToStartStreamState:
      text = "The stream is already capturing";
      break;
    case SCStreamErrorAttemptToStopStreamState:
      text = "The stream is not capturing";
      break;
    case SCStreamErrorFailedToStartAudioCapture:
      text = "The stream failed to start audio capture";
      break;
  }
  return std::make_shared<NSError>(std::string(SCStreamErrorDomain), code, std::move(text));
}

std::string_view description(SCStreamOutputType type) noexcept {
  switch (type) {
    case SCStreamOutputType::screen: return "screen";
    case SCStreamOutputType::audio: return "audio";
    // Takes in microphone as well, so that type reads "custom".
    default: return "custom";
  }
}

ScreenCaptureKit::ScreenCaptureKit(std::shared_ptr<AudioBackend> backend)
    : ScreenCaptureKit(std::move(backend), DispatchQueue::global()) {}

ScreenCaptureKit::ScreenCaptureKit(std::shared_ptr<AudioBackend> backend, DispatchQueue& completionQueue)
    : backend_(std::move(backend)), completionQueue_(completionQueue) {}

void ScreenCaptureKit::getShareableContentExcludingDesktopWindows(
    bool /*excludeDesktopWindows*/, bool /*onScreenWindowsOnly*/,
    SCShareableContent::CompletionHandler completionHandler) {
  // A pointer to the queue itself is captured, not this object, so a pending request does not
  // depend on the ScreenCaptureKit that began it.
  auto* const queue = &completionQueue_;
  // Answers on the completion queue with whatever the backend shows at that moment.
  auto answer = [backend = backend_, queue, completion = std::move(completionHandler)](bool granted) mutable {
    // The backend and the completion are moved out of the outer closure into the job, so answer
    // may be called only once; a second call would queue a job with a null backend.
    queue->async([backend = std::move(backend), granted, completion = std::move(completion)] {
      if (!granted) {
        completion(nullptr, makeSCStreamError(SCStreamErrorUserDeclined));
        return;
      }
      // Checked only after permission is granted: a declined request gets
      // SCStreamErrorUserDeclined whatever fault is planned.
      if (const auto fault = backend->faultPlan().check("getShareableContent")) {
        const auto* error = std::get_if<std::shared_ptr<NSError>>(&*fault);
        if (error != nullptr) {
          completion(nullptr, *error);  // a null error: neither content nor error
        } else {
          // The fault's other alternative is a bare status, which becomes the error's code in the
          // OSStatus domain.
          const auto status = std::get<OSStatus>(*fault);
          completion(nullptr, std::make_shared<NSError>("NSOSStatusErrorDomain", status,
                                                        "The operation couldn't be completed."));
        }
        return;
      }
      completion(currentContent(*backend), nullptr);
    });
  };

  // Exactly one branch runs for a state, which keeps answer to its single use. Granted and refused
  // requests still go through the queue, so a caller sees the same asynchronous order in both
  // cases.
  switch (backend_->permissionState(BackendPermission::screenCapture)) {
    case BackendPermissionState::granted:
      answer(true);
      return;
    case BackendPermissionState::undecided:
      backend_->requestPermission(BackendPermission::screenCapture, std::move(answer));
      return;
    case BackendPermissionState::denied:
    case BackendPermissionState::restricted:
      answer(false);
      return;
  }
}

std::shared_ptr<SCStream> ScreenCaptureKit::makeStream(std::shared_ptr<SCContentFilter> filter,
                                                       const SCStreamConfiguration& configuration,
                                                       std::weak_ptr<SCStreamDelegate> delegate) {
  return std::make_shared<SCStream>(backend_, completionQueue_, std::move(filter), configuration, std::move(delegate));
}

bool ScreenCaptureKit::CGPreflightScreenCaptureAccess() const {
  // Undecided gives false just as denied and restricted do, so false alone does not mean that the
  // user refused.
  return backend_->permissionState(BackendPermission::screenCapture) == BackendPermissionState::granted;
}

}  // namespace platform
