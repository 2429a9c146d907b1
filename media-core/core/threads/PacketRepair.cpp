/*
 * Takes one compressed video packet at a time, repairs small known kinds of damage in place, and
 * reports whether what remains is worth decoding. process drives the steps in a fixed order: the
 * AV1 sequence header guard, the codec's own validator with its patches or drop, then the
 * structure check, which therefore sees the repaired bytes. The resulting verdict only describes a
 * cut; cutPacketToVerdict is a separate function that carries it out. resetForSession must run
 * first, since it installs the validator, the AV1 trial and the accepted header, and clears the
 * counters that limit logging, trials and ProRes drops.
 */
#include "core/threads/PacketRepair.hpp"

#include "io/AccessUnitSyntax.hpp"
#include "repair/Av1SequenceHeader.hpp"
#include "repair/MotionJpegPacketRepair.hpp"
#include "repair/ProResFrameCheck.hpp"
#include "repair/Vp8StartCodeRepair.hpp"
#include "repair/Vp9PacketRepair.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavcodec/packet.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qx {

namespace {

double seconds(std::int64_t us) { return static_cast<double>(us) / 1e6; }

// Returns 0 for a layout without a syntax check, which checkStructure takes as its sign to skip
// the packet. For length-prefixed data the width of the length field is packed into the kind.
std::uint64_t layoutKind(const BitstreamLayout& layout) {
    switch (layout.kind) {
    case 1: return accessUnitKind(kAccessUnitLengthPrefixed, static_cast<std::uint64_t>(layout.nalLengthSize));
    case 2: return accessUnitKind(kAccessUnitAnnexB);
    case 3: return accessUnitKind(kAccessUnitAv1);
    default: return 0;
    }
}

std::uint64_t layoutOptions(const BitstreamLayout& layout) {
    std::uint64_t options = layout.hevc ? kAccessUnitHevc : 0;
    // The start code choice has meaning only for Annex B, so other layouts leave it out of the
    // options.
    if (layout.kind == 2) options |= annexBCodecOption(layout.sc);
    return options;
}

}  // namespace

// Codecs outside this list become RepairCodec::other, for which validatorFor returns null and
// process runs no codec check.
RepairCodec repairCodecFor(int codecId) {
    switch (static_cast<AVCodecID>(codecId)) {
    case AV_CODEC_ID_PRORES: return RepairCodec::prores;
    case AV_CODEC_ID_MJPEG: return RepairCodec::mjpeg;
    case AV_CODEC_ID_VP8: return RepairCodec::vp8;
    case AV_CODEC_ID_VP9: return RepairCodec::vp9;
    case AV_CODEC_ID_AV1: return RepairCodec::av1;
    default: return RepairCodec::other;
    }
}

const char* repairCodecName(RepairCodec codec) {
    switch (codec) {
    case RepairCodec::prores: return "ProRes";
    case RepairCodec::mjpeg: return "MJPEG";
    case RepairCodec::vp8: return "VP8";
    case RepairCodec::vp9: return "VP9";
    case RepairCodec::av1: return "AV1";
    case RepairCodec::other: break;
    }
    return "video";
}

// Turns a syntax result into what to keep. With 1000 valid bytes and a resync at 1400, keepLength
// is 1000 and cutEnd 1400; with no resync in a broken chain, cutEnd is 0 and truncate is set
// instead. A cut counts as deliverable even when no picture was seen, because the bytes after the
// resync are still to come.
PacketStructureVerdict structureVerdictFrom(const AccessUnitVerdict& v) {
    PacketStructureVerdict out;
    // The verdict number is copied across unchanged, so the later comparison with kNotClosed
    // relies on both types numbering their verdicts alike.
    out.structure = v.verdict;
    if (v.verdict != AccessUnitVerdict::kInvalid) {
        out.deliverable = v.verdict != AccessUnitVerdict::kAllZero;
        return out;
    }
    out.keepLength = v.validBytes;
    // Damage after a valid start is cut out up to where a valid chain begins
    // again; a chain that broke without one keeps its valid start.
    out.cutEnd = v.resyncOffset > v.validBytes ? v.resyncOffset : 0;
    out.truncate = out.cutEnd == 0 && v.broken && v.validBytes > 0;
    // What stays must still hold a picture to be worth decoding.
    out.deliverable = out.cutEnd > 0 || (out.keepLength > 0 && v.sawPicture);
    return out;
}

