/*
 * Keeps one shared table behind a mutex; an install swaps the pointer, so a table a caller already
 * holds stays alive and unchanged.
 */
#include "io/ReadTimeRepairs.hpp"

#include <mutex>

namespace qx {

namespace {

std::mutex& tableMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const ReadTimeRepairs>& tableSlot() {
    static std::shared_ptr<const ReadTimeRepairs> slot = std::make_shared<const ReadTimeRepairs>();
    return slot;
}

}  // namespace

std::shared_ptr<const ReadTimeRepairs> readTimeRepairs() {
    std::lock_guard lock(tableMutex());
    return tableSlot();
}

void installReadTimeRepairs(ReadTimeRepairs repairs) {
    // Built before locking, so readers don't wait for the allocation.
    auto table = std::make_shared<const ReadTimeRepairs>(std::move(repairs));
    std::lock_guard lock(tableMutex());
    tableSlot() = std::move(table);
}

}  // namespace qx
