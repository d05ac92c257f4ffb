#include <gtest/gtest.h>

#include "Platform/Audio/Pulse/PulseDeviceTable.hpp"

namespace platform {
namespace {

using Kind = BackendDeviceChange::Kind;

const PulseDeviceKey sinkKey{true, 0};
const PulseDeviceKey monitorKey{false, 0};
const PulseDeviceKey micKey{false, 1};
const PulseDeviceInfo sinkInfo{"out", "Speakers", 2, 44'100, false, "out.monitor"};
const PulseDeviceInfo monitorInfo{"out.monitor", "Monitor of Speakers", 2, 44'100, true, {}};
const PulseDeviceInfo micInfo{"mic", "Microphone", 1, 48'000, false, {}};

std::vector<Kind> kinds(const PulseDeviceTable::Changes& changes) {
  std::vector<Kind> result;
  for (const auto& c : changes) result.push_back(c.kind);
  return result;
}

TEST(PulseDeviceTable, DescribesSinksSourcesAndMonitors) {
  PulseDeviceTable table;
  table.update(sinkKey, sinkInfo);
  table.update(monitorKey, monitorInfo);
  table.update(micKey, micInfo);
  const auto devices = table.devices();
  ASSERT_EQ(devices.size(), 3U);
  EXPECT_EQ(devices[0].uid, "out");
  EXPECT_EQ(devices[0].name, "Speakers");
  EXPECT_EQ(devices[0].outputStreams, std::vector<std::uint32_t>{2});
  EXPECT_TRUE(devices[0].inputStreams.empty());
  EXPECT_EQ(devices[0].nominalSampleRate, 44'100.0);
  EXPECT_FALSE(devices[0].isCaptureDevice);
  EXPECT_EQ(table.find(devices[0].id)->monitorSourceName, "out.monitor");
  EXPECT_EQ(devices[1].inputStreams, std::vector<std::uint32_t>{2});
  EXPECT_FALSE(devices[1].isCaptureDevice);
  EXPECT_TRUE(devices[2].isCaptureDevice);
  // A refresh changes what is known and reports nothing.
  auto louder = micInfo;
  louder.description = "USB Microphone";
  EXPECT_TRUE(table.update(micKey, louder).empty());
  EXPECT_EQ(table.find(devices[2].id)->device.name, "USB Microphone");
}

TEST(PulseDeviceTable, IdsAreNeverReusedAndTheServersIndicesDoNotLeakIntoThem) {
  PulseDeviceTable table;
  const auto added = table.update(micKey, micInfo);
  ASSERT_EQ(kinds(added), std::vector<Kind>{Kind::added});
  const auto first = added[0].device.id;
  EXPECT_GE(first, PulseDeviceTable::Constants::firstDeviceID);
  EXPECT_EQ(kinds(table.remove(micKey)), std::vector<Kind>{Kind::removed});
  EXPECT_TRUE(table.remove(micKey).empty());
  EXPECT_EQ(table.find(first), nullptr);
  // The server hands out the same index again: a new device, a new id.
  const auto again = table.update(micKey, micInfo);
  ASSERT_EQ(again.size(), 1U);
  EXPECT_NE(again[0].device.id, first);
  // A sink and a source with the same server index are two devices.
  table.update(PulseDeviceKey{true, 1}, sinkInfo);
  EXPECT_EQ(table.devices().size(), 2U);
}

TEST(PulseDeviceTable, DefaultsFollowNamesWhicheverArrivesFirst) {
  PulseDeviceTable table;
  // The server's defaults are known before its devices.
  EXPECT_TRUE(table.setDefaults("mic", "out").empty());
  EXPECT_EQ(table.defaultInput(), noBackendDevice);
  EXPECT_EQ(kinds(table.update(sinkKey, sinkInfo)), (std::vector<Kind>{Kind::added, Kind::defaultOutputChanged}));
  const auto mic = table.update(micKey, micInfo);
  ASSERT_EQ(kinds(mic), (std::vector<Kind>{Kind::added, Kind::defaultInputChanged}));
  EXPECT_EQ(mic[1].device.uid, "mic");
  EXPECT_EQ(table.defaultInput(), mic[0].device.id);
  // A sink's name never makes it the default source.
  table.update(monitorKey, monitorInfo);
  const auto toMonitor = table.setDefaults("out.monitor", "out");
  ASSERT_EQ(kinds(toMonitor), std::vector<Kind>{Kind::defaultInputChanged});
  EXPECT_EQ(toMonitor[0].device.uid, "out.monitor");
  // The default vanishes: none until the server names another.
  const auto removed = table.remove(monitorKey);
  ASSERT_EQ(kinds(removed), (std::vector<Kind>{Kind::removed, Kind::defaultInputChanged}));
  EXPECT_EQ(removed[1].device.id, noBackendDevice);
}

TEST(PulseDeviceTable, ClearingRemovesEveryDeviceAndBothDefaults) {
  PulseDeviceTable table;
  table.setDefaults("mic", "out");
  table.update(sinkKey, sinkInfo);
  table.update(micKey, micInfo);
  EXPECT_EQ(kinds(table.clear()), (std::vector<Kind>{Kind::removed, Kind::removed, Kind::defaultInputChanged,
                                                      Kind::defaultOutputChanged}));
  EXPECT_TRUE(table.devices().empty());
  // A server that comes back with the same devices gives them new ids and defaults again.
  table.setDefaults("mic", "out");
  table.update(micKey, micInfo);
  EXPECT_NE(table.defaultInput(), noBackendDevice);
}

}  // namespace
}  // namespace platform
