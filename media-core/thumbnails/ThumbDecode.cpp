// renderClaim: one target time to one finished thumbnail. It picks the
// keyframe that shows the target, decodes it with as little reading as
// possible, converts, encodes and measures it, and posts it to the main
// thread. What it learns about the file (scanned keyframe positions, the
// offset between index and picture times, recent failures) makes later
// targets cheaper.
#include "thumbnails/ThumbWorker.hpp"

#include "decode/QXDoviWrapping.hpp"
#include "decode/QXFFmpegDecoder.hpp"
#include "decode/QXVideoDecoder.hpp"
#include "dovi/DoviAttachmentKeys.hpp"
#include "dovi/DoviGpuBlock.hpp"
#include "io/DoviConfigRecord.hpp"
#include "thumbnails/PacketGuard.hpp"

#include "platform/Clock.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dovi_meta.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace qxthumb {

namespace {

using qx::PacketGuard;

constexpr AVRational kMicros{1, 1'000'000};
// Counts the bytes of all streams read, not just video, and applies to each reading pass
// separately.
constexpr std::int64_t kReadBudgetBytes = 16'777'216;
constexpr int kMaxSubmittedPackets = 7;  // more than this many without a picture: give up
// Includes the video packets skipped while waiting for a keyframe.
constexpr int kMaxVideoPackets = 96;
constexpr int kMaxReplayPackets = 256;
// Used twice: to accept a replayed keyframe and to treat a predicted key and the decoded one as
// the same.
constexpr std::int64_t kReplayToleranceUs = 1'000;
constexpr std::int64_t kFailureMemoryUs = 10'000'000;
// Used while no keyframe interval has been estimated: a failure at 60 s then blocks targets from
// 57.5 s to 62.5 s.
constexpr std::int64_t kFailureHalfWidthUs = 2'500'000;
constexpr std::int64_t kReliableMarginUs = 100'000;
constexpr double kJpegQuality = 0.72;

std::int64_t now() { return platform::clock::uptimeMicros(); }

AVStream* streamOf(WorkerState& w) { return w.fmt->streams[w.stream]; }

std::int64_t packetPtsUs(const AVPacket* pkt, AVRational tb) {
    return pkt->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(pkt->pts, tb, kMicros);
}

// Remembers a span of one key interval on each side of the target, because targets near a failed
// one are likely to need the same keyframe. The oldest record goes once the list is over its
// limit.
void recordFailure(WorkerState& w, std::int64_t targetUs) {
    const std::int64_t half = w.keyIntervalEstimateUs > 0 ? w.keyIntervalEstimateUs : kFailureHalfWidthUs;
    w.failures.push_back({targetUs - half, targetUs + half, now()});
    while (w.failures.size() > kMaxFailureRecords) w.failures.pop_front();
}

// Tells the main thread that an existing picture also answers this target. Both times are relative
// to the origin, and the weak pointer makes the note harmless once the thumbnailer is gone.
void postNote(WorkerState& w, std::int64_t relTarget, std::int64_t relKey) {
    platform::postToMain([weak = w.thumbnailer, relTarget, relKey] {
        if (auto t = weak.lock()) t->mainNoteResolvedTarget(relTarget, relKey);
    });
}

ThumbSize decodeSize(WorkerState& w) {
    const AVStream* st = streamOf(w);
    AVRational sar = st->sample_aspect_ratio;
    // The container's sample aspect ratio wins; the codec's is the fallback when the first is
    // unset or not positive.
    if (sar.num <= 0 || sar.den <= 0) sar = st->codecpar->sample_aspect_ratio;
    return thumbnailSize(st->codecpar->width, st->codecpar->height, sar.num, sar.den, w.orientation.quarterTurns);
}

// A decoder that was set up, wrapped for the stream's Dolby Vision layers
// (dual-layer streams get their enhancement pictures attached; others come
// back as they are). A stream no wrap can show disables decoding.
bool wrapDecoder(WorkerState& w, std::unique_ptr<QXVideoDecoding> decoder, bool dovi) {
    // A decoder was set up, so failures are counted afresh; two in a row are what disables
    // decoding.
    w.decoderFailures = 0;
    const AVStream* st = streamOf(w);
    // For Dolby Vision the size is passed as empty, since that decoder keeps its coded size.
    const ThumbSize size = dovi ? ThumbSize{} : decodeSize(w);
    std::unique_ptr<QXVideoDecoding> wrapped = QXWrapDoviThumbnailDecoder(
        std::move(decoder), st->codecpar, st->time_base.num, st->time_base.den, size.width, size.height);
    if (!wrapped) {
        if (decoder) decoder->shutdown();
        w.decoderDisabled = true;
        platform::log::debugCore(w.logId(), "[Thumb] 杜比视界配置无法显示，缩略图停用");
        return false;
    }
    w.decoder = std::move(wrapped);
    return true;
}

// The NAL length size of avcC or hvcC extradata; 0 when it is neither.
int nalLengthSizeOf(const std::uint8_t* data, std::size_t size, int codecId) {
    // Both records start with version 1 and store the length size minus one in the low two bits of
    // a byte, at offset 4 in avcC and 21 in hvcC. Low bits of 3 therefore mean 4-byte lengths. The
    // size tests keep the index inside the data.
    if (!data || size == 0 || data[0] != 1) return 0;
    if (codecId == AV_CODEC_ID_H264 && size >= 7) return (data[4] & 3) + 1;
    if (codecId == AV_CODEC_ID_HEVC && size > 22) return (data[21] & 3) + 1;
    return 0;
}

// Reads one packet's Dolby Vision metadata in parser mode into the block
// kept for its presentation time.
void parseDoviMetadata(WorkerState& w, const AVPacket* pkt) {
    DoviJobState& d = w.dovi;
    // There is no parser for streams without usable Dolby Vision, nor in enhancement mode, where
    // the wrapper attaches the metadata.
    if (!d.parser || !pkt || !pkt->data || pkt->size <= 0) return;
    const bool av1 = d.profile == 10 || d.codecId == AV_CODEC_ID_AV1;
    if (av1) {
        // The software decoder's direct path reads each picture's own metadata.
        const auto* software = dynamic_cast<const QXFFmpegDecoder*>(w.decoder.get());
        if (software && software->doviPictureMetadataActive()) return;
    }
    std::size_t extraSize = 0;
    // A packet may carry new codec configuration. The parser is reset and set up from it before
    // this packet is parsed, or the payload would be read with the old settings.
    const std::uint8_t* extra = av_packet_get_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, &extraSize);
    if (extra && extraSize > 0) {
        d.parser->reset();
        if (av1)
            d.parser->setAV1Config(extra, extraSize);
        else
            d.nalLengthSize = nalLengthSizeOf(extra, extraSize, d.codecId);
    }
    qx::DoviReshape reshape;
    const std::int32_t result = av1 ? d.parser->parseAV1(pkt->data, static_cast<std::size_t>(pkt->size), reshape)
                                    : d.parser->parse(pkt->data, static_cast<std::size_t>(pkt->size), d.nalLengthSize,
                                                      reshape);
    // Metadata the parser cannot read turns the requirement on for these streams, so renderClaim
    // refuses the picture instead of converting it without metadata.
    if (result == qx::kDoviUnsupported && d.needsMetadataFlag) d.metadataRequired = true;
    const std::int64_t pts = packetPtsUs(pkt, streamOf(w)->time_base);
    // Without a time the block could not be matched to its frame later.
    if (pts == AV_NOPTS_VALUE) return;
    // Removed even when this parse failed, so a block from an earlier packet of the same time is
    // not applied to the new picture.
    d.blocks.erase(pts);
    if (result == qx::kDoviParsed && reshape.valid) {
        auto block = std::make_shared<std::vector<float>>(qx::dovi_gpu::FloatCount, 0.0f);
        qx::doviToGpuFloats(reshape, block->data());
        d.blocks.emplace(pts, std::move(block));
    }
    while (d.blocks.size() > kMaxDoviBlocks) d.blocks.erase(d.blocks.begin());
}

