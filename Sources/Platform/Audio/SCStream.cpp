/*
 * Turns a loopback recording into sample buffers for registered outputs. The backend's callback
 * wraps the audio frames and queues them in a slot per output, and a job on that output's queue
 * hands them over one by one. Zero-filled screen frames take the same path, paced by the amount of
 * audio that has arrived. The shared state sits in Core, which backend callbacks hold weakly and
 * delivery jobs strongly, so a job can finish after the stream is gone. The capturing flag settles
 * who ends a capture: stopCapture() and loopbackFailed() both swap it to false, and only the one
 * that found it true goes on.
 */
#include "Platform/Audio/SCStream.hpp"

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Audio/AudioBackend.hpp"
#include "Platform/Runtime/DispatchQueue.hpp"

namespace platform {

namespace {

constexpr std::size_t bytesPerPixel = 4;

// One registered output and the buffers waiting for it. A single job at a time drains `pending`, so
// the output sees its buffers one after another in the order they were captured.
struct OutputSlot {
  OutputSlot(std::weak_ptr<SCStreamOutput> receiver, SCStreamOutputType outputType, DispatchQueue& handlerQueue)
      : output(std::move(receiver)), type(outputType), queue(&handlerQueue) {}

  // Weak, so registering an output does not keep it alive.
  const std::weak_ptr<SCStreamOutput> output;
  const SCStreamOutputType type;
  // Not owned: the queue has to outlive the deliveries dispatched to it.
  DispatchQueue* const queue;

  // Guards pending and draining together. draining is true from the moment a job is about to be
  // dispatched until that job finds pending empty.
  std::mutex mutex;
  std::deque<CMSampleBufferRef> pending;
  bool draining = false;
};

}  // namespace

// What the backend's callbacks and the delivery jobs share with the stream; it outlives the stream
// for as long as one of them still runs.
struct SCStream::Core {
  Core(std::shared_ptr<AudioBackend> audioBackend, DispatchQueue& completions, std::shared_ptr<SCContentFilter> content,
       const SCStreamConfiguration& settings, std::weak_ptr<SCStreamDelegate> streamDelegate)
      : backend(std::move(audioBackend)), completionQueue(completions), filter(std::move(content)),
        configuration(settings), delegate(std::move(streamDelegate)) {}

  const std::shared_ptr<AudioBackend> backend;
  // A plain reference, so the queue must outlive Core, which running jobs may keep alive longer
  // than the stream.
  DispatchQueue& completionQueue;
  const std::shared_ptr<SCContentFilter> filter;
  const SCStreamConfiguration configuration;
  const std::weak_ptr<SCStreamDelegate> delegate;

  // Set once the stream is known to be owned by a shared_ptr; outputs get the stream through it.
  std::mutex selfMutex;
  // Weak, because the stream owns Core and a strong pointer back would keep both alive for good.
  std::weak_ptr<SCStream> self;

  std::mutex outputsMutex;  // never held while an output runs or while the loopback stops
  std::vector<std::shared_ptr<OutputSlot>> outputs;

  std::atomic<bool> capturing{false};
  // Touched only by the loopback's callbacks (one at a time) and before its start.
  double framesSinceScreenFrame = 0.0;
  bool screenFrameDue = true;

  std::weak_ptr<SCStream> stream() {
    const std::lock_guard lock(selfMutex);
    return self;
  }

  // Returns a copy of the matching slots, so that outputsMutex is free again before buffers are
  // queued.
  std::vector<std::shared_ptr<OutputSlot>> outputsOf(SCStreamOutputType type) {
    std::vector<std::shared_ptr<OutputSlot>> found;
    const std::lock_guard lock(outputsMutex);
    for (const auto& slot : outputs) {
      if (slot->type == type) found.push_back(slot);
    }
    return found;
  }

  // Starts a job only when none is draining the slot: if three buffers arrive while one runs, they
  // just join pending. The push and the test of the flag share one lock with drain()'s check for
  // empty, so a buffer cannot be left behind by a job that is about to end. The job holds core and
  // slot, which keeps both alive until it is done.
  static void enqueue(const std::shared_ptr<Core>& core, const std::shared_ptr<OutputSlot>& slot,
                      CMSampleBufferRef buffer) {
    {
      const std::lock_guard lock(slot->mutex);
      slot->pending.push_back(std::move(buffer));
      if (slot->draining) return;
      slot->draining = true;
    }
    core->backend->deliveries().dispatch(*slot->queue, [core, slot] { core->drain(*slot); });
  }

