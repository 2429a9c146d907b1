// Read-time repair triggers: every packet about to be delivered passes cheap
// damage checks (container kind, resilient mode, stream, position, budgets
// first); a check that finds damage calls its read-time repair (the
// demuxer's read-time recovery, DemuxerReadRecovery.cpp and
// DemuxerRepairCalls.cpp), and a repair that installed patches or moved the
// input is followed by a replay: the packet is read again and the checks go
// on with the new one. The decisions themselves are ReadTimeTriggers'.
#include "demux/Demuxer.hpp"

#include "demux/ReadTimeTriggers.hpp"
#include "io/EbmlReader.hpp"
#include "io/IoSwitches.hpp"
#include "io/PatchOverlay.hpp"
#include "io/PatchedReader.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <vector>

namespace qx {

void Demuxer::setPlanNote(const std::string& note) {
    if (qxDebugEnabled()) plan_.detail = note;
}

bool Demuxer::runReadTimeRepairTriggers(AVPacket* pkt, int& out) {
    if (!ctx_ || !pkt) return false;
    std::shared_ptr<LocalFileIO> io = ownerIO();
    const bool local = io && io->fd() >= 0;
    // A replay reads the packet again; true when that read ended the call.
    auto replay = [&] { return rereadAfterRecovery(pkt, out); };

    // 9. Delivery jump (Matroska, Ogg).
    if (format_.deliveryJumpCheck && resilient_ && !aborted() &&
        deliveryJumped(delivery_.pos, pkt->pos, format_.deliveryJumpBytes)) {
        const std::int64_t from = delivery_.pos, to = pkt->pos;
        if (!gapIsLegalSkippedData(from, to) && recoverRegion(from, to, "交付跳跃") && replay()) return true;
    }

    // Each family's checks judge its own container's packets alone; a check
    // of another family is not called (it would decline at once).
    const ContainerFormat& f = format_;

    // 10. MP4 NAL chains (the run and the budgets are the read-time recovery's).
    if (f.mp4 && readRecovery_.mp4.watchNalChain(*this, repairs_, *pkt) && replay()) return true;

    // 11. MPEG program stream pack chain.
    if (f.mpegPs && readRecovery_.tsPs.walkPackChain(*this, repairs_, *pkt) && replay()) return true;

    // 12. AVI index (until its first finding).
    if (f.avi && readRecovery_.chunked.checkAviIndex(*this, repairs_, *pkt, eof_.truncationEvidence) && replay()) return true;

    // 13. ASF payloads.
    if (f.asf && readRecovery_.asf.checkPayloadCounts(*this, repairs_, *pkt) && replay()) return true;

    // 14. MPEG-TS transport.
    if (f.mpegTs && readRecovery_.tsPs.checkTransport(*this, repairs_, *pkt) && replay()) return true;

    // 15. One-shot checks, until one repairs: the FLAC lacing check of an
    // audio packet that failed to decode, then the open family's own checks
    // of a packet with a position (the families are one at a time, each
    // keeping its own order).
    if (resilient_ && local && !aborted()) {
        bool repaired = MkvRecovery::checkFlacLacing(repairs_, pendingFlacLacingPos_.exchange(-1));
        if (!repaired && pkt->pos >= 0)
            repaired = (f.rawAudio && readRecovery_.rawAudio.oneShotCheck(*this, repairs_, *pkt)) ||
                       (f.mpegTs && readRecovery_.tsPs.oneShotCheck(*this, repairs_, *pkt)) ||
                       (f.flv && readRecovery_.chunked.oneShotCheck(*this, repairs_, *pkt)) ||
                       (f.fragmentedMp4 && readRecovery_.mp4.oneShotCheck(*this, repairs_, *pkt)) ||
                       (f.asf && readRecovery_.asf.oneShotCheck(*this, repairs_, *pkt));
        if (repaired && replay()) return true;
    }

    // 16. MP4 composition-offset trial (declines until its verdict is ready).
    // A packet of the window it judges waits for the verdict first. A stop
    // or close aborts the wait; of the core's yield, only a request made
    // while it waits (a seek) ends it: the yield also holds while the core
    // prepares playback and reads the first picture, which is to wait too.
    if (format_.mp4 && resilient_ && !aborted()) {
        int yieldAtStart = -1;
        readRecovery_.mp4.awaitCttsVerdict(pkt->stream_index, pkt->pos, [&] {
            if (aborted()) return true;
            const bool yield = io && io->growthYield && *io->growthYield && (*io->growthYield)();
            if (yieldAtStart < 0) yieldAtStart = yield ? 1 : 0;
            return yield && yieldAtStart == 0;
        });
        if (repairs_.ask(&RecoveryRegistry::applyMp4CttsTrial) && replay()) return true;
    }

    // 17. MPEG-1/2 sequence header (once per session).
    if (f.mpegPs || f.mpegVideo) readRecovery_.tsPs.checkMpeg2Sequence(*this, repairs_, *pkt);

    // 18. H.264 entropy check (once per session; its decision then holds for
    // every later key packet carrying the same copy).
    if (f.mp4) readRecovery_.mp4.checkPpsEntropy(*this, repairs_, *pkt);

    // 19. FLV stream explosion (once per session).
    if (f.flv && readRecovery_.chunked.checkFlvStreamExplosion(*this, repairs_) && replay()) return true;
    return false;
}

}  // namespace qx
