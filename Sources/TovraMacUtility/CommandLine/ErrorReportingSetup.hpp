#pragma once

#include <string_view>

namespace tovra {

// Starts the error-reporting client with its data source name; the client's defaults apply to
// everything else. Reports made before this call are discarded by the client.
void startErrorReporting(std::string_view dsn);

}  // namespace tovra