// Returns false only when the packet's buffer could not be made writable, and the packet is then
// uncut. True also covers a packet that needed no cut or is not deliverable, so the caller has to
// look at deliverable itself.
bool cutPacketToVerdict(AVPacket& pkt, const PacketStructureVerdict& v) {
    if (v.structure != PacketStructureVerdict::kNotClosed || !v.deliverable) return true;
    const std::int64_t size = pkt.size;
    const std::int64_t keep = std::clamp<std::int64_t>(v.keepLength, 0, size);
    // A cutEnd beyond the packet is ignored, which keeps the move length from going negative. For
    // 2000 bytes with keep 1000 and cutEnd 1400, the last 600 bytes move to offset 1000 and the
    // packet shrinks to 1600. The two ranges can overlap, hence memmove.
    if (v.cutEnd > keep && v.cutEnd <= size) {
        if (av_packet_make_writable(&pkt) < 0) return false;
        std::memmove(pkt.data + keep, pkt.data + v.cutEnd, static_cast<std::size_t>(size - v.cutEnd));
        av_shrink_packet(&pkt, static_cast<int>(size - (v.cutEnd - keep)));
        return true;
    }
    if (v.cutEnd == 0 && v.truncate && keep < size) {
        if (av_packet_make_writable(&pkt) < 0) return false;
        av_shrink_packet(&pkt, static_cast<int>(keep));
    }
    return true;
}

// AV1 gets no validator here because its sequence header is handled by guardAv1SequenceHeader,
// which also needs the state kept from earlier packets.
PacketValidator PacketRepair::validatorFor(RepairCodec codec) {
    switch (codec) {
    case RepairCodec::prores: return qxresil::checkProResPacket;
    case RepairCodec::mjpeg: return qxresil::checkMotionJpegPacket;
    case RepairCodec::vp8: return qxresil::checkVp8Packet;
    case RepairCodec::vp9: return qxresil::checkVp9Packet;
    case RepairCodec::av1:
    case RepairCodec::other: break;
    }
    return nullptr;
}

// Everything learned from the previous session goes: memo entries, counts and pending records. The
// accepted AV1 header starts as whatever setup carries, possibly empty.
void PacketRepair::resetForSession(const Setup& setup, LogSink log, std::uint32_t logId) {
    setup_ = setup;
    log_ = std::move(log);
    logId_ = logId;
    av1Memo_.clear();
    av1Trial_ = [](const std::uint8_t* data, std::size_t size) {
        return static_cast<std::uint8_t>(qxresil::av1TrialDecode(data, size));
    };
    validator_ = validatorFor(setup.codec);
    counters_ = {};
    records_.clear();
}

void PacketRepair::log(const std::string& line) const {
    if (log_) log_(line);
}

// Kinds that share a counter also share its log allowance. A kind without a counter yields null,
// and applyRecords then skips that record altogether, patches included.
std::int64_t* PacketRepair::counterFor(PacketRepairKind kind) {
    switch (kind) {
    case PacketRepairKind::proresFrameSize:
    case PacketRepairKind::proresHeaderField: return &counters_.proresGeomFixes;
    case PacketRepairKind::proresGeometryDrop: return &counters_.proresGeomDropped;
    case PacketRepairKind::jpegHuffmanCounts: return &counters_.jpegCountFixes;
    case PacketRepairKind::jpegSegmentLengths: return &counters_.jpegLengthFixes;
    case PacketRepairKind::vp8StartCode:
    case PacketRepairKind::vp9FrameMarker: return &counters_.vpSyncFixes;
    case PacketRepairKind::vp9SuperframeMarker: return &counters_.vp9MarkerFixes;
    }
    return nullptr;
}

