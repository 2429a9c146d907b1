/*
 * Turns the gathered stream and session values into display text in one pass.
 * buildMediaInformation first settles the upright picture size, then fills the rows through small
 * helpers that map numeric codes to names. The short HDR format name is computed on the way and
 * feeds both its own row and the first line of the static detail, so it has to exist before that
 * detail is built. Nothing is kept between calls except a constant table of codec names.
 */
#include "core/status/MediaInformation.hpp"

#include "platform/Bundle.hpp"
#include "platform/LocalizedFormat.hpp"
#include "platform/Log.hpp"
#include "platform/PluralFormat.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

namespace qx {

namespace {

std::string text(const char* key) { return platform::localizedString(key); }

// Names outside the table are shown in capitals: "flv1" becomes "FLV1".
std::string codecDisplayName(const std::string& shortName) {
    static const std::map<std::string, std::string> names = {
        {"av1", "AV1"},        {"dnxhd", "DNxHD"},       {"h263", "H.263"},        {"h264", "H.264"},
        {"hevc", "HEVC"},      {"mjpeg", "MJPEG"},       {"mpeg2video", "MPEG-2"}, {"mpeg4", "MPEG-4"},
        {"prores", "ProRes"},  {"rv30", "RealVideo 3"}, {"rv40", "RealVideo 4"}, {"theora", "Theora"},
        {"vc1", "VC-1"},       {"vp8", "VP8"},           {"vp9", "VP9"},           {"vvc", "VVC"},
        {"wmv3", "WMV 9"}};
    if (auto it = names.find(shortName); it != names.end()) return it->second;
    std::string upper = shortName;
    // The unsigned char parameter matters: std::toupper is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    return upper;
}

std::string primariesName(std::int32_t code) {
    switch (code) {
        case 1: return "BT.709";
        case 5: return "BT.470BG";
        case 6: return "SMPTE170M";
        case 7: return "SMPTE240M";
        case 9: return "BT.2020";
        // Negative codes and those from 10 up read as unknown; the gaps below 10, such as the
        // default 2, read as unspecified.
        default: return text(code >= 10 || code < 0 ? "media.value.unknown" : "media.value.unspecified");
    }
}

std::string transferName(std::int32_t code) {
    switch (code) {
        case 1: return "BT.709";
        case 6: return "SMPTE170M";
        case 7: return "SMPTE240M";
        case 8: return "Linear";
        case 14: return "BT.2020-10";
        case 15: return "BT.2020-12";
        case 16: return "PQ (HDR10)";
        case 18: return "HLG";
        // Same split as for the primaries with the limit at 19: the default 2 reads as
        // unspecified, 19 as unknown.
        default: return text(code >= 19 || code < 0 ? "media.value.unknown" : "media.value.unspecified");
    }
}

// Names the gamut for the detail text and groups more coarsely than primariesName: 5 and 6 both
// become BT.601.
std::string gamutName(std::int32_t code) {
    switch (code) {
        case 1: return "BT.709";
        case 5:
        case 6: return "BT.601";
        case 9: return "BT.2020";
        case 11: return "P3-DCI";
        case 12: return "P3-D65";
        default: return text("hdr.gamutUnknown");
    }
}

// Gives three lines (format, picture, colour) and a fourth for peak brightness when it is known. w
// and h arrive already swapped for a sideways picture.
std::string staticDetail(const MediaInfoInputs& in, const std::string& format, std::int32_t w, std::int32_t h) {
    std::string line1 = format;
    if (in.hasDovi) {
        // The compatibility id decides first; doviIpt counts only when the id is none of 1, 2 and
        // 4. Without a label the line keeps the bare format name.
        const char* labelKey = in.doviCompatId == 1   ? "hdr.compat.hdr10Base"
                               : in.doviCompatId == 2 ? "hdr.compat.sdrBase"
                               : in.doviCompatId == 4 ? "hdr.compat.hlgBase"
                               : in.doviIpt           ? "hdr.compat.iptNone"
                                                      : nullptr;
        if (labelKey) line1 = platform::formatLocalized(text("hdr.formatCompatFmt"), format, text(labelKey));
        if (in.hdr10Plus) line1 += text("hdr.plusSuffix");
    }
    std::string fpsText;
    // A rate within 0.001 of a whole number loses its decimals: 25.0 gives "25 fps", 23.976 gives
    // "23.976 fps".
    if (in.fps > 0)
        fpsText = std::fabs(in.fps - std::round(in.fps)) <= 0.001 ? platform::log::format("%.0f fps", in.fps)
                                                                  : platform::log::format("%.3f fps", in.fps);
    else
        fpsText = text("hdr.fpsUnknown");
    const std::string line2 = platform::formatLocalized(text("hdr.resolutionLineFmt"), w, h, fpsText);
    const std::string trc = in.transfer == 16 ? "PQ" : in.transfer == 18 ? "HLG" : text("hdr.sdrGamma");
    const std::string line3 =
        platform::formatLocalized(text("hdr.colorLineFmt"), gamutName(in.primaries), trc, in.bitDepth);
    std::string out = line1 + "\n" + line2 + "\n" + line3;
    // A zero maxCll drops the line even when maxFall is set; a zero maxFall leaves the peak alone.
    if (in.maxCll > 0) {
        out += "\n";
        out += in.maxFall == 0 ? platform::formatLocalized(text("hdr.peakFmt"), in.maxCll)
                               : platform::formatLocalized(text("hdr.peakAvgFmt"), in.maxCll, in.maxFall);
    }
    return out;
}

}  // namespace

// Dolby Vision wins over the transfer code, so its HDR10+ flag doesn't show in this name. Only
// profile 8 with a positive compatibility id gets the suffix. Without Dolby Vision, the HDR10+
// flag counts only for transfer 16.
std::string hdrFormatName(bool hasDovi, std::int32_t doviProfile, std::int32_t doviCompatId, bool hdr10Plus,
                          std::int32_t transfer) {
    if (hasDovi) {
        if (doviProfile == 8 && doviCompatId > 0) return platform::log::format("Dolby Vision Profile 8.%d", doviCompatId);
        return platform::log::format("Dolby Vision Profile %d", doviProfile);
    }
    if (transfer == 16) return hdr10Plus ? "HDR10+" : "HDR10";
    if (transfer == 18) return "HLG";
    return "SDR";
}

MediaInformation buildMediaInformation(const MediaInfoInputs& in) {
    MediaInformation out;
    auto& rows = out.rows;
    // Rows are keyed by the translated title, so the map sorts them by that text, not by the order
    // of these calls, and two keys with the same translation would share one row.
    auto put = [&rows](const char* key, std::string value) { rows[text(key)] = std::move(value); };
    // An odd number of quarter turns shows the picture on its side.
    const bool sideways = in.quarterTurns % 2 == 1;
    // A 1920 by 1080 stream with one quarter turn is reported as 1080 by 1920, here and in the
    // static detail.
    const std::int32_t w = sideways ? in.height : in.width;
    const std::int32_t h = sideways ? in.width : in.height;

    put("media.codec", in.codecLongName);
    put("media.resolution", platform::log::format("%d \u00d7 %d", w, h));
    if (in.quarterTurns % 4 != 0 || in.mirrored) {
        // Counts the turns the other way round: 1 gives 270 degrees and 3 gives 90. The outer
        // remainder keeps 0 turns at 0 instead of 360, which the mirrored-only case relies on.
        const int degrees = ((4 - in.quarterTurns % 4) % 4) * 90;
        if (in.mirrored && degrees != 0)
            put("media.rotation", platform::formatLocalized("%d° · %@", degrees, text("media.value.mirrored")));
        else if (in.mirrored)
            put("media.rotation", text("media.value.mirrored"));
        else
            put("media.rotation", platform::log::format("%d°", degrees));
    }
    put("media.fps", platform::log::format("%.2f fps", in.fps));
    put("media.bitrate", in.bitRate >= 1 ? platform::log::format("%.1f Mbps", static_cast<double>(in.bitRate) / 1e6)
                                         : text("media.value.unknown"));
    put("media.duration", platform::formatLocalized(text("media.value.durationFmt"), in.durationSec));
    put("media.primaries", primariesName(in.primaries));
    put("media.trc", transferName(in.transfer));
    put("media.depth", platform::log::format("%d-bit", in.bitDepth));
    out.hdrDescription = hdrFormatName(in.hasDovi, in.doviProfile, in.doviCompatId, in.hdr10Plus, in.transfer);
    put("media.hdrFormat", out.hdrDescription);
    // Without a peak value only a PQ stream gets a row saying it is unknown; other transfers get
    // no row.
    if (in.maxCll > 0) {
        put("media.maxcll", platform::formatLocalized(text("media.value.maxcllFmt"), in.maxCll));
        if (in.maxFall > 0) put("media.maxfall", platform::formatLocalized(text("media.value.maxfallFmt"), in.maxFall));
    } else if (in.transfer == 16) {
        put("media.maxcll", text("media.value.maxcllUnknown"));
    }
    put("media.decoder", in.decoderName ? *in.decoderName : text("media.value.none"));
    put("media.container", in.containerName);
    if (in.showAudio) {
        std::string audio = in.audioChannels < 1 ? text("media.value.present")
                                                 : platform::formatPluralLocalized(text("media.value.audioChannelsFmt"),
                                                                                   in.audioChannels,
                                                                                   {in.audioChannelLayout});
        // The codec alone can't tell whether Atmos is present, so these two only add the "maybe"
        // text.
        if (in.audioCodecShortName == "eac3" || in.audioCodecShortName == "truehd") audio += text("media.value.maybeAtmos");
        // Mono and stereo outputs, and 0 for no output, add nothing to the row.
        if (in.outputChannels > 2)
            audio += platform::formatLocalized(text("media.value.audioOutputFmt"), in.outputLayoutName);
        put("media.audio", std::move(audio));
    }
    // Left unset for an empty name, so that a missing codec differs from a named one.
    if (!in.codecShortName.empty()) out.hdrCodecName = codecDisplayName(in.codecShortName);
    out.hdrStaticDetail = staticDetail(in, out.hdrDescription, w, h);
    return out;
}

}  // namespace qx
