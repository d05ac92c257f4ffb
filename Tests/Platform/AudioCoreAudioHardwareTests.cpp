// The Core Audio view over the simulated system: the property reads, their statuses and sizes,
// the fault switches, and agreement with the AVFoundation view.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Platform/Audio/CFString.hpp"
#include "Platform/Audio/CoreAudio.hpp"
#include "Platform/Audio/Simulated/SimulatedAudioSystem.hpp"

namespace platform {
namespace {

// The element is fixed to the main one and the scope defaults to global, so only a stream
// configuration or a deliberately wrong scope has to name a scope. The case with element 1 further
// down is written out as a braced address, because this helper cannot produce it.
constexpr AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                             AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

// googletest builds a new fixture object for each test, so faults, read counts, defaults and
// disconnected devices of one test never reach the next. The order of the connect calls matters:
// the device list is expected as mic, speaker, both, and the too-small read expects mic and
// speaker to be its first two entries.
class CoreAudioHardwareTest : public ::testing::Test {
 protected:
  CoreAudioHardwareTest() {
    mic = system.connectDevice(SimulatedDeviceSpec::input("mic", "Microphone", 1));
    speaker = system.connectDevice(SimulatedDeviceSpec::output("speaker", "Speaker", 2));
    // Two input streams of 2 and 4 channels and one output stream of 8 make this the one device
    // that serves both directions. Input reads of its stream configuration therefore give two
    // buffers, not one buffer of 6 channels.
    SimulatedDeviceSpec interface{"interface", "Audio Interface", {2, 4}, {8}, 48'000, nullptr, true};
    both = system.connectDevice(interface);
  }

  // The address is taken by value so that a temporary from address() can be passed on by pointer.
  // The status is returned, not checked, since many tests expect a failure.
  OSStatus size(AudioObjectID object, AudioObjectPropertyAddress where, std::uint32_t& out) {
    return hardware.getPropertyDataSize(object, &where, 0, nullptr, &out);
  }
  // ioSize goes both ways: on entry the bytes that out has room for, on success the bytes written.
  // A caller that reuses the variable must keep that in mind.
  OSStatus data(AudioObjectID object, AudioObjectPropertyAddress where, std::uint32_t& ioSize, void* out) {
    return hardware.getPropertyData(object, &where, 0, nullptr, &ioSize, out);
  }

  // The usual two-step read: ask for the size, allocate, then fetch. With three devices the size
  // is 12 bytes, giving 3 ids; the second resize trims the vector to what was really written. The
  // checks are EXPECT and not ASSERT because ASSERT returns without a value, which does not
  // compile in a function that returns one.
  std::vector<AudioObjectID> devices() {
    std::uint32_t bytes = 0;
    EXPECT_EQ(size(kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices), bytes), noErr);
    std::vector<AudioObjectID> ids(bytes / sizeof(AudioObjectID));
    EXPECT_EQ(data(kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices), bytes, ids.data()), noErr);
    ids.resize(bytes / sizeof(AudioObjectID));
    return ids;
  }

  // Returns one entry per stream, so an empty result means a successful read with no streams in
  // that direction.
  std::vector<std::uint32_t> streamChannels(AudioObjectID device, AudioObjectPropertyScope scope) {
    std::uint32_t bytes = 0;
    EXPECT_EQ(size(device, address(kAudioDevicePropertyStreamConfiguration, scope), bytes), noErr);
    const auto list = allocateAudioBufferList(16);
    // The list below is allocated for 16 buffers while the read is granted the size just reported,
    // so that size must not exceed the allocation.
    EXPECT_LE(bytes, audioBufferListByteSize(16));
    EXPECT_EQ(data(device, address(kAudioDevicePropertyStreamConfiguration, scope), bytes, list.get()), noErr);
    // The header's buffer count and the byte count must tell the same story, or walking the
    // buffers would read entries that were never written.
    EXPECT_EQ(bytes, audioBufferListByteSize(list->mNumberBuffers));
    std::vector<std::uint32_t> channels;
    for (const auto& buffer : audioBuffers(*list)) {
      channels.push_back(buffer.mNumberChannels);
      // A stream configuration describes only the layout; no audio memory hangs on it.
      EXPECT_EQ(buffer.mData, nullptr);
    }
    return channels;
  }

