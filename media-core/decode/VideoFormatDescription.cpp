/*
 * Builds video format descriptions from codec parameters along two routes. On the first, the codec
 * id gives the codec type, and the extradata or the stream fields give the atoms stored beside it.
 * On the second, a builder gathers parameter sets from a record, Annex B bytes or a packet and
 * hands them to the platform's H.264 or HEVC creator. A creator's error status comes back to the
 * caller as a null description. Colour tags are a separate step that makes a new description from
 * a finished one.
 */
#include "decode/VideoFormatDescription.hpp"

#include "io/AvcConfigRecord.hpp"
#include "io/HevcConfigRecord.hpp"
#include "platform/Attachments.hpp"

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavutil/pixdesc.h>
}

namespace qx::vtformat {
namespace {

using namespace platform;

// The span borrows the parameters' buffer, so it must not outlive them. The sign test comes before
// the cast: a size of -1 would otherwise turn into a huge length.
Bytes extradataOf(const AVCodecParameters* par) {
    if (!par || !par->extradata || par->extradata_size <= 0) return {};
    return Bytes(par->extradata, static_cast<std::size_t>(par->extradata_size));
}

// Appends an ISO/IEC 14496-1 descriptor size in its expandable form, in as
// few bytes as possible: 7 bits per byte, high groups first, the top bit set
// on every byte but the last.
void appendDescriptorSize(std::vector<std::uint8_t>& out, std::size_t size) {
    // Groups come out low end first and are written in reverse. For 200 (0xC8) they are 0x48 and
    // 0x01, which go out as 0x81 0x48. Five groups hold 35 bits, more than the sizes here need,
    // since makeESDS keeps the payload under 16 MiB.
    std::uint8_t groups[5];
    int n = 0;
    do {
        groups[n++] = static_cast<std::uint8_t>(size & 0x7F);
        size >>= 7;
    } while (size > 0 && n < 5);
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(groups[i] | (i > 0 ? 0x80 : 0)));
}

// Must give the count that appendDescriptorSize writes, because makeESDS adds up nested sizes
// before it writes anything: 127 takes one byte, 128 takes two.
std::size_t descriptorSizeBytes(std::size_t size) {
    std::size_t n = 1;
    while (size >= 0x80) {
        size >>= 7;
        ++n;
    }
    return n;
}

// Chroma subsampling code of 'vpcC' from a pixel format's shifts.
int subsamplingFromShifts(int shiftW, int shiftH) {
    if (shiftW == 1 && shiftH == 0) return 2;  // 4:2:2
    if (shiftW == 0 && shiftH == 0) return 3;  // 4:4:4
    return 1;                                  // 4:2:0 co-sited (and anything odd)
}

}  // namespace

std::optional<CMVideoCodecType> codecTypeForParameters(const AVCodecParameters* par) {
    if (!par) return std::nullopt;
    switch (par->codec_id) {
        case AV_CODEC_ID_MPEG2VIDEO: return kCMVideoCodecType_MPEG2Video;
        case AV_CODEC_ID_MPEG4: return kCMVideoCodecType_MPEG4Video;
        case AV_CODEC_ID_H264: return kCMVideoCodecType_H264;
        case AV_CODEC_ID_VC1: return kCMVideoCodecType_VC1;
        case AV_CODEC_ID_VP8: return kCMVideoCodecType_VP8;
        case AV_CODEC_ID_PRORES:
            switch (par->profile) {
                case 0: return kCMVideoCodecType_AppleProRes422Proxy;
                case 1: return kCMVideoCodecType_AppleProRes422LT;
                case 3: return kCMVideoCodecType_AppleProRes422HQ;
                case 4: return kCMVideoCodecType_AppleProRes4444;
                case 5: return kCMVideoCodecType_AppleProRes4444XQ;
                default: return kCMVideoCodecType_AppleProRes422;
            }
        case AV_CODEC_ID_VP9: return kCMVideoCodecType_VP9;
        case AV_CODEC_ID_HEVC: return kCMVideoCodecType_HEVC;
        case AV_CODEC_ID_AV1: return kCMVideoCodecType_AV1;
        default: return std::nullopt;
    }
}

ExtensionAtoms extensionAtomsForParameters(CMVideoCodecType codecType, const AVCodecParameters* par) {
    ExtensionAtoms atoms;
    const Bytes extra = extradataOf(par);
    auto copyOf = [](Bytes b) { return makeAttachmentBytes(std::vector<std::uint8_t>(b.begin(), b.end())); };
    switch (codecType) {
        case kCMVideoCodecType_MPEG4Video:
            if (!extra.empty())
                if (auto esds = makeESDS(extra)) atoms["esds"] = makeAttachmentBytes(std::move(*esds));
            break;
        case kCMVideoCodecType_H264:
            if (!extra.empty()) atoms["avcC"] = copyOf(extra);
            break;
        case kCMVideoCodecType_HEVC:
            if (!extra.empty()) atoms["hvcC"] = copyOf(extra);
            break;
        case kCMVideoCodecType_AV1:
            if (!extra.empty()) atoms["av1C"] = copyOf(extra);
            break;
        case kCMVideoCodecType_VP9: atoms["vpcC"] = makeAttachmentBytes(makeVPCC(par)); break;
        default: break;
    }
    return atoms;
}

