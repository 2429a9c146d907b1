/*
 * Decides whether a packet of AV1 OBUs, or its tail, consists of frames that no later frame can
 * refer to and may therefore be left out. The analysis walks the OBUs in order, parses sequence
 * and frame headers just far enough to learn which reference slots a frame refreshes, and picks an
 * action once the whole packet is understood. The caller's sequence header is shared state: a
 * packet without one is read with the header stored by an earlier call, so packets must come in
 * stream order. Whatever the parsers cannot follow ends the walk with no action chosen.
 */
#include "io/Av1TemporalUnit.hpp"

#include "io/Av1Obu.hpp"
#include "platform/BitReader.hpp"

namespace qx {
namespace {

constexpr int kFrameKey = 0;
constexpr int kFrameIntraOnly = 2;
constexpr int kFrameSwitch = 3;

// Parses a sequence header OBU payload; false when unsuitable or short.
bool parseSequenceHeader(const std::uint8_t* p, std::size_t n, Av1SequenceHeader* seq) {
    *seq = Av1SequenceHeader{};
    // The previous header is already cleared, so a refusal below leaves no stale values to parse
    // later frames with. Fields that are not kept must still be read, because the position of the
    // next one depends on them.
    platform::BitReader r(p, n);
    r.bits(3);  // seq_profile
    r.bits(1);  // still_picture
    if (r.bits(1)) return false;  // reduced_still_picture_header
    if (r.bits(1)) {              // timing_info_present_flag
        r.bits(32);
        r.bits(32);
        if (r.bits(1)) r.uvlc();  // equal_picture_interval
        if (r.bits(1)) return false;  // decoder_model_info_present_flag
    }
    const bool initialDisplayDelay = r.bits(1);
    // With more than one operating point the fields below would repeat for each, so just the
    // single-point layout is accepted.
    if (r.bits(5) != 0) return false;  // operating_points_cnt_minus_1
    const std::int32_t idc = static_cast<std::int32_t>(r.bits(12));
    if (r.bits(5) > 7) r.bits(1);  // seq_level_idx, seq_tier
    if (initialDisplayDelay && r.bits(1)) r.bits(4);
    const int widthBits = static_cast<int>(r.bits(4)) + 1;
    const int heightBits = static_cast<int>(r.bits(4)) + 1;
    r.bits(widthBits);
    r.bits(heightBits);
    // Frame ids would put extra fields into the frame headers, which parseFrameHeader does not
    // read.
    if (r.bits(1)) return false;  // frame_id_numbers_present_flag
    r.bits(3);                    // use_128x128_superblock, enable_filter_intra, enable_intra_edge_filter
    r.bits(4);                    // interintra, masked compound, warped motion, dual filter
    const bool orderHint = r.bits(1);
    if (orderHint) r.bits(2);  // enable_jnt_comp, enable_ref_frame_mvs
    // The value 2 means that each frame header carries its own bit for the choice; 0 or 1 settles
    // it for the whole sequence.
    std::int32_t screen = 2;
    if (!r.bits(1)) screen = static_cast<std::int32_t>(r.bits(1));
    std::int32_t integerMv = 2;
    if (screen > 0 && !r.bits(1)) integerMv = static_cast<std::int32_t>(r.bits(1));
    const std::int32_t orderBits = orderHint ? static_cast<std::int32_t>(r.bits(3)) + 1 : 0;
    if (r.error()) return false;
    seq->usable = true;
    seq->operatingPointIdc = idc;
    seq->orderHintBits = orderBits;
    seq->forceScreenContentTools = screen;
    seq->forceIntegerMv = integerMv;
    return true;
}

struct FrameInfo {
    bool parsed = false;
    // The frame refreshes no reference slot, so later frames cannot depend on it.
    bool droppable = false;
    bool shownKey = false;
};

FrameInfo parseFrameHeader(const std::uint8_t* p, std::size_t n, const Av1SequenceHeader& seq) {
    FrameInfo info;
    platform::BitReader r(p, n);
    if (r.bits(1)) {  // show_existing_frame: shows a kept frame
        // Parsed but not droppable: the caller treats it as a kept frame.
        info.parsed = !r.error();
        return info;
    }
    const int type = static_cast<int>(r.bits(2));
    const bool show = r.bits(1);
    if (!show) r.bits(1);  // showable_frame
    // Switch frames and shown key frames imply this flag without carrying a bit for it. Reading
    // one anyway would shift the fields after it, the refresh mask included.
    const bool errorResilient = (type == kFrameSwitch || (type == kFrameKey && show)) ? true : r.bits(1) != 0;
    r.bits(1);  // disable_cdf_update
    std::int32_t screen = seq.forceScreenContentTools;
    if (screen == 2) screen = static_cast<std::int32_t>(r.bits(1));
    if (screen && seq.forceIntegerMv == 2) r.bits(1);  // force_integer_mv
    if (type != kFrameSwitch) r.bits(1);               // frame_size_override_flag
    r.bits(seq.orderHintBits);
    const bool intra = type == kFrameKey || type == kFrameIntraOnly;
    if (!intra && !errorResilient) r.bits(3);  // primary_ref_frame
    // The same two kinds refresh all eight slots without saying so, hence the default; other
    // frames carry the mask, one bit per slot.
    std::uint32_t refresh = 0xFF;
    if (!(type == kFrameSwitch || (type == kFrameKey && show))) refresh = r.bits(8);
    if (r.error()) return info;
    info.parsed = true;
    info.droppable = refresh == 0;
    info.shownKey = type == kFrameKey && show;
    return info;
}

}  // namespace

Av1PacketAnalysis analyzeAv1TemporalUnit(const std::uint8_t* data, std::size_t size, Av1SequenceHeader* seq) {
    Av1PacketAnalysis out;
    std::size_t off = 0;
    int obus = 0;
    bool sawFrame = false, sawDroppable = false, keptFrame = false, seqSeen = false;
    bool blockBoth = false, blockCut = false, lastFrameDroppable = false;
    std::size_t firstDroppable = 0;
    std::int64_t dropped = 0;
    while (off < size) {
        if (++obus > kAv1MaxObusPerPacket) return out;
        const std::uint8_t h = data[off];
        if (av1ObuForbiddenBit(h) || !av1ObuHasSizeField(h)) return out;
        const int type = av1ObuType(h);
        const bool extension = av1ObuHasExtension(h);
        // For example, at off 0 the header 0x32 is a frame with a size field and no extension.
        // Size bytes 0x90 0x01 give 16 + 128 = 144, so the payload starts at 3 and the next OBU at
        // 147.
        std::size_t pos = off + 1 + (extension ? 1 : 0);
        // Must come before size - pos is formed, which is unsigned and would wrap.
        if (pos > size) return out;
        std::uint32_t len = 0;
        const int lenBytes = readAnnexBLeb128(data + pos, size - pos, len);
        if (lenBytes <= 0) return out;
        pos += static_cast<std::size_t>(lenBytes);
        if (len > size - pos) return out;
        const std::uint8_t* payload = data + pos;
        const std::size_t n = static_cast<std::size_t>(len);
        switch (type) {
            case kObuSequenceHeader:
                if (!parseSequenceHeader(payload, n, seq)) return out;
                seqSeen = true;
                // A cut at the first droppable frame would take this sequence header with it.
                if (sawDroppable) blockCut = true;
                break;
            case kObuTemporalDelimiter:
            case kObuMetadata:
            case kObuPadding:
                if (sawDroppable) blockBoth = true;
                break;
            case kObuFrame:
            case kObuFrameHeader: {
                if (!seq->usable) return out;
                if (extension && seq->operatingPointIdc != 0) return out;
                const FrameInfo f = parseFrameHeader(payload, n, *seq);
                if (!f.parsed) return out;
                sawFrame = true;
                out.shownKeyFrame |= f.shownKey;
                lastFrameDroppable = f.droppable;
                if (f.droppable) {
                    if (!sawDroppable) firstDroppable = off;
                    sawDroppable = true;
                    ++dropped;
                } else {
                    keptFrame = true;
                    // Both actions remove everything from the first droppable frame onwards, so a
                    // kept frame behind it rules out both.
                    if (sawDroppable) blockBoth = true;
                }
                break;
            }
            case kObuTileGroup:
            case kObuRedundantFrameHeader:
                if (!lastFrameDroppable && sawDroppable) blockBoth = true;
                break;
            default: return out;
        }
        off = pos + n;
    }
    if (off != size || !sawFrame || !sawDroppable || blockBoth) return out;
    // Dropping the packet requires that it holds neither a kept frame nor a sequence header.
    // Otherwise the tail is cut: 149 bytes of delimiter and kept frame followed by a droppable
    // frame give keepBytes 149.
    if (!keptFrame && !seqSeen) {
        out.action = Av1PacketAction::Drop;
        out.droppedFrames = dropped;
    } else if (!blockCut && firstDroppable > 0) {
        out.action = Av1PacketAction::Cut;
        out.keepBytes = firstDroppable;
        out.droppedFrames = dropped;
    }
    return out;
}

}  // namespace qx
