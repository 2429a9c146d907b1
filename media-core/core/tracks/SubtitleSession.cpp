/*
 * Turns the packets of one embedded text subtitle stream into timed UTF-8 cues. A session is built
 * either from the container stream or from a track's stored codec and time base, then passed by
 * reference to every feed. The feed strips the mov_text framing, checks the text, rescales the
 * times to microseconds and records the cue in the session's duplicate set and totals. Feeding
 * only adds to those totals, so it takes a new session to start them again.
 */
#include "core/tracks/SubtitleSession.hpp"

#include <algorithm>
#include <functional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace qx {

SubtitleSession prepareSubtitleSession(const AVStream* stream) {
    SubtitleSession s;
    if (!stream || !stream->codecpar) return s;
    const AVCodecParameters* par = stream->codecpar;
    s.isSRT = par->codec_id == AV_CODEC_ID_SUBRIP;
    s.isMovText = par->codec_id == AV_CODEC_ID_MOV_TEXT;
    s.isVTT = par->codec_id == AV_CODEC_ID_WEBVTT;
    s.isPlainText = par->codec_id == AV_CODEC_ID_TEXT;
    s.timeBase = stream->time_base;
    s.streamIndex = stream->index;
    const bool scripted = par->codec_id == AV_CODEC_ID_ASS || par->codec_id == AV_CODEC_ID_SSA;
    // A header over 1048576 bytes is left out, yet the session still becomes active with
    // codecPrivate empty.
    if (scripted && par->extradata && par->extradata_size > 0 &&
        static_cast<std::size_t>(par->extradata_size) <= kSubtitleCodecPrivateMaxBytes)
        s.codecPrivate.assign(par->extradata, par->extradata + par->extradata_size);
    s.active = true;
    return s;
}

SubtitleSession subtitleSessionForTrack(int streamIndex, int codecId, AVRational timeBase) {
    // The cue set, totals and cap flag start at their defaults, so cues fed under an earlier
    // session are accepted again.
    SubtitleSession s;
    s.streamIndex = streamIndex;
    s.isSRT = codecId == AV_CODEC_ID_SUBRIP;
    s.isMovText = codecId == AV_CODEC_ID_MOV_TEXT;
    s.isVTT = codecId == AV_CODEC_ID_WEBVTT;
    s.isPlainText = codecId == AV_CODEC_ID_TEXT;
    s.timeBase = timeBase;
    s.active = true;
    return s;
}

}  // namespace qx

namespace qx {

bool validUtf8(const std::uint8_t* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t c = data[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n;
        std::uint32_t cp, min;
        if ((c & 0xE0) == 0xC0)
            n = 1, cp = c & 0x1F, min = 0x80;
        else if ((c & 0xF0) == 0xE0)
            n = 2, cp = c & 0x0F, min = 0x800;
        else if ((c & 0xF8) == 0xF0)
            n = 3, cp = c & 0x07, min = 0x10000;
        else
            return false;
        // The lead byte and its n followers must fit: a three-byte form (n = 2) with 2 bytes left
        // is refused before data[i + k] could read past the end.
        if (size - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const std::uint8_t cc = data[i + k];
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // E2 82 AC gives 0x20AC and passes; C0 80 gives 0, below its minimum of 0x80, and is
        // refused as overlong.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

std::optional<SubtitleCue> feedSubtitlePacket(SubtitleSession& s, const AVPacket* pkt) {
    if (!s.active || s.capExceeded || !pkt || !pkt->data || pkt->size <= 0) return std::nullopt;
    const std::uint8_t* text = pkt->data;
    std::size_t length = static_cast<std::size_t>(pkt->size);
    if (s.isMovText) {
        // A 16-bit big-endian length, then the text; the length never reaches past the packet.
        if (length < 2) return std::nullopt;
        // Bytes 00 05 declare 5 bytes of text; whatever follows those 5 in the packet is left out
        // of the cue.
        const std::size_t declared = (static_cast<std::size_t>(text[0]) << 8) | text[1];
        length = std::min(declared, length - 2);
        text += 2;
        if (length == 0) return std::nullopt;
    }
    if (!validUtf8(text, length)) return std::nullopt;

    const AVRational us{1, 1000000};
    const bool timed = s.timeBase.num > 0 && s.timeBase.den > 0;
    // With a time base of 1/1000, a pts of 1500 becomes 1500000. A missing pts or an unusable time
    // base gives 0.
    const std::int64_t start = timed && pkt->pts != AV_NOPTS_VALUE ? av_rescale_q(pkt->pts, s.timeBase, us) : 0;
    const std::int64_t duration = timed && pkt->duration > 0 ? av_rescale_q(pkt->duration, s.timeBase, us) : 0;
    std::string cue(reinterpret_cast<const char*>(text), length);
    const std::uint64_t key = (static_cast<std::uint64_t>(start) * 1000003u) ^
                              (static_cast<std::uint64_t>(length) << 1) ^ (static_cast<std::uint64_t>(duration) << 17) ^
                              std::hash<std::string>{}(cue);
    // Tested before the caps, so cues read again after a seek neither count twice nor set
    // capExceeded.
    if (s.seenEvents.count(key)) return std::nullopt;
    // A total of exactly 8388608 bytes still passes. The cue that would go over is not recorded,
    // and the flag makes later calls return at the top.
    if (s.cueCount >= kSubtitleTrackMaxCues ||
        s.cueBytes + static_cast<std::int64_t>(length) > kSubtitleTrackMaxBytes) {
        s.capExceeded = true;
        return std::nullopt;
    }
    s.seenEvents.insert(key);
    s.cueBytes += static_cast<std::int64_t>(length);
    ++s.cueCount;
    return SubtitleCue{std::move(cue), start, duration};
}

}  // namespace qx
