#pragma once

// The reporter interface lives beside the other shared helpers, so that the capture sources below
// the executable can report through it too.
#include "Extensions/ErrorReporter.hpp"
