// The background content scan gives way to a foreground scan of the same file:
// each of its reads waits in short sleeps while one runs. Tests watch those
// sleeps to count how many a cancel still lets pass.
#pragma once

#include <functional>

namespace qx {

// Called before every yield sleep of the background content scans (on their
// thread); empty restores none. Set while no scan runs.
void setContentScanYieldObserverForTesting(std::function<void()> observer);

}  // namespace qx
