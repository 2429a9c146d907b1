// Helpers of the prefetch tests: polling for a worker's counters, sparse
// padded copies of fixtures (large files that cost no disk), and a scoped
// remote-volume override.
#pragma once

#include "demux/Demuxer.hpp"
#include "demux/VolumeKind.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace qxtest {

// Polls pred every millisecond; false when it is still false after 20 s
// (generous: workers run at low priority and under sanitizers).
bool eventually(const std::function<bool()>& pred);

// A copy of the fixture in dir extended with a hole to `size` bytes.
std::filesystem::path paddedCopy(const std::filesystem::path& dir, const std::string& fixture, std::int64_t size);

// Every file counts as on a network volume (or local) while this lives.
class RemoteVolumeScope {
public:
    explicit RemoteVolumeScope(bool remote) { qx::setRemoteVolumeOverrideForTesting(remote); }
    ~RemoteVolumeScope() { qx::setRemoteVolumeOverrideForTesting(std::nullopt); }
    RemoteVolumeScope(const RemoteVolumeScope&) = delete;
    RemoteVolumeScope& operator=(const RemoteVolumeScope&) = delete;
};

}  // namespace qxtest
