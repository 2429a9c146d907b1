/*
 * An optional override in one function-local static decides the answer; while it is empty, the
 * answer is yes.
 */
#include "captions/CaptionsAvailability.hpp"

namespace {

std::optional<bool>& overridden() {
    static std::optional<bool> value;
    return value;
}

}  // namespace

bool captionsAvailable() { return overridden().value_or(true); }

void overrideCaptionsAvailable(std::optional<bool> available) { overridden() = available; }
