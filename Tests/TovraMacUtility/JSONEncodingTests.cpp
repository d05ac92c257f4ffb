/*
 * Pins down the exact text the JSON encoder yields, comparing whole strings so that a change in
 * escaping, spacing or key order shows up. Ready-made values and strings go straight to
 * writeJSONText, while encodeToJSONString takes the local record types, which supply their own
 * toJSON overloads. Both report failure as an empty optional, so the tests cover refused values as
 * well as written ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Extensions/JSONEncoding.hpp"

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

// A small encodable record, shaped like the replies' records.
struct Entry {
  std::string name;
  bool flag;
};

// A template in the header included above can reach this overload only by argument-dependent
// lookup, so it has to stay in Entry's namespace.
Json toJSON(const Entry& entry) {
  Json object = Json::object();
  object["name"] = entry.name;
  object["flag"] = entry.flag;
  return object;
}

// A value whose encoding fails part-way.
struct Unencodable {};

Json toJSON(const Unencodable&) { throw std::runtime_error("cannot encode"); }

std::string stringText(const std::string& text) {
  // A missing text becomes an unquoted placeholder, which matches no expected value here, so it
  // fails the comparison instead of throwing.
  const auto written = writeJSONText(Json(text));
  return written.value_or("<none>");
}

TEST(JSONEncoding, EscapesStringsAsThePlatformEncoderDoes) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The NUL case passes its length of 3, since a plain literal would end at the NUL and test only
  // "a".
  const std::vector<Case> cases{
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"Failed to create device I/O proc", R"("Failed to create device I\/O proc")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"line\nnext", R"("line\nnext")"},
      {"a\tb\rc\bd\fe", R"("a\tb\rc\bd\fe")"},
      {"\x1f", R"("\u001f")"},
      {"\x01\x0b\x1b", R"("\u0001\u000b\u001b")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x7f", "\"\x7f\""},
      {"Grüße, 日本, 🎧", "\"Grüße, 日本, 🎧\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stringText(c.input), c.expected) << "input: " << c.input;
  }
}

// A subpart runs as long as the bytes could still begin a valid character. E2 82 could, so the
// pair gives one replacement; ED admits only 80 to 9F next, so in ED A0 80 each byte gives its
// own.
TEST(JSONEncoding, ReplacesEachMaximalInvalidUTF8SubpartWithOneReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"\xff", fffd},
      {"a\xc3", "a" + fffd},                        // truncated two-byte sequence at the end
      {"\xe2\x82x", fffd + "x"},                    // truncated three-byte sequence, then ASCII
      {"\xe2\x82\xac\x80", "\xe2\x82\xac" + fffd},  // a valid euro sign, then a stray continuation
      {"\xc0\xaf", fffd + fffd},                    // overlong solidus: no escaping a "/" through it
      {"\xed\xa0\x80", fffd + fffd + fffd},         // encoded surrogate
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xf0\x9f\x8e", fffd},                       // truncated four-byte sequence
      {"\xf0\x9f\x8e\xa7", "\xf0\x9f\x8e\xa7"},     // the complete one stays as it is
  };
  for (const auto& c : cases) {
    // The index comes from the element's address, so c must stay a reference.
    EXPECT_EQ(stringText(c.input), "\"" + c.expected + "\"") << "case " << (&c - cases.data());
  }
}

TEST(JSONEncoding, WritesCompactTextInInsertionOrder) {
  Json object = Json::object();
  object["zeta"] = true;
  object["alpha"] = false;
  // The largest unsigned 64-bit value fits neither a signed integer nor, exactly, a double.
  object["list"] = Json::array({1, -2, std::numeric_limits<std::uint64_t>::max(), nullptr});
  object["empty"] = Json::object();
  object["a/b"] = "x";
  object["half"] = 0.5;
  EXPECT_EQ(writeJSONText(object),
            R"({"zeta":true,"alpha":false,"list":[1,-2,18446744073709551615,null],"empty":{},"a\/b":"x","half":0.5})");
}

TEST(JSONEncoding, GivesNothingForValuesWithoutJSONText) {
  EXPECT_EQ(writeJSONText(Json(std::numeric_limits<double>::quiet_NaN())), std::nullopt);
  EXPECT_EQ(writeJSONText(Json::array({1.0, std::numeric_limits<double>::infinity()})), std::nullopt);
  EXPECT_EQ(writeJSONText(Json::binary({1, 2})), std::nullopt);
  EXPECT_EQ(encodeToJSONString(Unencodable{}), std::nullopt);
  // The inner braces make one element; an empty list would never call the throwing toJSON.
  EXPECT_EQ(encodeToJSONString(std::vector<Unencodable>{{}}), std::nullopt);
}

TEST(JSONEncoding, EncodesListsOfEncodableValuesAsArrays) {
  EXPECT_EQ(encodeToJSONString(std::vector<Entry>{}), "[]");
  EXPECT_EQ(encodeToJSONString(std::vector<Entry>{{"b/1", true}, {"a", false}}),
            R"([{"name":"b\/1","flag":true},{"name":"a","flag":false}])");
}

}  // namespace
}  // namespace tovra
