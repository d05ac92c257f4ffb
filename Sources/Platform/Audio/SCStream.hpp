#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "Platform/Audio/ScreenCaptureKit.hpp"
#include "Platform/Foundation/NSError.hpp"
#include "Platform/Foundation/NSObject.hpp"

namespace platform {

class AudioBackend;
class BackendStream;
class DispatchQueue;

// A capture of one display's content and of the system's audio, delivered to its outputs.
//
// - Outputs are held weakly: an output that is gone gets nothing, and the stream never keeps its
//   owner alive. Each output's buffers are handed over on its queue one after another, in capture
//   order (a buffer's job starts only once the previous one of that output has returned), while the
//   screen and the audio output may well run at the same time on a concurrent queue.
// - startCapture() opens and starts a loopback stream of the backend's default output device in the
//   configured format; audio may arrive before the completion has run. stopCapture() stops it (the
//   backend's barrier) before its completion runs; buffers already queued may still arrive after.
// - A loopback stream that fails on its own ends the capture and tells the delegate.
// - Every member may be called from any thread. Hold the stream in a std::shared_ptr (makeStream
//   does): outputs are handed the stream through it. Destroying a running stream stops its loopback
//   stream; queued buffers are then dropped.
class SCStream : public NSObject, public std::enable_shared_from_this<SCStream> {
 public:
  using CompletionHandler = std::function<void(std::shared_ptr<NSError>)>;

  SCStream(std::shared_ptr<AudioBackend> backend, DispatchQueue& completionQueue,
           std::shared_ptr<SCContentFilter> filter, const SCStreamConfiguration& configuration,
           std::weak_ptr<SCStreamDelegate> delegate);
  ~SCStream() override;
  SCStream(const SCStream&) = delete;
  SCStream& operator=(const SCStream&) = delete;

  // False, with the error in *error when given, when the platform refuses the output.
  bool addStreamOutput(const std::shared_ptr<SCStreamOutput>& output, SCStreamOutputType type,
                       DispatchQueue& sampleHandlerQueue, std::shared_ptr<NSError>* error);
  void startCapture(CompletionHandler completionHandler);
  void stopCapture(CompletionHandler completionHandler);

  const std::shared_ptr<SCContentFilter>& filter() const noexcept;
  const SCStreamConfiguration& configuration() const noexcept;
  // The number of outputs registered for that type.
  std::size_t outputCount(SCStreamOutputType type) const;
  bool isCapturing() const;

 private:
  struct Core;

  void rememberOwner();
  // Opens and starts the loopback when audio is captured; the error the start completes with.
  std::shared_ptr<NSError> startLoopback();

  std::shared_ptr<Core> core_;
  std::mutex controlMutex_;  // start, stop and the loopback; never taken by a callback
  std::unique_ptr<BackendStream> loopback_;
};

}  // namespace platform
