#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Where and as whom reports are sent, taken apart from a data source name of the form
// "{scheme}://{public_key}@{host}[:port][/path]/{project_id}".
//
// The pieces end up in a URL and in a request header, so parsing is strict: only http and https,
// a public key of letters and digits, a plain host name, IPv4 or bracketed IPv6 address, a numeric
// port and project id, and path segments of unreserved characters. Anything else (blanks, control
// characters, a secret key, a query or fragment) is refused as a whole.
struct SentryDSN {
  struct Constants {
    static constexpr std::string_view environmentVariable = "SENTRY_DSN";
    static constexpr std::size_t maximumLength = 2048;
  };

  std::string scheme;     // "http" or "https"
  std::string publicKey;
  std::string host;       // as written, brackets of an IPv6 address included
  std::string port;       // empty when the DSN names none
  std::string path;       // empty, or "/segment[/segment...]" before the project id
  std::string projectId;

  // nullopt for an empty or malformed DSN.
  static std::optional<SentryDSN> parse(std::string_view dsn);

  // "{scheme}://{host}[:port]{path}/api/{project_id}/envelope/"
  std::string envelopeEndpoint() const;
  // The value of the X-Sentry-Auth header.
  std::string authHeader(std::string_view clientName, std::string_view clientVersion) const;
};

// The DSN this process uses: the environment's SENTRY_DSN when it is set at all (set but empty
// turns reporting off), otherwise the one built in. Reads the environment, so call it during
// start-up, before other threads may change the environment.
std::string resolveDSN(std::string_view builtIn);

}  // namespace platform
