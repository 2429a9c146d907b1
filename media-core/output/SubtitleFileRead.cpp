#include "output/SubtitleFileRead.hpp"

#include "output/SubtitleTextConversion.hpp"

#include "platform/UniqueFd.hpp"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <uchardet/uchardet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace qx {

namespace {

bool convertToUtf8(std::string_view bytes, const char* charset, std::string& out) {
    iconv_t cd = iconv_open("UTF-8", charset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string result;
    result.resize(bytes.size() * 4 + 16);
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    char* outPtr = result.data();
    std::size_t outLeft = result.size();
    const std::size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    if (rc == static_cast<std::size_t>(-1) || inLeft != 0) return false;
    result.resize(result.size() - outLeft);
    out.swap(result);
    return true;
}

std::string detectCharset(std::string_view bytes) {
    uchardet_t ud = uchardet_new();
    if (!ud) return {};
    std::string charset;
    if (uchardet_handle_data(ud, bytes.data(), bytes.size()) == 0) {
        uchardet_data_end(ud);
        if (const char* name = uchardet_get_charset(ud)) charset = name;
    }
    uchardet_delete(ud);
    return charset;
}

}  // namespace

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

bool decodeSubtitleBytes(std::string_view bytes, std::string& text) {
    std::string decoded;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
        if (!convertToUtf8(bytes.substr(2), "UTF-16LE", decoded)) return false;
    } else if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
               static_cast<unsigned char>(bytes[1]) == 0xFF) {
        if (!convertToUtf8(bytes.substr(2), "UTF-16BE", decoded)) return false;
    } else if (isValidUtf8(bytes)) {
        if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
        decoded.assign(bytes);
    } else {
        const std::string charset = detectCharset(bytes);
        if (charset.empty() || charset == "ASCII" || charset == "UTF-8") return false;
        if (!convertToUtf8(bytes, charset.c_str(), decoded)) return false;
    }
    if (decoded.find('\0') != std::string::npos) return false;
    text.swap(decoded);
    return true;
}

SubtitleFileText readSubtitleFile(const std::string& path) {
    SubtitleFileText r;
    // Without blocking: opening a FIFO with no writer would wait for one.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        r.failure = SubtitleLoadFailure::unreadable;
        return r;
    }
    r.size = static_cast<std::uint64_t>(st.st_size);
    if (r.size > kSubtitleFileMaxBytes) {
        r.failure = SubtitleLoadFailure::tooLarge;
        return r;
    }
    // One byte more than allowed tells a file that grew past the limit.
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(r.size) + 1);
    char chunk[65536];
    while (bytes.size() <= kSubtitleFileMaxBytes) {
        const std::size_t want = std::min<std::size_t>(sizeof chunk, kSubtitleFileMaxBytes + 1 - bytes.size());
        const ssize_t n = ::read(fd.get(), chunk, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r.failure = SubtitleLoadFailure::unreadable;
            return r;
        }
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t got = bytes.size();
    if (got == 0 || got > kSubtitleFileMaxBytes) {
        r.failure = SubtitleLoadFailure::unreadable;
        return r;
    }
    if (static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n')) > kSubtitleFileMaxLineFeeds) {
        r.failure = SubtitleLoadFailure::tooManyLines;
        return r;
    }
    if (!decodeSubtitleBytes(bytes, r.text)) r.failure = SubtitleLoadFailure::encoding;
    return r;
}

}  // namespace qx
