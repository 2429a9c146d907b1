#include "repair/JpegFrame.hpp"
#include "platform/ByteOrder.hpp"

#include <cstring>

namespace qxresil {

namespace {

bool isStartOfFrame(std::uint8_t m, std::uint32_t length) {
    switch (m) {
        case 0xC0: case 0xC1: case 0xC2: case 0xC3: case 0xC5: case 0xC6: case 0xC7:
        case 0xC9: case 0xCA: case 0xCB:
            return length >= 7;
        case 0xCD: case 0xCE: case 0xCF:
            return length > 6;
        default:
            return false;
    }
}

// The segments the strict rules accept: the baseline and extended frame
// headers, the scan header, tables (C4 Huffman, CC arithmetic conditioning),
// the reserved C8 and every marker from DB on (quantisation tables, restart
// interval, application data, comments).
bool strictSegment(std::uint8_t m) {
    return m == 0xC0 || m == 0xC1 || m == 0xC4 || m == 0xC8 || m == 0xCC || m == 0xDA || (m >= 0xDB && m != 0xFF);
}

// A baseline or extended frame header of 8-bit samples whose length matches
// its component count; s points at its length field.
bool baselineFrameHeader(const std::uint8_t* s, std::uint32_t length) {
    return length >= 11 && s[2] == 8 && length == 8 + 3 * std::uint32_t{s[7]};
}

}  // namespace

JpegMeasure measureJpegImage(const std::uint8_t* b, std::int64_t n, JpegImage& image, JpegRules rules) {
    const bool strict = rules == JpegRules::SingleBaselineScan;
    if (n < 4 || b[0] != 0xFF || b[1] != 0xD8) return n < 4 ? JpegMeasure::NeedMore : JpegMeasure::Malformed;
    std::int64_t q = 2;
    std::uint32_t width = 0, height = 0;
    bool frameHeader = false;
    // Marker segments up to the start of scan.
    for (;;) {
        if (q + 2 > n) return JpegMeasure::NeedMore;
        if (b[q] != 0xFF) return JpegMeasure::Malformed;
        const std::uint8_t m = b[q + 1];
        if (m == 0xFF) {
            q += 1;  // fill byte
        } else if (m >= 0xD0 && m <= 0xD8) {
            if (strict) return JpegMeasure::Malformed;  // a restart outside a scan, or a second start of image
            q += 2;
        } else if (m == 0xD9) {
            return JpegMeasure::Malformed;  // end of image before any scan
        } else {
            if (strict && !strictSegment(m)) return JpegMeasure::Malformed;
            if (q + 4 > n) return JpegMeasure::NeedMore;
            const std::uint32_t length = platform::readBe16(b + q + 2);
            if (length < 2) return JpegMeasure::Malformed;
            if (q + 2 + length > n) return JpegMeasure::NeedMore;
            if (strict && (m == 0xC0 || m == 0xC1)) {
                if (frameHeader || !baselineFrameHeader(b + q + 2, length)) return JpegMeasure::Malformed;
                frameHeader = true;
            }
            if (strict && m == 0xDA && !frameHeader) return JpegMeasure::Malformed;
            if (isStartOfFrame(m, length)) {
                height = platform::readBe16(b + q + 5);
                width = platform::readBe16(b + q + 7);
            }
            q += 2 + length;
            if (m == 0xDA) break;
        }
        if (q + 4 > n) return JpegMeasure::NeedMore;
    }
    // Entropy-coded data, with restart markers (and, under the lenient rules,
    // further tables and scans), to the end of image. Under the strict rules
    // the scan ends at the first marker that is neither a stuffed zero nor a
    // restart; only whole segments may follow it.
    bool inScan = true;
    while (q < n) {
        if (inScan) {
            q = nextJpegScanMarker(b, n, q);
            if (q < 0) return JpegMeasure::NeedMore;
        } else if (b[q] != 0xFF) {
            return JpegMeasure::Malformed;
        }
        if (q + 2 > n) return JpegMeasure::NeedMore;
        const std::uint8_t m = b[q + 1];
        if (m == 0x00 || (m >= 0xD0 && m <= 0xD7)) {
            return JpegMeasure::Malformed;  // scan data after the scan ended
        } else if (m == 0xFF) {
            q += 1;  // fill between segments
        } else if (m == 0xD9) {
            if (width == 0 || height == 0) return JpegMeasure::Malformed;
            image = {q + 2, width, height};
            return JpegMeasure::Frame;
        } else if (strict ? (strictSegment(m) && m != 0xDA && m != 0xC0 && m != 0xC1)
                          : (m == 0xC4 || (m >= 0xDA && m <= 0xDD))) {
            if (q + 4 > n) return JpegMeasure::NeedMore;
            const std::uint32_t length = platform::readBe16(b + q + 2);
            if (length < 2) return JpegMeasure::Malformed;
            if (q + 2 + length > n) return JpegMeasure::NeedMore;
            inScan = !strict;
            q += 2 + length;
        } else {
            return JpegMeasure::Malformed;
        }
    }
    return JpegMeasure::NeedMore;
}

std::int64_t nextJpegScanMarker(const std::uint8_t* b, std::int64_t n, std::int64_t q) {
    while (q < n) {
        const void* next = std::memchr(b + q, 0xFF, static_cast<std::size_t>(n - q));
        if (!next) return -1;
        q = static_cast<const std::uint8_t*>(next) - b;
        if (q + 1 >= n) return -1;
        const std::uint8_t m = b[q + 1];
        if (m == 0x00 || (m >= 0xD0 && m <= 0xD7)) {
            q += 2;
        } else if (m == 0xFF) {
            q += 1;
        } else {
            return q;
        }
    }
    return -1;
}

bool jpegFrameComplete(const std::uint8_t* bytes, std::int64_t length, std::uint32_t expectedWidth,
                       std::uint32_t expectedHeight) {
    if (!bytes) return false;
    while (length > 0 && bytes[length - 1] == 0) --length;
    if (length < 4 || bytes[length - 2] != 0xFF || bytes[length - 1] != 0xD9) return false;
    JpegImage image;
    if (measureJpegImage(bytes, length, image, JpegRules::SingleBaselineScan) != JpegMeasure::Frame) return false;
    return image.length == length && (expectedWidth == 0 || image.width == expectedWidth) &&
           (expectedHeight == 0 || image.height == expectedHeight);
}

}  // namespace qxresil
