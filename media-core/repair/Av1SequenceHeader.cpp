/*
 * Locates the first sequence header in an AV1 packet, checks it with dav1d's parser, and
 * test-decodes a packet in a throwaway decoder. The span found by the walk covers the header byte
 * and any extension and size bytes, which is the form the parser takes. Nothing is kept between
 * calls, and a trial that could not start is told apart from one whose data failed.
 */
#include "repair/Av1SequenceHeader.hpp"

#include "io/Av1Obu.hpp"

#include <dav1d/dav1d.h>

#include <cerrno>
#include <cstring>

namespace qxresil {

namespace {

constexpr int kTrialPictures = 16;
constexpr unsigned kTrialFrameSizeLimit = 67'108'864;

}  // namespace

std::optional<Av1ObuSpan> findAv1SequenceHeader(const std::uint8_t* d, std::size_t n) {
    if (!d) return std::nullopt;
    std::size_t at = 0;
    while (at < n) {
        const std::uint8_t h = d[at];
        if (qx::av1ObuForbiddenBit(h)) return std::nullopt;
        const int type = qx::av1ObuType(h);
        std::size_t p = at + 1 + (qx::av1ObuHasExtension(h) ? 1 : 0);
        if (p > n) return std::nullopt;
        // An OBU without a size field reaches to the end of the packet, so the walk stops after
        // it.
        std::size_t end = n;
        if (qx::av1ObuHasSizeField(h)) {
            std::uint32_t length = 0;
            const int lengthBytes = qx::readAnnexBLeb128(d + p, n - p, length);
            if (lengthBytes <= 0) return std::nullopt;  // abandoned
            p += static_cast<std::size_t>(lengthBytes);
            // Here p is at most n, so the subtraction cannot wrap. With a one-byte header at 0,
            // one size byte and a length of 10, p is 2 and the next OBU starts at 12.
            if (length > n - p) return std::nullopt;
            end = p + static_cast<std::size_t>(length);
        }
        if (type == qx::kObuSequenceHeader) return Av1ObuSpan{at, end - at};
        at = end;
    }
    return std::nullopt;
}

Av1SequenceInfo parseAv1SequenceHeader(const std::uint8_t* obu, std::size_t size) {
    Av1SequenceInfo info;
    if (!obu || size < 3) return info;
    Dav1dSequenceHeader seq;
    std::memset(&seq, 0, sizeof seq);
    if (dav1d_parse_sequence_header(&seq, obu, size) != 0) return info;
    if (seq.profile > 2 || seq.max_width <= 0 || seq.max_height <= 0) return info;
    info.intact = true;
    info.width = seq.max_width;
    info.height = seq.max_height;
    return info;
}

Av1TrialResult av1TrialDecode(const std::uint8_t* data, std::size_t size) {
    if (!data || size == 0) return Av1TrialResult::couldNotRun;
    Dav1dSettings settings;
    dav1d_default_settings(&settings);
    settings.n_threads = 1;
    settings.max_frame_delay = 1;
    settings.apply_grain = 0;
    settings.frame_size_limit = kTrialFrameSizeLimit;
    settings.logger.cookie = nullptr;
    settings.logger.callback = nullptr;
    Dav1dContext* ctx = nullptr;
    if (dav1d_open(&ctx, &settings) < 0 || !ctx) return Av1TrialResult::couldNotRun;
    Dav1dData in;
    std::memset(&in, 0, sizeof in);
    std::uint8_t* buf = dav1d_data_create(&in, size);
    if (!buf) {
        dav1d_close(&ctx);
        return Av1TrialResult::couldNotRun;
    }
    std::memcpy(buf, data, size);
    const int sent = dav1d_send_data(ctx, &in);
    bool decoded = sent == 0 || sent == DAV1D_ERR(EAGAIN);
    if (decoded) {
        int pictures = 0;
        for (; pictures < kTrialPictures; ++pictures) {
            Dav1dPicture pic;
            std::memset(&pic, 0, sizeof pic);
            const int got = dav1d_get_picture(ctx, &pic);
            // A decoder that wants more data has accepted the packet, so even a packet that yields
            // no picture counts as decoded.
            if (got == DAV1D_ERR(EAGAIN)) break;
            if (got < 0) {
                decoded = false;
                break;
            }
            dav1d_picture_unref(&pic);
        }
    }
    // dav1d takes over the data it consumes; a size still above zero means this reference is ours
    // to release.
    if (in.sz > 0) dav1d_data_unref(&in);
    dav1d_close(&ctx);
    return decoded ? Av1TrialResult::decoded : Av1TrialResult::failed;
}

const char* av1TrialResultName(Av1TrialResult result) {
    switch (result) {
    case Av1TrialResult::decoded: return "decoded";
    case Av1TrialResult::failed: return "failed";
    case Av1TrialResult::couldNotRun: return "not run";
    }
    return "?";
}

}  // namespace qxresil
