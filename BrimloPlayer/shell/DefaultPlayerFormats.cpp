/*
 * Holds the format table and derives two extension sets from it, so a row added to the table
 * reaches both without further edits. Each set is filled by one filtering pass over the rows on
 * its first request, which also builds the table if nothing has asked for it yet. Callers get
 * references to statics that are not changed afterwards.
 */
#include "shell/DefaultPlayerFormats.hpp"

const std::vector<DefaultPlayerFormat>& defaultPlayerFormats() {
    // Each row gives label, extensions, isVideo and recommended, in that order. The views point at
    // string literals, which live as long as the program.
    static const std::vector<DefaultPlayerFormat> formats = {
        {"MKV", {"mkv"}, true, true},
        {"MP4 / M4V", {"mp4", "m4v"}, true, false},
        {"MOV", {"mov"}, true, false},
        {"WebM", {"webm"}, true, true},
        {"AVI", {"avi"}, true, true},
        {"TS / M2TS", {"ts", "m2ts", "mts"}, true, true},
        {"FLV", {"flv"}, true, true},
        {"WMV", {"wmv"}, true, true},
        {"MPG / MPEG", {"mpg", "mpeg"}, true, true},
        {"3GP", {"3gp"}, true, false},
        {"RM / RMVB", {"rm", "rmvb"}, true, true},
        {"MXF", {"mxf"}, true, false},
        {"DV", {"dv"}, true, false},
        {"AV1 / OBU", {"av1", "obu"}, true, false},
        {"VVC / H.266", {"vvc", "h266"}, true, false},
        {"CAVS", {"cavs"}, true, false},
        {"DNxHD / DNxHR", {"dnxhd", "dnxhr"}, true, false},
        {"MP3", {"mp3"}, false, false},
        {"M4A / AAC", {"m4a", "aac"}, false, false},
        {"FLAC", {"flac"}, false, true},
        {"WAV / AIFF", {"wav", "aiff", "aif"}, false, false},
        {"OGG / Opus", {"ogg", "opus"}, false, true},
        {"APE / WavPack / TTA", {"ape", "wv", "tta"}, false, true},
        {"AC3 / DTS", {"ac3", "dts"}, false, true},
        {"MKA", {"mka"}, false, true},
        {"AMR", {"amr"}, false, true},
    };
    return formats;
}

namespace {

// Copies every extension of the rows that keep accepts; the M4A / AAC row adds both m4a and aac.
// The set sorts them and would merge an extension listed in two rows.
std::set<std::string> extensionsWhere(bool (*keep)(const DefaultPlayerFormat&)) {
    std::set<std::string> out;
    for (const auto& format : defaultPlayerFormats()) {
        if (!keep(format)) continue;
        for (auto ext : format.exts) out.emplace(ext);
    }
    return out;
}

}  // namespace

const std::set<std::string>& defaultPlayerAudioExtensions() {
    // The lambda captures nothing, which lets it convert to the plain function pointer
    // extensionsWhere takes.
    static const std::set<std::string> exts = extensionsWhere([](const DefaultPlayerFormat& f) { return !f.isVideo; });
    return exts;
}

const std::set<std::string>& defaultPlayerMediaExtensions() {
    static const std::set<std::string> exts = extensionsWhere([](const DefaultPlayerFormat&) { return true; });
    return exts;
}
