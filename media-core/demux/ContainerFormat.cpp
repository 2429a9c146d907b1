/*
 * Turns a libavformat format name into family flags, from which the combined flags and the
 * delivery jump settings follow.
 */
#include "demux/ContainerFormat.hpp"

#include "io/RawAudioRepairState.hpp"

namespace qx {

namespace {

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

}  // namespace

ContainerFormat ContainerFormat::of(const std::string& n) {
    ContainerFormat f;
    f.mp4 = contains(n, "mov") || contains(n, "mp4");
    f.mpegTs = contains(n, "mpegts");
    // Equality matters here: "mpegts" and "mpegvideo" also contain "mpeg".
    f.mpegPs = n == "mpeg";
    f.mpegTsOrPs = f.mpegTs || f.mpegPs;
    f.mpegVideo = n == "mpegvideo";
    f.matroska = contains(n, "matroska") || contains(n, "webm");
    f.tsOrMatroska = f.mpegTs || f.matroska;
    f.flv = n == "flv" || n == "live_flv";
    f.avi = n == "avi";
    f.asf = n == "asf";
    f.realMedia = n == "rm";
    f.rawAudio = qxresil::isRawAudioFormat(n);
    f.rawAac = qxresil::isRawAdtsFormat(n);
    f.deliveryJumpCheck = f.matroska || n == "ogg";
    // Ogg is matched by its exact name; other formats get 0, with the jump check off.
    f.deliveryJumpBytes = f.matroska ? 262144 : (n == "ogg" ? 27 : 0);
    return f;
}

}  // namespace qx
