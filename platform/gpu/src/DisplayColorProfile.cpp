/*
 * Turns ICC profile bytes, from a file or from a property on the X root window, into immutable
 * shared profile objects that lcms2 has been able to build a transform for. Screen lookup tries a
 * path from the user defaults first, then the X server, and ends at the shared sRGB object when
 * neither gives a usable profile, so it does not return null. Both sources go through the same
 * check of the bytes, which also derives the identity and name. The loaders report failures
 * through the error argument, while screen lookup logs them once per identity.
 */
#include "platform/GpuDisplayColorProfile.hpp"

#include "platform/GpuTypes.hpp"
#include "platform/Log.hpp"
#include "platform/ThreadSafety.hpp"
#include "platform/UserDefaults.hpp"

#include "X11Connection.hpp"

#include <lcms2.h>
#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>

namespace platform::gpu {

namespace {

// Bytes asked of the X server per property request (in 32-bit units).
constexpr std::uint32_t kPropertyChunkWords = 64 * 1024;

// Depends on the bytes and their count alone, so equal data gets an equal identity whatever its
// name or source. The multiplication wraps modulo 2^64, which is well defined for unsigned values.
// A 3-byte input ends in ":3".
std::string fnv1a(const std::vector<std::uint8_t>& data) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint8_t b : data) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return platform::log::format("icc:%016llx:%zu", static_cast<unsigned long long>(h), data.size());
}

// The profile's description, when it has one in plain text.
std::string description(cmsHPROFILE profile) {
    char text[256] = {};
    // The returned size counts the terminating zero, so 1 means an empty description and only
    // larger values carry text.
    if (cmsGetProfileInfoASCII(profile, cmsInfoDescription, "en", "US", text, sizeof text) > 1) return text;
    return {};
}

// Whether lcms2 can match sRGB to the profile: an RGB display, output or
// colour-space profile whose tags read and give a finite white.
bool usableForDisplay(cmsHPROFILE profile, std::string* why) {
    // The header checks come first because they are cheap; building a transform makes lcms2 read
    // the tags. The reason is written only when the result is false.
    const cmsProfileClassSignature cls = cmsGetDeviceClass(profile);
    if (cmsGetColorSpace(profile) != cmsSigRgbData) {
        *why = "not an RGB profile";
        return false;
    }
    if (cls != cmsSigDisplayClass && cls != cmsSigOutputClass && cls != cmsSigColorSpaceClass) {
        *why = "not a display profile";
        return false;
    }
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t = cmsCreateTransform(srgb, TYPE_RGB_FLT, profile, TYPE_RGB_FLT, INTENT_RELATIVE_COLORIMETRIC, 0);
    // The transform keeps what it needs from the profiles, so the sRGB handle can be closed before
    // the result is tested, which covers the failure path too.
    cmsCloseProfile(srgb);
    if (!t) {
        *why = "its tags cannot be read";
        return false;
    }
    const float in[3] = {1.0f, 1.0f, 1.0f};
    float out[3] = {};
    // The last argument counts pixels, not floats: one pixel is three values in and three out.
    cmsDoTransform(t, in, out, 1);
    cmsDeleteTransform(t);
    // Only NaN and infinity are rejected; a finite value outside 0 to 1 still passes.
    for (float v : out) {
        if (!std::isfinite(v)) {
            *why = "it maps white to no colour";
            return false;
        }
    }
    return true;
}

// One line per distinct unusable profile, whatever the mode.
void logFallbackOnce(const std::string& identity, const std::string& name, const std::string& why) {
    static platform::Mutex mutex;
    static std::set<std::string>* seen PT_GUARDED_BY(mutex) = new std::set<std::string>;
    {
        platform::MutexLock lock(mutex);
        // The insertion doubles as the test: it fails for an identity already present, so of
        // several threads reporting the same profile one gets through. The lock is released before
        // the line is printed.
        if (!seen->insert(identity).second) return;
    }
    platform::log::printf("[ColorMatch] display profile %s is unusable (%s); showing colours for sRGB", name.c_str(),
                          why.c_str());
}

}  // namespace