// The job's Dolby Vision state from the stream's configuration record.
void startDoviJob(WorkerState& w) {
    DoviJobState& d = w.dovi;
    // Parser, blocks and flags start fresh for each job, because the next one reads from another
    // place in the file.
    d = {};
    const AVCodecParameters* par = streamOf(w)->codecpar;
    const auto record = qx::doviConfigRecord(par);
    if (!record) return;
    const bool compressedOnly = record->dv_profile == 20 && record->dv_bl_signal_compatibility_id == 0;
    // Both flags are set before the support test below, so they hold even for a configuration that
    // gets no parser.
    d.needsMetadataFlag = record->dv_profile == 3 || compressedOnly;
    d.metadataRequired = record->dv_profile == 3 || (compressedOnly && record->dv_md_compression != 0);
    if (!qx::doviConfigSupported(par)) return;
    d.profile = record->dv_profile;
    d.codecId = par->codec_id;
    const int p = record->dv_profile;
    // These HEVC profiles take their metadata from the attachment made by the wrapped decoder, so
    // no parser is created.
    if (par->codec_id == AV_CODEC_ID_HEVC && (p == 2 || p == 3 || p == 4 || p == 6 || p == 7)) {
        d.enhancementMode = true;
        return;
    }
    d.parser = std::make_unique<qx::DoviParser>(record->dv_profile, record->dv_bl_signal_compatibility_id,
                                                record->dv_md_compression);
    d.nalLengthSize = nalLengthSizeOf(par->extradata, par->extradata ? static_cast<std::size_t>(par->extradata_size) : 0,
                                      par->codec_id);
    if (p == 10 && par->extradata && par->extradata_size > 0)
        d.parser->setAV1Config(par->extradata, static_cast<std::size_t>(par->extradata_size));
}

