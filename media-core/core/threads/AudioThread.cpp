// The audio pipeline's loop (AudioThread.hpp): it reads the pipeline's queue,
// decoder, flush request, targets and shared values directly, and what the
// session adds from its start.
#include "core/threads/AudioThread.hpp"
#include "core/threads/AudioPipeline.hpp"

#include "core/clock/AudioTimeline.hpp"
#include "io/FlacStreamInfo.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavcodec/codec_par.h>
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

namespace qx {
namespace {

namespace tl = audiotimeline;

// Silence comes from one zero table: a piece of silence is at most this many
// frames of at most kZeroChannels channels.
constexpr int kZeroChannels = 8;
const std::array<float, static_cast<std::size_t>(tl::kMaxPieceFrames) * kZeroChannels> kZeros{};
// Initial capacity of the PCM scratch buffer (32 KiB of float samples).
constexpr std::size_t kScratchFloats = 32 * 1024 / sizeof(float);
// Packets smaller than this carry no repairable AC-3 frame.
constexpr int kAc3MinPacketBytes = 8;
// Repairs logged per run.
constexpr int kLoggedAc3Repairs = 3;
// A decode failure with more than this many right before it (the sixth in a
// row) asks for an audio recovery.
constexpr int kFailureStreakLimit = 4;
// Calls of one end-of-stream drain; a decoder that keeps answering output
// beyond this is cut off (a drain yields a handful of buffers at most).
constexpr int kMaxDrainCalls = 256;
// The PCM codec family: raw samples, never a compressed hole.
constexpr int kPcmCodecFirst = 0x10000, kPcmCodecLast = 0x10FFF;

// A packet time in µs; -1 for none, and for one beyond the timeline's range
// (epoch::usableTimeUs), which is no time either.
std::int64_t toMicros(std::int64_t ts, AVRational tb) {
    if (ts == AV_NOPTS_VALUE || tb.num <= 0 || tb.den <= 0) return -1;
    const std::int64_t us = av_rescale_q(ts, tb, AVRational{1, 1000000});
    return epoch::usableTimeUs(us) ? us : -1;
}

struct LoopState {
    std::vector<float> pcm;
    int failStreak = 0;
    std::int64_t failFirstUs = -1;
    int ac3Repairs = 0;
    std::int64_t offsetUs = 0;  // mapping offset M (0: none)
    int outlierCountdown = 0;
    std::int64_t landingLoggedGen = -1;
    // Generation the ring-start record carries (only this thread publishes it).
    std::int64_t ringGen = -1;
    std::int64_t drainedGen = -1;
    // Output channel count a layout rebuild was last tried for.
    int layoutRebuildTriedFor = -1;
    int stream = -1;
    AVRational tb{1, 1000000};
    // The record being handled: its generation and the output epoch read for it.
    std::int64_t gen = 0;
    int epoch = 0;
};

}  // namespace

class AudioLoop {
public:
    AudioLoop(AudioPipeline& pipeline, AudioPipeline::SessionStart& session) : p_(pipeline), session_(session) {
        s_.pcm.reserve(kScratchFloats);
        s_.stream = session.streamIndex;
        s_.tb = session.timeBase;
    }

    void run() {
        TaggedPacket record;
        while (p_.signals_.running.load()) {
            serviceFlush();
            if (!p_.packets_.pop(record)) break;  // closed by a stop and empty
            if (!p_.signals_.running.load()) break;
            serviceFlush();
            stopMd5WhenProven();
            if (record.control) {
                handleControl(record.gen);
                continue;
            }
            rebuildDecoderIfNeeded();
            if (record.isEndOfStream()) {
                handleEndOfStream(record.gen);
                continue;
            }
            handlePacket(record);
            record.pkt.reset();
        }
    }

private:
    bool current(std::int64_t gen) const { return p_.signals_.seekGeneration.load() == gen; }
    CoreAudioDecoder* decoder() const {
        p_.owner_.check("AudioLoop::decoder");
        return p_.decoder_.get();
    }
    AudioLoopClient& client() const { return *session_.client; }
    AudioReadingSide& reading() const { return *session_.reading; }
    int channels() const { return std::max(decoder() ? decoder()->outputChannels() : 2, 1); }

    void debugResilient(const std::string& line) {
        if (platform::log::debugEnabled()) client().resilientLog(line);
    }

