// What the head of a file that failed to open looks like: a zero-filled head,
// an ISO base media file without its movie box, or anything else.
#pragma once

#include <cstdint>

namespace qx {

struct OpenDiagnosis {
    std::int64_t size = 0;
    std::int64_t zeroHead = 0;  // zero bytes at the start, as far as the scan went
    bool capped = false;        // the zero scan stopped at its limit in a larger file
    // The head walks as ISO base media: a zero head under 64 KiB and a valid
    // first box of a type that starts such files (looksMp4 of the
    // open-failure chain).
    bool mp4 = false;
    bool ftyp = false;
    bool moov = false;
    bool mdat = false;
    bool moof = false;  // a top-level moof among the walked boxes (moofSeen)
    bool mdatToEnd = false;  // an 'mdat' reaches the end of the file or beyond

    // 1 zero head, 0 open failed, 3 index at the tail, 2 missing metadata.
    int hint() const {
        if (zeroHead >= kZeroHeadRetryBytes) return 1;
        if (!mp4 || moov || moof) return 0;
        if (mdat && mdatToEnd) return 3;
        return 2;
    }

    // A zero head this long starts the zero-head retry of an open.
    static constexpr std::int64_t kZeroHeadRetryBytes = 65536;
    // The zero scan reads at most this far.
    static constexpr std::int64_t kZeroScanLimit = 16 * 1024 * 1024;
};

}  // namespace qx