// Applies the records in order and returns true when the packet must be dropped. The first drop
// record ends the loop, so records after it are neither applied nor counted.
bool PacketRepair::applyRecords(AVPacket& pkt, const PacketRepairRecords& records, std::int64_t ptsUs) {
    const char* codec = repairCodecName(setup_.codec);
    for (const PacketRepairRecord& r : records) {
        std::int64_t* counter = counterFor(r.kind);
        if (!counter) continue;
        // The old value decides whether to log, so the first kLoggedPerKind events are written out
        // while counting goes on silently after that.
        const std::int64_t before = (*counter)++;
        if (r.drop) {
            if (before < kLoggedPerKind) {
                char line[192];
                std::snprintf(line, sizeof line, "%s packet at %.3f s dropped: %s (%lld so far)", codec, seconds(ptsUs),
                              r.field, static_cast<long long>(before + 1));
                log(line);
            }
            return true;
        }
        // A packet that cannot be made writable is decoded as it is.
        if (av_packet_make_writable(&pkt) < 0) {
            // Nothing was repaired, so the count taken above is given back.
            --*counter;
            return false;
        }
        // Making the packet writable may move its data, so patches use offsets into pkt.data
        // rather than earlier pointers. An offset past the end is skipped.
        for (const PacketBytePatch& patch : r.patches)
            if (patch.offset < static_cast<std::uint64_t>(pkt.size)) pkt.data[patch.offset] = patch.byte;
        if (before < kLoggedPerKind) {
            char line[224];
            if (!r.patches.empty())
                std::snprintf(line, sizeof line, "%s packet at %.3f s: %s repaired at offset %llu to 0x%02X (%llu "
                              "patches, %lld so far)",
                              codec, seconds(ptsUs), r.field, static_cast<unsigned long long>(r.patches.front().offset),
                              r.patches.front().byte, static_cast<unsigned long long>(r.patches.size()),
                              static_cast<long long>(before + 1));
            else
                std::snprintf(line, sizeof line, "%s packet at %.3f s: %s repaired (%lld so far)", codec,
                              seconds(ptsUs), r.field, static_cast<long long>(before + 1));
            log(line);
        }
    }
    return false;
}

// Checks the packet's framing and mends at most one wrong start code byte. A layout without a
// check, or an empty packet, gets the default verdict.
PacketStructureVerdict PacketRepair::checkStructure(AVPacket& pkt, std::int64_t ptsUs, std::int8_t allZero) {
    const std::uint64_t kind = layoutKind(setup_.layout);
    if (kind == 0 || !pkt.data || pkt.size <= 0) return {};
    const std::uint64_t options = layoutOptions(setup_.layout);
    AccessUnitVerdict v = checkAccessUnitSyntax(pkt.data, static_cast<std::size_t>(pkt.size), kind, options, allZero);
    // Making the packet writable comes last in the condition, so a shared buffer is copied only
    // when a byte will really be changed. If that fails, the verdict on the unrepaired bytes
    // stands.
    if (v.fixable && v.badByte >= 0 && v.badByte < pkt.size && !setup_.dryRun &&
        av_packet_make_writable(&pkt) >= 0) {
        pkt.data[v.badByte] = v.expectedByte;
        const std::int64_t before = counters_.startCodePrefixFixes++;
        if (before < kLoggedPerKind) {
            char line[160];
            std::snprintf(line, sizeof line, "start code at offset %lld of the packet at %.3f s repaired to 0x%02X "
                          "(%lld so far)",
                          static_cast<long long>(v.badByte), seconds(ptsUs), v.expectedByte,
                          static_cast<long long>(before + 1));
            log(line);
        }
        // The patched packet is judged afresh. The caller's allZero was given for the bytes before
        // the patch, so -1 is passed in its place.
        v = checkAccessUnitSyntax(pkt.data, static_cast<std::size_t>(pkt.size), kind, options, -1);
    }
    return structureVerdictFrom(v);
}

