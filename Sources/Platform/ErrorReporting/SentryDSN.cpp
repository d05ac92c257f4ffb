/*
 * Takes a DSN apart and builds the envelope URL and the auth header from its pieces. parse() cuts
 * from the left: the scheme, the key up to '@', the host and port up to the next slash; the
 * project id is then what follows the last slash, and the path what lies between. Each piece is
 * checked as it is cut and the first bad one ends the parse, so the builders can join the pieces
 * of a parsed DSN without escaping. resolveDSN() only chooses the text and does not check it.
 */
#include "Platform/ErrorReporting/SentryDSN.hpp"

#include <algorithm>
#include <cstdlib>

namespace platform {
namespace {

// These compare ASCII ranges directly, so the locale has no say and negative char values simply
// fail, where std::isdigit would need a cast.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAlnum(char c) { return isDigit(c) || isAlpha(c); }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Empty text fails, unlike with plain std::all_of; this is what refuses a missing key, host label,
// port, project id or path segment.
template <typename Predicate>
bool allOf(std::string_view text, Predicate predicate) {
  return !text.empty() && std::all_of(text.begin(), text.end(), predicate);
}

// Inside brackets only the characters are checked, not the form of the address; a zone suffix
// fails on its '%'.
bool isValidHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const auto inner = host.substr(1, host.size() - 2);
    return allOf(inner, [](char c) { return isHex(c) || c == ':' || c == '.'; });
  }
  // Labels of letters, digits and inner hyphens, separated by single dots.
  if (host.empty() || host.front() == '.' || host.back() == '.') return false;
  std::size_t labelStart = 0;
  // For "a.b-c" labelStart goes 0, then 2, and the label without a dot after it ends the loop. Two
  // dots in a row give an empty label, which allOf refuses.
  while (labelStart <= host.size()) {
    const auto dot = host.find('.', labelStart);
    const auto label = host.substr(labelStart, dot == std::string_view::npos ? std::string_view::npos
                                                                             : dot - labelStart);
    if (!allOf(label, [](char c) { return isAlnum(c) || c == '-'; })) return false;
    // front() and back() need a non-empty label, which the check above ensures.
    if (label.front() == '-' || label.back() == '-') return false;
    if (dot == std::string_view::npos) break;
    labelStart = dot + 1;
  }
  return true;
}

// The length is limited before the sum, so value stays at or below 99999 and cannot overflow.
// 65535 passes, 0 and 65536 fail, and "0080" passes as 80 but is stored as written.
bool isValidPort(std::string_view port) {
  if (!allOf(port, isDigit) || port.size() > 5) return false;
  unsigned value = 0;
  for (const char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
  return value >= 1 && value <= 65535;
}

}  // namespace

std::optional<SentryDSN> SentryDSN::parse(std::string_view dsn) {
  if (dsn.empty() || dsn.size() > Constants::maximumLength) return std::nullopt;

  SentryDSN result;
  const auto schemeEnd = dsn.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  result.scheme = std::string(dsn.substr(0, schemeEnd));
  if (result.scheme != "http" && result.scheme != "https") return std::nullopt;
  auto rest = dsn.substr(schemeEnd + 3);

  const auto at = rest.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  const auto key = rest.substr(0, at);
  // A "public:secret" pair fails here on its colon.
  if (!allOf(key, isAlnum)) return std::nullopt;
  result.publicKey = std::string(key);
  rest = rest.substr(at + 1);

  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto authority = rest.substr(0, slash);
  const auto pathAndProject = rest.substr(slash);  // starts with '/'

  // The port follows the last colon, unless that colon sits inside an IPv6 address.
  const auto colon = authority.rfind(':');
  // In "[a::b]:90" no ']' follows the last colon, so 90 is the port; in "[a::b]" one does, and the
  // whole text stays the host. A colon with nothing after it fails as an empty port.
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    const auto port = authority.substr(colon + 1);
    if (!isValidPort(port)) return std::nullopt;
    result.port = std::string(port);
    authority = authority.substr(0, colon);
  }
  if (!isValidHost(authority)) return std::nullopt;
  result.host = std::string(authority);

  // "/a/b/42" gives project "42" and path "/a/b"; "/42" gives an empty path and skips the loop
  // below. A slash at the end leaves the project empty, which is refused.
  const auto lastSlash = pathAndProject.rfind('/');
  const auto project = pathAndProject.substr(lastSlash + 1);
  if (!allOf(project, isDigit)) return std::nullopt;
  result.projectId = std::string(project);

  const auto path = pathAndProject.substr(0, lastSlash);
  std::size_t segmentStart = 0;
  // For "/a/b" segmentStart goes 0, then 2, checking "a" and "b". "//42" leaves the path "/",
  // whose one segment is empty and refused.
  while (segmentStart < path.size()) {
    // path[segmentStart] is a '/'; each segment after it must be non-empty.
    const auto next = path.find('/', segmentStart + 1);
    const auto segment = path.substr(segmentStart + 1, next == std::string_view::npos
                                                           ? std::string_view::npos
                                                           : next - segmentStart - 1);
    if (!allOf(segment, isUnreserved)) return std::nullopt;
    if (next == std::string_view::npos) break;
    segmentStart = next;
  }
  result.path = std::string(path);
  return result;
}

// A parsed path is empty or starts with a slash and never ends with one, so appending "/api/"
// doubles none: path "/a" and project 42 give "/a/api/42/envelope/".
std::string SentryDSN::envelopeEndpoint() const {
  std::string url = scheme + "://" + host;
  if (!port.empty()) url += ":" + port;
  url += path + "/api/" + projectId + "/envelope/";
  return url;
}

// The client name and version go in as given, so the caller must pass text that is valid in a
// header.
std::string SentryDSN::authHeader(std::string_view clientName, std::string_view clientVersion) const {
  std::string header = "Sentry sentry_version=7, sentry_key=" + publicKey + ", sentry_client=";
  header += clientName;
  header += '/';
  header += clientVersion;
  return header;
}

std::string resolveDSN(std::string_view builtIn) {
  // getenv needs a terminated string, which a string_view does not promise.
  const std::string name(SentryDSN::Constants::environmentVariable);
  if (const char* value = std::getenv(name.c_str())) return value;
  return std::string(builtIn);
}

}  // namespace platform
