#include "CommandLine/ErrorReportingSetup.hpp"

namespace tovra {

void startErrorReporting(std::string_view /*dsn*/) {
  // SEAM: the error-reporting client is not linked into the command line yet. Once it is, this
  // becomes platform::SentrySDK::shared().start(dsn) (with the run-time override of the DSN
  // resolved there). Until then nothing is reported, which is what an empty DSN means as well.
}

}  // namespace tovra