DisplayColorProfile::DisplayColorProfile(std::vector<std::uint8_t> data, std::string name, std::string identity)
    : data_(std::move(data)), name_(std::move(name)), identity_(std::move(identity)) {}

std::shared_ptr<const DisplayColorProfile> DisplayColorProfile::sRGB() {
    // Initialised once even under concurrent first calls, and never freed. Each call returns the
    // same object, which holds no ICC bytes.
    static const auto* srgb = new std::shared_ptr<const DisplayColorProfile>(
        std::make_shared<DisplayColorProfile>(std::vector<std::uint8_t>{}, "sRGB", "sRGB"));
    return *srgb;
}

std::shared_ptr<const DisplayColorProfile> DisplayColorProfile::fromIccData(std::vector<std::uint8_t> data,
                                                                            std::string name, Error* error) {
    // Checked before lcms2 sees the data, and before the size is narrowed to 32 bits below.
    if (data.empty() || data.size() > kMaxIccProfileBytes) {
        platform::fail(error, gpuError(GpuErrorCode::InvalidArgument, "the display profile is empty or too large"));
        return nullptr;
    }
    cmsHPROFILE profile = cmsOpenProfileFromMem(data.data(), static_cast<cmsUInt32Number>(data.size()));
    if (!profile) {
        platform::fail(error, gpuError(GpuErrorCode::InvalidArgument, "the display profile is not an ICC profile"));
        return nullptr;
    }
    std::string why;
    const bool usable = usableForDisplay(profile, &why);
    // Must be read while the handle is open; the handle is then closed ahead of the usability test
    // so that both outcomes release it.
    const std::string text = description(profile);
    cmsCloseProfile(profile);
    if (!usable) {
        platform::fail(error, gpuError(GpuErrorCode::InvalidArgument, "the display profile is unusable: " + why));
        return nullptr;
    }
    // Has to be computed before the data is moved into the object. It also serves as the last
    // choice of name, after the caller's and the profile's own description.
    std::string identity = fnv1a(data);
    if (name.empty()) name = text.empty() ? identity : text;
    return std::make_shared<DisplayColorProfile>(std::move(data), std::move(name), std::move(identity));
}

std::shared_ptr<const DisplayColorProfile> DisplayColorProfile::fromFile(const std::filesystem::path& path,
                                                                         Error* error) {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // The error code is tested before the size is used, since a failed size query returns the
    // largest possible value.
    if (!in || ec) {
        platform::fail(error, gpuError(GpuErrorCode::NotFound, "the display profile file cannot be read"));
        return nullptr;
    }
    // Bounds the allocation below, so an oversized file is refused without being read.
    if (size == 0 || size > kMaxIccProfileBytes) {
        platform::fail(error, gpuError(GpuErrorCode::InvalidArgument, "the display profile is empty or too large"));
        return nullptr;
    }
    std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
    // A file that shrank after its size was taken gives a short read, which fails here instead of
    // leaving trailing zeros in the profile.
    if (!in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()))) {
        platform::fail(error, gpuError(GpuErrorCode::NotFound, "the display profile file cannot be read"));
        return nullptr;
    }
    return fromIccData(std::move(data), std::string(), error);
}

std::shared_ptr<const DisplayColorProfile> DisplayColorProfile::forScreen(int screenIndex) {
    return forScreen(screenIndex, UserDefaults::standard());
}

