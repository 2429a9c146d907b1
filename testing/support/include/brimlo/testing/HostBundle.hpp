// The test program's own bundle (the build tree's resources), in English
// whatever the machine's language. Header only: the programs that need it
// link the platform layer already.
#pragma once

#include "platform/Bundle.hpp"

#include <string>
#include <vector>

namespace brimlo::testing {

inline void useEnglishHostBundle() {
    static const bool once = [] {
        platform::Bundle::setMainForTesting(platform::Bundle::main().bundlePath(), std::vector<std::string>{"en"});
        return true;
    }();
    (void)once;
}

}  // namespace brimlo::testing
