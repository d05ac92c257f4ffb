// The input-device list over a fresh simulated audio system per test: which devices are listed and
// in which order, the default flag, the log line of each failed read, the device-list JSON, and
// answers from the platform that do not fit the buffers we hand it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Capturing/AudioDeviceJSON.hpp"
#include "Capturing/AudioDeviceManager.hpp"
#include "Extensions/JSONEncoding.hpp"
#include "Platform/Audio/AudioPlatform.hpp"
#include "Platform/Audio/CFString.hpp"
#include "Platform/Audio/Simulated/SimulatedAudioSystem.hpp"
#include "Support/LogCapture.hpp"

namespace tovra {
namespace {

using platform::AudioObjectID;
using platform::AudioObjectPropertyAddress;
using platform::AudioObjectPropertySelector;
using platform::OSStatus;
using platform::PropertyRead;
using platform::SimulatedDeviceSpec;
using AudioDevice = AudioDeviceManager::AudioDevice;

// One status of each sign, because the log lines print an OSStatus as a signed decimal number.
constexpr OSStatus negativeStatus = -50;
constexpr OSStatus positiveStatus = platform::kAudioHardwareBadDeviceError;  // '!dev', 560227702

// Stands between the manager and the simulated Core Audio view so that a test can make one
// property read answer the way no well-behaved platform would. A hook that returns a status has
// answered the read; one that returns nothing passes it on.
class InterposedCoreAudio final : public platform::CoreAudioHardware {
 public:
  using Hook = std::function<std::optional<OSStatus>(AudioObjectID, AudioObjectPropertySelector, std::uint32_t* size,
                                                     void* data)>;

  // Keeps a reference only, so the wrapped view must outlive this object.
  explicit InterposedCoreAudio(platform::CoreAudioHardware& inner) : inner_(inner) {}

  OSStatus getPropertyDataSize(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                               std::uint32_t qualifierDataSize, const void* qualifierData,
                               std::uint32_t* outDataSize) override {
    if (sizeHook) {
      // The test is whether there is a status, not whether it is an error: noErr also counts as an
      // answer and keeps the read from the simulated system. A size read has no data buffer, hence
      // the null pointer.
      if (const auto status = sizeHook(objectID, address->mSelector, outDataSize, nullptr)) return *status;
    }
    return inner_.getPropertyDataSize(objectID, address, qualifierDataSize, qualifierData, outDataSize);
  }

  OSStatus getPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                           std::uint32_t qualifierDataSize, const void* qualifierData, std::uint32_t* ioDataSize,
                           void* outData) override {
    if (dataHook) {
      // On entry the size is the room the caller offers in outData; a hook that answers has to
      // stay within it and set the size to what it wrote.
      if (const auto status = dataHook(objectID, address->mSelector, ioDataSize, outData)) return *status;
    }
    return inner_.getPropertyData(objectID, address, qualifierDataSize, qualifierData, ioDataSize, outData);
  }

  // Empty unless a test sets them, and an empty hook lets the read through. They are looked up at
  // each read, so they can be set after the manager has been built.
  Hook sizeHook;
  Hook dataHook;

 private:
  platform::CoreAudioHardware& inner_;
};

// The simulated backend with the interposed Core Audio view.
class TestAudioPlatform final : public platform::AudioPlatform {
 public:
  // The base class's coreAudio() is named explicitly. An unqualified call would reach the override
  // below and hand coreAudio_ a reference to itself, so that every read passed on would call
  // itself without end.
  explicit TestAudioPlatform(const std::shared_ptr<platform::SimulatedAudioSystem>& system)
      : AudioPlatform(system->sharedBackend()), coreAudio_(AudioPlatform::coreAudio()) {}

  // Code that asks the platform for Core Audio gets the interposer, which is how the hooks come to
  // see the manager's reads.
  platform::CoreAudioHardware& coreAudio() override { return coreAudio_; }

  InterposedCoreAudio& interposer() noexcept { return coreAudio_; }