std::shared_ptr<const DisplayColorProfile> DisplayColorProfile::forScreen(int screenIndex,
                                                                          const UserDefaults& defaults) {
    // A configured path overrides the screen's own profile completely: if the file fails, the
    // result is sRGB and the X server is not asked. The "file:" prefix makes the log entry one per
    // path, not one per content.
    if (const auto path = defaults.stringForKey(kDisplayIccProfilePathKey); path && !path->empty()) {
        Error error;
        if (auto forced = fromFile(*path, &error)) return forced;
        logFallbackOnce("file:" + *path, *path, error.localizedDescription);
        return sRGB();
    }
    std::vector<std::uint8_t> data = x11ScreenProfileData(screenIndex);
    // A screen without a published profile is an ordinary case and is not logged.
    if (data.empty()) return sRGB();
    // Taken before the move below empties the data, because the failure path still needs it.
    const std::string identity = fnv1a(data);
    Error error;
    if (auto published = fromIccData(std::move(data), std::string(), &error)) return published;
    logFallbackOnce(identity, platform::log::format("of screen %d", screenIndex), error.localizedDescription);
    return sRGB();
}

std::vector<std::uint8_t> DisplayColorProfile::x11ScreenProfileData(int screenIndex) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display || screenIndex < 0) return {};
    int preferredScreen = 0;
    xcb_connection_t* c = detail::connectX11(nullptr, &preferredScreen);
    std::vector<std::uint8_t> data;
    if (!c || xcb_connection_has_error(c)) {
        // A connection in the error state still has to be disconnected to release its memory.
        if (c) xcb_disconnect(c);
        return data;
    }
    // The window's screen: root of the X screen the connection prefers; the
    // monitor index selects the property (the ICC-in-X convention).
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // If the preferred number exceeds the roots present, the iterator runs out, no atom is
    // requested and the result is empty.
    for (int i = 0; it.rem && i < preferredScreen; ++i) xcb_screen_next(&it);
    // Index 0 has no suffix: 0 gives _ICC_PROFILE, 1 gives _ICC_PROFILE_1.
    const std::string atomName = screenIndex == 0 ? std::string("_ICC_PROFILE")
                                                  : platform::log::format("_ICC_PROFILE_%d", screenIndex);
    xcb_intern_atom_reply_t* atom = it.rem ? xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(atomName.size()), atomName.c_str()), nullptr) : nullptr;
    // The atom was requested with only-if-exists, so none comes back when no client ever created
    // that name. A non-null atom also implies a valid root iterator.
    if (atom && atom->atom != XCB_ATOM_NONE) {
        const xcb_window_t root = it.data->root;
        std::uint32_t offsetWords = 0;
        for (;;) {
            xcb_get_property_reply_t* reply = xcb_get_property_reply(
                c, xcb_get_property(c, 0, root, atom->atom, XCB_GET_PROPERTY_TYPE_ANY, offsetWords, kPropertyChunkWords),
                nullptr);
            if (!reply) break;
            const int length = xcb_get_property_value_length(reply);
            // A missing property is reported with format 0 and so counts as not fitting, as does
            // one that is not made of bytes or would push the total over the limit. The sign test
            // must precede the cast to an unsigned size.
            const bool fits = reply->format == 8 && length >= 0 && data.size() + static_cast<std::size_t>(length) <= kMaxIccProfileBytes;
            if (fits) {
                const auto* bytes = static_cast<const std::uint8_t*>(xcb_get_property_value(reply));
                data.insert(data.end(), bytes, bytes + length);
            }
            // Saved because the reply, which also holds the value bytes copied above, is freed
            // next.
            const std::uint32_t after = reply->bytes_after;
            free(reply);
            if (!fits) {
                // Drops the chunks already collected, so an oversized property yields nothing
                // rather than a truncated profile.
                data.clear();
                break;
            }
            // The zero-length test ends the loop when a reply makes no progress, as the offset
            // would otherwise stay the same.
            if (after == 0 || length == 0) break;
            // Offsets count 4-byte units, and a chunk with more data after it is full, so the
            // division is exact. For a 300000-byte property within the limit, the first reply has
            // 262144 bytes and moves the offset to 65536; the second brings the remaining 37856.
            offsetWords += static_cast<std::uint32_t>(length) / 4;
        }
    }
    free(atom);
    xcb_disconnect(c);
    return data;
}

}  // namespace platform::gpu
