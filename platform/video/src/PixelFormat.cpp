/*
 * Keeps a process-wide table that maps a pixel format code to its description, and turns such
 * codes into readable text. The table is built with the built-in YCbCr and RGB formats on first
 * use. Registration checks a description, then adds it, while lookup hands back a copy, so callers
 * hold nothing that points into the table. Both go through one mutex, and an entry is neither
 * replaced nor removed once it is in.
 */
#include "platform/PixelFormat.hpp"
#include "platform/ThreadSafety.hpp"

#include <map>

namespace platform {
namespace {

// The luma plane comes first at full resolution, then the chroma planes at half size both ways.
// With one chroma plane a block holds a Cb, Cr pair, so 8-bit bi-planar passes chromaBits 16,
// while three-plane 8-bit passes 8 twice.
PixelFormatDescription planar(const char* name, OSType code, int bits, int chromaPlanes, int chromaBits,
                              PixelFormatComponentRange range) {
    PixelFormatDescription d;
    d.name = name;
    d.constant = code;
    d.containsYCbCr = true;
    d.componentRange = range;
    d.bitsPerBlock = bits;
    d.planes.push_back({1, 1, bits, 1, 1});
    for (int i = 0; i < chromaPlanes; ++i) d.planes.push_back({1, 1, chromaBits, 2, 2});
    return d;
}

PixelFormatDescription packed(const char* name, OSType code, int bits) {
    PixelFormatDescription d;
    d.name = name;
    d.constant = code;
    d.containsRGB = true;
    d.componentRange = PixelFormatComponentRange::FullRange;
    d.bitsPerBlock = bits;
    return d;
}

struct Registry {
    platform::Mutex mu;
    std::map<OSType, PixelFormatDescription> formats GUARDED_BY(mu);
    // Fills the map without taking mu: it runs inside the initialisation of a function-local
    // static, which C++ lets one thread perform while others wait.
    Registry() {
        using R = PixelFormatComponentRange;
        for (auto d : {planar("4:2:0 bi-planar 8-bit (video range)", kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 8, 1, 16, R::VideoRange),
                       planar("4:2:0 bi-planar 8-bit (full range)", kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 8, 1, 16, R::FullRange),
                       planar("4:2:0 bi-planar 10-bit (video range)", kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, 16, 1, 32, R::VideoRange),
                       planar("4:2:0 bi-planar 10-bit (full range)", kCVPixelFormatType_420YpCbCr10BiPlanarFullRange, 16, 1, 32, R::FullRange),
                       planar("4:2:0 planar 8-bit (video range)", kCVPixelFormatType_420YpCbCr8Planar, 8, 2, 8, R::VideoRange),
                       planar("4:2:0 planar 8-bit (full range)", kCVPixelFormatType_420YpCbCr8PlanarFullRange, 8, 2, 8, R::FullRange),
                       packed("32-bit BGRA", kCVPixelFormatType_32BGRA, 32),
                       packed("64-bit RGBA half float", kCVPixelFormatType_64RGBAHalf, 64)}) {
            formats.emplace(d.constant, d);
        }
    }
};

Registry& registry() {
    // Never destroyed: decoder warm-ups on pool threads may still read it
    // while the process exits.
    static Registry* r = new Registry;
    return *r;
}

// Sample sizes must be whole bytes: 10-bit samples are described by their 16-bit container, since
// 10 % 8 is not 0.
bool planeIsPossible(const PixelFormatPlaneDescription& p) {
    auto inRange = [](int v, int lo, int hi) { return v >= lo && v <= hi; };
    return inRange(p.blockWidth, 1, 16) && inRange(p.blockHeight, 1, 16) && inRange(p.bitsPerBlock, 1, 1024) &&
           p.bitsPerBlock % 8 == 0 && inRange(p.horizontalSubsampling, 1, 4) && inRange(p.verticalSubsampling, 1, 4);
}

}  // namespace

CVReturn registerPixelFormatDescription(const PixelFormatDescription& description) {
    if (description.constant == 0 || description.name.empty() || description.planes.size() > 3)
        return kCVReturnInvalidArgument;
    for (const auto& p : description.planes)
        if (!planeIsPossible(p)) return kCVReturnInvalidArgument;
    // Without planes the format is packed and its own bitsPerBlock must make sense. With planes,
    // the per-plane checks above decide instead.
    if (description.planes.empty() &&
        (description.bitsPerBlock < 8 || description.bitsPerBlock > 1024 || description.bitsPerBlock % 8 != 0))
        return kCVReturnInvalidArgument;
    Registry& r = registry();
    platform::MutexLock lock(r.mu);
    // emplace leaves an existing entry alone, so a second registration of the same code fails and
    // the first description stays.
    if (!r.formats.emplace(description.constant, description).second) return kCVReturnInvalidPixelFormat;
    return kCVReturnSuccess;
}

std::optional<PixelFormatDescription> pixelFormatDescription(OSType format) {
    Registry& r = registry();
    platform::MutexLock lock(r.mu);
    auto it = r.formats.find(format);
    if (it == r.formats.end()) return std::nullopt;
    // The copy is made before the lock is released, so a concurrent registration cannot disturb
    // it.
    return it->second;
}

std::string fourCCString(OSType format) {
    std::string s(4, '?');
    for (int i = 0; i < 4; ++i) {
        // Takes the bytes from the top down: 0x34323076 gives "420v". Bytes outside printable
        // ASCII keep the '?' the string was filled with.
        auto c = static_cast<unsigned char>(format >> (24 - 8 * i));
        if (c >= 0x20 && c < 0x7F) s[static_cast<size_t>(i)] = static_cast<char>(c);
    }
    return s;
}

}  // namespace platform