// The block a frame is rebuilt with: attached by the wrapper (dual-layer
// streams) or by the software decoder's direct path (AV1 with per-picture
// metadata), else the one parsed for the frame's time.
std::shared_ptr<const std::vector<float>> doviBlockFor(const WorkerState& w, const QXDecodedVideoOutput& frame) {
    const DoviJobState& d = w.dovi;
    const platform::Attachments& a = frame.pixelBuffer->attachments();
    if (d.enhancementMode || (d.profile == 10 && a.get(qx::kDoviPictureMetadataAttachmentKey).has_value())) {
        const platform::AttachmentBytes bytes = platform::attachmentBytes(a, qx::kDoviMetadataAttachmentKey);
        // A block of any other size is treated as missing, since the kernel expects exactly
        // FloatCount floats.
        if (!bytes || bytes->size() != sizeof(float) * qx::dovi_gpu::FloatCount) return nullptr;
        auto block = std::make_shared<std::vector<float>>(qx::dovi_gpu::FloatCount);
        std::memcpy(block->data(), bytes->data(), bytes->size());
        return block;
    }
    if (frame.ptsUs == AV_NOPTS_VALUE) return nullptr;
    // The match is exact to the microsecond: blocks are stored under the packet's time after
    // rescaling, and the frame has to report that same value.
    const auto it = d.blocks.find(frame.ptsUs);
    return it == d.blocks.end() ? nullptr : it->second;
}

// Creates the decoder on first use; false when none can be made.
bool ensureDecoder(WorkerState& w, const AVPacket* firstPacket) {
    if (w.decoder) return true;
    if (w.decoderDisabled) return false;
    const AVStream* st = streamOf(w);
    // A Dolby Vision picture is rebuilt from its native samples and shrunk
    // by the conversion kernel, so its decoder keeps the coded size.
    const bool dovi = qx::doviConfigSupported(st->codecpar);
    const ThumbSize size = dovi ? ThumbSize{st->codecpar->width, st->codecpar->height} : decodeSize(w);
    // Hardware is tried first and the software decoder only when its setup fails. Both get the
    // same size and are told to deliver single pictures.
    auto hardware = std::make_unique<QXVideoDecoder>();
    hardware->setQxLogId(w.logId());
    // For HEVC the first packet is offered as a hint during setup, as a copy, and the hint is
    // cleared right after.
    if (st->codecpar->codec_id == AV_CODEC_ID_HEVC && firstPacket && firstPacket->data && firstPacket->size > 0)
        hardware->setFirstPacketHint(std::vector<std::uint8_t>(firstPacket->data, firstPacket->data + firstPacket->size));
    hardware->setOutputWidthHint(size.width);
    hardware->setOutputHeightHint(size.height);
    hardware->setSinglePictures(true);
    const int hw = hardware->setupWithCodecParameters(st->codecpar, st->time_base.num, st->time_base.den);
    hardware->setFirstPacketHint(std::nullopt);
    if (hw == 0) return wrapDecoder(w, std::move(hardware), dovi);
    hardware->shutdown();
    auto software = std::make_unique<QXFFmpegDecoder>();
    software->setQxLogId(w.logId());
    software->singleFrameMode = true;
    software->outputWidthHint = size.width;
    software->outputHeightHint = size.height;
    const int sw = software->setupWithCodecParameters(st->codecpar, st->time_base.num, st->time_base.den);
    if (sw == 0) {
        platform::log::debugCore(w.logId(), "[Thumb] VT 不支持(r=%d)，FFmpeg 软解兜底", hw);
        return wrapDecoder(w, std::move(software), dovi);
    }
    software->shutdown();
    // One failure leaves room for a retry with a later packet; the second in a row turns
    // thumbnails off for this context.
    ++w.decoderFailures;
    if (w.decoderFailures >= 2) w.decoderDisabled = true;
    platform::log::debugCore(w.logId(), "[Thumb] 解码器创建失败 VT r=%d 软解 r=%d（第 %d 次）%s", hw, sw,
                             w.decoderFailures, w.decoderDisabled ? "，缩略图停用" : "");
    return false;
}

// Submits one packet (null: drain); false when no decoder could be made.
bool decodePacket(WorkerState& w, const AVPacket* pkt, QXDecodedVideoOutput& out, int& submitted) {
    // The decoder must exist before the metadata is parsed, because parseDoviMetadata asks it
    // whether it reads AV1 metadata by itself.
    if (!ensureDecoder(w, pkt)) return false;
    parseDoviMetadata(w, pkt);
    QXDecodedVideoOutput result = w.decoder->decodePacketOutput(pkt);
    if (pkt) ++submitted;
    // out changes only when a picture arrives. True with an empty out means that the decoder was
    // given the packet but has nothing to show yet.
    if (result.pixelBuffer) out = std::move(result);
    return true;
}

