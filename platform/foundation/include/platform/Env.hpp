// Environment switches. Presence switches test only that the variable exists
// (any value, even empty); value switches fall back to their default when the
// variable is absent, unparsable or outside its accepted range.
//
// These functions read the environment on every call: a switch documented as
// "read once" is cached by its caller in a function-local static, e.g.
//   static const bool noWarmup = platform::env::present("QX_NO_WARMUP");
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::env {

bool present(const char* name);
std::optional<std::string> value(const char* name);

// Whole decimal number within [min, max], else def.
std::int64_t integer(const char* name, std::int64_t def, std::int64_t min, std::int64_t max);
// Finite decimal number within [min, max], else def.
double number(const char* name, double def, double min, double max);

}  // namespace platform::env
