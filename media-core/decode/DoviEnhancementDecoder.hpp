// The decoder of a Dolby Vision enhancement layer: an HEVC decoder built
// from the layer's parameter-set chain, on the hardware path unless software
// is preferred or the hardware path cannot take the stream, then in software.
// Its packets are the Annex B access units of DoviElAccessUnit.hpp.
#pragma once

#include "decode/QXVideoDecoding.hpp"
#include "io/DoviParameterBank.hpp"

extern "C" {
#include <libavutil/rational.h>
}

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace qx {

struct DoviEnhancementDecoderRequest {
    int videoDelay = 0;         // the base stream's
    AVRational timeBase{1, 1};  // the base stream's
    DoviParameterBank::Chain chain;
    std::vector<std::uint8_t> firstAccessUnit;  // Annex B, the chain in front
    std::uint32_t logId = 0;
    bool preferSoftware = false;
    bool singleFrame = false;                    // previews and first-frame decodes
    std::int32_t widthHint = 0, heightHint = 0;  // output size in preview mode; 0: the layer's own
    int bitDepth = 10;                           // 8 for profiles 2 and 3
};

// A ready decoder, or null when neither path can be set up (the base
// pictures are then shown without the enhancement layer).
std::unique_ptr<QXVideoDecoding> makeDoviEnhancementDecoder(const DoviEnhancementDecoderRequest& request);

// What the Dolby Vision decoder calls to make its enhancement decoder.
using DoviEnhancementDecoderMaker =
    std::function<std::unique_ptr<QXVideoDecoding>(const DoviEnhancementDecoderRequest&)>;

// The bit depth of a profile's enhancement layer.
inline int doviEnhancementBitDepth(int profile) { return profile == 2 || profile == 3 ? 8 : 10; }

}  // namespace qx