// Decides between an intact in-band header and the accepted one of equal length by trial decoding.
// If the packet decodes as it is, the new header is a legal switch; if it fails but decodes with
// the accepted header, the answer is to replace; if both fail, it is left. The equal length is a
// precondition, because the accepted header is written over the in-band one without moving other
// bytes.
std::int32_t PacketRepair::av1Verdict(const std::vector<std::uint8_t>& inBand, AVPacket& pkt, std::size_t offset,
                                      std::int64_t ptsUs, std::int32_t width, std::int32_t height) {
    const std::vector<std::uint8_t>& candidate = setup_.av1Candidate;
    // The memo: a legal switch of these bytes is taken at once; else what was
    // decided for them against the current candidate.
    Av1MemoEntry* found = nullptr;
    for (Av1MemoEntry& e : av1Memo_)
        if (e.inBand == inBand && e.verdict == kAv1LegalSwitch) {
            found = &e;
            break;
        }
    if (!found)
        for (Av1MemoEntry& e : av1Memo_)
            if (e.inBand == inBand && e.candidate == candidate) {
                found = &e;
                break;
            }
    // A leave verdict gets one second chance. The first failure stores count 1, the next packet
    // with the same pair is tried again and raises it to 2, and from then on the memo answers
    // without a trial.
    if (found && found->verdict != kAv1Leave) return found->verdict;
    if (found && found->count > 1) return kAv1Leave;
    // Once the session's trials are used up, undecided headers pass as legal switches, so the
    // caller accepts them and the packet stays unchanged.
    if (counters_.av1SeqTrials >= kAv1Trials) return kAv1LegalSwitch;
    ++counters_.av1SeqTrials;
    const std::int64_t started = platform::clock::uptimeMicros();
    using qxresil::Av1TrialResult;
    const auto first = static_cast<Av1TrialResult>(av1Trial_(pkt.data, static_cast<std::size_t>(pkt.size)));
    Av1TrialResult second = Av1TrialResult::couldNotRun;
    std::int32_t verdict = kAv1LegalSwitch;
    bool remember = first == Av1TrialResult::decoded;
    if (first == Av1TrialResult::failed) {
        // The second trial works on a copy, so the packet keeps its own header until the caller
        // acts on the verdict.
        std::vector<std::uint8_t> copy(pkt.data, pkt.data + pkt.size);
        std::copy(candidate.begin(), candidate.end(), copy.begin() + static_cast<std::ptrdiff_t>(offset));
        second = static_cast<Av1TrialResult>(av1Trial_(copy.data(), copy.size()));
        verdict = second == Av1TrialResult::decoded ? kAv1Replace : kAv1Leave;
        remember = true;
    }
    if (platform::log::debugEnabled())
        platform::log::debugCore(logId_,
                                 "[AV1] sequence header at %.3f s: %dx%d in band, %dx%d accepted; trial %s, with the "
                                 "accepted header %s; verdict %d (%.1f ms, %lld trials)",
                                 seconds(ptsUs), width, height, setup_.av1CandidateW, setup_.av1CandidateH,
                                 qxresil::av1TrialResultName(first),
                                 first == Av1TrialResult::failed ? qxresil::av1TrialResultName(second) : "not needed",
                                 verdict, static_cast<double>(platform::clock::uptimeMicros() - started) / 1e3,
                                 static_cast<long long>(counters_.av1SeqTrials));
    // When a trial could not run, nothing was learned about these bytes. The header passes this
    // time, and a later packet may try again.
    if (!remember) return verdict;
    // An entry that reaches this point holds a first leave verdict. Updating it in place keeps one
    // entry for the pair and counts the second attempt.
    if (found) {
        found->verdict = verdict;
        found->candidate = candidate;
        ++found->count;
    } else {
        // The memo is bounded, and the entry added longest ago makes room for the new one.
        if (av1Memo_.size() >= kAv1MemoEntries) av1Memo_.erase(av1Memo_.begin());
        av1Memo_.push_back({inBand, candidate, verdict, 1});
    }
    return verdict;
}

