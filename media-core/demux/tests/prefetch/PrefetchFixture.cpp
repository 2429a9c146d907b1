/*
 * Implements the waiting and file padding that the prefetch tests share.
 */
#include "PrefetchFixture.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <chrono>
#include <thread>

namespace qxtest {

bool eventually(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        // Looked at only after pred has failed, so pred runs at least once, and a slow pred can
        // overrun the limit.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::filesystem::path paddedCopy(const std::filesystem::path& dir, const std::string& fixture, std::int64_t size) {
    // The name depends on the fixture alone: a second copy in the same directory replaces the
    // first, whatever its size.
    const auto path = dir / ("padded-" + fixture);
    std::filesystem::copy_file(brimlo::testing::fixturePath(fixture), path,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size));
    return path;
}

}  // namespace qxtest