    // A seek asked for a flush: forget the decoder's state and the timeline.
    void serviceFlush() {
        if (!p_.flushPending_.exchange(false)) return;
        if (decoder()) decoder()->flush();
        // The seek stores its trim target before it raises the flag.
        const std::int64_t target = p_.trimTarget_.pending() ? p_.trimTarget_.peek().us : -1;
        p_.nextPtsUs_.store(target >= 0 ? target : -1);
        s_.offsetUs = 0;
        s_.failStreak = 0;
        s_.failFirstUs = -1;
        s_.outlierCountdown = 0;
    }

    // The FLAC tail proof made the sample MD5 unnecessary.
    void stopMd5WhenProven() {
        if (!decoder() || !reading().flacMd5Unneeded(p_.signals_.openGeneration.load())) return;
        if (!decoder()->nativeMd5Active()) return;
        decoder()->stopNativeMd5();
        platform::log::debugCore(p_.logId_, "[Audio] FLAC 原生 MD5 已停：尾帧证明声明总样本数与文件一致");
    }

    // A rate switch takes effect at its control packet.
    void handleControl(std::int64_t gen) {
        const auto& out = session_.output;
        if (!out || !p_.signals_.running.load() || !current(gen)) return;
        const int e = out->currentEpoch();
        out->servicePendingRateSwitchWithEpoch(e);
        if (session_.audioActive && p_.clock_.audioEofDrainedGen() == gen) {
            out->drainStretchAtEOFWithEpoch(e);
            platform::log::debugCore(p_.logId_, "[Audio] EOF 后切速：变速器残留再次排空");
        }
    }

    // A track switch or an output-layout change needs a new decoder.
    void rebuildDecoderIfNeeded() {
        client().applyPendingParFix();
        int stream = p_.shared_.audioRebuildTrack.exchange(-2);
        const auto& out = session_.output;
        if (stream < 0) {
            if (!out || !decoder()) return;
            const int outChannels = out->outputChannels();
            if (decoder()->outputChannels() == outChannels) return;
            // One attempt per output layout: a decoder that cannot produce the
            // layout would otherwise be rebuilt for every packet.
            if (s_.layoutRebuildTriedFor == outChannels) return;
            s_.layoutRebuildTriedFor = outChannels;
            stream = client().selectedAudioTrack();
            if (stream < 0) return;
        }
        const AVCodecParameters* par = nullptr;
        AVRational tb{1, 1000000};
        if (!client().audioTrackMaterial(stream, &par, &tb) || !par) return;
        std::unique_ptr<CoreAudioDecoder> fresh = client().makeAudioDecoder();
        int r = -1;
        if (fresh) {
            fresh->setQxLogId(p_.logId_);
            const AVCodecParameters* p = par;
            bool md5 = false;
            if (p->codec_id == AV_CODEC_ID_FLAC && p->extradata && p->extradata_size > 0) {
                const auto info = parseFlacStreamInfo(p->extradata, static_cast<std::size_t>(p->extradata_size));
                md5 = info && info->hasMd5();
            }
            fresh->setNativeMd5Enabled(md5);
            r = fresh->setup(p, out ? out->outputChannelMask() : 0);
        }
        if (r != 0) {
            if (fresh) fresh->shutdown();
            platform::log::printf("[c%u][Track] 音轨 流#%d 解码器重建失败，保留原轨", p_.logId_, stream);
            return;
        }
        if (decoder()) decoder()->shutdown();
        p_.decoder_ = std::move(fresh);
        s_.stream = stream;
        s_.tb = tb;
        platform::log::debugCore(p_.logId_, "[Track] 音频解码器已重建（流#%d）", stream);
    }

    // End of stream: the decoder's and the stretch's last samples go out, once per generation.
    void handleEndOfStream(std::int64_t gen) {
        if (!p_.signals_.running.load() || !current(gen) || s_.drainedGen == gen) return;
        const auto& out = session_.output;
        s_.gen = gen;
        s_.epoch = out ? out->currentEpoch() : 0;
        if (decoder()) {
            for (int call = 0; call < kMaxDrainCalls; ++call) {
                s_.pcm.clear();
                if (decoder()->decodePacket(nullptr, s_.pcm) < 1) break;
                const int ch = channels();
                const std::int64_t frames = static_cast<std::int64_t>(s_.pcm.size()) / ch;
                if (frames > 0 && s_.pcm.size() % static_cast<std::size_t>(ch) == 0 && session_.audioActive && current(gen))
                    writeFrames(s_.pcm.data(), frames, p_.nextPtsUs_.load());
            }
        }
        if (out && session_.audioActive && current(gen)) out->drainStretchAtEOFWithEpoch(s_.epoch);
        if (current(gen)) client().flacDurationCheckAfterEof(gen);
        s_.drainedGen = gen;
        p_.clock_.setAudioEofDrainedGen(gen);
        platform::log::debugCore(p_.logId_, "[Audio] EOF 尾样本已排空");
    }

