// A stand-in for the player core in tests: it owns one demuxer and drives it
// the way the core does (close, excluded streams, open without analysis,
// open-failure hint, recovery-event drain), and reads packets with plain
// libavformat calls until the packet reader exists.
//
// Thread: every call except abort() on the thread that created the driver.
#pragma once

#include "demux/Demuxer.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qxtest {

struct OpenOutcome {
    int result = 0;
    std::string formatName;
    int hint = 0;           // the core's open-failure hint (1 zero head, 2 metadata, 3 index at tail)
    std::string diagnosis;  // "openFailed", "zeroHead", "missingMetadata" or "indexAtTail"
    bool zeroHeadSkipped = false;
    std::vector<qx::RecoveryEvent> events;
};

struct ReadOutcome {
    int result = 0;  // AVERROR_EOF at a clean end
    std::int64_t packets = 0;
    std::int64_t bytes = 0;
};

class DemuxDriver {
public:
    DemuxDriver();
    qx::Demuxer& demuxer() { return demuxer_; }

    OpenOutcome open(const std::string& path, bool analyze = false, const std::vector<int>& excludedVideo = {});
    // Reads every packet of the open input.
    ReadOutcome readAll();
    // Any thread.
    void abort() { demuxer_.requestAbort(); }
    void close() { demuxer_.close(); }

    static const char* diagnosisName(int hint);

private:
    qx::Demuxer demuxer_;
};

}  // namespace qxtest