  void drain(OutputSlot& slot) {
    for (;;) {
      CMSampleBufferRef buffer;
      {
        const std::lock_guard lock(slot.mutex);
        if (slot.pending.empty()) {
          slot.draining = false;
          return;
        }
        buffer = std::move(slot.pending.front());
        slot.pending.pop_front();
      }
      // Looked up for each buffer, after the slot's mutex is released, so a slow output does not
      // block enqueue(). The strong pointers keep output and stream alive during the call.
      const auto output = slot.output.lock();
      const auto owner = stream().lock();
      if (!output || !owner) continue;  // nobody to hand it to: dropped
      try {
        output->stream(*owner, buffer, slot.type);
      } catch (...) {
        // An output that throws loses that buffer only; the pipeline goes on.
      }
    }
  }

  void deliverFrames(const std::shared_ptr<Core>& core, const BackendFrames& frames, const BackendStreamFormat& format) {
    if (frames.frames == 0 || frames.planes.empty()) return;
    deliverScreenFrameIfDue(core, frames.frames, format.sampleRate);
    // The first plane carries the samples of all channels: 480 stereo frames are 960 floats.
    const auto sampleCount = static_cast<std::size_t>(frames.frames) * format.channels;
    auto buffer = CMSampleBuffer::makeFloat32(std::span<const float>(frames.planes[0], sampleCount), format.channels,
                                              format.sampleRate, true);
    if (!buffer) return;
    for (const auto& slot : outputsOf(SCStreamOutputType::audio)) enqueue(core, slot, buffer);
  }

  // Screen frames follow the audio clock: one at the first hand-over, then one whenever the minimum
  // frame interval's worth of audio has passed.
  void deliverScreenFrameIfDue(const std::shared_ptr<Core>& core, std::uint32_t frameCount, double sampleRate) {
    const auto interval = configuration.minimumFrameInterval();
    // An interval of 1/60 s at 48 kHz is 800 audio frames. With hand-overs of 480, the first
    // leaves 480, too few, and the second reaches 960, so a screen frame goes out on every second
    // one. An invalid interval gives 0, which means one per hand-over.
    const double framesPerScreenFrame = interval.isValid() ? interval.seconds() * sampleRate : 0.0;
    framesSinceScreenFrame += frameCount;
    if (!screenFrameDue && framesSinceScreenFrame < framesPerScreenFrame) return;
    screenFrameDue = false;
    // The excess, 160 frames in that example, is discarded and not carried over, so screen frames
    // never come closer together to catch up.
    framesSinceScreenFrame = 0.0;
    // Starting from size_t keeps the product from being computed in a narrower type; 1920 by 1080
    // needs 8'294'400 bytes.
    const std::size_t bytes = std::size_t{configuration.width()} * configuration.height() * bytesPerPixel;
    auto frame = CMSampleBuffer::makeWithoutFormatDescription(1, std::vector<std::byte>(bytes));
    for (const auto& slot : outputsOf(SCStreamOutputType::screen)) enqueue(core, slot, frame);
  }

