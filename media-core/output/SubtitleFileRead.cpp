/*
 * Reads a subtitle file in one bounded piece, checks its size and line count, then decodes it to
 * UTF-8. The first check that fails sets the reason and ends the work.
 */
#include "output/SubtitleFileRead.hpp"

#include "platform/BoundedFileRead.hpp"
#include "platform/TextEncoding.hpp"

#include <algorithm>

namespace qx {

// There is no default case: none and unreadable share the key after the switch.
const char* subtitleLoadReasonKey(SubtitleLoadFailure failure) {
    switch (failure) {
    case SubtitleLoadFailure::tooLarge: return "subtitle.load.reason.tooLarge";
    case SubtitleLoadFailure::tooManyLines: return "subtitle.load.reason.tooManyLines";
    case SubtitleLoadFailure::encoding: return "subtitle.load.reason.encoding";
    case SubtitleLoadFailure::noEvents: return "subtitle.load.reason.noEvents";
    case SubtitleLoadFailure::unreadable:
    case SubtitleLoadFailure::none: break;
    }
    return "subtitle.load.reason.unreadable";
}

// Changes text only on success.
bool decodeSubtitleBytes(std::string_view bytes, std::string& text) {
    namespace te = platform::text_encoding;
    std::optional<std::string> decoded;
    // Tested before plain UTF-8, since a marked UTF-8 file is valid UTF-8 too and would keep its
    // mark.
    if (const te::Mark mark = te::byteOrderMark(bytes); mark.kind != te::ByteOrderMark::none) {
        decoded = te::convertToUtf8(bytes.substr(mark.length), mark.charset);
    } else if (te::isValidUtf8(bytes)) {
        decoded = std::string(bytes);
    } else {
        const std::string charset = te::detectCharset(bytes);
        // These answers contradict the failed UTF-8 check above, so they are refused.
        if (charset.empty() || charset == "ASCII" || charset == "UTF-8") return false;
        decoded = te::convertToUtf8(bytes, charset.c_str());
    }
    // Checked after conversion because UTF-16 bytes hold zeros even for plain letters.
    if (!decoded || decoded->find('\0') != std::string::npos) return false;
    text.swap(*decoded);
    return true;
}

SubtitleFileText readSubtitleFile(const std::string& path) {
    SubtitleFileText r;
    using Status = platform::BoundedFileRead::Status;
    platform::BoundedFileRead read = platform::readBoundedFile(path, kSubtitleFileMaxBytes, 65536);
    r.size = read.size;
    if (read.status == Status::tooLarge && read.size > kSubtitleFileMaxBytes) {
        r.failure = SubtitleLoadFailure::tooLarge;
        return r;
    }
    // An empty file counts as unreadable, as does a tooLarge status without a size above the
    // limit.
    if (read.status != Status::ok || read.bytes.empty()) {
        r.failure = SubtitleLoadFailure::unreadable;
        return r;
    }
    const std::string& bytes = read.bytes;
    // Counts raw bytes before decoding: 1,000,000 line feeds pass, 1,000,001 do not.
    if (static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n')) > kSubtitleFileMaxLineFeeds) {
        r.failure = SubtitleLoadFailure::tooManyLines;
        return r;
    }
    if (!decodeSubtitleBytes(bytes, r.text)) r.failure = SubtitleLoadFailure::encoding;
    return r;
}

}  // namespace qx
