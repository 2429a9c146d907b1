// Dolby Vision configurations the player plays: which combinations of codec,
// profile, base-layer compatibility, layers and metadata compression the
// decoders and the renderer handle, and the open's rejection of the rest.
// Pure decisions over the stream's configuration record; any thread.
#pragma once

struct AVCodecParameters;

namespace qx {

// Whether the stream's Dolby Vision configuration record (coded side data)
// is one the player plays. False without parameters or a usable record (at
// least 8 bytes), and for every codec but H.264, HEVC and AV1.
bool doviConfigSupported(const AVCodecParameters* par);

// The profile of a Dolby Vision configuration an open refuses, or -1 when it
// goes on: profile 20 over a base layer of compatibility id 0 with metadata
// compression 2 or above 3, and profile 3 unless supported. Streams without a
// record longer than 8 bytes go on.
int doviConfigurationRejected(const AVCodecParameters* par);

}  // namespace qx
