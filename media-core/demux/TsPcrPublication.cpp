/*
 * Compares a hash of the program set with the last one, builds a new list outside the lock when
 * needed and then swaps the pointer; a reader still holding the old list keeps it alive.
 */
#include "demux/TsPcrPublication.hpp"

#include "demux/StreamTable.hpp"

#include <new>

namespace qx {

bool TsPcrPublication::publish(const AVFormatContext* ctx, bool mpegTs, bool force) {
    if (!mpegTs || !ctx) {
        hash_ = kStreamHashBasis;
        platform::MutexLock lock(mutex_);
        list_.reset();
        return true;
    }
    const std::uint64_t hash = tsProgramHash(ctx);
    if (!force && hash == hash_) return false;
    hash_ = hash;
    std::shared_ptr<const std::vector<TsPcrIdentity>> list;
    try {
        list = std::make_shared<const std::vector<TsPcrIdentity>>(tsPcrIdentitiesOf(ctx));
    } catch (const std::bad_alloc&) {
        // Forgets the hash so that a later call with a nonzero hash builds again; until then
        // readers get null.
        hash_ = 0;
    }
    platform::MutexLock lock(mutex_);
    list_ = std::move(list);
    return true;
}

std::shared_ptr<const std::vector<TsPcrIdentity>> TsPcrPublication::identities() const {
    platform::MutexLock lock(mutex_);
    return list_;
}

}  // namespace qx
