#pragma once

// The error-reporting facility: the Sentry client and the choice of its DSN.

#include "Platform/ErrorReporting/SentryDSN.hpp"
#include "Platform/ErrorReporting/SentrySDK.hpp"

