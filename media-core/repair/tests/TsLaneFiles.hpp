// What the transport stream lane tests share over real files: the engine's
// clock held by hand (the read-time hold after an open passes only when a
// test says so), the packet layout and PIDs of a file, the same packets as
// 192-byte packets, an audio PID's elementary stream with the file offset of
// each of its bytes, the bytes the demuxer's source shows with its patches,
// and a count of recovery events.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace qx {
class Demuxer;
}

namespace qxtest {

using Bytes = std::vector<std::uint8_t>;

class HeldClock {
public:
    HeldClock();
    ~HeldClock();
    HeldClock(const HeldClock&) = delete;
    HeldClock& operator=(const HeldClock&) = delete;
    void advance(std::int64_t us) { offset_ += us; }

private:
    std::int64_t base_ = 0;
    std::atomic<std::int64_t> offset_{0};
};

struct Layout {
    int packetSize = 188;
    int syncOffset = 0;
    std::int32_t videoPid = -1;
    std::uint8_t videoType = 0;
    std::int32_t adtsPid = -1;  // the first audio PID of stream type 0x0F
};

// By the strict PSI walker over the whole file.
Layout layoutOf(const Bytes& file);

// The same packets as 192-byte packets, each behind a 4-byte arrival time.
Bytes as192(const Bytes& file);

// The elementary stream of an audio PID as its PES payloads carry it, and
// where in the file each of its bytes lies.
struct ElementaryStream {
    Bytes bytes;
    std::vector<std::int64_t> fileOffsets;
};
ElementaryStream audioStreamOf(const Bytes& file, const Layout& l, std::int32_t pid);

// The ADTS frames of an elementary stream (their offsets in it), by their
// stated lengths from its first byte.
std::vector<std::size_t> adtsFramesOf(const Bytes& es);

Bytes viewBytes(qx::Demuxer& demuxer);

int countContaining(const std::vector<std::string>& texts, const std::string& part);

}  // namespace qxtest