// Reads forward from where the context stands until a picture comes out.
// 1 with a picture, 0 without, -1 superseded.
int readUntilFrame(WorkerState& w, const QXThumbClaim& claim, QXDecodedVideoOutput& out, int& submitted) {
    QXThumbShared& s = *w.shared;
    PacketGuard pkt;
    // The packet could not be allocated.
    if (!pkt.p) return 0;
    std::int64_t bytes = 0;
    int videoPackets = 0;
    while (!out.pixelBuffer) {
        if (claimSuperseded(s, claim)) {
            // Flushed so that the next job does not receive pictures of this one.
            if (w.decoder) w.decoder->flush();
            return -1;
        }
        // The limits are tested before each read, so the last packet may go over the byte budget,
        // and up to eight packets can be submitted before the loop gives up.
        if (bytes >= kReadBudgetBytes || videoPackets >= kMaxVideoPackets || submitted > kMaxSubmittedPackets) break;
        const int ret = readPacket(w, pkt.p);
        if (ret < 0) {
            // A read also fails when it is interrupted, so the claim is tested again: -1 means
            // superseded, while end of file or a real error falls through to 0.
            if (claimSuperseded(s, claim)) {
                if (w.decoder) w.decoder->flush();
                return -1;
            }
            break;
        }
        bytes += pkt.p->size;
        if (pkt.p->stream_index != w.stream) {
            av_packet_unref(pkt.p);
            continue;
        }
        ++videoPackets;
        // Decoding has to begin at a keyframe, so earlier packets are dropped. This relies on
        // callers resetting submitted to 0 whenever they flush and jump elsewhere.
        if (submitted == 0 && !(pkt.p->flags & AV_PKT_FLAG_KEY)) {
            av_packet_unref(pkt.p);
            continue;
        }
        const bool ok = decodePacket(w, pkt.p, out, submitted);
        av_packet_unref(pkt.p);
        // Stops at a decoder error, but a picture delivered along with the error is still used.
        if (!ok || (w.decoder && w.decoder->lastError() != 0 && !out.pixelBuffer)) break;
    }
    return out.pixelBuffer ? 1 : 0;
}

// Adds what a scan found to the keyframe cache, sorted by time with one entry per time, and to the
// windows that say which stretches have been scanned. cachedKeyFor trusts a window to have its
// keyframes in the cache, so both must be updated together.
void mergeScan(WorkerState& w, qx::QXTsRapScanResult& r) {
    w.rapMaxDelayUs = std::max(w.rapMaxDelayUs, r.maxDelayUs);
    if (!w.rapFull) {
        for (const auto& kf : r.keyframes) {
            auto it = std::lower_bound(w.rapCache.begin(), w.rapCache.end(), kf,
                                       [](const auto& a, const auto& b) { return a.first < b.first; });
            if (it != w.rapCache.end() && it->first == kf.first) {
                // The same keyframe seen again: the newer byte position replaces the old one.
                it->second = kf.second;
                continue;
            }
            if (w.rapCache.size() >= kMaxRapCacheEntries) {
                // A full cache can no longer hold all keyframes of a window, so the windows are
                // dropped and cached lookups end for good.
                w.rapFull = true;
                w.rapWindows.clear();
                break;
            }
            w.rapCache.insert(it, kf);
        }
    }
    if (w.rapFull) return;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min(), kMax = std::numeric_limits<std::int64_t>::max();
    for (qx::QXTsRapWindow win : r.windows) {
        if (win.toUs < win.fromUs) continue;
        for (auto it = w.rapWindows.begin(); it != w.rapWindows.end();) {
            // A window that reaches the head or the end of the file is compared as if it had no
            // bound on that side.
            const std::int64_t aFrom = it->fromHead ? kMin : it->fromUs, aTo = it->toEnd ? kMax : it->toUs;
            const std::int64_t bFrom = win.fromHead ? kMin : win.fromUs, bTo = win.toEnd ? kMax : win.toUs;
            // Windows that overlap or touch become one: 10 to 20 s and 20 to 30 s give 10 to 30 s.
            // The grown window is then compared with those still to come.
            if (aFrom <= bTo && bFrom <= aTo) {
                win.fromUs = std::min(win.fromUs, it->fromUs);
                win.toUs = std::max(win.toUs, it->toUs);
                win.fromHead = win.fromHead || it->fromHead;
                win.toEnd = win.toEnd || it->toEnd;
                it = w.rapWindows.erase(it);
            } else {
                ++it;
            }
        }
        // Appended last, so the window that was merged least recently is the first to go when
        // there are too many.
        w.rapWindows.push_back(win);
        while (w.rapWindows.size() > kMaxRapWindows) w.rapWindows.erase(w.rapWindows.begin());
    }
}

