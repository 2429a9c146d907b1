/*
 * Packs the dust strip into flat byte tables and unpacks it again, one table for key records and
 * one for cover records. Fields are copied one by one in host byte order, so no struct padding
 * gets in. The append functions write the same fields, in the same order, that key() and cover()
 * read at fixed offsets, so a change on one side needs the same change on the other.
 */
#include "BrimloPlayerZovudArod/QXThumbDustSnapshot.hpp"

#include <cstring>

namespace {
template <typename T>
T readAt(const std::uint8_t* p) {
    // Copied rather than cast, because a field in a byte table need not be aligned for T.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T>
void append(QXThumbDustSnapshot::Bytes& table, T v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    table.insert(table.end(), p, p + sizeof v);
}
// Stands in for a null key table, so keys_ can be dereferenced without a test.
const std::shared_ptr<const QXThumbDustSnapshot::Bytes>& emptyBytes() {
    static const auto kEmpty = std::make_shared<const QXThumbDustSnapshot::Bytes>();
    return kEmpty;
}
}  // namespace

QXThumbDustSnapshot::QXThumbDustSnapshot(std::uint64_t generation, std::shared_ptr<const Bytes> keys, Bytes covers,
                                         std::int64_t sweepSpacingUs)
    : generation_(generation),
      keys_(keys ? std::move(keys) : emptyBytes()),
      covers_(std::move(covers)),
      sweepSpacingUs_(sweepSpacingUs) {}

// i is not range checked: the caller keeps it below the number of whole records.
QXThumbDustKey QXThumbDustSnapshot::key(std::size_t i) const {
    const std::uint8_t* p = keys_->data() + i * kKeyRecordBytes;
    return {readAt<std::int64_t>(p), readAt<std::int64_t>(p + 8)};
}

QXThumbDustCover QXThumbDustSnapshot::cover(std::size_t i) const {
    const std::uint8_t* p = covers_.data() + i * kCoverRecordBytes;
    return {readAt<std::int64_t>(p),      readAt<std::int64_t>(p + 8),  readAt<std::int64_t>(p + 16),
            readAt<float>(p + 24),        readAt<float>(p + 28),        readAt<float>(p + 32),
            readAt<float>(p + 36)};
}

void QXThumbDustSnapshot::appendKey(Bytes& table, const QXThumbDustKey& k) {
    append(table, k.timeUs);
    append(table, k.bytePos);
}

void QXThumbDustSnapshot::appendCover(Bytes& table, const QXThumbDustCover& c) {
    append(table, c.keyUs);
    append(table, c.startUs);
    append(table, c.endUs);
    append(table, c.hue);
    append(table, c.sat);
    append(table, c.luma);
    append(table, c.valid);
}