    bool allZero(const AVPacket* pkt) const {
        if (!pkt->data || pkt->size <= 0) return false;
        return std::all_of(pkt->data, pkt->data + pkt->size, [](std::uint8_t b) { return b == 0; });
    }

    void handlePacket(TaggedPacket& record) {
        // Stale or discarded packets are freed.
        if (!current(record.gen) || record.discard) return;
        s_.gen = record.gen;
        s_.epoch = session_.output ? session_.output->currentEpoch() : 0;
        AVPacket* pkt = record.pkt.get();
        CoreAudioDecoder* dec = decoder();
        if (!dec) return;
        const int codec = dec->codecIdValue();
        const std::int64_t pts = toMicros(pkt->pts, s_.tb);

        // A single damaged byte of an AC-3 frame is mended before decoding.
        // The repair names the byte it changed, so it logs the first three
        // repairs of the run itself (it is told each one's number).
        if ((codec == AV_CODEC_ID_AC3 || codec == AV_CODEC_ID_EAC3) && pkt->size >= kAc3MinPacketBytes &&
            client().repairAc3(pkt, s_.ac3Repairs < kLoggedAc3Repairs ? s_.ac3Repairs + 1 : 0, s_.tb))
            ++s_.ac3Repairs;
        // A zero-filled hole of a partial file is not compressed audio.
        if (codec > 0 && (codec < kPcmCodecFirst || codec > kPcmCodecLast) && allZero(pkt)) return;

        // Decode; track the failure streak.
        s_.pcm.clear();
        const int r = dec->decodePacket(pkt, s_.pcm);
        if (r >= 0) p_.decodedPackets_.fetch_add(1);
        const int ch = channels();
        if (s_.pcm.size() % static_cast<std::size_t>(ch) != 0) s_.pcm.clear();
        std::int64_t n = static_cast<std::int64_t>(s_.pcm.size()) / ch;
        const bool allFlagged = n > 0 && dec->lastCleanFrames() == 0 && dec->lastErrorFlaggedFrames() > 0;
        if (n > 0 && !allFlagged) {
            s_.failStreak = 0;
            p_.shared_.audioSessionPcmFrames.fetch_add(n);
        } else if (allFlagged || (n == 0 && r < 0 && pkt->size > 0)) {
            noteDecodeFailure(pts, pkt->pos);
        }

        // The rest belongs to the current generation only.
        if (!current(record.gen)) return;
        const std::int64_t pos = pkt->pos;
        record.pkt.reset();
        if (n <= 0 || !session_.audioActive) return;
        placeOnTimeline(pts, n, pos);
    }

    void noteDecodeFailure(std::int64_t ptsUs, std::int64_t pos) {
        if (pos >= 0) reading().noteAudioDecodeErrorPos(pos);
        if (s_.failStreak == 0) {
            s_.failFirstUs = ptsUs;
            if (pos >= 0) client().noteDecodeFailurePos(pos);
        }
        if (s_.failStreak > kFailureStreakLimit && current(s_.gen) && !p_.shared_.audioRecoveryRequested.exchange(true)) {
            platform::log::printf("[c%u][Resilient] 音轨 流#%d 连续 %d 包解码失败（首包 %.3fs，本会话已出声 %lld 帧）→ 请求音轨恢复",
                                  p_.logId_, s_.stream, s_.failStreak + 1, static_cast<double>(s_.failFirstUs) / 1e6,
                                  static_cast<long long>(p_.shared_.audioSessionPcmFrames.load()));
            client().requestRecovery(s_.failFirstUs, p_.signals_.openGeneration.load());
        }
        ++s_.failStreak;
    }

