// Track lists for the application's audio and subtitle menus, built from the
// demuxer's stream table on the open queue before the session's threads start.
#pragma once

#include "BrimloPlayerZovudArod/QXPreparedTrackSnapshot.hpp"
#include "demux/StreamInfo.hpp"

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavutil/rational.h>
}

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct AVFormatContext;

namespace qx {

struct AVCodecParametersFree {
    void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
using CodecParPtr = std::unique_ptr<AVCodecParameters, AVCodecParametersFree>;

// A text subtitle track's decoding facts.
struct SubTrackMeta {
    std::int32_t codecId = 0;
    AVRational timeBase{0, 1};
};

// Per-track decoding material of a session, keyed by container stream index:
// every audio track's own codec parameters and time base (a track switch sets
// its decoder up from them), every text subtitle track's codec and time base,
// and the script header of ASS and SSA tracks. Rebuilt by every preparation
// (open queue), then read by the session's threads; not resized while they run.
struct PerTrackMaps {
    std::map<int, CodecParPtr> audioParCopies;
    std::map<int, AVRational> audioTrackTimeBases;
    std::map<int, SubTrackMeta> subTrackMeta;
    std::map<int, std::vector<std::uint8_t>> subTrackPrivate;
};

// The menu label of a three-letter language code (any case): the localised
// name of a known language, else the code in lower case; "" for "".
std::string languageLabel(const std::string& code);

// audioIndex, subtitleIndex: the preparation's selection (negative: none).
// maps, when given, is emptied and filled with the tracks listed.
std::shared_ptr<const QXPreparedTrackSnapshot> buildTrackSnapshot(const AVFormatContext* ctx,
                                                                  const std::vector<StreamInfo>& streams,
                                                                  int audioIndex, int subtitleIndex,
                                                                  PerTrackMaps* maps = nullptr);

}  // namespace qx
