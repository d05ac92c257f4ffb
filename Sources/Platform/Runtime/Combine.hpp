#pragma once

// Publishing values to subscribers: subjects and the handles that end subscriptions.
#include "Platform/Runtime/AnyCancellable.hpp"
#include "Platform/Runtime/PassthroughSubject.hpp"
