// The FLAC STREAMINFO candidate: the input's first 34 bytes as the stored
// STREAMINFO, the valid frame headers after them as the chain of frames. A
// candidate corrects the maximum block size and the sample size only.
#include "FuzzEntries.hpp"

#include "FuzzCheck.hpp"

#include "io/FlacStreamInfo.hpp"
#include "repair/FlacFrameHeader.hpp"
#include "repair/FlacStreamInfoCandidate.hpp"

#include <string>
#include <vector>

namespace brimlo::fuzz {

namespace {

// As many frames as the candidate read takes.
constexpr std::size_t kMaxHeaders = 48;

}  // namespace

void flacStreamInfoCandidate(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes || size < qx::kFlacStreamInfoBytes) return;
    std::vector<qx::FlacFrameHeader> headers;
    for (std::size_t i = qx::kFlacStreamInfoBytes; i + 1 < size && headers.size() < kMaxHeaders; ++i) {
        if (data[i] != 0xFF || (data[i + 1] & 0xFE) != 0xF8) continue;
        qx::FlacFrameHeader header;
        if (qx::parseFlacFrameHeader(data + i, size - i, &header)) headers.push_back(header);
    }
    std::vector<std::uint8_t> candidate;
    std::string reason;
    if (!qxtrial::buildFlacStreamInfoCandidate(data, size, headers, candidate, reason)) {
        BRIMLO_FUZZ_CHECK(candidate.empty());
        return;
    }
    BRIMLO_FUZZ_CHECK(candidate.size() == qx::kFlacStreamInfoBytes && !reason.empty());
    for (std::size_t i = 0; i < qx::kFlacStreamInfoBytes; ++i)
        BRIMLO_FUZZ_CHECK(candidate[i] == data[i] || i == 2 || i == 3 || i == 12 || i == 13);
    const auto info = qx::parseFlacStreamInfo(candidate.data(), candidate.size());
    BRIMLO_FUZZ_CHECK(info && info->bitsPerSample == headers.front().bitsPerSample);
}

}  // namespace brimlo::fuzz