  void loopbackFailed(const BackendFailure& failure) {
    // Does nothing if a stop came first, so the delegate hears of no error after it. The loopback
    // object stays where it is, for the next startLoopback() or the destructor to stop.
    if (!capturing.exchange(false)) return;
    auto error = std::make_shared<NSError>(std::string(SCStreamErrorDomain), SCStreamErrorFailedToStartAudioCapture,
                                           failure.message);
    completionQueue.async([weakDelegate = delegate, weakStream = stream(), error = std::move(error)] {
      const auto receiver = weakDelegate.lock();
      const auto owner = weakStream.lock();
      if (receiver && owner) receiver->streamDidStopWithError(*owner, error);
    });
  }
};

SCStream::SCStream(std::shared_ptr<AudioBackend> backend, DispatchQueue& completionQueue,
                   std::shared_ptr<SCContentFilter> filter, const SCStreamConfiguration& configuration,
                   std::weak_ptr<SCStreamDelegate> delegate)
    : core_(std::make_shared<Core>(std::move(backend), completionQueue, std::move(filter), configuration,
                                   std::move(delegate))) {}

// Takes the loopback out under the lock but stops it outside. Buffers still pending are dropped by
// drain(), as the weak pointer to this stream has already expired.
SCStream::~SCStream() {
  std::unique_ptr<BackendStream> loopback;
  {
    const std::lock_guard lock(controlMutex_);
    loopback = std::move(loopback_);
  }
  if (loopback) loopback->stop();
}

// Cannot be done in the constructor, where weak_from_this() is still empty, so the public entry
// points call it. For a stream that no shared_ptr owns, self stays empty and drain() drops every
// buffer.
void SCStream::rememberOwner() {
  const std::lock_guard lock(core_->selfMutex);
  if (core_->self.expired()) core_->self = weak_from_this();
}

bool SCStream::addStreamOutput(const std::shared_ptr<SCStreamOutput>& output, SCStreamOutputType type,
                               DispatchQueue& sampleHandlerQueue, std::shared_ptr<NSError>* error) {
  rememberOwner();
  if (auto refusal = core_->backend->faultPlan().checkError("addStreamOutput", description(type))) {
    if (error != nullptr) *error = std::move(refusal);
    return false;
  }
  const std::lock_guard lock(core_->outputsMutex);
  // Duplicates are not filtered: an output added twice for one type has two slots and gets each
  // buffer twice. Adding during a capture works, since the slots are looked up anew for each
  // delivery.
  core_->outputs.push_back(std::make_shared<OutputSlot>(output, type, sampleHandlerQueue));
  return true;
}

void SCStream::startCapture(CompletionHandler completionHandler) {
  rememberOwner();
  auto error = core_->backend->faultPlan().checkError("startCapture");
  if (!error) error = startLoopback();
  core_->completionQueue.async(
      [completion = std::move(completionHandler), error = std::move(error)] { completion(error); });
}

// Returns null on success. controlMutex_ is held throughout, so a concurrent stopCapture() sees
// either no capture or one whose loopback_ is in place.
std::shared_ptr<NSError> SCStream::startLoopback() {
  const std::lock_guard lock(controlMutex_);
  if (core_->capturing.load()) return makeSCStreamError(SCStreamErrorAttemptToStartStreamState);
  if (loopback_) {
    loopback_->stop();  // the remains of a capture that failed on its own
    loopback_.reset();
  }
  // Neither field has a lock, so both are reset before the new loopback can call back.
  core_->framesSinceScreenFrame = 0.0;
  core_->screenFrameDue = true;
  if (core_->configuration.capturesAudio()) {
    const auto& settings = core_->configuration;
    // Checked before the cast to unsigned, which would turn a channel count of -1 into
    // 4'294'967'295.
    if (settings.sampleRate() <= 0 || settings.channelCount() <= 0) {
      return makeSCStreamError(SCStreamErrorFailedToStartAudioCapture);
    }
    const BackendStreamFormat wanted{static_cast<double>(settings.sampleRate()),
                                     static_cast<std::uint32_t>(settings.channelCount()), true};
    std::weak_ptr<Core> weakCore = core_;
    BackendStreamCallbacks callbacks;
    callbacks.frames = [weakCore, wanted](const BackendFrames& frames) {
      if (auto core = weakCore.lock()) core->deliverFrames(core, frames, wanted);
    };
    callbacks.failure = [weakCore](const BackendFailure& failure) {
      if (auto core = weakCore.lock()) core->loopbackFailed(failure);
    };
    std::error_code openError;
    auto& backend = *core_->backend;
    auto loopback = backend.openStream(BackendStreamKind::loopback, backend.defaultOutputDevice(), wanted,
                                       std::move(callbacks), openError);
    if (!loopback) return makeSCStreamError(SCStreamErrorFailedToStartAudioCapture);
    // Marked first: audio may arrive as soon as the loopback runs.
    core_->capturing.store(true);
    // A true value is an error code, so this is the failure branch; the local loopback is
    // destroyed and loopback_ stays empty.
    if (loopback->start()) {
      core_->capturing.store(false);
      return makeSCStreamError(SCStreamErrorFailedToStartAudioCapture);
    }
    loopback_ = std::move(loopback);
    return nullptr;
  }
  // Without audio no loopback is opened; the flag alone marks the capture, so that stopCapture()
  // can end it.
  core_->capturing.store(true);
  return nullptr;
}

void SCStream::stopCapture(CompletionHandler completionHandler) {
  // A refusal by the fault plan leaves the capture running, and only the completion handler learns
  // of it.
  auto error = core_->backend->faultPlan().checkError("stopCapture");
  if (!error) {
    std::unique_ptr<BackendStream> loopback;
    {
      const std::lock_guard lock(controlMutex_);
      // Also fails after loopbackFailed() has ended the capture, because the flag is already false
      // by then.
      if (!core_->capturing.exchange(false)) {
        error = makeSCStreamError(SCStreamErrorAttemptToStopStreamState);
      } else {
        loopback = std::move(loopback_);
      }
    }
    if (loopback) loopback->stop();  // the barrier, before anyone hears of the stop
  }
  core_->completionQueue.async(
      [completion = std::move(completionHandler), error = std::move(error)] { completion(error); });
}

const std::shared_ptr<SCContentFilter>& SCStream::filter() const noexcept { return core_->filter; }

const SCStreamConfiguration& SCStream::configuration() const noexcept { return core_->configuration; }

// Counts registrations, including those whose output has since been destroyed.
std::size_t SCStream::outputCount(SCStreamOutputType type) const { return core_->outputsOf(type).size(); }

// Only a snapshot: a failing loopback can clear the flag at any moment.
bool SCStream::isCapturing() const { return core_->capturing.load(); }

}  // namespace platform