// The cached keyframe that shows the target, when a scanned window covers it.
std::optional<std::pair<std::int64_t, std::int64_t>> cachedKeyFor(const WorkerState& w, std::int64_t T) {
    for (const qx::QXTsRapWindow& win : w.rapWindows) {
        // Near the start of a window a keyframe may have been missed because of the delay between
        // read order and picture time. A window from 50 s with a delay of 0.2 s is trusted from
        // 50.3 s on; one that begins at the head is trusted throughout.
        const std::int64_t reliableStart =
            win.fromHead ? std::numeric_limits<std::int64_t>::min() : win.fromUs + w.rapMaxDelayUs + kReliableMarginUs;
        if (!(T >= reliableStart && (win.toUs >= T || win.toEnd))) continue;
        auto it = std::upper_bound(w.rapCache.begin(), w.rapCache.end(), T,
                                   [](std::int64_t t, const auto& e) { return t < e.first; });
        std::optional<std::pair<std::int64_t, std::int64_t>> key;
        if (it != w.rapCache.begin())
            key = *std::prev(it);
        else if (!w.rapCache.empty() && win.fromHead)
            key = w.rapCache.front();
        // A key from before the trusted part may not be the nearest one: another could lie in the
        // stretch that was not scanned.
        if (key && key->first < reliableStart) key.reset();
        return key;
    }
    return std::nullopt;
}

// The last index time at or before t, or the first when every one is later
// (the index must not be empty).
std::int64_t indexEntryAtOrBefore(const std::vector<std::int64_t>& times, std::int64_t t) {
    // With times 0, 2 and 4 s, 3 s gives 2 s and exactly 4 s gives 4 s.
    const auto it = std::upper_bound(times.begin(), times.end(), t);
    return it == times.begin() ? *it : *std::prev(it);
}

