/*
 * Meters reads and serves fixed-width table fields on top of that metering. A field lookup tries
 * the cached window first and otherwise goes through Budget::read, which tests state, abort and
 * deadline before and after the reader runs. The first stop reason sticks, so callers can just
 * return false and tell a limit from a mismatch by the state.
 */
#include "repair/Mp4WindowBudget.hpp"

#include "io/Mp4BoxParser.hpp"
#include "platform/Clock.hpp"

#include <algorithm>

namespace qxresil::mp4window {

Budget::Budget(const qx::PositionalReader* reader_, const AbortTest* abort_, const Limits& limits_)
    : reader(reader_),
      abort(abort_),
      limits(limits_),
      deadlineUs(platform::clock::uptimeMicros() + std::int64_t{limits_.timeBudgetMs} * 1000) {}

bool Budget::proceed() {
    if (state != kWindowNothing) return false;
    if (aborting(abort)) {
        state = kWindowCancelled;
        return false;
    }
    if (platform::clock::uptimeMicros() >= deadlineUs) {
        state = kWindowExhausted;
        return false;
    }
    return true;
}

bool Budget::exhaust() {
    if (state == kWindowNothing) state = kWindowExhausted;
    return false;
}

std::int64_t Budget::read(std::int64_t offset, std::uint8_t* buffer, std::uint64_t length, bool media) {
    if (offset < 0 || !reader || !*reader || !proceed()) return -1;
    std::uint64_t& used = media ? mediaBytes : metadataBytes;
    const std::uint64_t limit = media ? limits.maxMediaBytes : limits.maxMetadataBytes;
    // Testing used first keeps the subtraction from wrapping, and comparing with the remainder
    // avoids overflow in used + length.
    if (used > limit || length > limit - used) {
        exhaust();
        return -1;
    }
    const std::int64_t got = (*reader)(offset, buffer, length);
    if (got > 0) used += static_cast<std::uint64_t>(got);
    // A result that arrives after an abort or the deadline is dropped, though its bytes stay
    // charged.
    return proceed() ? got : -1;
}

qx::PositionalReader Budget::metadataReader() {
    return [this](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) {
        return read(offset, buffer, length, false);
    };
}

bool TableReader::readEntry(std::uint64_t index, std::uint32_t byteOffset, std::uint32_t width, std::uint64_t& value) {
    if (!budget_ || !budget_->proceed() || index >= entryCount_ || (width != 4 && width != 8) ||
        std::uint64_t{byteOffset} + width > entrySize_)
        return false;
    const std::uint64_t position = index * entrySize_ + byteOffset;
    // Windows hold whole entries, so no field straddles two: 12-byte entries give 65532 bytes, and
    // byte 4 of entry 6000, at 72004, lies 6472 bytes into the window starting at 65532.
    const std::uint64_t windowSize = kWindowBytes / entrySize_ * entrySize_;
    const std::uint64_t start = position / windowSize * windowSize;
    if (start != cachedStart_) {
        // The cache is about to be overwritten, so its old start must not match again if the read
        // fails or comes up short.
        cachedStart_ = UINT64_MAX;
        const std::uint64_t tableBytes = std::uint64_t{entryCount_} * entrySize_;
        const std::uint64_t length = std::min(windowSize, tableBytes - start);
        cache_.assign(length, 0);
        if (budget_->read(firstEntry_ + static_cast<std::int64_t>(start), cache_.data(), length, false) !=
            static_cast<std::int64_t>(length))
            return false;
        cachedStart_ = start;
    }
    const std::uint8_t* p = cache_.data() + (position - start);
    value = width == 8 ? readBe64(p) : readBe32(p);
    return true;
}

}  // namespace qxresil::mp4window