FormatDescriptionRef fromAvcC(Bytes d) {
    if (d.size() <= 7 || d[0] != 1) return nullptr;
    const int lengthSize = avcRecordLengthSize(d);
    std::vector<ParameterSet> sets;
    const bool whole = walkAvcConfigSets(d, [&](int, Bytes unit) {
        sets.push_back(unit);
        return true;
    });
    // An incomplete walk refuses the record even when some sets were already collected, so a
    // partial list does not reach the creator.
    if (!whole || sets.empty()) return nullptr;
    FormatDescriptionRef fd;
    if (FormatDescription::createVideoFromH264ParameterSets(sets, lengthSize, nullptr, &fd) != noErr) return nullptr;
    return fd;
}

FormatDescriptionRef fromHvcCParameterSets(Bytes d) {
    // Byte 22 counts the arrays, and the first begins at byte 23 with a type byte and a two-byte
    // unit count, so 26 bytes is the least that holds one array header. The first test also keeps
    // the reads of bytes 21 and 22 in bounds.
    if (d.size() < 24 || d[0] != 1 || d[22] == 0 || d.size() <= 25) return nullptr;
    const int lengthSize = (d[21] & 3) + 1;
    std::vector<ParameterSet> sets;
    const bool whole = walkHevcConfigArrays(d, [&](int type, Bytes unit) {
        if (type == 32 || type == 33 || type == 34) sets.push_back(unit);
        return true;
    });
    if (!whole || sets.empty()) return nullptr;
    FormatDescriptionRef fd;
    if (FormatDescription::createVideoFromHEVCParameterSets(sets, lengthSize, nullptr, &fd) != noErr) return nullptr;
    return fd;
}

FormatDescriptionRef fromAnnexB(CMVideoCodecType codecType, Bytes extradata) {
    if (extradata.size() <= 8) return nullptr;
    const bool hevc = codecType == kCMVideoCodecType_HEVC;
    const std::vector<int> order = hevc ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
    std::vector<ParameterSet> sets;
    // One pass per wanted type groups the sets as VPS, SPS, PPS (or SPS, PPS) whatever their order
    // in the extradata. Extradata with its PPS first still yields the SPS first, and several sets
    // of one type keep their relative order.
    for (int wanted : order) {
        vps::forEachAnnexBUnit(extradata, [&](Bytes unit) {
            if (!unit.empty() && vps::nalType(hevc, unit) == wanted) sets.push_back(unit);
            return true;
        });
    }
    if (sets.empty()) return nullptr;
    FormatDescriptionRef fd;
    const OSStatus st = hevc ? FormatDescription::createVideoFromHEVCParameterSets(sets, 4, nullptr, &fd)
                             : FormatDescription::createVideoFromH264ParameterSets(sets, 4, nullptr, &fd);
    return st == noErr ? fd : nullptr;
}

FormatDescriptionRef fromHEVCPacket(Bytes packet, int lengthSize) {
    if (packet.size() <= 8) return nullptr;
    if (lengthSize < 1 || lengthSize > 4) lengthSize = 4;
    std::vector<ParameterSet> sets;
    // The walk's result is not looked at, so sets found ahead of a bad length still count. The
    // single pass keeps them in packet order.
    vps::forEachLengthPrefixedUnit(packet, lengthSize, [&](Bytes unit) {
        const int type = vps::nalType(true, unit);
        if (type == 32 || type == 33 || type == 34) sets.push_back(unit);
        return true;
    });
    if (sets.empty()) return nullptr;
    FormatDescriptionRef fd;
    if (FormatDescription::createVideoFromHEVCParameterSets(sets, lengthSize, nullptr, &fd) != noErr) return nullptr;
    return fd;
}

std::optional<std::vector<std::uint8_t>> makeESDS(Bytes extradata) {
    const std::size_t L = extradata.size();
    if (L == 0 || L >= kMaxEsdsExtradataBytes) return std::nullopt;
    // Sizes are worked out from the inside out, because each descriptor states its length ahead of
    // its content. For 10 bytes of extradata: 12 for the whole DecoderSpecificInfo, 13 + 12 = 25
    // inside DecoderConfigDescriptor, 27 with its tag and size, 3 + 27 + 3 = 33 inside
    // ES_Descriptor, and 39 bytes for the atom. The 13 are the object type, stream type, buffer
    // size and two bitrates; the last 3 are the closing SLConfigDescriptor.
    const std::size_t dsiSize = L;
    const std::size_t dsiWhole = 1 + descriptorSizeBytes(dsiSize) + dsiSize;
    const std::size_t dcdSize = 13 + dsiWhole;
    const std::size_t dcdWhole = 1 + descriptorSizeBytes(dcdSize) + dcdSize;
    const std::size_t esSize = 3 + dcdWhole + 3;

    std::vector<std::uint8_t> out;
    out.reserve(4 + 1 + descriptorSizeBytes(esSize) + esSize);
    out.insert(out.end(), {0, 0, 0, 0});  // version and flags
    out.push_back(0x03);                  // ES_Descriptor
    appendDescriptorSize(out, esSize);
    out.insert(out.end(), {0, 0, 0});  // ES_ID 0, flags 0
    out.push_back(0x04);               // DecoderConfigDescriptor
    appendDescriptorSize(out, dcdSize);
    out.push_back(0x20);  // MPEG-4 visual
    out.push_back(0x11);  // stream type 4 (visual), reserved bit
    out.insert(out.end(), {0, 0, 0});        // bufferSizeDB
    out.insert(out.end(), {0, 0, 0, 0});     // maxBitrate
    out.insert(out.end(), {0, 0, 0, 0});     // avgBitrate
    out.push_back(0x05);                     // DecoderSpecificInfo
    appendDescriptorSize(out, dsiSize);
    out.insert(out.end(), extradata.begin(), extradata.end());
    out.insert(out.end(), {0x06, 0x01, 0x02});  // SLConfigDescriptor, predefined 2
    return out;
}

