/*
 * Runs the PulseAudio backend against the fixture's server, and changes that server with pactl or
 * kills it while streams and observers are live. A typical test finds a device by name, opens and
 * starts a stream into a StreamRecorder, waits for samples, stops, and compares the recording with
 * a reference. Frames, failures and device changes arrive on their own time, so the tests wait for
 * them with a deadline instead of checking at once. Recorders are declared before the streams that
 * call them, so they are destroyed later. The last test does without the fixture and checks the
 * answer when no server is there.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <thread>

#include "Platform/Audio/Pulse/PulseAudioBackend.hpp"
#include "PulseAudio/PulseBackendFixture.hpp"
#include "Support/SignalCorrelation.hpp"
#include "Support/TestSignals.hpp"

namespace platform::testing {
namespace {

using namespace std::chrono_literals;

// Requested by most streams here, and also the rate the default sink has to report.
constexpr double rate = 48'000.0;

// For states that no recorder announces. The condition runs on the calling thread, every 10 ms,
// and is tested before the deadline, so it is tried at least once. False means that time ran out.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Returns null only when opening fails. A failed start is noted as a test failure, but the stream
// is still returned. The checks are EXPECT with a plain return because ASSERT needs a function
// returning void, so callers must assert on the pointer themselves.
std::unique_ptr<BackendStream> openAndStart(AudioBackend& backend, BackendStreamKind kind, BackendDeviceID device,
                                            BackendStreamFormat format, StreamRecorder& recorder) {
  std::error_code error;
  auto stream = backend.openStream(kind, device, format, recorder.callbacks(), error);
  EXPECT_NE(stream, nullptr) << error.message();
  if (!stream) return nullptr;
  const auto started = stream->start();
  // An error code converts to false when there is no error, so EXPECT_FALSE means that the start
  // succeeded.
  EXPECT_FALSE(started) << started.message();
  EXPECT_TRUE(stream->isRunning());
  return stream;
}

// ---- Devices, defaults, the fixed answers.

TEST_F(PulseBackendTest, ListsSourcesAndSinksWithDefaultsAndMonitorsThatAreNoCaptureDevices) {
  const auto sink = deviceNamed(server_.sink());
  // PulseAudio gives a sink a source named after it with ".monitor" at the end, which carries what
  // is played into the sink.
  const auto monitor = deviceNamed(server_.sink() + ".monitor");
  const auto source = deviceNamed(server_.source());

  EXPECT_EQ(sink.outputChannels(), 2U);
  EXPECT_EQ(sink.inputChannels(), 0U);
  EXPECT_FALSE(sink.isCaptureDevice);
  EXPECT_EQ(sink.nominalSampleRate, rate);
  EXPECT_EQ(monitor.inputChannels(), 2U);
  EXPECT_EQ(monitor.outputChannels(), 0U);
  // Input channels alone do not make a capture device: the monitor has two, but it records the
  // sink's output.
  EXPECT_FALSE(monitor.isCaptureDevice);
  EXPECT_EQ(source.inputChannels(), 1U);
  EXPECT_EQ(source.outputChannels(), 0U);
  EXPECT_TRUE(source.isCaptureDevice);
  EXPECT_FALSE(source.name.empty());

  EXPECT_EQ(backend_->defaultInputDevice(), source.id);
  EXPECT_EQ(backend_->defaultOutputDevice(), sink.id);
  for (const auto& device : backend_->devices()) {
    // Ids run from 100 up to, but not including, 0x40000000, and looking one up must lead back to
    // the device with the same uid.
    EXPECT_GE(device.id, 100U);
    EXPECT_LT(device.id, 0x4000'0000U);
    ASSERT_TRUE(backend_->device(device.id));
    EXPECT_EQ(backend_->device(device.id)->uid, device.uid);
  }
  EXPECT_FALSE(backend_->device(noBackendDevice));

  EXPECT_EQ(backend_->name(), "pulse");
  EXPECT_EQ(backend_->permissionState(BackendPermission::microphone), BackendPermissionState::granted);
  EXPECT_EQ(backend_->permissionState(BackendPermission::screenCapture), BackendPermissionState::granted);
  // The answer carries the id of the thread it came on, so the test can show that the callback
  // does not run on the caller's thread.
  std::promise<std::pair<bool, std::thread::id>> answer;
  backend_->requestPermission(BackendPermission::microphone,
                              [&](bool granted) { answer.set_value({granted, std::this_thread::get_id()}); });
  auto answered = answer.get_future();
  // Checked before get, which would block without limit if no answer came.
  ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
  const auto [granted, thread] = answered.get();
  EXPECT_TRUE(granted);
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(backend_->displays().size(), 1U);
  EXPECT_TRUE(backend_->processTapAvailable());
}

TEST_F(PulseBackendTest, DeviceChangesAndDefaultChangesReachObserversUntilCancelled) {
  ChangeRecorder first;
  ChangeRecorder second;
  auto firstHandle = backend_->observeDevices(first.observer());
  auto secondHandle = backend_->observeDevices(second.observer());
  // An observer may call back into the backend, also into calls that ask the server, while the
  // server keeps sending events.
  std::atomic<int> reentered{0};
  auto reentrant = backend_->observeDevices([&](const BackendDeviceChange&) {
    (void)backend_->runningApplications();
    (void)backend_->devices();
    // Counted only once both calls have returned, so an observer that blocks inside the backend
    // leaves the count low.
    ++reentered;
  });

  // pactl prints the index of the loaded module, which is kept to unload the same one later. One
  // null sink brings two devices, the sink and its monitor, and each is announced on its own.
  const std::string module = commandOutput("pactl load-module module-null-sink sink_name=tovra_extra rate=44100");
  ASSERT_FALSE(module.empty());
  ASSERT_TRUE(first.waitFor(BackendDeviceChange::Kind::added, "tovra_extra"));
  ASSERT_TRUE(first.waitFor(BackendDeviceChange::Kind::added, "tovra_extra.monitor"));
  const auto extra = deviceNamed("tovra_extra");
  EXPECT_EQ(extra.nominalSampleRate, 44'100.0);

  ASSERT_EQ(runCommand("pactl set-default-sink tovra_extra"), 0);
  ASSERT_TRUE(first.waitFor(BackendDeviceChange::Kind::defaultOutputChanged, "tovra_extra"));
  EXPECT_EQ(backend_->defaultOutputDevice(), extra.id);

  // A monitor can be the default source too, although it is no capture device.
  ASSERT_EQ(runCommand("pactl set-default-source " + server_.sink() + ".monitor"), 0);
  ASSERT_TRUE(first.waitFor(BackendDeviceChange::Kind::defaultInputChanged, server_.sink() + ".monitor"));

  // The first observer goes; the second still hears of the removal, the first no longer.
  firstHandle.cancel();
  // Read after cancel, since changes may still arrive until then. The waits on the second observer
  // below make sure the removals have really been announced before this count is compared again.
  const auto heardBefore = first.changes().size();
  ASSERT_EQ(runCommand("pactl unload-module " + module), 0);
  ASSERT_TRUE(second.waitFor(BackendDeviceChange::Kind::removed, "tovra_extra"));
  ASSERT_TRUE(second.waitFor(BackendDeviceChange::Kind::removed, "tovra_extra.monitor"));
  // Removing the default sink makes the server fall back to the remaining one, which is a change
  // of default in its own right.
  ASSERT_TRUE(second.waitFor(BackendDeviceChange::Kind::defaultOutputChanged, server_.sink()));
  EXPECT_EQ(first.changes().size(), heardBefore);
  EXPECT_FALSE(backend_->device(extra.id));
  // Seven changes have been waited for by now: two added, two removed and three of a default. The
  // count only has to reach four, so an observer that lags behind the others does not fail the
  // test.
  EXPECT_GE(reentered.load(), 4);

  // A device that comes back is a new device with a new id.
  ASSERT_FALSE(commandOutput("pactl load-module module-null-sink sink_name=tovra_extra").empty());
  // Five are the fixture's sink, its monitor and the source, plus the new sink and its monitor.
  ASSERT_TRUE(eventually([&] { return backend_->devices().size() == 5; }));
  EXPECT_NE(deviceNamed("tovra_extra").id, extra.id);
}

// ---- Streams.

TEST_F(PulseBackendTest, OpenStreamRefusesUnknownDevicesMissingDirectionsAndUndeliverableFormats) {
  const auto sink = deviceNamed(server_.sink()).id;
  const auto monitor = deviceNamed(server_.sink() + ".monitor").id;
  const auto source = deviceNamed(server_.source()).id;
  // One row is one call of openStream. An empty expected code stands for success.
  struct Case {
    const char* what;
    BackendStreamKind kind;
    BackendDeviceID device;
    BackendStreamFormat format;
    std::error_code expected;
  };
  const BackendStreamFormat mono{rate, 1, true};
  // Loopback takes the sink itself and refuses its monitor, while input takes the monitor and
  // refuses the sink. PulseAudio describes a stream with a whole-number rate and at most 32
  // channels, so 44100.5 Hz and 100 channels cannot be expressed.
  const Case cases[] = {
      {"unknown device", BackendStreamKind::input, 99'999, mono, BackendError::unknownDevice},
      {"no device", BackendStreamKind::loopback, noBackendDevice, mono, BackendError::unknownDevice},
      {"input on a sink", BackendStreamKind::input, sink, mono, BackendError::noSuchDirection},
      {"loopback on a source", BackendStreamKind::loopback, source, mono, BackendError::noSuchDirection},
      {"loopback on a monitor", BackendStreamKind::loopback, monitor, mono, BackendError::noSuchDirection},
      {"no channels", BackendStreamKind::input, source, {rate, 0, true}, BackendError::unsupportedFormat},
      {"no rate", BackendStreamKind::input, source, {0.0, 1, true}, BackendError::unsupportedFormat},
      {"fractional rate", BackendStreamKind::input, source, {44'100.5, 1, true}, BackendError::unsupportedFormat},
      {"too many channels", BackendStreamKind::input, source, {rate, 100, true}, BackendError::unsupportedFormat},
      {"input on a monitor", BackendStreamKind::input, monitor, mono, {}},
      {"loopback on a sink", BackendStreamKind::loopback, sink, {rate, 2, false}, {}},
  };
  for (const auto& c : cases) {
    // Starts as an error that no row expects, so a successful open has to clear it and a refused
    // one has to replace it.
    std::error_code error = BackendError::streamFailed;
    const auto stream = backend_->openStream(c.kind, c.device, c.format, {}, error);
    EXPECT_EQ(error, c.expected) << c.what;
    // A stream must come back exactly when no error is expected, never together with one.
    EXPECT_EQ(stream != nullptr, !c.expected) << c.what;
    if (stream) {
      EXPECT_EQ(stream->format(), c.format) << c.what;
      EXPECT_EQ(stream->device(), c.device) << c.what;
      // Opening alone starts nothing; that is left to start.
      EXPECT_FALSE(stream->isRunning()) << c.what;
    }
  }
}

TEST_F(PulseBackendTest, LoopbackOfTheSinkCarriesSpeechPlayedIntoItWithLowLatency) {
  std::string missing;
  // GTEST_SKIP leaves the test at once, so a machine without the speech and playback tools reports
  // a skip and not a failure.
  if (!haveTools({"espeak-ng", "sox", "paplay"}, missing)) GTEST_SKIP() << "PulseAudio test skipped: no " << missing;
  const auto speech = makeSpeech(server_.folder(), 48'000);
  ASSERT_TRUE(speech);
  const auto reference = readFloats(speech->mono);
  // Half a second at 48 kHz, so the correlation below does not rest on a scrap of sound.
  ASSERT_GT(reference.size(), 24'000U);

  StreamRecorder recorder;
  const auto stream =
      openAndStart(*backend_, BackendStreamKind::loopback, backend_->defaultOutputDevice(), {rate, 1, true}, recorder);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(recorder.waitForSamples(4'800));  // running, before anything plays

  // Playing takes as long as the sound lasts, so it gets a thread of its own and the test can look
  // at the applications meanwhile.
  std::thread player([&] { EXPECT_EQ(play(speech->mono, server_.sink(), 1, 48'000), 0); });
  // While it plays, the player is one of the running applications.
  const bool playerSeen = eventually([&] {
    const auto applications = backend_->runningApplications();
    return std::any_of(applications.begin(), applications.end(), [](const BackendApplication& a) {
      return a.processID > 0 && !a.name.empty() && !a.bundleIdentifier;
    });
  });
  // The join comes before playerSeen is checked. Leaving the test with the thread still joinable
  // would end the whole process through std::terminate.
  player.join();
  EXPECT_TRUE(playerSeen);
  // Playback has ended, but its tail may still be in buffers, so another 9,600 samples, 200 ms,
  // are recorded before the stop.
  const auto captured = recorder.planes()[0].size();
  ASSERT_TRUE(recorder.waitForSamples(captured + 9'600));  // what was still on its way
  stream->stop();

  // Recording began an unknown time before the speech, so the best match is searched over lags
  // instead of comparing sample by sample.
  const auto correlation = bestCorrelation(reference, recorder.planes()[0]);
  EXPECT_GT(correlation.value, 0.9) << "at lag " << correlation.lag;

  // 10 ms asked; the server grants about that, far below its default of seconds.
  const auto granted = PulseAudioBackend::grantedLatency(*stream);
  ASSERT_TRUE(granted);
  EXPECT_GT(granted->count(), 0);
  EXPECT_LT(*granted, std::chrono::milliseconds(50));
  // 2,400 frames at 48 kHz are 50 ms, the same limit as for the granted latency above.
  EXPECT_LT(recorder.largestHandOver(), 2'400U) << "hand-overs longer than 50 ms";
  EXPECT_TRUE(eventually([&] {
    // The lines are shared with whoever logs. The lock is taken anew on each try and released
    // while eventually sleeps, so the awaited line can still be added.
    const std::lock_guard lock(*infoMutex_);
    return std::any_of(infoLines_->begin(), infoLines_->end(),
                       [](const std::string& line) { return line.find("granted") != std::string::npos; });
  }));
}

TEST_F(PulseBackendTest, StereoLoopbackAtTheSinkRateIsHandedOverNonInterleaved) {
  std::string missing;
  if (!haveTools({"espeak-ng", "sox", "paplay"}, missing)) GTEST_SKIP() << "PulseAudio test skipped: no " << missing;
  // A sink of another rate than the stream default, so "the sink's own rate" is not 48 kHz by luck.
  ASSERT_FALSE(commandOutput("pactl load-module module-null-sink sink_name=tovra_44k rate=44100 channels=2").empty());
  // The fixture's three devices plus the new sink and its monitor. The name can only be looked up
  // once the backend has heard of them.
  ASSERT_TRUE(eventually([&] { return backend_->devices().size() == 5; }));
  const auto sink = deviceNamed("tovra_44k");
  ASSERT_EQ(sink.nominalSampleRate, 44'100.0);
  const auto speech = makeSpeech(server_.folder(), 44'100);
  ASSERT_TRUE(speech);
  const auto reference = readFloats(speech->mono);

  StreamRecorder recorder;
  // The last field is false, so each channel arrives as a plane of its own and the recorder ends
  // up with two.
  const BackendStreamFormat format{sink.nominalSampleRate, 2, false};
  const auto stream = openAndStart(*backend_, BackendStreamKind::loopback, sink.id, format, recorder);
  ASSERT_TRUE(stream);
  // 4,410 samples are 100 ms at this rate: recording has to run before the sound starts, or its
  // beginning would be missing. The 8,820 after playing are 200 ms for the tail.
  ASSERT_TRUE(recorder.waitForSamples(4'410));
  ASSERT_EQ(play(speech->stereo, "tovra_44k", 2, 44'100), 0);
  ASSERT_TRUE(recorder.waitForSamples(recorder.planes()[0].size() + 8'820));
  stream->stop();

  // Taken once, after the stop, so both planes come from the same finished recording and must be
  // equally long.
  const auto planes = recorder.planes();
  ASSERT_EQ(planes.size(), 2U);
  ASSERT_EQ(planes[0].size(), planes[1].size());
  const auto left = bestCorrelation(reference, planes[0]);
  EXPECT_GT(left.value, 0.9) << "at lag " << left.lag;
  // The right channel was silent: nothing of the left may leak into its plane.
  EXPECT_LT(rootMeanSquare(planes[1]), 0.01 * rootMeanSquare(planes[0]));
}

TEST_F(PulseBackendTest, InputStreamCarriesTheSignalWrittenIntoThePipeSource) {
  const auto signal = knownSignal(static_cast<std::size_t>(rate));  // one second

  StreamRecorder recorder;
  const auto stream =
      openAndStart(*backend_, BackendStreamKind::input, backend_->defaultInputDevice(), {rate, 1, true}, recorder);
  ASSERT_TRUE(stream);

  // The source carries what is written into its fifo: 4,800 samples of silence, 48,000 of signal
  // and 9,600 of silence again, 62,400 in all.
  std::vector<float> written(4'800, 0.0F);  // a little silence on either side
  written.insert(written.end(), signal.begin(), signal.end());
  written.insert(written.end(), 9'600, 0.0F);
  ASSERT_TRUE(writeIntoFifo(server_.fifo(), written));
  // Waits for 52,800 samples, the signal and the leading silence together, so the trailing silence
  // need not come through in full.
  ASSERT_TRUE(recorder.waitForSamples(signal.size() + 4'800));
  stream->stop();

  const auto correlation = bestCorrelation(signal, recorder.planes()[0]);
  EXPECT_GT(correlation.value, 0.9) << "at lag " << correlation.lag;
}

// Once stop has returned, no further callback may begin. Called from inside a callback, it must
// also return without waiting for that same callback to end.
TEST_F(PulseBackendTest, StopIsABarrierFromOutsideAndFromInsideACallback) {
  StreamRecorder recorder;
  const auto sink = backend_->defaultOutputDevice();
  auto stream = openAndStart(*backend_, BackendStreamKind::loopback, sink, {rate, 1, true}, recorder);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(recorder.waitForSamples(4'800));
  stream->stop();
  EXPECT_FALSE(stream->isRunning());
  // Counted after stop has returned. The 100 ms that follow would hold several hand-overs at the
  // latency of about 10 ms, so a late one would show.
  const auto afterStop = recorder.callbackCount();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder.callbackCount(), afterStop);
  stream->stop();  // nothing when it does not run

  // It starts again, and stops itself from inside its frames callback after three hand-overs.
  std::atomic<BackendStream*> self{nullptr};
  std::atomic<int> calls{0};
  std::atomic<bool> stoppedInside{false};
  BackendStreamCallbacks callbacks;
  callbacks.frames = [&](const BackendFrames&) {
    // Compared with 3 exactly and not "at least 3": after the restart below the count goes on from
    // 4, and the stream must not stop itself again.
    if (++calls == 3) {
      self.load()->stop();
      // The stream must already count as stopped while its own callback is still on the stack.
      stoppedInside = !self.load()->isRunning();
    }
  };
  std::error_code error;
  auto selfStopping = backend_->openStream(BackendStreamKind::loopback, sink, {rate, 1, true}, callbacks, error);
  ASSERT_TRUE(selfStopping) << error.message();
  // The callbacks had to be passed before the stream existed, so they reach it through this
  // pointer. It must be set before start, because the third callback uses it.
  self = selfStopping.get();
  ASSERT_FALSE(selfStopping->start());
  ASSERT_TRUE(eventually([&] { return calls.load() >= 3; }));
  std::this_thread::sleep_for(100ms);
  // Exactly three: neither frames already queued nor new ones may reach the callback after it
  // stopped its stream.
  EXPECT_EQ(calls.load(), 3);
  EXPECT_TRUE(stoppedInside.load());
  // And it starts once more from outside.
  ASSERT_FALSE(selfStopping->start());
  EXPECT_TRUE(eventually([&] { return calls.load() > 3; }));
  selfStopping.reset();  // destroyed while running: stops first

  // A stopped stream can be started again and still calls the recorder it was opened with, so the
  // count grows past the one noted after the stop.
  ASSERT_FALSE(stream->start());
  EXPECT_TRUE(eventually([&] { return recorder.callbackCount() > afterStop; }));
}

// ---- Failures.

TEST_F(PulseBackendTest, UnloadingASinkWhileRecordingItsMonitorEndsTheStreamWithDeviceLost) {
  ChangeRecorder changes;
  const auto handle = backend_->observeDevices(changes.observer());
  const std::string module = commandOutput("pactl load-module module-null-sink sink_name=tovra_extra");
  ASSERT_FALSE(module.empty());
  // The loopback stream records from the monitor, which is announced apart from its sink, so the
  // wait is for the monitor.
  ASSERT_TRUE(changes.waitFor(BackendDeviceChange::Kind::added, "tovra_extra.monitor"));

  // Two channels, to match the stereo format of the stream.
  StreamRecorder recorder(2);
  const auto stream =
      openAndStart(*backend_, BackendStreamKind::loopback, deviceNamed("tovra_extra").id, {rate, 2, true}, recorder);
  ASSERT_TRUE(stream);
  // Nothing waits for samples first, so the loss must be reported even when it comes right after
  // the start.
  ASSERT_EQ(runCommand("pactl unload-module " + module), 0);

  const auto failure = recorder.waitForFailure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, BackendFailure::Kind::deviceLost) << failure->message;
  // The failure alone ends the stream; no stop was called.
  EXPECT_FALSE(stream->isRunning());
  EXPECT_TRUE(changes.waitFor(BackendDeviceChange::Kind::removed, "tovra_extra"));
  // The other streams of the server are untouched: the default sink still records.
  StreamRecorder other;
  const auto next =
      openAndStart(*backend_, BackendStreamKind::loopback, backend_->defaultOutputDevice(), {rate, 1, true}, other);
  ASSERT_TRUE(next);
  EXPECT_TRUE(other.waitForSamples(480));
}

TEST_F(PulseBackendTest, UnloadingTheSourceWhileStreamingEndsTheStreamWithDeviceLost) {
  ChangeRecorder changes;
  const auto handle = backend_->observeDevices(changes.observer());
  // The fifo lies in the server's folder, and the source has the rate and channel count the stream
  // asks for.
  const std::string module = commandOutput("pactl load-module module-pipe-source source_name=tovra_extra file='" +
                                           server_.folder() + "/extra.fifo' format=float32le rate=48000 channels=1");
  ASSERT_FALSE(module.empty());
  ASSERT_TRUE(changes.waitFor(BackendDeviceChange::Kind::added, "tovra_extra"));

  StreamRecorder recorder;
  const auto stream =
      openAndStart(*backend_, BackendStreamKind::input, deviceNamed("tovra_extra").id, {rate, 1, true}, recorder);
  ASSERT_TRUE(stream);
  // Nothing is ever written into this fifo, so the failure has to come even if no frame was handed
  // over.
  ASSERT_EQ(runCommand("pactl unload-module " + module), 0);

  const auto failure = recorder.waitForFailure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, BackendFailure::Kind::deviceLost) << failure->message;
  EXPECT_FALSE(stream->isRunning());
  EXPECT_TRUE(changes.waitFor(BackendDeviceChange::Kind::removed, "tovra_extra"));
  // Starting again finds the device gone.
  EXPECT_EQ(stream->start(), make_error_code(BackendError::unknownDevice));
}

// Losing the server is told apart from losing a device by the failure kind, yet observers hear of
// it as removals. The backend object lives on and finds the restarted server without being made
// anew.
TEST_F(PulseBackendTest, KillingTheServerEndsTheStreamWithServerGoneAndTheNextServerIsUsed) {
  ChangeRecorder changes;
  const auto handle = backend_->observeDevices(changes.observer());
  const auto oldSink = backend_->defaultOutputDevice();
  StreamRecorder recorder;
  const auto stream = openAndStart(*backend_, BackendStreamKind::loopback, oldSink, {rate, 1, true}, recorder);
  ASSERT_TRUE(stream);
  // Makes sure that the stream is really delivering when the server dies.
  ASSERT_TRUE(recorder.waitForSamples(4'800));

  server_.kill();
  const auto failure = recorder.waitForFailure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, BackendFailure::Kind::serverGone) << failure->message;
  EXPECT_FALSE(stream->isRunning());
  EXPECT_TRUE(changes.waitFor(BackendDeviceChange::Kind::removed, server_.sink()));
  EXPECT_TRUE(changes.waitFor(BackendDeviceChange::Kind::removed, server_.source()));
  EXPECT_FALSE(backend_->isConnected());
  std::error_code error;
  // The missing connection decides the error here: the old sink's id is reported as
  // serverUnavailable, not as unknownDevice.
  EXPECT_FALSE(backend_->openStream(BackendStreamKind::loopback, oldSink, {rate, 1, true}, {}, error));
  EXPECT_EQ(error, make_error_code(BackendError::serverUnavailable));
  stream->stop();  // after the failure: nothing, and no crash

  std::string startError;
  ASSERT_TRUE(server_.restart(startError)) << startError;
  // The devices come back, with new ids, and a new stream records from the new server.
  ASSERT_TRUE(eventually([&] { return backend_->defaultOutputDevice() != noBackendDevice; }));
  const auto newSink = backend_->defaultOutputDevice();
  // The id is new although the uid below is the same sink name. Only the uid can recognise a
  // device across a server restart; a stored id cannot.
  EXPECT_NE(newSink, oldSink);
  EXPECT_EQ(backend_->device(newSink)->uid, server_.sink());
  EXPECT_TRUE(changes.waitFor(BackendDeviceChange::Kind::added, server_.sink()));
  // A fresh recorder, so the samples counted below can only come from the new server.
  StreamRecorder again;
  const auto next = openAndStart(*backend_, BackendStreamKind::loopback, newSink, {rate, 1, true}, again);
  ASSERT_TRUE(next);
  EXPECT_TRUE(again.waitForSamples(4'800));
  // The old stream's device is gone for good.
  EXPECT_EQ(stream->start(), make_error_code(BackendError::unknownDevice));
}

TEST(PulseAudioBackend, NoServerMeansNoBackend) {
  // libpulse takes the server address from this variable, and the 1 replaces a value that is
  // already set. The socket path does not exist, so there is nothing to connect to.
  setenv("PULSE_SERVER", "unix:/nonexistent/tovra-no-server", 1);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(makePulseAudioBackend(std::chrono::milliseconds(300)), nullptr);
  // Far above the 300 ms allowed for connecting, so a slow machine passes and an attempt that
  // hangs does not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  AudioBackendRegistry registry;
  // Registering works without a server, and the name is listed all the same. Only make tries to
  // build the backend, and it answers with null when that fails.
  registerPulseAudioBackend(registry);
  EXPECT_EQ(registry.names(), std::vector<std::string>{"pulse"});
  EXPECT_EQ(registry.make("pulse"), nullptr);
}

}  // namespace
}  // namespace platform::testing
