#include "CommandLine/ErrorReportingSetup.hpp"

#include "Platform/ErrorReporting/ErrorReporting.hpp"

namespace tovra {

void startErrorReporting(std::string_view dsn) {
  // SENTRY_DSN in the environment overrides the built-in name; empty turns reporting off.
  platform::SentrySDK::shared().start(platform::resolveDSN(dsn));
}

}  // namespace tovra
