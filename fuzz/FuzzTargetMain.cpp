// The libFuzzer glue of one fuzz program: BRIMLO_FUZZ_ENTRY names the entry
// function (fuzz/FuzzEntries.hpp) this program runs. The program is linked
// with that entry's file and what it reads only.
#include "FuzzEntries.hpp"

#include <cstddef>
#include <cstdint>

#ifndef BRIMLO_FUZZ_ENTRY
#error "BRIMLO_FUZZ_ENTRY names the entry function this program runs"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    brimlo::fuzz::BRIMLO_FUZZ_ENTRY(data, size);
    return 0;
}