    // Trims, mapping offset, continuity, write.
    void placeOnTimeline(std::int64_t p, std::int64_t n, std::int64_t pos) {
        const int ch = channels();
        std::int64_t skip = 0;
        // Precise trim.
        if (p >= 0 && p_.trimTarget_.pending()) {
            const auto target = p_.trimTarget_.peek();
            const tl::Trim t = tl::preciseTrim(target.us, p, n);
            if (t.dropAll) return;
            if (t.reached) {
                skip = t.skipFrames;
                p = t.ptsUs;
                p_.trimTarget_.consumeIfSequence(target.seq);
            }
        }
        // Landing trim of a coarse seek.
        if (p >= 0 && n - skip > 0 && p_.nextPtsUs_.load() < 0) {
            const std::int64_t landing = p_.landingTrim_.forGeneration(s_.gen);
            const tl::LandingTrim t = tl::landingTrim(landing, p, n - skip);
            if (t.applies) {
                if (s_.landingLoggedGen != s_.gen) {
                    s_.landingLoggedGen = s_.gen;
                    platform::log::debugCore(p_.logId_, "[Seek] 落点音频修剪 %.0fms（音频 %.3fs → 关键帧 %.3fs）",
                                             static_cast<double>(landing - p) / 1000.0, static_cast<double>(p) / 1e6,
                                             static_cast<double>(landing) / 1e6);
                }
                if (t.dropAll) return;
                skip += t.skipFrames;
                p = t.ptsUs;
            }
        }
        // The mapping offset.
        if (p >= 0 && s_.offsetUs != 0) p = epoch::addSat(p, s_.offsetUs);

        std::int64_t frames = n - skip;
        const float* data = s_.pcm.data() + skip * ch;
        std::int64_t writeUs = p;
        // Continuity with the expectation.
        const std::int64_t next = p_.nextPtsUs_.load();
        if (frames > 0 && p >= 0 && next >= 0) {
            if (s_.outlierCountdown > 0) {
                --s_.outlierCountdown;
                writeUs = next;
            } else if (std::llabs(std::clamp(p - next, -tl::kJumpClampUs, tl::kJumpClampUs)) >
                       tl::kContinuityToleranceUs) {
                const Placement placed = bridgeJump(p, next, frames, pos);
                if (placed.frames <= 0) return;
                data += (frames - placed.frames) * ch;
                frames = placed.frames;
                writeUs = placed.writeUs;
            }
        }
        if (frames < 1) return;
        writeFrames(data, frames, writeUs);
    }

    struct Placement {
        std::int64_t frames = 0;  // frames to write (the tail of the buffer)
        std::int64_t writeUs = -1;
    };

    std::vector<tl::Ahead> lookahead() const {
        struct Raw {
            std::int64_t gen, pts, pos;
            bool data, discard;
        };
        const auto raw = p_.packets_.peekFirst<Raw>(tl::kLookaheadRecords, [](const TaggedPacket& r) {
            return Raw{r.gen, r.pkt ? r.pkt->pts : AV_NOPTS_VALUE, r.pkt ? r.pkt->pos : -1, r.pkt != nullptr,
                       r.discard};
        });
        std::vector<tl::Ahead> out;
        out.reserve(raw.size());
        for (const Raw& r : raw) {
            if (!r.data || r.discard || r.gen != s_.gen) continue;
            const std::int64_t us = toMicros(r.pts, s_.tb);
            if (us < 0) continue;
            out.push_back({epoch::addSat(us, s_.offsetUs), r.pos});
        }
        return out;
    }

    void publishOffset() {
        p_.signals_.timelineEpoch.publish(s_.offsetUs, s_.gen);
        client().noteEpochOffset(s_.offsetUs, false);
    }