 private:
  InterposedCoreAudio coreAudio_;
};

std::string quoted(AudioObjectID id) { return "\"" + std::to_string(id) + "\""; }

// The log texts are compared as written, down to "id" in this one and "ID" in the two that follow.
std::string uidSizeLine(AudioObjectID id, OSStatus status) {
  return "Failed to acquire audio device UID for device with id " + quoted(id) + ": OSStatus " +
         std::to_string(status);
}
std::string configurationSizeLine(AudioObjectID id, OSStatus status) {
  return "Failed to acquire audio device stream configuration size for device with ID " + quoted(id) +
         ": OSStatus " + std::to_string(status);
}
std::string configurationLine(AudioObjectID id, OSStatus status) {
  return "Failed to acquire audio device stream configuration for device with ID " + quoted(id) + ": OSStatus " +
         std::to_string(status);
}

// Keeps the order of the list, so comparing the result checks order and duplicates along with
// membership.
std::vector<std::string> idsOf(const std::vector<AudioDevice>& devices) {
  std::vector<std::string> ids;
  for (const auto& device : devices) ids.push_back(device.deviceId);
  return ids;
}

// Returns every marked id instead of the first, so that two devices marked at once would show up
// as a failure.
std::vector<std::string> defaultsOf(const std::vector<AudioDevice>& devices) {
  std::vector<std::string> ids;
  for (const auto& device : devices) {
    if (device.isDefaultDevice) ids.push_back(device.deviceId);
  }
  return ids;
}

// Each number in inputs and outputs is the channel count of one stream, so {2, 4} is a device with
// two input streams.
SimulatedDeviceSpec duplex(std::string uid, std::string name, std::vector<std::uint32_t> inputs,
                           std::vector<std::uint32_t> outputs) {
  return {std::move(uid), std::move(name), std::move(inputs), std::move(outputs), 48'000, nullptr, true};
}

// Gives each test an empty simulated system with a manager on top, and a capture of the log. The
// member order matters: the platform is built from the system, and the interposer reference and
// the manager from the platform, and destruction runs the other way. Tests usually pair
// errorLines() with lineCount(), the first proving that the expected line is there and the second
// that nothing else was logged.
class AudioDeviceManagerTest : public ::testing::Test {
 protected:
  // The id identifies the device in property reads and faults. An unknown id is recorded as a
  // failure here, but the test goes on.
  AudioObjectID connect(SimulatedDeviceSpec spec) {
    const AudioObjectID id = system->connectDevice(std::move(spec));
    EXPECT_NE(id, platform::kAudioObjectUnknown);
    return id;
  }

  // Makes either the size query or the data query of one property fail, since the manager treats
  // the two differently.
  void failRead(AudioObjectID object, AudioObjectPropertySelector selector, PropertyRead read, OSStatus status) {
    system->failPropertyRead(object, selector, read, status);
  }

  // Every line logged, at any level and under any tag.
  std::size_t lineCount() const { return capture.lines().size(); }
  std::size_t errorLines(const std::string& message) const {
    return capture.count(LogLevel::error, TovraProcess::audioDeviceManager, message);
  }

  std::shared_ptr<platform::SimulatedAudioSystem> system = std::make_shared<platform::SimulatedAudioSystem>();
  TestAudioPlatform audioPlatform{system};
  InterposedCoreAudio& interposer = audioPlatform.interposer();
  AudioDeviceManager manager{audioPlatform};
  testing::LogCapture capture;
};

// ---- Which devices are listed, in which order

TEST_F(AudioDeviceManagerTest, NoDeviceGivesTheEmptyListSilently) {
  const auto devices = manager.audioInputDevices();
  EXPECT_TRUE(devices.empty());
  // An empty list is still encoded, as an empty array and not as none.
  EXPECT_EQ(encodeToJSONString(devices), std::optional<std::string>("[]"));
  EXPECT_EQ(lineCount(), 0U);
}

TEST_F(AudioDeviceManagerTest, ListsInputDevicesOnceInCoreAudioOrder) {
  struct Case {
    const char* what;
    std::vector<SimulatedDeviceSpec> hardware;
    std::vector<std::string> listed;
  };
  const std::vector<Case> cases{
      {"output-only devices are left out",
       {SimulatedDeviceSpec::output("speaker", "Speaker"), SimulatedDeviceSpec::input("mic", "Mic"),
        SimulatedDeviceSpec::output("hdmi", "HDMI")},
       {"mic"}},
      {"a device with inputs and outputs is listed once",
       {duplex("interface", "Interface", {2, 4}, {8}), SimulatedDeviceSpec::input("mic", "Mic")},
       {"interface", "mic"}},
      {"input streams without channels count as no input",
       {duplex("empty", "Empty Inputs", {0, 0}, {2}), SimulatedDeviceSpec::input("mic", "Mic")},
       {"mic"}},
      {"Core Audio's order, not the order of names or unique ids",
       {SimulatedDeviceSpec::input("zz-uid", "Zeta"), SimulatedDeviceSpec::input("mm-uid", "Mu"),
        SimulatedDeviceSpec::input("aa-uid", "Alpha")},
       {"zz-uid", "mm-uid", "aa-uid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a system of its own, since devices connected for one would be listed in the
    // next. The capture is the fixture's and has to be cleared instead.
    auto fresh = std::make_shared<platform::SimulatedAudioSystem>();
    // The order of connection is the order in which Core Audio reports the devices, and the one
    // the list must keep.
    for (const auto& spec : c.hardware) fresh->connectDevice(spec);
    TestAudioPlatform freshPlatform(fresh);
    capture.clear();
    EXPECT_EQ(idsOf(AudioDeviceManager(freshPlatform).audioInputDevices()), c.listed);
    EXPECT_EQ(lineCount(), 0U);
  }
}

TEST_F(AudioDeviceManagerTest, EntriesCarryTheCaptureDevicesIdAndName) {
  connect(SimulatedDeviceSpec::input("usb-1234", "USB Microphone", 2));
  // The default flag is expected although no default was chosen: the only connected input is the
  // default of the simulated system.
  EXPECT_EQ(manager.audioInputDevices(), (std::vector<AudioDevice>{{"usb-1234", "USB Microphone", true}}));
}

TEST_F(AudioDeviceManagerTest, DeviceUnknownToTheCaptureLayerIsLeftOutWithoutALine) {
  connect(SimulatedDeviceSpec::input("first", "First"));
  connect(SimulatedDeviceSpec::input("hidden", "Hidden"));
  connect(SimulatedDeviceSpec::input("last", "Last"));
  // Core Audio still reports the device, but the capture layer does not know it. Asserted, because
  // with an unknown uid the setting would have no effect and the test would be checking three
  // ordinary devices.
  ASSERT_TRUE(system->setUnknownToAVFoundation("hidden", true));

  EXPECT_EQ(idsOf(manager.audioInputDevices()), (std::vector<std::string>{"first", "last"}));
  EXPECT_EQ(lineCount(), 0U);
}

// ---- The default flag

TEST_F(AudioDeviceManagerTest, MarksTheDefaultInputDeviceOnlyWhenItIsListed) {
  const AudioObjectID first = connect(SimulatedDeviceSpec::input("first", "First"));
  const AudioObjectID second = connect(SimulatedDeviceSpec::input("second", "Second"));
  const AudioObjectID speaker = connect(SimulatedDeviceSpec::output("speaker", "Speaker"));
  const AudioObjectID hidden = connect(SimulatedDeviceSpec::input("hidden", "Hidden"));
  ASSERT_TRUE(system->setUnknownToAVFoundation("hidden", true));

  struct Case {
    const char* what;
    AudioObjectID defaultInput;
    std::vector<std::string> marked;
  };
  // In the last three cases the default is not a listed device. The flag must then be missing
  // altogether and not move to another entry.
  const std::vector<Case> cases{
      {"the first device", first, {"first"}},
      {"a later device", second, {"second"}},
      {"an output-only device", speaker, {}},
      {"a device the capture layer does not offer", hidden, {}},
      {"no default at all", platform::kAudioObjectUnknown, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    system->setDefaultInputDevice(c.defaultInput);
    const auto devices = manager.audioInputDevices();
    // The list is the same in every case; choosing a default changes the flag and nothing else.
    EXPECT_EQ(idsOf(devices), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(defaultsOf(devices), c.marked);
  }
  EXPECT_EQ(lineCount(), 0U);
}

TEST_F(AudioDeviceManagerTest, FailedDefaultDeviceReadMarksNothingAndLogsNothing) {
  connect(SimulatedDeviceSpec::input("first", "First"));
  connect(SimulatedDeviceSpec::input("second", "Second"));
  // Fails the read on the system object, not on a device, so the devices themselves stay readable
  // and are still listed.
  failRead(platform::kAudioObjectSystemObject, platform::kAudioHardwarePropertyDefaultInputDevice, PropertyRead::data,
           negativeStatus);

  const auto devices = manager.audioInputDevices();
  EXPECT_EQ(idsOf(devices), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(defaultsOf(devices).empty());
  EXPECT_EQ(lineCount(), 0U);
}

// ---- Failed reads: the line each one logs and what is left of the list

TEST_F(AudioDeviceManagerTest, FailedDeviceListReadLogsItsLineAndGivesTheEmptyList) {
  connect(SimulatedDeviceSpec::input("mic", "Mic"));
  struct Case {
    PropertyRead read;
    OSStatus status;
    std::string line;
  };
  const std::vector<Case> cases{
      {PropertyRead::size, negativeStatus,
       "Failed to acquire the size of list of input audio devices: OSStatus -50"},
      {PropertyRead::size, positiveStatus,
       "Failed to acquire the size of list of input audio devices: OSStatus 560227702"},
      {PropertyRead::data, negativeStatus, "Failed to acquire list of input audio devices: OSStatus -50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Without this the size fault of the case before would remain and, as the size is read first,
    // the data case would never get to its own read.
    system->clearPropertyFaults();
    capture.clear();
    failRead(platform::kAudioObjectSystemObject, platform::kAudioHardwarePropertyDevices, c.read, c.status);

    const auto devices = manager.audioInputDevices();
    EXPECT_TRUE(devices.empty());
    // A failed list read encodes exactly like a system without devices; the log line is the only
    // difference.
    EXPECT_EQ(encodeToJSONString(devices), std::optional<std::string>("[]"));
    EXPECT_EQ(errorLines(c.line), 1U);
    EXPECT_EQ(lineCount(), 1U);
  }
}

TEST_F(AudioDeviceManagerTest, FailedUIDSizeLogsOneLineAndLaterDevicesAreStillListed) {
  const AudioObjectID broken = connect(SimulatedDeviceSpec::input("broken", "Broken"));
  connect(SimulatedDeviceSpec::input("second", "Second"));
  connect(SimulatedDeviceSpec::input("third", "Third"));
  failRead(broken, platform::kAudioDevicePropertyDeviceUID, PropertyRead::size, negativeStatus);

  EXPECT_EQ(idsOf(manager.audioInputDevices()), (std::vector<std::string>{"second", "third"}));
  // The line names the failing device by its Core Audio id, not by its uid, which could not be
  // read.
  EXPECT_EQ(errorLines(uidSizeLine(broken, negativeStatus)), 1U);
  EXPECT_EQ(lineCount(), 1U);
  // A failed size ends the work on this property: the data read must not be tried with an unknown
  // size.
  EXPECT_EQ(system->propertyReadCount(broken, platform::kAudioDevicePropertyDeviceUID, PropertyRead::data), 0U);
}

// Unlike a failed size query, a failed data query for the UID logs nothing; the device is simply
// missing from the list.
TEST_F(AudioDeviceManagerTest, FailedUIDDataLeavesTheDeviceOutWithoutALine) {
  const AudioObjectID broken = connect(SimulatedDeviceSpec::input("broken", "Broken"));
  connect(SimulatedDeviceSpec::input("second", "Second"));
  failRead(broken, platform::kAudioDevicePropertyDeviceUID, PropertyRead::data, positiveStatus);

  EXPECT_EQ(idsOf(manager.audioInputDevices()), (std::vector<std::string>{"second"}));
  EXPECT_EQ(lineCount(), 0U);
}

TEST_F(AudioDeviceManagerTest, FailedConfigurationReadLogsItsOwnLineAndSkipsTheUID) {
  struct Case {
    PropertyRead read;
    std::function<std::string(AudioObjectID, OSStatus)> line;
    // The two texts differ only in the word "size", so each case also checks that the other one
    // was not logged.
    std::function<std::string(AudioObjectID, OSStatus)> otherLine;
  };
  const std::vector<Case> cases{
      {PropertyRead::size, configurationSizeLine, configurationLine},
      {PropertyRead::data, configurationLine, configurationSizeLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read == PropertyRead::size ? "size" : "data");
    auto fresh = std::make_shared<platform::SimulatedAudioSystem>();
    const AudioObjectID broken = fresh->connectDevice(SimulatedDeviceSpec::input("broken", "Broken"));
    fresh->connectDevice(SimulatedDeviceSpec::input("fine", "Fine"));
    // The stream configuration is read before the UID, so a device that fails here is dropped
    // before its UID matters.
    fresh->failPropertyRead(broken, platform::kAudioDevicePropertyStreamConfiguration, c.read, positiveStatus);
    // Were the UID asked for after all, this would add a line of its own.
    fresh->failPropertyRead(broken, platform::kAudioDevicePropertyDeviceUID, PropertyRead::size, negativeStatus);
    TestAudioPlatform freshPlatform(fresh);
    capture.clear();

    EXPECT_EQ(idsOf(AudioDeviceManager(freshPlatform).audioInputDevices()), (std::vector<std::string>{"fine"}));
    EXPECT_EQ(errorLines(c.line(broken, positiveStatus)), 1U);
    EXPECT_EQ(errorLines(c.otherLine(broken, positiveStatus)), 0U);
    EXPECT_EQ(lineCount(), 1U);
    // Counts the reads themselves, so the UID query is ruled out even if its failure were to go
    // unlogged.
    EXPECT_EQ(fresh->propertyReadCount(broken, platform::kAudioDevicePropertyDeviceUID, PropertyRead::size), 0U);
  }
}

TEST_F(AudioDeviceManagerTest, DeviceIdsInLinesAreUnsignedDecimal) {
  // An id above the signed range, as the platform may hand out, that no device answers to.
  static constexpr AudioObjectID largeID = 0x80000001U;  // 2147483649
  // Replaces the device list by a single id and lets all other reads through. The configuration
  // query for that id then reaches the simulated system, which has no such object and answers with
  // the bad-object error expected below.
  interposer.sizeHook = [](AudioObjectID object, AudioObjectPropertySelector selector, std::uint32_t* size,
                           void*) -> std::optional<OSStatus> {
    if (object != platform::kAudioObjectSystemObject || selector != platform::kAudioHardwarePropertyDevices) {
      return std::nullopt;
    }
    *size = sizeof(AudioObjectID);
    return platform::noErr;
  };
  interposer.dataHook = [](AudioObjectID object, AudioObjectPropertySelector selector, std::uint32_t* size,
                           void* data) -> std::optional<OSStatus> {
    if (object != platform::kAudioObjectSystemObject || selector != platform::kAudioHardwarePropertyDevices) {
      return std::nullopt;
    }
    // largeID is static, so this lambda can take its address without capturing it.
    std::memcpy(data, &largeID, sizeof largeID);
    *size = sizeof largeID;
    return platform::noErr;
  };

  EXPECT_TRUE(manager.audioInputDevices().empty());
  // Printed as a signed number the id would read -2147483647.
  EXPECT_EQ(errorLines("Failed to acquire audio device stream configuration size for device with ID \"2147483649\": "
                       "OSStatus " +
                       std::to_string(platform::kAudioHardwareBadObjectError)),
            1U);
}

// ---- The device-list JSON

TEST_F(AudioDeviceManagerTest, DeviceListJSONIsByteForByteThePlatformEncodersText) {
  connect(SimulatedDeviceSpec::input("studio-1", "Studio \"Pro\" Mic"));
  const AudioObjectID usb = connect(SimulatedDeviceSpec::input("usb/2", "Mikrofon für Bühne – 日本"));
  system->setDefaultInputDevice(usb);

  // Fixes what a JSON parser would not notice: the order of the keys, the slash written as \/, and
  // letters outside ASCII kept as they are. In the raw strings the backslashes are part of the
  // expected text.
  EXPECT_EQ(encodeToJSONString(manager.audioInputDevices()),
            std::optional<std::string>(
                R"([{"deviceId":"studio-1","deviceName":"Studio \"Pro\" Mic","isDefaultDevice":false},)"
                R"({"deviceId":"usb\/2","deviceName":"Mikrofon für Bühne – 日本","isDefaultDevice":true}])"));
}

// ---- Platform answers that do not fit the buffers handed to it (run these under the address
// sanitizer: a read or write past a buffer is the fault they look for)

TEST_F(AudioDeviceManagerTest, StreamConfigurationShorterThanItsCountIsReadOnlyAsFarAsItReaches) {
  // Three answers side by side: one whose count claims more buffers than its bytes hold, one too
  // short to hold a count, and an ordinary one that shows the list goes on after the other two.
  const AudioObjectID inflated = connect(SimulatedDeviceSpec::input("inflated", "Inflated", 2));
  const AudioObjectID truncated = connect(SimulatedDeviceSpec::input("truncated", "Truncated", 2));
  const AudioObjectID fine = connect(SimulatedDeviceSpec::input("fine", "Fine"));
  // The byte size of a list with exactly one buffer, used both as the size reported and as the
  // limit of what is copied.
  const std::uint32_t oneBuffer = static_cast<std::uint32_t>(platform::audioBufferListByteSize(1));
  const std::uint32_t tooShort = 2;  // less than the count itself

  interposer.sizeHook = [&](AudioObjectID object, AudioObjectPropertySelector selector, std::uint32_t* size,
                            void*) -> std::optional<OSStatus> {
    if (selector != platform::kAudioDevicePropertyStreamConfiguration) return std::nullopt;
    if (object == inflated) *size = oneBuffer;
    if (object == truncated) *size = tooShort;
    // The size set above takes effect only because noErr is returned with it; for the ordinary
    // device the read is passed on.
    return object == fine ? std::nullopt : std::optional<OSStatus>(platform::noErr);
  };
  interposer.dataHook = [&](AudioObjectID object, AudioObjectPropertySelector selector, std::uint32_t* size,
                            void* data) -> std::optional<OSStatus> {
    if (selector != platform::kAudioDevicePropertyStreamConfiguration || object == fine) return std::nullopt;
    if (object == inflated) {
      // One buffer's worth of bytes whose count claims a thousand buffers.
      const auto list = platform::allocateAudioBufferList(1);
      list->mBuffers[0].mNumberChannels = 2;
      // Only the first buffer lies within the bytes handed over. Its 2 channels are enough to make
      // the device an input, so it is listed, and the other 999 must not be looked at.
      list->mNumberBuffers = 1000;
      // Limited by the room the manager offers, so that the hook itself does not write past the
      // buffer.
      const std::uint32_t written = std::min(*size, oneBuffer);
      std::memcpy(data, list.get(), written);
      *size = written;
    } else {
      const std::uint32_t count = 3;
      // The manager was told 2 bytes, so at most half of the four-byte count is copied. A count
      // that is not complete means no buffers, and the device is left out without a log line.
      const std::uint32_t written = std::min<std::uint32_t>(*size, sizeof count);
      std::memcpy(data, &count, written);
      *size = written;
    }
    return platform::noErr;
  };

  EXPECT_EQ(idsOf(manager.audioInputDevices()), (std::vector<std::string>{"inflated", "fine"}));
  EXPECT_EQ(lineCount(), 0U);
}

TEST_F(AudioDeviceManagerTest, DeviceListSizeOfPartIdsAsksOnlyForWholeIds) {
  connect(SimulatedDeviceSpec::input("first", "First"));
  connect(SimulatedDeviceSpec::input("second", "Second"));
  // Stays none if the data read is never made, so the comparison at the end also proves that it
  // was.
  std::optional<std::uint32_t> offered;
  interposer.sizeHook = [](AudioObjectID object, AudioObjectPropertySelector selector, std::uint32_t* size,
                           void*) -> std::optional<OSStatus> {
    // Reports two ids and 3 stray bytes, 11 bytes in all with four-byte ids. Only 8 may be asked
    // for, since a third id would reach past the end.
    if (object != platform::kAudioObjectSystemObject || selector != platform::kAudioHardwarePropertyDevices) {
      return std::nullopt;
    }
    *size = 2 * sizeof(AudioObjectID) + 3;
    return platform::noErr;
  };
  interposer.dataHook = [&](AudioObjectID object, AudioObjectPropertySelector selector, std::uint32_t* size,
                            void*) -> std::optional<OSStatus> {
    if (object == platform::kAudioObjectSystemObject && selector == platform::kAudioHardwarePropertyDevices) {
      // Noted before the read is passed on, because the simulated system may change the size when
      // it answers.
      offered = *size;
    }
    return std::nullopt;  // the simulated list fills what it was offered
  };

  EXPECT_EQ(idsOf(manager.audioInputDevices()), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(offered, std::optional<std::uint32_t>(2 * sizeof(AudioObjectID)));
}

TEST_F(AudioDeviceManagerTest, OversizedUIDAnswerGetsRoomForOneReferenceOnly) {
  const AudioObjectID mic = connect(SimulatedDeviceSpec::input("mic", "Mic"));
  // Far more than one reference takes up. A manager that trusted this size while providing a
  // single pointer would let the data hook write past it.
  constexpr std::uint32_t claimedSize = 64;
  std::optional<std::uint32_t> offered;
  interposer.sizeHook = [&](AudioObjectID object, AudioObjectPropertySelector selector, std::uint32_t* size,
                            void*) -> std::optional<OSStatus> {
    if (object != mic || selector != platform::kAudioDevicePropertyDeviceUID) return std::nullopt;
    *size = claimedSize;
    return platform::noErr;
  };
  interposer.dataHook = [&](AudioObjectID object, AudioObjectPropertySelector selector, std::uint32_t* size,
                            void* data) -> std::optional<OSStatus> {
    if (object != mic || selector != platform::kAudioDevicePropertyDeviceUID) return std::nullopt;
    // Taken before the size is overwritten below, so it is the room the manager offered and not
    // what the hook wrote.
    offered = *size;
    // Fills whatever room it is given: the reference first, padding after it.
    const std::uint32_t written = std::min(*size, claimedSize);
    std::memset(data, 0, written);
    // The reference is copied only if it fits whole; with less room the data stays zero and the
    // manager gets no string.
    if (written >= sizeof(platform::CFStringRef)) {
      // The hook does not release the string, so the reference goes to the manager together with
      // the data. Its text has to be the connected device's uid, or the capture layer would not
      // find the device.
      const platform::CFStringRef uid = platform::CFStringCreate("mic");
      std::memcpy(data, &uid, sizeof uid);
    }
    *size = written;
    return platform::noErr;
  };

  EXPECT_EQ(idsOf(manager.audioInputDevices()), (std::vector<std::string>{"mic"}));
  // The room offered follows from the type being read, one pointer, and not from the 64 bytes
  // claimed.
  EXPECT_EQ(offered, std::optional<std::uint32_t>(sizeof(platform::CFStringRef)));
}

}  // namespace
}  // namespace tovra
