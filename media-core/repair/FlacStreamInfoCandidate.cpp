/*
 * Rebuilds a FLAC STREAMINFO from evidence in the frames. flacConfigCandidateForStream opens the
 * file, gathers one parsed header per CRC-checked packet, and hands them with the container's
 * extradata to buildFlacStreamInfoCandidate, which does the comparison without any I/O. The stored
 * bytes are only copied, so the correction lives in candidate alone. A false return covers both a
 * failed read and a STREAMINFO that needs no correction; stats tells how the read went.
 */
#include "repair/FlacStreamInfoCandidate.hpp"

#include "io/FlacStreamInfo.hpp"
#include "io/PrivateInput.hpp"
#include "repair/TrialPacketLoop.hpp"
#include "repair/TrialResources.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <memory>

namespace qxtrial {

namespace {

void appendCorrection(std::string& reason, const std::string& text) {
    if (!reason.empty()) reason += "，";
    reason += text;
}

}  // namespace

// The headers must prove themselves a uniform run before a stored byte is doubted. Both outputs
// are cleared first, so every false return leaves candidate empty.
bool buildFlacStreamInfoCandidate(const std::uint8_t* stored, std::size_t storedSize,
                                  const std::vector<qx::FlacFrameHeader>& headers, std::vector<std::uint8_t>& candidate,
                                  std::string& reason) {
    candidate.clear();
    reason.clear();
    if (!stored || storedSize < qx::kFlacStreamInfoBytes || headers.empty()) return false;
    const qx::FlacFrameHeader& first = headers.front();
    std::uint32_t largestBlock = 0;
    for (std::size_t j = 0; j < headers.size(); ++j) {
        const qx::FlacFrameHeader& h = headers[j];
        // Fixed-block frames count by frame, so a run starting at 0 must read 0, 1, 2. A gap or
        // repeat means the packets are not neighbours.
        if (h.variableBlockSize || h.codedNumber != first.codedNumber + j) return false;
        if (h.sampleRate != first.sampleRate || h.channels != first.channels || h.bitsPerSample != first.bitsPerSample)
            return false;
        // The last header is exempt because a stream's final block may be shorter than the rest.
        if (j + 1 < headers.size() && h.blockSize != first.blockSize) return false;
        largestBlock = std::max(largestBlock, h.blockSize);
    }
    // A sample size of 0 defers to the STREAMINFO, which is the very thing in question, so it
    // proves nothing.
    if (first.bitsPerSample == 0 || largestBlock == 0) return false;

    std::vector<std::uint8_t> out(stored, stored + qx::kFlacStreamInfoBytes);
    const std::uint32_t storedMaxBlock = (static_cast<std::uint32_t>(out[2]) << 8) | out[3];
    // The maximum is only ever raised: a larger stored value does not contradict the frames read,
    // as later ones may use it. For 4608 (0x1200) byte 2 becomes 0x12 and byte 3 becomes 0x00.
    if (storedMaxBlock < largestBlock) {
        // The field holds 16 bits; a frame header's block size never exceeds 65536.
        const std::uint32_t written = std::min<std::uint32_t>(largestBlock, 0xFFFF);
        out[2] = static_cast<std::uint8_t>(written >> 8);
        out[3] = static_cast<std::uint8_t>(written & 0xFF);
        appendCorrection(reason, "max_blocksize " + std::to_string(storedMaxBlock) + "→" + std::to_string(written));
    }
    // Bits per sample minus 1: the low bit of byte 12 and the top four of byte 13.
    const std::uint32_t storedBps = (((out[12] & 0x01u) << 4) | (out[13] >> 4)) + 1;
    if (storedBps != first.bitsPerSample && first.bitsPerSample <= 32) {
        // For 24 bits the field is 23, binary 10111: its top bit goes to byte 12 and 0111 to the
        // top of byte 13. The masks keep the neighbouring bits, which belong to other fields.
        const std::uint32_t field = first.bitsPerSample - 1;
        out[12] = static_cast<std::uint8_t>((out[12] & 0xFEu) | ((field >> 4) & 0x01u));
        out[13] = static_cast<std::uint8_t>((out[13] & 0x0Fu) | ((field & 0x0Fu) << 4));
        appendCorrection(reason, "bps " + std::to_string(storedBps) + "→" + std::to_string(first.bitsPerSample));
    }
    // The reason text doubles as the record of whether anything changed.
    if (reason.empty()) return false;
    candidate = std::move(out);
    return true;
}

bool flacConfigCandidateForStream(const std::string& path, int streamIndex, std::vector<std::uint8_t>& candidate,
                                  std::string& reason, const InterruptCtx& interrupt, Stats& stats) {
    stats = Stats{};
    candidate.clear();
    reason.clear();
    Verdict openFailure = Verdict::openFailed;
    const TrialInput input = openTrialInput(path, interrupt, openFailure);
    if (!input) {
        stats.setVerdict(openFailure);
        return false;
    }
    if (streamIndex < 0 || static_cast<unsigned>(streamIndex) >= input->nb_streams) {
        stats.setVerdict(Verdict::openFailed);
        return false;
    }
    const AVCodecParameters* par = input->streams[streamIndex]->codecpar;
    if (par->codec_id != AV_CODEC_ID_FLAC || !par->extradata ||
        par->extradata_size < static_cast<int>(qx::kFlacStreamInfoBytes)) {
        stats.setVerdict(Verdict::openFailed);
        return false;
    }
    std::vector<qx::FlacFrameHeader> headers;
    bool broken = false;
    const bool read = forEachPacket(input.get(), streamIndex, kFlacCandidateReadBudget, stats, interrupt,
                                    [&](AVPacket* pkt) {
                                        qx::FlacFrameHeader header;
                                        const auto size = static_cast<std::size_t>(std::max(pkt->size, 0));
                                        if (!pkt->data || size == 0 || !qx::parseFlacFrameHeader(pkt->data, size, &header) ||
                                            !qx::flacFrameCrcValid(pkt->data, size)) {
                                            // Kept apart from the read's own result, so one bad
                                            // frame discards the whole run, including the good
                                            // headers before it.
                                            broken = true;
                                            return false;
                                        }
                                        headers.push_back(header);
                                        return true;
                                    });
    // A failed read that still carries the neutral verdict is named readFailed; a more specific
    // verdict already set is kept.
    if (!read && stats.is(Verdict::insufficient)) stats.setVerdict(Verdict::readFailed);
    if (!read || broken || headers.empty()) return false;
    // The extradata belongs to the format context, so input has to stay open until this call has
    // copied it.
    return buildFlacStreamInfoCandidate(par->extradata, static_cast<std::size_t>(par->extradata_size), headers,
                                        candidate, reason);
}

}  // namespace qxtrial
