#pragma once

#include <vector>

#include "Platform/Runtime/PassthroughSubject.hpp"
#include "TovraAudioProcessing/AudioProcessingError.hpp"

namespace tovra {

// What every capture source offers: the microphone and both kinds of system-audio source are
// subscribed to, started and stopped through this interface alone. Sources are shared objects: the
// executable's list, the capture tasks and the subscriptions all refer to one instance.
//
// Streams
// - audioBufferStream() and errorStream() return the same subject for the whole life of the source;
//   after a stop and a new start the same subject carries the new values. Neither ever completes.
// - Every chunk is exactly AudioBuffer::Constants::chunkSize samples, in time order, each sent once,
//   and chunks are sent only while the source counts as running.
// - errorStream() carries one value per captured buffer whose conversion failed (only the
//   microphone source converts buffers it gets from a capture output, so only it sends there).
// - Values are sent on the thread that handles the source's captured buffers (its own queue), and
//   subscribers run there synchronously: a slow subscriber holds up that source's capture path.
//
// Operations
// - isRunning() may be read from any thread.
// - startCapturing() and stopCapturing() block until the platform has acted; callers run them
//   inside tasks of their own and wait there. They fail by throwing std::system_error of the
//   source's own error enumeration (its alreadyRunning case for a start of a running source, its
//   notRunning case for a stop of a source that does not run) or another std::exception passed up
//   from the platform.
// - The interface serialises nothing: a start and a stop of one source may overlap, and both may
//   run while the source delivers on its own queue. Each source says what it guarantees beyond this.
// - A stopped source keeps its subjects and its sample buffer and can be started again.
class AudioCapture {
 public:
  using Chunk = std::vector<float>;

  virtual ~AudioCapture() = default;

  virtual platform::PassthroughSubject<Chunk>& audioBufferStream() = 0;
  virtual platform::PassthroughSubject<AudioProcessingError>& errorStream() = 0;
  virtual bool isRunning() const = 0;
  virtual void startCapturing() = 0;
  virtual void stopCapturing() = 0;

 protected:
  AudioCapture() = default;
  AudioCapture(const AudioCapture&) = default;
  AudioCapture& operator=(const AudioCapture&) = default;
};

}  // namespace tovra