  // Makes a data read only, never a size read, which the fault and read-count tests depend on. A
  // failed status and a null reference both give nullopt.
  std::optional<std::string> uid(AudioObjectID device) {
    CFStringRef string = nullptr;
    std::uint32_t bytes = sizeof string;
    if (data(device, address(kAudioDevicePropertyDeviceUID), bytes, &string) != noErr || string == nullptr) {
      return std::nullopt;
    }
    // The string read belongs to the caller, so the text is copied out before the reference is
    // given back.
    std::string text = CFStringToString(string);
    CFRelease(string);
    return text;
  }

  // Members are initialized in declaration order and hardware is bound through system, so system
  // has to stay above it.
  SimulatedAudioSystem system;
  CoreAudioHardware& hardware = *system.coreAudio();
  AudioObjectID mic = 0;
  AudioObjectID speaker = 0;
  AudioObjectID both = 0;
};

TEST_F(CoreAudioHardwareTest, DeviceListDefaultsAndStreamsDescribeTheModel) {
  EXPECT_EQ(devices(), (std::vector<AudioObjectID>{mic, speaker, both}));

  AudioObjectID value = 0;
  std::uint32_t bytes = sizeof value;
  ASSERT_EQ(data(kAudioObjectSystemObject, address(kAudioHardwarePropertyDefaultInputDevice), bytes, &value), noErr);
  // The audio interface has inputs and outputs too, but the mic and the speaker were connected
  // before it and hold the defaults.
  EXPECT_EQ(value, mic);
  ASSERT_EQ(data(kAudioObjectSystemObject, address(kAudioHardwarePropertyDefaultOutputDevice), bytes, &value), noErr);
  EXPECT_EQ(value, speaker);

  EXPECT_EQ(streamChannels(mic, kAudioObjectPropertyScopeInput), std::vector<std::uint32_t>{1});
  EXPECT_TRUE(streamChannels(mic, kAudioObjectPropertyScopeOutput).empty());
  EXPECT_TRUE(streamChannels(speaker, kAudioObjectPropertyScopeInput).empty());
  EXPECT_EQ(streamChannels(both, kAudioObjectPropertyScopeInput), (std::vector<std::uint32_t>{2, 4}));
  EXPECT_EQ(streamChannels(both, kAudioObjectPropertyScopeOutput), std::vector<std::uint32_t>{8});
}

TEST_F(CoreAudioHardwareTest, UIDsAgreeWithTheCaptureDevicesOfTheAVFoundationView) {
  auto& av = *system.avFoundation();
  for (const auto id : devices()) {
    const auto text = uid(id);
    ASSERT_TRUE(text.has_value());
    const auto device = av.deviceWithUniqueID(*text);
    const bool hasInputs = !streamChannels(id, kAudioObjectPropertyScopeInput).empty();
    // Checked in both directions: the mic and the interface must be found as capture devices, and
    // the speaker, which has no inputs, must not be.
    EXPECT_EQ(device != nullptr, hasInputs) << *text;
    if (device) {
      EXPECT_EQ(device->uniqueID(), *text);
    }
  }
  EXPECT_EQ(av.deviceWithUniqueID("mic")->localizedName(), "Microphone");
  // The right side is an optional, so a failed UID read compares unequal and fails the test.
  EXPECT_EQ(av.defaultDevice(AVMediaType::audio)->uniqueID(), uid(system.defaultInputDevice()));
}

TEST_F(CoreAudioHardwareTest, HotPlugChangesTheListAndTheDefaults) {
  ASSERT_TRUE(system.disconnectDevice("mic"));
  EXPECT_EQ(devices(), (std::vector<AudioObjectID>{speaker, both}));
  // The speaker comes earlier in the list but has no inputs, so it is passed over.
  EXPECT_EQ(system.defaultInputDevice(), both);  // the next device with inputs
  // The same unique ID comes back under a new object id, at the end of the list. The member mic
  // keeps the old id, which the last check uses as a stale one.
  const auto again = system.connectDevice(SimulatedDeviceSpec::input("mic", "Microphone"));
  EXPECT_NE(again, mic);  // ids are never reused
  EXPECT_EQ(devices(), (std::vector<AudioObjectID>{speaker, both, again}));
  std::uint32_t bytes = 0;
  EXPECT_EQ(size(mic, address(kAudioDevicePropertyDeviceUID), bytes), kAudioHardwareBadObjectError);
}

TEST_F(CoreAudioHardwareTest, UnknownObjectsPropertiesAndNullArgumentsAreRefused) {
  struct Case {
    const char* what;
    AudioObjectID object;
    AudioObjectPropertyAddress where;
    OSStatus expected;
  };
  // Each case is wrong in one respect: object, kind of object, scope, element or selector. Only
  // the unknown object gives the bad-object status; a known object with an unsuitable address
  // gives unknown-property.
  const std::vector<Case> cases{
      {"unknown device", 4242, address(kAudioDevicePropertyDeviceUID), kAudioHardwareBadObjectError},
      {"device property of the system", kAudioObjectSystemObject, address(kAudioDevicePropertyDeviceUID),
       kAudioHardwareUnknownPropertyError},
      {"system property of a device", mic, address(kAudioHardwarePropertyDevices), kAudioHardwareUnknownPropertyError},
      {"stream configuration in global scope", mic, address(kAudioDevicePropertyStreamConfiguration),
       kAudioHardwareUnknownPropertyError},
      {"device list in input scope", kAudioObjectSystemObject,
       address(kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeInput), kAudioHardwareUnknownPropertyError},
      {"other element", mic, {kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal, 1},
       kAudioHardwareUnknownPropertyError},
      {"unknown selector", mic, address(fourCharCode("zzzz")), kAudioHardwareUnknownPropertyError},
  };
  for (const auto& c : cases) {
    // 64 bytes is more than enough for the values asked for, so a refusal cannot be due to the
    // size.
    std::uint32_t bytes = 64;
    std::vector<unsigned char> out(64, 0xAB);
    EXPECT_EQ(size(c.object, c.where, bytes), c.expected) << c.what;
    EXPECT_EQ(data(c.object, c.where, bytes, out.data()), c.expected) << c.what;
    EXPECT_EQ(out, std::vector<unsigned char>(64, 0xAB)) << c.what << ": written on failure";
  }
  // Object, address and size are valid here, so the null pointer is the only reason left for each
  // refusal.
  std::uint32_t bytes = 4;
  AudioObjectID value = 0;
  const auto where = address(kAudioHardwarePropertyDefaultInputDevice);
  EXPECT_EQ(hardware.getPropertyDataSize(kAudioObjectSystemObject, nullptr, 0, nullptr, &bytes),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(hardware.getPropertyDataSize(kAudioObjectSystemObject, &where, 0, nullptr, nullptr),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(hardware.getPropertyData(kAudioObjectSystemObject, &where, 0, nullptr, nullptr, &value),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(hardware.getPropertyData(kAudioObjectSystemObject, &where, 0, nullptr, &bytes, nullptr),
            kAudioHardwareIllegalOperationError);
}

TEST_F(CoreAudioHardwareTest, TooSmallDataSizeNeverWritesPastIt) {
  // Sentinel bytes after the granted size show any write beyond it.
  std::vector<unsigned char> memory(128, 0xAB);
  const auto untouchedFrom = [&](std::size_t offset) {
    for (std::size_t i = offset; i < memory.size(); ++i) {
      if (memory[i] != 0xAB) return false;
    }
    return true;
  };

  // The device list keeps the ids that fit whole and says how many bytes it wrote.
  std::uint32_t bytes = 2 * sizeof(AudioObjectID) + 3;
  // 11 bytes are granted while three ids need 12. Two ids fit whole, so 8 bytes are written, the
  // size drops from 11 to 8, and the 3 spare bytes keep their sentinel. The read still succeeds,
  // so only the returned size tells how many ids arrived.
  ASSERT_EQ(data(kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices), bytes, memory.data()), noErr);
  EXPECT_EQ(bytes, 2 * sizeof(AudioObjectID));
  AudioObjectID first[2];
  std::memcpy(first, memory.data(), sizeof first);
  EXPECT_EQ(first[0], mic);
  EXPECT_EQ(first[1], speaker);
  EXPECT_TRUE(untouchedFrom(2 * sizeof(AudioObjectID)));

  // Fixed-size values and the buffer list refuse a short size and write nothing.
  struct Case {
    const char* what;
    AudioObjectID object;
    AudioObjectPropertyAddress where;
  };
  for (const Case& c : {Case{"default input", kAudioObjectSystemObject, address(kAudioHardwarePropertyDefaultInputDevice)},
                        Case{"UID", mic, address(kAudioDevicePropertyDeviceUID)},
                        Case{"stream configuration", both,
                             address(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput)}}) {
    std::uint32_t needed = 0;
    ASSERT_EQ(size(c.object, c.where, needed), noErr) << c.what;
    // The device list read overwrote the first 8 bytes; each case must start from a full sentinel
    // pattern again.
    std::fill(memory.begin(), memory.end(), 0xAB);
    // One byte short is the tightest refusal: a default device needs 4 bytes and is granted 3.
    std::uint32_t granted = needed - 1;
    EXPECT_EQ(data(c.object, c.where, granted, memory.data()), kAudioHardwareBadPropertySizeError) << c.what;
    EXPECT_TRUE(untouchedFrom(0)) << c.what;
  }
}

TEST_F(CoreAudioHardwareTest, FaultStatusesApplyPerObjectPropertyAndRead) {
  const OSStatus status = kAudioHardwareUnspecifiedError;
  system.failPropertyRead(mic, kAudioDevicePropertyDeviceUID, PropertyRead::size, status);
  std::uint32_t bytes = 0;
  EXPECT_EQ(size(mic, address(kAudioDevicePropertyDeviceUID), bytes), status);
  EXPECT_EQ(uid(mic), "mic");  // the data read still works
  EXPECT_EQ(size(both, address(kAudioDevicePropertyDeviceUID), bytes), noErr);  // other devices too

  // This adds to the size fault set above and does not replace it; the two reads of one property
  // fail independently.
  system.failPropertyRead(mic, kAudioDevicePropertyDeviceUID, PropertyRead::data, -50);
  CFStringRef string = nullptr;
  bytes = sizeof string;
  EXPECT_EQ(data(mic, address(kAudioDevicePropertyDeviceUID), bytes, &string), -50);
  EXPECT_EQ(string, nullptr);  // a failed read leaves the reference null

  system.failPropertyRead(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, PropertyRead::data,
                          kAudioHardwareNotRunningError);
  ASSERT_EQ(size(kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices), bytes), noErr);
  std::vector<AudioObjectID> ids(bytes / sizeof(AudioObjectID), 0);
  EXPECT_EQ(data(kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices), bytes, ids.data()),
            kAudioHardwareNotRunningError);
  // The size read still reported 12 bytes, so there are three ids, and the failed data read must
  // have left them at zero.
  EXPECT_EQ(ids, std::vector<AudioObjectID>(3, 0));

  // Setting noErr removes the size fault alone. The data fault with -50 stays until all faults are
  // cleared, after which the UID can be read again.
  system.failPropertyRead(mic, kAudioDevicePropertyDeviceUID, PropertyRead::size, noErr);  // clears one
  EXPECT_EQ(size(mic, address(kAudioDevicePropertyDeviceUID), bytes), noErr);
  system.clearPropertyFaults();
  EXPECT_EQ(uid(mic), "mic");
  EXPECT_EQ(devices().size(), 3U);
}

TEST_F(CoreAudioHardwareTest, ReadsAreCountedPerObjectPropertyAndRead) {
  std::uint32_t bytes = 0;
  (void)size(both, address(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput), bytes);
  (void)uid(both);
  (void)uid(both);
  // The count is asked for without a scope, so the read made in input scope is found by object,
  // selector and kind of read. Each uid() call adds one data read, hence 2 below.
  EXPECT_EQ(system.propertyReadCount(both, kAudioDevicePropertyStreamConfiguration, PropertyRead::size), 1U);
  EXPECT_EQ(system.propertyReadCount(both, kAudioDevicePropertyStreamConfiguration, PropertyRead::data), 0U);
  EXPECT_EQ(system.propertyReadCount(both, kAudioDevicePropertyDeviceUID, PropertyRead::data), 2U);
  EXPECT_EQ(system.propertyReadCount(mic, kAudioDevicePropertyDeviceUID, PropertyRead::data), 0U);
}

TEST_F(CoreAudioHardwareTest, DefaultsCanBeAnyDeviceOrNone) {
  // The speaker has no inputs, yet an explicit choice is taken as it is, unlike the automatic one
  // after a disconnect.
  system.setDefaultInputDevice(speaker);
  AudioObjectID value = 99;
  std::uint32_t bytes = sizeof value;
  ASSERT_EQ(data(kAudioObjectSystemObject, address(kAudioHardwarePropertyDefaultInputDevice), bytes, &value), noErr);
  EXPECT_EQ(value, speaker);
  system.setDefaultInputDevice(kAudioObjectUnknown);
  // Having no default is not an error: the read succeeds and the unknown id is the value, so
  // callers must check the value as well as the status.
  ASSERT_EQ(data(kAudioObjectSystemObject, address(kAudioHardwarePropertyDefaultInputDevice), bytes, &value), noErr);
  EXPECT_EQ(value, kAudioObjectUnknown);
}

TEST(CFStringTest, ReferencesCountAndNullIsHarmless) {
  // Creation gives one reference and the retain a second, so the text must still be readable after
  // the first release; the second release gives up the last one.
  const CFStringRef string = CFStringCreate("Built-in Microphone");
  EXPECT_EQ(CFRetain(string), string);
  CFRelease(string);
  EXPECT_EQ(CFStringToString(string), "Built-in Microphone");
  CFRelease(string);
  EXPECT_EQ(CFRetain(nullptr), nullptr);
  CFRelease(nullptr);
  EXPECT_EQ(CFStringToString(nullptr), "");
}

TEST(CoreAudioConstantsTest, CodesAreTheFourCharacters) {
  // The first character lands in the highest byte: 'd' is 0x64, 'e' 0x65, 'v' 0x76 and '#' 0x23.
  // Codes of three letters end in a blank, 0x20, which counts as a character.
  EXPECT_EQ(kAudioHardwarePropertyDevices, 0x64657623U);             // 'dev#'
  EXPECT_EQ(kAudioHardwarePropertyDefaultInputDevice, 0x64496E20U);  // 'dIn '
  EXPECT_EQ(kAudioDevicePropertyDeviceUID, 0x75696420U);             // 'uid '
  EXPECT_EQ(kAudioObjectPropertyScopeInput, 0x696E7074U);            // 'inpt'
  EXPECT_EQ(kAudioHardwareBadObjectError, 0x216F626A);               // '!obj'
  EXPECT_EQ(kAudioHardwareUnknownPropertyError, 0x77686F3F);         // 'who?'
  EXPECT_EQ(kAudioHardwareBadPropertySizeError, 0x2173697A);         // '!siz'
}

}  // namespace
}  // namespace platform
