#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "Platform/ErrorReporting/ErrorReporting.hpp"

namespace {

using platform::SentryDSN;

struct ValidCase {
  const char* dsn;
  const char* endpoint;
  const char* key;
};

TEST(ErrorReportingDSN, validFormsGiveTheirEnvelopeEndpoint) {
  const ValidCase cases[] = {
      {"https://0123456789abcdef0123456789abcdef@o1.ingest.sentry.io/4507",
       "https://o1.ingest.sentry.io/api/4507/envelope/", "0123456789abcdef0123456789abcdef"},
      {"http://key@127.0.0.1:9000/42", "http://127.0.0.1:9000/api/42/envelope/", "key"},
      {"https://key@sentry.example.com/relay/v1/7", "https://sentry.example.com/relay/v1/api/7/envelope/", "key"},
      {"http://key@[::1]:8080/3", "http://[::1]:8080/api/3/envelope/", "key"},
      {"http://key@[::1]/3", "http://[::1]/api/3/envelope/", "key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    const auto dsn = SentryDSN::parse(c.dsn);
    ASSERT_TRUE(dsn.has_value());
    EXPECT_EQ(dsn->envelopeEndpoint(), c.endpoint);
    EXPECT_EQ(dsn->publicKey, c.key);
  }
}

TEST(ErrorReportingDSN, malformedOrUnsafeFormsAreRefused) {
  const std::string tooLong = "https://key@" + std::string(SentryDSN::Constants::maximumLength, 'a') + ".io/1";
  const std::string withNul = std::string("https://key@host\0.io/1", 22);
  const char* cases[] = {
      "",
      "key@host/1",                         // no scheme
      "ftp://key@host/1",                   // only http and https
      "HTTPS://key@host/1",
      "file://key@host/1",
      "https://host/1",                     // no key
      "https://@host/1",
      "https://key:secret@host/1",          // secrets stay out of headers
      "https://ke y@host/1",
      "https://key\r\nX-Injected: 1@host/1",
      "https://key@host\r\n/1",
      "https://key@ho st/1",
      "https://key@/1",                     // no host
      "https://key@host",                   // no project
      "https://key@host/",
      "https://key@host/1/",
      "https://key@host/abc",               // project ids are numbers
      "https://key@host/1?x=2",
      "https://key@host/1#frag",
      "https://key@host:0/1",
      "https://key@host:65536/1",
      "https://key@host:/1",
      "https://key@host:80x/1",
      "https://key@host//1",
      "https://key@host/a b/1",
      "https://key@host/a%20b/1",
      "https://key@-host/1",
      "https://key@host..io/1",
      "https://key@host./1",
      "https://key@user@host/1",
      "https://key@[::1/1",
      " https://key@host/1",
      "https://key@host/1 ",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(SentryDSN::parse(c).has_value());
  }
  EXPECT_FALSE(SentryDSN::parse(tooLong).has_value());
  EXPECT_FALSE(SentryDSN::parse(withNul).has_value());
}

TEST(ErrorReportingDSN, authHeaderNamesVersionKeyAndClient) {
  const auto dsn = SentryDSN::parse("https://abc123@host.io/5");
  ASSERT_TRUE(dsn.has_value());
  EXPECT_EQ(dsn->authHeader("tovra-mac-utility", "1.1.4"),
            "Sentry sentry_version=7, sentry_key=abc123, sentry_client=tovra-mac-utility/1.1.4");
}

// Keeps the process's SENTRY_DSN as it was around each test.
class ErrorReportingResolveDSN : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv(name, saved_->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  static constexpr const char* name = "SENTRY_DSN";

 private:
  std::optional<std::string> saved_;
};

TEST_F(ErrorReportingResolveDSN, builtInUnlessTheEnvironmentSetsOne) {
  ASSERT_EQ(::unsetenv(name), 0);
  EXPECT_EQ(platform::resolveDSN("https://built@in.io/1"), "https://built@in.io/1");
  EXPECT_EQ(platform::resolveDSN(""), "");

  ASSERT_EQ(::setenv(name, "https://from@env.io/2", 1), 0);
  EXPECT_EQ(platform::resolveDSN("https://built@in.io/1"), "https://from@env.io/2");
}

TEST_F(ErrorReportingResolveDSN, anEmptyEnvironmentValueTurnsReportingOff) {
  ASSERT_EQ(::setenv(name, "", 1), 0);
  EXPECT_EQ(platform::resolveDSN("https://built@in.io/1"), "");
}

}  // namespace
