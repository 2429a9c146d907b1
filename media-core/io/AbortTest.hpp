// qxresil::AbortTest: how a caller tells a planner, scan or walk to stop: a
// function asked between bounded steps (a read, a box, a page, a candidate)
// that answers true once the work is no longer wanted. A null pointer or an
// empty function never stops.
//
// The function may be asked from the thread doing the work only; what it
// reads (an atomic flag, usually) may be set from any thread.
#pragma once

#include <functional>

namespace qxresil {

using AbortTest = std::function<bool()>;

inline bool aborting(const AbortTest* abort) { return abort && *abort && (*abort)(); }

}  // namespace qxresil
