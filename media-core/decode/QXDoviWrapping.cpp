#include "decode/QXDoviWrapping.hpp"

#include "decode/DoviElAccessUnit.hpp"
#include "decode/DoviNals.hpp"
#include "decode/DoviParser.hpp"
#include "decode/QXDoviDecoder.hpp"
#include "io/DoviConfigRecord.hpp"
#include "io/DoviElAttachment.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dovi_meta.h>
}

#include <chrono>
#include <climits>

QXDoviEnhancementPreparation::~QXDoviEnhancementPreparation() {
    if (decoder) decoder->shutdown();
}

namespace qx {

std::optional<AVDOVIDecoderConfigurationRecord> doviCodecConfig(const AVCodecParameters* parameters) {
    if (!parameters) return std::nullopt;
    const AVCodecID codec = parameters->codec_id;
    if (codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_HEVC && codec != AV_CODEC_ID_AV1) return std::nullopt;
    return doviConfigRecord(parameters);
}

}  // namespace qx

namespace {

bool dualLayerProfile(int profile) {
    return profile == 2 || profile == 3 || profile == 4 || profile == 6 || profile == 7;
}

// The stream's time base as one rational; false when it does not fit.
bool timeBaseOf(std::int64_t num, std::int64_t den, AVRational& tb) {
    if (num <= 0 || den <= 0 || num > INT_MAX || den > INT_MAX) return false;
    tb = AVRational{static_cast<int>(num), static_cast<int>(den)};
    return true;
}

// NAL length-field size of the stream's avcC/hvcC record, or of a packet's
// new extradata when it carries one; 0 for start codes or too little.
int nalLengthSizeFor(const AVCodecParameters* parameters, const AVPacket* packet) {
    std::size_t sideSize = 0;
    if (const std::uint8_t* side = av_packet_get_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, &sideSize))
        return sideSize > 22 && side[0] == 1 ? (side[21] & 3) + 1 : 0;
    const std::uint8_t* e = parameters->extradata;
    const int size = parameters->extradata_size;
    if (!e || size <= 0 || e[0] != 1) return 0;
    if (parameters->codec_id == AV_CODEC_ID_H264 && size >= 7) return (e[4] & 3) + 1;
    if (parameters->codec_id == AV_CODEC_ID_HEVC && size >= 23) return (e[21] & 3) + 1;
    return 0;
}

// The wrap shared by the core's decoders and the thumbnailer's.
std::unique_ptr<QXVideoDecoding> wrapDovi(std::unique_ptr<QXVideoDecoding>& base, const AVCodecParameters* parameters,
                                          std::int64_t num, std::int64_t den,
                                          std::shared_ptr<QXDoviEnhancementPreparation> prepared, bool speculative,
                                          bool* wrapped = nullptr) {
    if (wrapped) *wrapped = false;
    const auto record = qx::doviCodecConfig(parameters);
    if (!base || !record) return std::move(base);
    const bool profile3 = record->dv_profile == 3;
    AVRational tb{0, 1};
    if (qx::doviConfigSupported(parameters) && timeBaseOf(num, den, tb)) {
        if (auto decoder = QXDoviDecoder::create(std::move(base), parameters, tb, *record, speculative, {},
                                                 std::move(prepared))) {
            if (wrapped) *wrapped = true;
            return decoder;
        }
    }
    // No usable picture of profile 3 without its metadata; anything else is
    // shown as ordinary video.
    if (profile3) return nullptr;
    return std::move(base);
}

}  // namespace