// Does nothing unless QX_THUMBS_DUMP names a directory; the variable is read once per process. A
// key at 12.3 s is written as thumb_00012.3s.jpg.
void dumpThumbnail(std::int64_t keyUs, const std::vector<std::uint8_t>& data) {
    static const std::optional<std::string> dir = platform::env::value("QX_THUMBS_DUMP");
    if (!dir || dir->empty()) return;
    const std::string path =
        platform::log::format("%s/thumb_%07.1fs.jpg", dir->c_str(), static_cast<double>(keyUs) / 1e6);
    // O_EXCL leaves an existing file as it is, so the first picture made for a name stays.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < data.size()) {
        // write may take only part of the data, so the loop goes on from where it stopped.
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace

// Returns 1 when the target is answered, by a new picture or by a note about an existing one, 0
// when no picture can be made, and -1 when the claim is superseded. Cheap answers are tried first:
// produced keys, then remembered failures, then reading the file. A superseded claim is not
// recorded as a failure, because it says nothing about the file.
int renderClaim(WorkerState& w, const QXThumbClaim& claim) {
    QXThumbShared& s = *w.shared;
    if (!w.fmt || w.stream < 0) return 0;
    // Set before the first read, so that the I/O interrupt test compares against this claim's
    // epochs.
    watchClaim(s, claim, /*watchRequest=*/true);
    const std::uint32_t id = w.logId();
    const std::int64_t origin = w.originUs();
    const std::int64_t T = claim.targetUs;
    // The main thread counts from the origin; targets before it become 0.
    const std::int64_t relTarget = std::max<std::int64_t>(T - origin, 0);
    AVStream* st = streamOf(w);
    const AVRational tb = st->time_base;
    std::optional<std::int64_t> predictedKey;  // stream time line
    std::optional<std::int64_t> predictedEntry;  // the index time it comes from

    // 1. A trusted index names the key at once.
    if (!w.keyframeTimesUs.empty()) {
        // The index may hold times earlier than the pictures', so the offset is taken off for the
        // lookup and added back to the result. With entries at 8 s and 10 s and an offset of 80
        // ms, a target of 10.05 s looks up 9.97 s and gets the key 8.08 s, because the later
        // picture appears only at 10.08 s.
        predictedEntry = indexEntryAtOrBefore(w.keyframeTimesUs, T - w.indexOffsetUs);
        const std::int64_t key = *predictedEntry + w.indexOffsetUs;
        predictedKey = key;
        const std::int64_t relKey = std::max<std::int64_t>(key - origin, 0);
        // The picture exists already, so a note widening its coverage is enough and nothing is
        // decoded.
        if (w.producedKeys.count(relKey)) {
            postNote(w, relTarget, relKey);
            return 1;
        }
        // An earlier job found that this predicted key yields a picture at another time; the note
        // names the key it was stored under.
        if (const auto alias = w.keyAliases.find(relKey);
            alias != w.keyAliases.end() && w.producedKeys.count(alias->second)) {
            postNote(w, relTarget, alias->second);
            return 1;
        }
    }
    // 2. Earlier scans may know the key.
    std::optional<std::pair<std::int64_t, std::int64_t>> cachedKey;
    // Needed only when the index cannot be trusted to seek by, and useful only while the scan
    // cache is complete.
    if (!w.indexTrusted && !w.rapFull) {
        cachedKey = cachedKeyFor(w, T);
        if (cachedKey) {
            const std::int64_t relKey = std::max<std::int64_t>(cachedKey->first - origin, 0);
            if (w.producedKeys.count(relKey)) {
                postNote(w, relTarget, relKey);
                return 1;
            }
            predictedKey = cachedKey->first;
        }
    }
    // 3. A recent failure nearby.
    const std::int64_t started = now();
    // Tested after the produced keys, so a failure nearby does not hide a picture that already
    // exists.
    for (const FailureRecord& f : w.failures)
        if (started - f.atUs < kFailureMemoryUs && f.fromUs <= T && T <= f.toUs) return 0;
    // 4.
    if (claimSuperseded(s, claim)) return -1;
    // Must run before the first packet is read, since the metadata of each packet is collected
    // from there on.
    startDoviJob(w);

    // 5. A frame.
    QXDecodedVideoOutput frame;
    bool exact = true;
    bool byteReplayHit = false;
    int submitted = 0;
    if (w.indexTrusted) {
        // Cleared ahead of the jump, so a layer packet from the old position is not paired with
        // one from the new.
        w.joiner.clear();
        if (av_seek_frame(w.fmt, w.stream, av_rescale_q(T, kMicros, tb), AVSEEK_FLAG_BACKWARD) < 0) {
            // An interrupted seek fails as well; only a failure of the file itself is remembered.
            if (claimSuperseded(s, claim)) return -1;
            recordFailure(w, T);
            return 0;
        }
        if (readUntilFrame(w, claim, frame, submitted) < 0) return -1;
    } else {
        w.joiner.clear();
        // The cache holds the keyframe's byte position, so the file can be read from there without
        // scanning again.
        if (cachedKey && av_seek_frame(w.fmt, -1, cachedKey->second, AVSEEK_FLAG_BYTE) >= 0) {
            PacketGuard pkt;
            std::int64_t bytes = 0;
            for (int n = 0; pkt.p && n < kMaxReplayPackets && bytes < kReadBudgetBytes; ++n) {
                if (claimSuperseded(s, claim)) return -1;
                if (readPacket(w, pkt.p) < 0) break;
                bytes += pkt.p->size;
                if (pkt.p->stream_index != w.stream) {
                    av_packet_unref(pkt.p);
                    continue;
                }
                const std::int64_t pts = packetPtsUs(pkt.p, tb);
                // The position counts as right only if the first video packet there is a keyframe
                // within 1 ms of the cached time.
                if ((pkt.p->flags & AV_PKT_FLAG_KEY) && pts != AV_NOPTS_VALUE &&
                    std::llabs(pts - cachedKey->first) <= kReplayToleranceUs) {
                    byteReplayHit = decodePacket(w, pkt.p, frame, submitted);
                }
                av_packet_unref(pkt.p);
                break;  // the first video packet decides
            }
            // The key packet was accepted but its picture has not come out yet, so reading goes on
            // from here.
            if (byteReplayHit && !frame.pixelBuffer && readUntilFrame(w, claim, frame, submitted) < 0) return -1;
            platform::log::debugCore(id, "[Thumb] 关键帧表命中 %.1fs → %.1fs%s", static_cast<double>(T) / 1e6,
                                     static_cast<double>(cachedKey->first) / 1e6,
                                     frame.pixelBuffer ? "（按字节回放）" : "（回放落不到，改扫描）");
            if (!frame.pixelBuffer) {
                byteReplayHit = false;
                if (w.decoder) w.decoder->flush();
                // Back to 0 so that the next pass waits for a keyframe again.
                submitted = 0;
            }
        }
        if (!frame.pixelBuffer) {
            const std::function<bool()> abortTest = [&s, &claim] { return claimSuperseded(s, claim); };
            // With paired layers the scan reads through the joiner, so the
            // key packet it hands back carries its enhancement packet.
            qx::QXTsRapPacketReader joined;
            joined.read = [&w](AVPacket* packet, std::int64_t, std::int64_t& bytesRead) {
                const int r = readPacket(w, packet);
                if (r >= 0) bytesRead += packet->size;
                return r;
            };
            joined.reset = [&w] { w.joiner.clear(); };
            // The joining reader is passed only when both layers exist; otherwise the scan reads
            // packets by itself.
            const bool paired = w.joiner.baseIndex >= 0 && w.joiner.enhancementIndex >= 0;
            qx::QXTsRapScanResult scan = qx::qxTsRapScanBackward(w.fmt, w.stream, T, origin, w.scanLimits,
                                                                 &w.keyIntervalEstimateUs, &abortTest,
                                                                 paired ? &joined : nullptr);
            // Merged before the abort test, so what an interrupted scan has learnt still serves
            // later targets.
            mergeScan(w, scan);
            if (scan.aborted || claimSuperseded(s, claim)) return -1;
            // The scan hit its read limit and fell back to the head of the file. That keyframe may
            // be far from the target, so the job fails instead of showing it.
            if (scan.fromHead && !scan.reachedFloor && !scan.spanExhausted) {
                platform::log::debugCore(id, "[Thumb] RAP 扫描触上界（读 %lldKB）退到片头，不作 %.1fs 的答案",
                                         static_cast<long long>(scan.bytesRead >> 10), static_cast<double>(T) / 1e6);
                recordFailure(w, T);
                return 0;
            }
            if (scan.keyPos < 0 || !scan.keyPacket) {
                platform::log::debugCore(id, "[Thumb] RAP 扫描未找到关键帧 %.1fs（capped=%d 读 %lldKB）",
                                         static_cast<double>(T) / 1e6, scan.capped ? 1 : 0,
                                         static_cast<long long>(scan.bytesRead >> 10));
                recordFailure(w, T);
                return 0;
            }
            if (scan.capped) {
                // The key found may not be the nearest one, so the picture is stored for its own
                // time and does not claim to answer the target.
                exact = false;
                platform::log::debugCore(id, "[Thumb] RAP 扫描不完整（读 %lldKB）：%.1fs 取邻近图 %.1fs，不登记精确覆盖",
                                         static_cast<long long>(scan.bytesRead >> 10), static_cast<double>(T) / 1e6,
                                         static_cast<double>(scan.keyTimeUs) / 1e6);
            }
            predictedKey = scan.keyTimeUs;
            // The scan hands back the key packet itself, so a decoder that answers at once needs
            // no second read.
            if (!decodePacket(w, scan.keyPacket.get(), frame, submitted)) {
                recordFailure(w, T);
                return 0;
            }
            // No picture and no error means the decoder wants more packets. It is flushed and the
            // file is read again from the keyframe's position, starting with the key packet.
            if (!frame.pixelBuffer && w.decoder && w.decoder->lastError() == 0) {
                w.decoder->flush();
                submitted = 0;
                w.joiner.clear();
                if (av_seek_frame(w.fmt, -1, scan.keyPos, AVSEEK_FLAG_BYTE) >= 0 &&
                    readUntilFrame(w, claim, frame, submitted) < 0)
                    return -1;
            }
        }
    }
    // Pictures still held by a decoder that reorders.
    if (!frame.pixelBuffer && w.decoder && submitted > 0 && !claimSuperseded(s, claim)) {
        // A null packet asks the decoder for what it still holds. The flush further down makes it
        // usable again afterwards.
        QXDecodedVideoOutput drained = w.decoder->decodePacketOutput(nullptr);
        if (drained.pixelBuffer) frame = std::move(drained);
    }
    if (!frame.pixelBuffer) {
        if (w.decoder) w.decoder->flush();
        if (claimSuperseded(s, claim)) return -1;
        recordFailure(w, T);
        return 0;
    }

    // 7. The picture.
    const std::int64_t framePts = frame.ptsUs != AV_NOPTS_VALUE ? frame.ptsUs : T;
    const std::int64_t key = std::max<std::int64_t>(framePts - origin, 0);
    if (claimDropped(s, claim)) {
        frame = {};
        if (w.decoder) w.decoder->flush();
        return -1;
    }
    // A newer hover does not stop a picture that has come this far; the value only affects the
    // log.
    const bool newerHover = s.requestEpoch.load() != claim.requestEpoch;
    // This becomes the other end of the key's coverage. Key 10 s and target 12 s cover 10 to 12 s;
    // after an incomplete scan, or when the picture is later than the target, only the key's own
    // time is covered.
    const std::int64_t resolvedTarget = exact && relTarget >= key ? relTarget : key;
    ThumbInput input;
    input.codedWidth = st->codecpar->width;
    input.codedHeight = st->codecpar->height;
    AVRational sar = st->sample_aspect_ratio;
    if (sar.num <= 0 || sar.den <= 0) sar = st->codecpar->sample_aspect_ratio;
    input.sarNum = sar.num;
    input.sarDen = sar.den;
    input.orientation = w.orientation;
    input.color = qx::colorDescriptionFromStream(st->codecpar->color_primaries, st->codecpar->color_trc,
                                                 st->codecpar->color_space, st->codecpar->color_range, 0.0f);
    std::string why;
    std::optional<QXTimelinePreviewImage> image;
    std::shared_ptr<const std::vector<float>> block = doviBlockFor(w, frame);
    // Three cases: required metadata is missing and the picture is refused; neither metadata nor
    // IPT colour, so the normal conversion runs; otherwise the Dolby Vision kernel converts it.
    if (!block && w.dovi.metadataRequired) {
        why = "the Dolby Vision metadata this stream needs is missing";
    } else if (!block && !s.doviIPT) {
        image = renderThumbnail(*frame.pixelBuffer, input, &why);
    } else {
        if (!block) {
            // An IPT stream's frame without metadata: its matrices, no reshaping.
            auto fixed = std::make_shared<std::vector<float>>(qx::dovi_gpu::FloatCount, 0.0f);
            qx::doviToGpuFloats(qx::DoviReshape{}, fixed->data());
            block = std::move(fixed);
        }
        // Stays null unless the frame carries an enhancement picture as a pixel buffer.
        platform::PixelBufferRef enhancement;
        if (const auto el = frame.pixelBuffer->attachments().get(qx::kDoviEnhancementAttachmentKey))
            if (const auto* layer = std::get_if<std::shared_ptr<platform::PixelBuffer>>(&*el)) enhancement = *layer;
        if (prepareDoviKernel(w.doviGpu, id))
            image = convertDolbyVision(w.doviGpu, frame.pixelBuffer, block->data(), enhancement, input, id, &why);
        else
            why = "the Dolby Vision kernel is unavailable";
    }
    // Released before the JPEG step, so the decoded picture is not held during encoding.
    frame = {};
    if (w.decoder) w.decoder->flush();
    // The decoder's pictures are gone now (a 4K one holds about 25 MiB): the
    // heap goes back to the system once the worker goes idle, not here, where
    // the next picture of a hover would fault all of it in again.
    w.heapTrimDueUs = platform::clock::uptimeMicros() + kHeapTrimIdleUs;
    if (!image) {
        platform::log::debugCore(id, "[Thumb] 转换失败 %.1fs: %s", static_cast<double>(key) / 1e6, why.c_str());
        recordFailure(w, T);
        return 0;
    }
    std::optional<std::vector<std::uint8_t>> encoded = encodeJpeg(*image, kJpegQuality);
    if (!encoded) {
        recordFailure(w, T);
        return 0;
    }

    // 8. Delivery.
    if (!w.offsetCalibrated && w.indexTrusted && !w.keyframeTimesUs.empty()) {
        // The first picture made through a trusted index measures the offset, once per context. An
        // index time of 10.00 s and a picture at 10.08 s give 80 ms; a picture before the first
        // entry gives 0.
        auto it = std::upper_bound(w.keyframeTimesUs.begin(), w.keyframeTimesUs.end(), framePts);
        const std::int64_t offset = it == w.keyframeTimesUs.begin() ? 0 : std::max<std::int64_t>(framePts - *std::prev(it), 0);
        w.indexOffsetUs = offset;
        w.offsetCalibrated = true;
        if (offset != 0) {
            // The prediction was made without the offset and may now fall on an earlier entry, so
            // it is repeated before it is compared with the key below.
            predictedEntry = indexEntryAtOrBefore(w.keyframeTimesUs, T - offset);
            predictedKey = *predictedEntry + offset;
            platform::log::debugCore(id, "[Thumb] 索引 dts→pts 偏移校准 %.1fms", static_cast<double>(offset) / 1000.0);
        }
    }
    w.producedKeys.insert(key);
    if (predictedKey) {
        const std::int64_t relPredicted = std::max<std::int64_t>(*predictedKey - origin, 0);
        if (std::llabs(relPredicted - key) <= kReplayToleranceUs) {
            w.producedKeys.insert(relPredicted);
        } else if (predictedEntry && *predictedEntry == indexEntryAtOrBefore(w.keyframeTimesUs, framePts)) {
            // The keyframe of the predicted index entry, its picture at
            // another distance from its index time than the offset: later
            // targets predicted there are answered with it, not decoded again.
            w.keyAliases[relPredicted] = key;
        }
    }
    ++w.picturesMade;
    dumpThumbnail(key, *encoded);
    w.lastRenderMs = static_cast<double>(now() - started) / 1000.0;
    // Logs the first three pictures, then each twentieth, and those overtaken by a newer hover.
    if (w.picturesMade <= 3 || w.picturesMade % 20 == 0 || newerHover)
        platform::log::debugCore(id, "[Thumb] #%d key=%.1fs %.0fms %luKB%s%s", w.picturesMade,
                                 static_cast<double>(key) / 1e6, w.lastRenderMs,
                                 static_cast<unsigned long>(encoded->size() >> 10),
                                 byteReplayHit ? "（关键帧表命中）" : "",
                                 newerHover ? "（已被新 hover 顶替，作邻近图发布）" : "");
    // Measured before the image is moved into preview below.
    const DustColor dust = dustColor(*image);
    std::optional<QXTimelineThumbnailer::DustColor> dustValue;
    if (dust.valid) dustValue = QXTimelineThumbnailer::DustColor{dust.hue, dust.sat, dust.luma};
    QXTimelineThumbnailer::Image preview;
    // Only hover jobs send the decoded picture along. Sweep jobs send just the JPEG, so they do
    // not push hovered pictures out of the small decoded set.
    if (claim.kind == kClaimHover) preview = std::make_shared<const QXTimelinePreviewImage>(std::move(*image));
    // The JPEG is moved out here, which is why the dump and the log that use it come earlier.
    platform::postToMain([weak = w.thumbnailer, data = std::move(*encoded), key, resolvedTarget, dustValue,
                          preview]() mutable {
        if (auto t = weak.lock()) t->mainStoreEncoded(std::move(data), key, resolvedTarget, dustValue, preview);
    });
    return 1;
}

}  // namespace qxthumb