    // A jump beyond the jitter tolerance: outlier, reset, return, continuous payload, gap, overlap.
    Placement bridgeJump(std::int64_t p, std::int64_t next, std::int64_t frames, std::int64_t pos) {
        tl::ContinuityInputs in;
        in.ptsUs = p;
        in.nextUs = next;
        in.offsetUs = s_.offsetUs;
        in.ahead = lookahead();
        if (const epoch::Published pub = p_.signals_.timelineEpoch.read(); pub.generation == s_.gen) {
            in.videoOffsetKnown = true;
            in.videoOffsetUs = pub.offsetUs;
        }
        in.mpegTs = session_.mpegTs;
        in.packetPos = pos;
        in.lastDemuxedPos = reading().lastDemuxedPos();
        tl::TsEvidence ts;
        ts.rangeHasZeroFill = [this](std::int64_t a, std::int64_t b) { return reading().tsRangeHasZeroFill(a, b); };
        const std::int32_t stream = s_.stream;
        ts.pcrDeltaUs = [this, stream](std::int64_t a, std::int64_t b) { return reading().tsPcrDeltaUs(stream, a, b); };
        const tl::ContinuityDecision d = tl::decideContinuity(in, ts);

        if (d.returnedToOrigin) {
            debugResilient(platform::log::format(
                "音频时间轴回到原轴（前跳 %+.0fms 抵消映射偏移 %+.3fs，前看 %d 包留在原轴%s）→ 结束临时段",
                static_cast<double>(d.returnJumpUs) / 1000.0, static_cast<double>(d.returnOldOffsetUs) / 1e6,
                d.returnRun.count, d.returnVideoAgrees ? "，与视频侧一致" : ""));
            s_.offsetUs = 0;
            publishOffset();
            p = d.ptsUs;
        }
        if (d.tsExamined)
            platform::log::debugCore(p_.logId_, "[Epoch] 音频 PTS 前跳 %+.0fms videoAgrees=%d run=%d broke=%d ΔPCR=%.3fs",
                                     static_cast<double>(d.jumpUs) / 1000.0, d.videoAgrees ? 1 : 0, d.run.count,
                                     d.run.broken ? 1 : 0, static_cast<double>(d.pcrDeltaUs) / 1e6);

        switch (d.kind) {
        case tl::Continuity::atPacket:
            return {frames, p};
        case tl::Continuity::beyond:
            // Even a forward jump beyond the bridged size may be a stretch without any content.
            if (d.jumpUs > 0 && jumpOverEmptyStretch(next, p) && (!p_.signals_.running.load() || !current(s_.gen)))
                return {0, p};
            return {frames, p};
        case tl::Continuity::returned:
            return {frames, next};
        case tl::Continuity::outlier:
            platform::log::debugCore(p_.logId_, "[Audio] 孤立 PTS 离群 %+.0fms（%d 包后回到旧时间轴）→ 按连续样本入环",
                                     static_cast<double>(d.jumpUs) / 1000.0, d.countdown);
            s_.outlierCountdown = d.countdown;
            return {frames, next};
        case tl::Continuity::reset:
            s_.offsetUs = d.offsetUs;
            publishOffset();
            debugResilient(platform::log::format(
                "音频时间轴持续重置 %+.0fms（前看 %d 包成连续新轴%s）→ 建立映射偏移 %+.3fs，内容按连续样本入环",
                static_cast<double>(d.jumpUs) / 1000.0, d.run.count, d.videoAgrees ? "，与视频侧一致" : "",
                static_cast<double>(s_.offsetUs) / 1e6));
            return {frames, next};
        case tl::Continuity::tsContinuous: {
            s_.offsetUs = d.offsetUs;
            publishOffset();
            const std::string detail =
                d.videoAgrees ? std::string("与视频侧一致")
                              : platform::log::format("ΔPCR 仅 %.3fs，前看 %d 包留在新轴",
                                                      static_cast<double>(d.pcrDeltaUs) / 1e6, d.run.count);
            debugResilient(platform::log::format(
                "音频时间戳持续前移 %+.0fms 而载荷连续（%s）→ 建立映射偏移 %+.3fs，内容按连续样本入环",
                static_cast<double>(d.jumpUs) / 1000.0, detail.c_str(), static_cast<double>(s_.offsetUs) / 1e6));
            return {frames, next};
        }
        case tl::Continuity::overlap:
            if (d.dropFrames >= frames) return {0, next};
            return {frames - d.dropFrames, next};
        case tl::Continuity::gap:
            fillGap(next, p);
            if (!p_.signals_.running.load() || !current(s_.gen)) return {0, p};
            return {frames, p};
        }
        return {frames, p};
    }

