// Read source views of the current and of the opening local I/O. Their readers
// issue one pread per call straight on the descriptor (never through the
// reader thread), zero-fill what lies between the physical end and the view's
// readable end, and lay the view's patches over the bytes.
#include "demux/Demuxer.hpp"

extern "C" {
#include <libavutil/error.h>
}

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

namespace qx {

namespace {

// Reads [offset, offset + length) of the view (length already cut to its
// limit): the physical part with one pread, zeros past it, patches over both.
std::int64_t readPatchedRange(const LocalFileIO& io, const qxresil::PatchList* patches, std::int64_t offset,
                              std::uint8_t* buffer, std::int64_t length) {
    const std::int64_t physical = std::clamp<std::int64_t>(io.size() - offset, 0, length);
    if (physical > 0) {
        ssize_t n;
        do {
            n = ::pread(io.fd(), buffer, static_cast<size_t>(physical), offset);
        } while (n < 0 && errno == EINTR && !io.abortRequested());
        if (n < 0) return AVERROR(errno);
        if (n < physical) return AVERROR(EIO);
    }
    if (physical < length) std::memset(buffer + physical, 0, static_cast<size_t>(length - physical));
    if (patches) {
        const std::int64_t end = offset + length;
        for (const auto& p : *patches) {
            if (!p.usable() || p.end() <= offset || p.offset >= end) continue;
            const std::int64_t from = std::max(p.offset, offset);
            const std::int64_t to = std::min(p.end(), end);
            std::memcpy(buffer + (from - offset), p.bytes.data() + (from - p.offset), static_cast<size_t>(to - from));
        }
    }
    return length;
}

}  // namespace

qxresil::OverlayStamp Demuxer::overlayStamp() const {
    auto io = currentLocalIO();
    if (!io) return {};
    // The generation first: a patch list read after it is never older.
    const std::int64_t generation = io->overlayGeneration();
    const qxresil::SharedPatchList overlay = io->overlay();
    return {io.get(), generation, overlay ? overlay->size() : 0};
}

ReadSourceView Demuxer::captureReadSourceView() {
    auto io = currentLocalIO();
    if (!io || !io->localVolume || io->remoteVolume || !io->attached.load() || io->abortRequested() ||
        !io->sourceUnchanged())
        return {};
    try {
        // The generation is taken first: a later installation makes alive false
        // even when the snapshot below already shows its patches.
        const std::int64_t generation = io->overlayGeneration();
        qxresil::SharedPatchList overlay = io->overlay();
        const std::int64_t logicalSize = std::max(io->size(), io->logicalEnd());
        ReadSourceView view;
        view.size = io->size();
        view.logicalSize = logicalSize;
        view.alive = [io, generation] {
            return io->attached.load() && !io->abortRequested() && io->overlayGeneration() == generation &&
                   io->sourceUnchanged();
        };
        view.read = [io, overlay, logicalSize](std::int64_t offset, std::uint8_t* buffer,
                                               std::uint64_t length) -> std::int64_t {
            if (offset < 0 || (!buffer && length > 0)) return AVERROR(EINVAL);
            if (length == 0 || offset >= logicalSize) return 0;
            const std::int64_t n = static_cast<std::int64_t>(
                std::min<std::uint64_t>(length, static_cast<std::uint64_t>(logicalSize - offset)));
            return readPatchedRange(*io, overlay.get(), offset, buffer, n);
        };
        if (!view.alive()) return {};
        return view;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

ReadSourceView Demuxer::captureOpeningReadSourceView(const qxresil::PatchList& patches) {
    const std::shared_ptr<LocalFileIO> io = source_.opening();
    if (!io || !io->localVolume || io->remoteVolume || !io->openingSource.load() || source_.aborted() ||
        !io->sourceUnchanged())
        return {};
    std::int64_t limit = io->size();
    for (const auto& p : patches) {
        if (!p.usable()) return {};
        limit = std::max(limit, p.end());
    }
    try {
        auto alive = [io, flag = std::shared_ptr<const std::atomic<bool>>(source_.abortFlag())] {
            return io->openingSource.load() && !flag->load() && io->sourceUnchanged();
        };
        auto copy = std::make_shared<const qxresil::PatchList>(patches);
        ReadSourceView view;
        view.size = io->size();
        view.logicalSize = limit;
        view.alive = alive;
        view.read = [io, copy, limit, alive](std::int64_t offset, std::uint8_t* buffer,
                                             std::uint64_t length) -> std::int64_t {
            if (!alive()) return AVERROR_EXIT;
            if (offset < 0 || (!buffer && length > 0)) return AVERROR(EINVAL);
            if (length == 0 || offset >= limit) return alive() ? 0 : AVERROR_EXIT;
            const std::int64_t n = static_cast<std::int64_t>(
                std::min<std::uint64_t>(length, static_cast<std::uint64_t>(limit - offset)));
            const std::int64_t r = readPatchedRange(*io, copy.get(), offset, buffer, n);
            if (r < 0) return r;
            return alive() ? r : AVERROR_EXIT;
        };
        if (!alive()) return {};
        return view;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

}  // namespace qx
