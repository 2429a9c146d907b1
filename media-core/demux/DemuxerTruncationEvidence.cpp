// Truncation evidence at the final end of file: after every other end-of-file
// stage declined, the MP3 header's declared size, the Matroska Segment's
// extent and a zero-filled tail tell a file that was cut short from one that
// simply ends. Every finding is confirmed against the file's identity first,
// so a file replaced or still changing leaves no false evidence.
#include "demux/Demuxer.hpp"

#include "io/AbandonableRun.hpp"
#include "io/IoSwitches.hpp"
#include "io/TruncationEvidence.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>

namespace qx {

namespace {

// Zero-tail checks per session (each with a new content end).
constexpr int kMaxZeroTailChecks = 4;

}  // namespace

bool Demuxer::evidenceSourceUnchanged() {
    std::shared_ptr<LocalFileIO> io = currentLocalIO();
    if (!io || io->fd() < 0) return false;
    if (source_.onOpenThread()) return io->sourceUnchanged();
    if (io->abortRequested() || aborted()) return false;
    // The identity check may stall on a hung network volume: it runs on its
    // own thread, and the demux thread walks away at the next abort.
    const auto flag = source_.abortFlag();
    bool unchanged = false;
    const bool done = qxRunAbandonable<bool>(
        "qx.src-ident", workers_.counter(), [io, flag] { return io->abortRequested() || flag->load(); },
        [io](const std::atomic<bool>&) { return io->sourceUnchanged(); }, &unchanged);
    return done && unchanged;
}

void Demuxer::noteTruncationEvidenceAtEof() {
    std::shared_ptr<LocalFileIO> io = currentLocalIO();
    if (!io || io->size() < 1 || aborted() || eof_.truncationEvidence) return;
    const int mode = io->growthMode();
    if (mode == 2 || mode == 3) return;

    if (format_.matroska && !readRecovery_.mkv.segmentChecked)
        readRecovery_.mkv.checkSegmentExtentAtEof(*this, eof_.truncationEvidence);

    if (formatName_ == "mp3" && !readRecovery_.rawAudio.mp3HeaderChecked) {
        readRecovery_.rawAudio.mp3HeaderChecked = true;
        bool evidence = false;
        withFileReader(
            path_,
            [&](const PositionalReader& reader, std::int64_t size) {
                evidence = mp3HeaderDeclaresTruncation(reader, size);
            },
            false);
        if (evidence && evidenceSourceUnchanged()) {
            eof_.truncationEvidence = true;
            if (qxDebugEnabled())
                platform::log::printf("[Demux] EOF：Xing/VBRI 声明的流字节数比物理文件多出 1/16 以上（文件被截断）\n");
        }
    }
    if (eof_.truncationEvidence) return;

    std::int64_t end = delivery_.maxContentEnd;
    if (format_.asf && readRecovery_.asf.maxPacketPos >= 0 && ctx_ && ctx_->packet_size > 0)
        end = std::max<std::int64_t>(end, readRecovery_.asf.maxPacketPos + ctx_->packet_size);
    if (end < 0 || end == eof_.zeroTailCheckedEnd || eof_.zeroTailChecks >= kMaxZeroTailChecks) return;
    eof_.zeroTailCheckedEnd = end;
    ++eof_.zeroTailChecks;
    bool zeroTail = false;
    std::int64_t fileSize = -1;
    withFileReader(
        path_,
        [&](const PositionalReader& reader, std::int64_t size) {
            fileSize = size;
            zeroTail = zeroFilledTail(reader, size, end, source_.abortTest());
        },
        false);
    if (qxDebugEnabled())
        platform::log::printf("[Demux] EOF：内容交付到 %lld / %lld，%s\n", static_cast<long long>(end),
                              static_cast<long long>(fileSize),
                              zeroTail ? "之后的尾段是零填充（预分配未写完的签名，记为截断证据）" : "之后的尾段不是零填充");
    if (zeroTail && evidenceSourceUnchanged()) eof_.truncationEvidence = true;
}

void Demuxer::releaseLaneScratch() {
    readRecovery_.tsPs.lanes.releaseBuffers();
    readRecovery_.tsPs.releasePackWindow();
    std::shared_ptr<LocalFileIO> io = currentLocalIO();
    if (io && !io->abortRequested() && !aborted()) io->releaseScratch();
}

}  // namespace qx