std::shared_ptr<QXDoviEnhancementPreparation> QXPrepareDoviEnhancement(
    const AVCodecParameters* parameters, const AVPacket* firstPacket, std::int64_t num, std::int64_t den,
    std::uint32_t logId, const qx::DoviEnhancementDecoderMaker& makeEnhancement) {
    const auto record = qx::doviCodecConfig(parameters);
    if (!record || !dualLayerProfile(record->dv_profile) || parameters->codec_id != AV_CODEC_ID_HEVC ||
        !qx::doviConfigSupported(parameters) || !firstPacket || firstPacket->size < 1)
        return nullptr;
    AVRational tb{0, 1};
    if (!timeBaseOf(num, den, tb)) return nullptr;
    const bool debug = platform::log::debugEnabled();
    const auto start = std::chrono::steady_clock::now();

    // The metadata and units of a two-stream access unit travel in its enhancement packet.
    const AVPacket* source = firstPacket;
    int lengthSize = nalLengthSizeFor(parameters, firstPacket);
    bool separate = false;
    if (const qx::DoviElAttachment* el = qx::doviElAttachmentOf(firstPacket->opaque_ref); el && el->enhancement) {
        source = el->enhancement;
        lengthSize = el->lengthSize;
        separate = true;
    }
    if (!source->data || source->size < 1) return nullptr;
    std::vector<qx::DoviNal> nals;
    if (!qx::splitDoviNals(source->data, std::size_t(source->size), lengthSize, nals, false)) return nullptr;
    qx::DoviParser parser(record->dv_profile, record->dv_bl_signal_compatibility_id, record->dv_md_compression);
    qx::DoviReshape reshape;
    if (parser.parse(nals, reshape) != qx::kDoviParsed || !reshape.needsEnhancement) return nullptr;

    auto prepared = std::make_shared<QXDoviEnhancementPreparation>();
    qx::loadDoviElConfig(parameters, prepared->bank);
    if (separate && !qx::loadDoviElExtradata(source, prepared->bank)) return nullptr;
    std::vector<std::uint8_t> accessUnit;
    bool chainFound = false;
    bool irap = false;
    if (!qx::buildDoviElAccessUnit(nals, prepared->bank, prepared->sets, accessUnit, chainFound, irap, separate) ||
        !chainFound || !irap)
        return nullptr;

    qx::DoviEnhancementDecoderRequest request;
    request.videoDelay = parameters->video_delay;
    request.timeBase = tb;
    request.chain = prepared->sets;
    request.firstAccessUnit = std::move(accessUnit);
    request.logId = logId;
    request.bitDepth = qx::doviEnhancementBitDepth(record->dv_profile);
    prepared->decoder = makeEnhancement ? makeEnhancement(request) : qx::makeDoviEnhancementDecoder(request);
    if (debug) {
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        platform::log::debugCore(logId, "[DoVi] EL prepare %.3fms ready=%d", ms, prepared->decoder ? 1 : 0);
    }
    return prepared->decoder ? prepared : nullptr;
}

std::unique_ptr<QXVideoDecoding> QXWrapDoviDecoder(std::unique_ptr<QXVideoDecoding>&& base,
                                                   const AVCodecParameters* parameters, std::int64_t num,
                                                   std::int64_t den,
                                                   std::shared_ptr<QXDoviEnhancementPreparation> prepared) {
    return wrapDovi(base, parameters, num, den, std::move(prepared), false);
}

std::unique_ptr<QXVideoDecoding> QXWrapDoviSpeculativeDecoder(std::unique_ptr<QXVideoDecoding>&& base,
                                                              const AVCodecParameters* parameters, std::int64_t num,
                                                              std::int64_t den) {
    return wrapDovi(base, parameters, num, den, nullptr, true);
}

std::unique_ptr<QXVideoDecoding> QXWrapDoviThumbnailDecoder(std::unique_ptr<QXVideoDecoding>&& base,
                                                            const AVCodecParameters* parameters, std::int64_t num,
                                                            std::int64_t den, int width, int height) {
    const auto record = qx::doviCodecConfig(parameters);
    const bool supported = record && qx::doviConfigSupported(parameters);
    if (record) {
        const int p = record->dv_profile;
        if (p == 20 && record->dv_bl_signal_compatibility_id == 0 &&
            (record->dv_md_compression == 2 || record->dv_md_compression > 3))
            return nullptr;
        if (p == 3 && !supported) return nullptr;
        if (dualLayerProfile(p) && parameters->codec_id == AV_CODEC_ID_HEVC && supported && width >= 0 &&
            height >= 0) {
            bool wrapped = false;
            auto result = wrapDovi(base, parameters, num, den, nullptr, false, &wrapped);
            if (wrapped) {
                auto* dovi = static_cast<QXDoviDecoder*>(result.get());
                dovi->setPreviewSize(width, height);
                dovi->setPreviewMode(true);
            }
            return result;
        }
        if (p == 3) return nullptr;
    }
    return std::move(base);
}

bool QXConsumeDoviDecoderChange(QXVideoDecoding* decoder) {
    auto* dovi = dynamic_cast<QXDoviDecoder*>(decoder);
    return dovi && dovi->consumeBackendChanged();
}
