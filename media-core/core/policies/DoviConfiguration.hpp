// The open's rejection of Dolby Vision configurations it cannot play (which
// ones play is io/DoviConfigRecord's answer). Pure decision over the
// stream's configuration record; any thread.
#pragma once

#include "io/DoviConfigRecord.hpp"

struct AVCodecParameters;

namespace qx {

// The profile of a Dolby Vision configuration an open refuses, or -1 when it
// goes on: profile 20 over a base layer of compatibility id 0 with metadata
// compression 2 or above 3, and profile 3 unless supported. Streams without a
// record longer than 8 bytes go on.
int doviConfigurationRejected(const AVCodecParameters* par);

}  // namespace qx
