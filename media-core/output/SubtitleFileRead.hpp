// Reading an external subtitle file (SubRip, WebVTT, ASS, SSA) into text for
// the subtitle renderer, refusing what is not a bounded text file: the file is
// opened without blocking (a FIFO or a device never stalls the reader), must
// be a regular file of at most 32 MiB with at most 1,000,000 line feeds, and
// is UTF-8, marked UTF-16 or UTF-32, or in an encoding that detection finds.
//
// Threads: any thread; blocks on the file's reads (callers use a global queue).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qx {

inline constexpr std::uint64_t kSubtitleFileMaxBytes = 33554432;
inline constexpr std::uint64_t kSubtitleFileMaxLineFeeds = 1000000;

enum class SubtitleLoadFailure { none, unreadable, tooLarge, tooManyLines, encoding, noEvents };

// The string-table key of a failure's reason ("subtitle.load.reason.…").
const char* subtitleLoadReasonKey(SubtitleLoadFailure failure);

struct SubtitleFileText {
    SubtitleLoadFailure failure = SubtitleLoadFailure::none;
    std::string text;        // UTF-8, when failure is none
    std::uint64_t size = 0;  // the file's size when known
};

SubtitleFileText readSubtitleFile(const std::string& path);

// The bytes as UTF-8 text: converted from the encoding of their byte-order
// mark (UTF-8, UTF-16 or UTF-32, either order; the mark dropped), kept when they
// are UTF-8, else converted from the detected encoding; false when nothing
// usable was found or the text holds NUL characters (binary data).
bool decodeSubtitleBytes(std::string_view bytes, std::string& text);

}  // namespace qx