// Keeps the accepted sequence header up to date and restores it where a packet's header is
// damaged. Identical bytes end the work early. An intact header is accepted without a trial if its
// length differs, its picture size is unchanged, or this is a dry run; only equal length with
// another picture size goes to av1Verdict.
void PacketRepair::guardAv1SequenceHeader(AVPacket& pkt, std::int64_t ptsUs) {
    if (!pkt.data || pkt.size <= 0) return;
    const auto span = qxresil::findAv1SequenceHeader(pkt.data, static_cast<std::size_t>(pkt.size));
    if (!span || span->length > 4096) return;
    std::vector<std::uint8_t>& candidate = setup_.av1Candidate;
    const std::uint8_t* obu = pkt.data + span->offset;
    const bool sameLength = !candidate.empty() && candidate.size() == span->length;
    if (sameLength && std::equal(candidate.begin(), candidate.end(), obu)) return;
    const qxresil::Av1SequenceInfo info = qxresil::parseAv1SequenceHeader(obu, span->length);
    std::int32_t verdict = kAv1LegalSwitch;
    if (info.intact) {
        const bool otherSize = info.width != setup_.av1CandidateW || info.height != setup_.av1CandidateH;
        if (sameLength && otherSize && !setup_.dryRun)
            verdict = av1Verdict(std::vector<std::uint8_t>(obu, obu + span->length), pkt, span->offset, ptsUs,
                                 info.width, info.height);
        if (verdict == kAv1LegalSwitch) {
            // The bytes and the picture size change together, since the next packet's size
            // comparison must describe the same header. A replace or leave verdict keeps the old
            // pair.
            candidate.assign(obu, obu + span->length);
            setup_.av1CandidateW = info.width;
            setup_.av1CandidateH = info.height;
        }
    } else {
        // A damaged header can be overwritten only by an accepted one of exactly its length;
        // otherwise the OBU would no longer fit its place.
        verdict = sameLength ? kAv1Replace : kAv1Leave;
    }
    if (verdict != kAv1Replace || setup_.dryRun || av_packet_make_writable(&pkt) < 0) return;
    // The target is computed again from pkt.data, because obu may point into the old buffer after
    // the packet was made writable.
    std::copy(candidate.begin(), candidate.end(), pkt.data + span->offset);
    const std::int64_t before = counters_.av1SeqReplaced++;
    if (before < kLoggedPerKind) {
        char line[160];
        std::snprintf(line, sizeof line, "AV1 sequence header of the key frame at %.3f s replaced by the accepted one "
                      "(%zu bytes, %lld so far)",
                      seconds(ptsUs), candidate.size(), static_cast<long long>(before + 1));
        log(line);
    }
}

// Runs the repairs and returns the structure verdict, without cutting the packet. A dry run
// changes no bytes and applies no drops, but still tracks the AV1 header and checks the structure.
PacketRepairOutcome PacketRepair::process(AVPacket& pkt, std::int64_t ptsUs, bool key, std::int8_t allZero) {
    PacketRepairOutcome out;
    // Sequence headers come with key frames, but the demuxer's parser cannot
    // tell a key frame whose sequence header is damaged: every packet is
    // walked (a few OBU headers; the walk ends at the first sequence header).
    (void)key;
    if (setup_.layout.kind == 3) guardAv1SequenceHeader(pkt, ptsUs);
    // ProRes frames are checked above the smallest frame header, until too many were dropped.
    const bool prores = setup_.codec == RepairCodec::prores;
    // Reaching kMaxProResDrops turns the ProRes check off for the rest of the session, so a stream
    // the check keeps rejecting is passed on instead of losing every frame.
    const bool checked = !prores || (pkt.size > 36 && counters_.proresGeomDropped < kMaxProResDrops);
    if (!setup_.dryRun && validator_ && checked && pkt.data && pkt.size > 0) {
        records_.clear();
        validator_(pkt.data, static_cast<std::size_t>(pkt.size), records_);
        // A dropped packet skips the structure check and is marked undeliverable, so callers
        // reading either dropped or the verdict reach the same answer.
        if (!records_.empty() && applyRecords(pkt, records_, ptsUs)) {
            out.dropped = true;
            out.structure.structure = PacketStructureVerdict::kNotClosed;
            out.structure.deliverable = false;
            return out;
        }
    }
    out.structure = checkStructure(pkt, ptsUs, allZero);
    return out;
}

}  // namespace qx
