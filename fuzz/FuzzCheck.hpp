// BRIMLO_FUZZ_CHECK: a promise a parser's header makes about what it returns,
// checked on every fuzz input. A broken promise stops the program the way a
// sanitizer does, so the fuzzer keeps the input and the replay test fails.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace brimlo::fuzz {

[[noreturn]] inline void checkFailed(const char* what, const char* file, int line) {
    const std::string text =
        std::string("fuzz check failed: ") + what + " (" + file + ":" + std::to_string(line) + ")\n";
    [[maybe_unused]] const ssize_t n = ::write(2, text.data(), text.size());
    std::abort();
}

}  // namespace brimlo::fuzz

#define BRIMLO_FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::brimlo::fuzz::checkFailed(#condition, __FILE__, __LINE__))
