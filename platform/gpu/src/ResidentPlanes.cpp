/*
 * Keeps a process-wide list tying one plane of a pixel buffer to a texture on the device. Keeping
 * a plane allocates the texture and records it, without filling it with pixels; a lookup then
 * finds it by buffer address and plane. Entries hold the buffer weakly, and one mutex guards the
 * list for both.
 */
#include "platform/GpuResidentPlanes.hpp"

#include "platform/GpuPixelBufferTextures.hpp"

#include "platform/ThreadSafety.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace platform::gpu {
namespace {

struct ResidentPlane {
    std::weak_ptr<PixelBuffer> buffer;
    // Compared but never dereferenced; the weak pointer tells whether the address still means the
    // same object.
    const PixelBuffer* key = nullptr;
    std::size_t plane = 0;
    std::shared_ptr<Texture> texture;
};

platform::Mutex gResidentMutex;
// Few entries (three a frame interpolation session); a buffer that died takes
// its entry with it at the next change.
std::vector<ResidentPlane> gResident GUARDED_BY(gResidentMutex);
std::atomic<std::uint64_t> gBytesThroughMemory{0};

}  // namespace

bool keepPlaneOnDevice(const std::shared_ptr<Device>& device, const PixelBufferRef& buffer, std::size_t plane,
                       Error* error) {
    if (!device || !buffer) return platform::fail(error, gpuError(GpuErrorCode::InvalidArgument, "no pixel buffer"));
    const std::vector<PlaneUpload> planes = planeUploadsForPixelBuffer(*buffer);
    if (plane >= planes.size()) return platform::fail(error, gpuError(GpuErrorCode::InvalidArgument, "no such plane"));
    const PlaneUpload& p = planes[plane];
    auto texture = device->newTexture(
        TextureDescriptor::texture2D(p.format, p.width, p.height, TextureUsageShaderRead | TextureUsageShaderWrite),
        error);
    if (!texture) return false;
    // Must stay declared ahead of the lock, since locals are destroyed in reverse order.
    std::vector<ResidentPlane> gone;  // released outside the lock
    platform::MutexLock lock(gResidentMutex);
    // Live entries for other planes move to the front. The tail collects dead buffers and an
    // earlier entry for this same buffer and plane, so a second call replaces the texture instead
    // of adding a duplicate.
    auto dead = std::partition(gResident.begin(), gResident.end(),
                               [&](const ResidentPlane& r) {
                                   return !r.buffer.expired() && !(r.key == buffer.get() && r.plane == plane);
                               });
    std::move(dead, gResident.end(), std::back_inserter(gone));
    gResident.erase(dead, gResident.end());
    gResident.push_back({buffer, buffer.get(), plane, std::move(texture)});
    return true;
}

std::shared_ptr<Texture> deviceResidentPlane(const PixelBuffer& buffer, std::size_t plane) {
    platform::MutexLock lock(gResidentMutex);
    for (const ResidentPlane& r : gResident) {
        // A live entry's key is its buffer's address; a dead one's may be reused.
        if (r.key == &buffer && r.plane == plane && !r.buffer.expired()) return r.texture;
    }
    return nullptr;
}

// A running tally that orders no other memory, so relaxed access is enough.
std::uint64_t pixelBytesThroughMemory() { return gBytesThroughMemory.load(std::memory_order_relaxed); }
void countPixelBytesThroughMemory(std::uint64_t bytes) {
    gBytesThroughMemory.fetch_add(bytes, std::memory_order_relaxed);
}

}  // namespace platform::gpu