std::vector<std::uint8_t> makeVPCC(const AVCodecParameters* par) {
    const int profile = par && par->profile > 0 ? par->profile : 0;
    const int level = par && par->level > 0 ? par->level : 0;
    const AVPixFmtDescriptor* desc = par ? av_pix_fmt_desc_get(static_cast<AVPixelFormat>(par->format)) : nullptr;
    int depth = 0;
    int subsampling = 1;
    // The pixel format decides when it states a component depth. Otherwise the depth falls back to
    // bits_per_raw_sample and then to the profile, 8 bits for 0 and 1 and 10 for higher ones.
    if (desc && desc->nb_components > 0 && desc->comp[0].depth > 0) {
        depth = desc->comp[0].depth;
        subsampling = subsamplingFromShifts(desc->log2_chroma_w, desc->log2_chroma_h);
    } else {
        depth = par && par->bits_per_raw_sample >= 1 ? par->bits_per_raw_sample : (profile < 2 ? 8 : 10);
        if (desc)
            subsampling = subsamplingFromShifts(desc->log2_chroma_w, desc->log2_chroma_h);
        else
            subsampling = (profile == 1 || profile == 3) ? 3 : 1;
    }
    const bool fullRange = par && par->color_range == AVCOL_RANGE_JPEG;
    auto orUnspecified = [](int v) { return static_cast<std::uint8_t>(v < 1 ? 2 : v); };
    // Version 1 and three flag bytes come first, and the last two bytes are a zero length for
    // codec initialization data. The packed byte holds depth, subsampling and range: 10-bit 4:2:0
    // in limited range gives 0xA0 | 0x02 | 0 = 0xA2.
    return {
        1, 0, 0, 0,
        static_cast<std::uint8_t>(profile),
        static_cast<std::uint8_t>(level),
        static_cast<std::uint8_t>(((depth & 0x0F) << 4) | ((subsampling & 0x07) << 1) | (fullRange ? 1 : 0)),
        orUnspecified(par ? par->color_primaries : 0),
        orUnspecified(par ? par->color_trc : 0),
        orUnspecified(par ? par->color_space : 0),
        0, 0,
    };
}

FormatExtensions colorExtensionsForParameters(const AVCodecParameters* par) {
    FormatExtensions ext;
    if (!par) return ext;
    if (const char* t = platform::colorPrimariesTagForFFmpeg(par->color_primaries)) ext[kCVImageBufferColorPrimariesKey] = std::string(t);
    if (const char* t = platform::transferFunctionTagForFFmpeg(par->color_trc)) ext[kCVImageBufferTransferFunctionKey] = std::string(t);
    if (const char* t = platform::yCbCrMatrixTagForFFmpeg(par->color_space)) ext[kCVImageBufferYCbCrMatrixKey] = std::string(t);
    // An unspecified range leaves the key out, while limited range stores an explicit false. A
    // known range alone is therefore enough to make the map non-empty.
    if (par->color_range == AVCOL_RANGE_MPEG || par->color_range == AVCOL_RANGE_JPEG)
        ext[kCMFormatDescriptionExtension_FullRangeVideo] = par->color_range == AVCOL_RANGE_JPEG;
    return ext;
}

FormatDescriptionRef withColorExtensions(const FormatDescriptionRef& desc, const AVCodecParameters* par,
                                         OSStatus* status) {
    // Both early returns leave *status untouched, so a caller that reads it must set it
    // beforehand.
    if (!desc) return nullptr;
    FormatExtensions tags = colorExtensionsForParameters(par);
    if (tags.empty()) return nullptr;
    FormatExtensions ext = desc->extensions();
    for (auto& [k, v] : tags) ext[k] = std::move(v);
    FormatDescriptionRef out;
    const OSStatus st =
        FormatDescription::createVideo(desc->codecType(), desc->dimensions().width, desc->dimensions().height, &ext, &out);
    if (status) *status = st;
    return st == noErr ? out : nullptr;
}

}  // namespace qx::vtformat
