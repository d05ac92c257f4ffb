/*
 * Pins the JSON text that an ExecutableState encodes to and the words of its two status enums. The
 * record after start-up is the baseline: one test compares its encoding with a fixed text, and the
 * table test changes one member per case and splices the expected fragment into that encoding.
 * Everything works on values in memory, with no pipe, socket or audio device involved.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Extensions/JSONEncoding.hpp"
#include "StateManagement/ExecutableState.hpp"
#include "Support/StatusReplies.hpp"

namespace tovra {
namespace {

using Capture = State<AudioCaptureStateType>;
using Channel = State<StreamingChannelStateType>;

// The record right after a normal start-up: both pipes set up, nothing else happened yet.
ExecutableState startedUp() {
  auto state = ExecutableState::initial();
  // The braces give status, error flag and error message, in the same order as the JSON text shows
  // them. The device-list socket is left as initial() made it, because no reply has been sent yet.
  state.systemAudioPipeState = {StreamingChannelStateType::ready, false, ""};
  state.microphonePipeState = {StreamingChannelStateType::ready, false, ""};
  return state;
}

TEST(ExecutableState, StartUpStatusIsExactText) {
  EXPECT_EQ(encodeToJSONString(startedUp()), testing::startedUpStatus);
}

TEST(ExecutableState, InitialRecordHasNothingSetUp) {
  const auto state = ExecutableState::initial();
  // The parentheses around the braced value are needed: the preprocessor would otherwise split the
  // macro arguments at its commas.
  EXPECT_EQ(state.systemAudioCaptureState, (Capture{AudioCaptureStateType::idle, false, ""}));
  EXPECT_EQ(state.microphoneCaptureState, (Capture{AudioCaptureStateType::idle, false, ""}));
  for (const auto& channel : {state.systemAudioPipeState, state.microphonePipeState, state.getDevicesSocketState}) {
    EXPECT_EQ(channel, (Channel{StreamingChannelStateType::unavailable, false, ""}));
  }
}

// Each case changes one member of the started-up record; the message must carry exactly that
// member's text in its place, and every other member unchanged.
TEST(ExecutableState, ChangedMembersAppearEscapedInTheirPlace) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*change)(ExecutableState&);
    // Has to include the member's key. The bare idle text occurs twice in the baseline, once for
    // each capture, and find() would stop at the first one.
    std::string original;
    std::string replacement;
  };
  const std::string idle = R"({"status":"idle","hasError":false,"errorMessage":""})";
  const std::string ready = R"({"status":"ready","hasError":false,"errorMessage":""})";
  const std::string socket = R"({"status":"unavailable","hasError":false,"errorMessage":""})";
  const std::vector<Case> cases{
      {"failed microphone pipe",
       [](ExecutableState& s) {
         s.microphonePipeState = {StreamingChannelStateType::unavailable, true, "Failed to create named pipe"};
       },
       R"("microphonePipeState":)" + ready,
       R"("microphonePipeState":{"status":"unavailable","hasError":true,"errorMessage":"Failed to create named pipe"})"},
      {"failed device-list reply",
       [](ExecutableState& s) {
         s.getDevicesSocketState = {StreamingChannelStateType::unavailable, true, "Failed to connect to socket"};
       },
       R"("getDevicesSocketState":)" + socket,
       R"("getDevicesSocketState":{"status":"unavailable","hasError":true,"errorMessage":"Failed to connect to socket"})"},
      {"sent device-list reply",
       [](ExecutableState& s) { s.getDevicesSocketState = {StreamingChannelStateType::ready, false, ""}; },
       R"("getDevicesSocketState":)" + socket, R"("getDevicesSocketState":)" + ready},
      {"solidus in a start failure",
       [](ExecutableState& s) {
         // The encoder also escapes the solidus, so "I/O" goes in and "I\/O" is expected in the
         // message.
         s.systemAudioCaptureState = {AudioCaptureStateType::idle, true, "Failed to create device I/O proc"};
       },
       R"("systemAudioCaptureState":)" + idle,
       R"("systemAudioCaptureState":{"status":"idle","hasError":true,"errorMessage":"Failed to create device I\/O proc"})"},
      {"failed stop keeps running",
       [](ExecutableState& s) { s.microphoneCaptureState = {AudioCaptureStateType::running, true, "x"}; },
       R"("microphoneCaptureState":)" + idle,
       R"("microphoneCaptureState":{"status":"running","hasError":true,"errorMessage":"x"})"},
      {"quotation mark, line end, tab, U+001F and non-ASCII",
       [](ExecutableState& s) {
         // The input is an ordinary literal with real control characters, while the expected text
         // is a raw literal with the escapes spelled out. The space after \x1f matters, as a hex
         // escape swallows every hex digit that follows it. The umlauts and Japanese characters
         // pass through unescaped.
         s.microphoneCaptureState = {AudioCaptureStateType::idle, true, "Der \"Zugriff\"\nverweigert\t\x1f äöü 日本"};
       },
       R"("microphoneCaptureState":)" + idle,
       R"("microphoneCaptureState":{"status":"idle","hasError":true,"errorMessage":"Der \"Zugriff\"\nverweigert\t\u001f äöü 日本"})"},
  };
  const auto base = encodeToJSONString(startedUp());
  ASSERT_TRUE(base.has_value());
  for (const auto& c : cases) {
    auto state = startedUp();
    c.change(state);
    // Each case starts from a fresh copy of the baseline, so no replacement carries over into the
    // next case.
    auto expected = *base;
    const auto at = expected.find(c.original);
    ASSERT_NE(at, std::string::npos) << c.name;
    expected.replace(at, c.original.size(), c.replacement);
    const auto message = encodeToJSONString(state);
    EXPECT_EQ(message, expected) << c.name;
    ASSERT_TRUE(message.has_value());
    // A line end inside an error message must leave as backslash and n, which keeps the whole
    // message on one line.
    EXPECT_EQ(message->find('\n'), std::string::npos) << c.name;
  }
}

TEST(ExecutableState, StatusTextsAreExact) {
  EXPECT_EQ(text(AudioCaptureStateType::running), "running");
  EXPECT_EQ(text(AudioCaptureStateType::idle), "idle");
  EXPECT_EQ(text(StreamingChannelStateType::ready), "ready");
  EXPECT_EQ(text(StreamingChannelStateType::unavailable), "unavailable");

  EXPECT_EQ(audioCaptureStateTypeFromText("running"), AudioCaptureStateType::running);
  EXPECT_EQ(audioCaptureStateTypeFromText("idle"), AudioCaptureStateType::idle);
  EXPECT_EQ(streamingChannelStateTypeFromText("ready"), StreamingChannelStateType::ready);
  EXPECT_EQ(streamingChannelStateTypeFromText("unavailable"), StreamingChannelStateType::unavailable);
  // Matching is exact: other capitals, surrounding spaces, the empty text, digits and a word of
  // the other enum all give no value.
  for (const char* other : {"Running", "IDLE", " idle", "idle ", "", "ready", "0"}) {
    EXPECT_EQ(audioCaptureStateTypeFromText(other), std::nullopt) << '"' << other << '"';
  }
  for (const char* other : {"Ready", "UNAVAILABLE", "ready\n", "", "idle", "1"}) {
    EXPECT_EQ(streamingChannelStateTypeFromText(other), std::nullopt) << '"' << other << '"';
  }
}

}  // namespace
}  // namespace tovra