    // When neither audio nor video has content over part of the gap
    // [next, p], the clock jumps over that part and only the rest is filled.
    // True when the plan said so (the silence is written).
    bool jumpOverEmptyStretch(std::int64_t next, std::int64_t p) {
        const AudioGapPlan plan = client().gapPlan(next, p, s_.gen);
        if (plan.jump != 1 || plan.fromUs < next || plan.fromUs > plan.toUs || plan.toUs > p) return false;
        const tl::SilenceStart st = tl::silenceStart(next, p_.clock_.approxMediaNowUs(), plan.fromUs);
        if (st.resync) p_.clock_.requestResyncToNow();
        writeSilence(st.startUs, plan.fromUs);
        const bool head = s_.ringGen != s_.gen;
        client().queueHoleJump(plan.fromUs, plan.toUs, s_.gen, head);
        writeSilence(plan.toUs, p);
        client().noteTrack(0, 3, 2, plan.fromUs, plan.toUs);
        client().noteTrack(1, 3, 2, plan.fromUs, plan.toUs);
        debugResilient(platform::log::format("音视频在 %.3f–%.3fs 都没有内容：跳过（不补静音；缺口 %.3f–%.3fs 其余补静音）",
                                             static_cast<double>(plan.fromUs) / 1e6,
                                             static_cast<double>(plan.toUs) / 1e6, static_cast<double>(next) / 1e6,
                                             static_cast<double>(p) / 1e6));
        return true;
    }

    // A forward gap before a packet at p: silence, or a planned jump.
    void fillGap(std::int64_t next, std::int64_t p) {
        if (jumpOverEmptyStretch(next, p)) return;
        const tl::SilenceStart st = tl::silenceStart(next, p_.clock_.approxMediaNowUs(), p);
        if (st.resync) {
            p_.clock_.requestResyncToNow();
            platform::log::debugCore(p_.logId_, "[Audio] 空洞填充跳过已流逝 %.1fs",
                                     static_cast<double>(st.startUs - next) / 1e6);
        }
        writeSilence(st.startUs, p);
        platform::log::debugCore(p_.logId_, "[Audio] PTS 空洞 %.0fms → 补静音", static_cast<double>(p - next) / 1000.0);
    }

    void writeSilence(std::int64_t fromUs, std::int64_t toUs) {
        const int ch = channels();
        const int maxPiece = std::min(tl::kMaxPieceFrames, static_cast<int>(kZeros.size()) / ch);
        std::int64_t at = fromUs;
        for (const int piece : tl::splitPieces(tl::silenceFrames(fromUs, toUs), maxPiece)) {
            if (!p_.signals_.running.load() || !current(s_.gen)) return;
            if (!writeFrames(kZeros.data(), piece, at)) return;
            at += tl::usForFrames(piece);
        }
    }

    // Writes frames at writeUs (-1 unknown): the first write of a
    // generation is short and publishes the ring start. The expectation and
    // the ring end move only for accepted writes: a refused one belongs to a
    // superseded generation and must not disturb the new one's values.
    bool writeFrames(const float* data, std::int64_t frames, std::int64_t writeUs) {
        const auto& out = session_.output;
        if (!out || frames <= 0) return false;
        const int ch = channels();
        const double rate = p_.clock_.playbackRate();
        const bool ringCarries = s_.ringGen == s_.gen;
        const std::int64_t c0 = out->clockFrames();
        const std::int64_t first = ringCarries ? frames : std::min<std::int64_t>(frames, tl::kMaxPieceFrames);
        bool ok = out->writePCM(data, static_cast<int>(first), ch, rate, s_.epoch);
        if (ok && !ringCarries && current(s_.gen) && writeUs >= 0) {
            p_.clock_.publishRingStart(writeUs, c0, s_.gen);
            s_.ringGen = s_.gen;
        }
        if (ok && first < frames)
            ok = out->writePCM(data + first * ch, static_cast<int>(frames - first), ch, rate, s_.epoch);
        if (!ok) return false;
        const std::int64_t d = tl::usForFrames(frames);
        std::int64_t next = p_.nextPtsUs_.load();
        if (writeUs >= 0) next = writeUs + d;
        else if (next >= 0) next += d;
        p_.nextPtsUs_.store(next);
        if (next >= 0) p_.clock_.setAudioRingEndPtsUs(next);
        return true;
    }

    AudioPipeline& p_;
    AudioPipeline::SessionStart& session_;
    LoopState s_;
};

void AudioPipeline::runAudioLoop(SessionStart& session) {
    owner_.check("AudioPipeline::runAudioLoop");
    AudioLoop(*this, session).run();
}

}  // namespace qx
