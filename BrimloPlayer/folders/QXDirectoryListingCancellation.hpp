// The cancellation of one folder listing: set on the main thread when the
// last caller withdraws, read by the listing on its lane between entries.
// Any thread.
#pragma once

#include "support/CancellationFlag.hpp"

using QXDirectoryListingCancellation = CancellationFlag;
