// The media information panel's rows for an opened file (codec, resolution,
// colour, HDR, decoder, container, audio), and the short HDR format name and
// static HDR detail text computed in the same pass. Keys are the localised
// row titles; values are display text.
//
// Pure function over values the core gathered; the texts come from the main
// bundle's string table (any thread; the core calls it on the main thread).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace qx {

struct MediaInfoInputs {
    // The selected video stream.
    std::string codecShortName, codecLongName;
    std::int32_t width = 0, height = 0;
    double fps = 0;
    std::int64_t bitRate = 0;  // bits per second; 0 unknown
    std::int32_t primaries = 2, transfer = 2, bitDepth = 8;
    std::uint8_t quarterTurns = 0;
    bool mirrored = false;
    std::uint32_t maxCll = 0, maxFall = 0;
    bool hasDovi = false;
    std::int32_t doviProfile = 0, doviCompatId = 0;
    bool hdr10Plus = false;
    // The session.
    double durationSec = 0;
    std::optional<std::string> decoderName;
    bool doviIpt = false;
    std::string containerName;
    // Audio: present when the file has audio and a track is selected.
    bool showAudio = false;
    std::string audioCodecShortName;
    std::int32_t audioChannels = 0;
    std::string audioChannelLayout;
    std::int32_t outputChannels = 0;  // the active output's channels; 0 without output
    std::string outputLayoutName;
};

struct MediaInformation {
    std::map<std::string, std::string> rows;
    std::string hdrDescription;                // "SDR", "HDR10", "HLG", "Dolby Vision Profile 8.1" ...
    std::optional<std::string> hdrCodecName;   // none without a codec name
    std::string hdrStaticDetail;
};

MediaInformation buildMediaInformation(const MediaInfoInputs& in);

// The short HDR format name of a stream.
std::string hdrFormatName(bool hasDovi, std::int32_t doviProfile, std::int32_t doviCompatId, bool hdr10Plus,
                          std::int32_t transfer);

}  // namespace qx
