// One host bundle for the whole test program, set once (the platform keeps
// every main bundle it hands out alive, so setting one per test would pile
// them up): a string table with only the read-warning and HDR-detail texts, so every other
// engine description shows as its key.
#pragma once

#include "brimlo/testing/Fixtures.hpp"
#include "platform/Bundle.hpp"

#include <string>
#include <vector>

namespace coretest {

inline void useTestHostBundle() {
    static const bool once = [] {
        static brimlo::testing::ScratchDir dir;
        std::filesystem::create_directories(dir.path() / "share/BrimloPlayer/strings");
        const std::string json = R"({"error.operationFailedFmt": "%@ failed: %@ %s %n", "error.op.read": "Reading",
                                 "hdr.outputLineFmt": "%@\nOutput: %@", "media.doviProcessing": "DV processing"})";
        brimlo::testing::writeFile(dir.path() / "share/BrimloPlayer/strings/en.json",
                                   std::vector<std::uint8_t>(json.begin(), json.end()));
        platform::Bundle::setMainForTesting(dir.path(), std::vector<std::string>{"en"});
        return true;
    }();
    (void)once;
}

}  // namespace coretest
