// The HTTP statuses that mean success for the console's server requests.
#pragma once

#include <cstdint>

inline constexpr uint16_t kKIVStatusOk = 200;         // lists, job results, updates
inline constexpr uint16_t kKIVStatusCreated = 201;    // additions
inline constexpr uint16_t kKIVStatusAccepted = 202;   // a queued job
inline constexpr uint16_t kKIVStatusNoContent = 204;  // removals, aborts
