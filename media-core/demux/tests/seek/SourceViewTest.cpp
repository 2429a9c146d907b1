// Read source views and SourceInput: what the view shows (file bytes, zeros
// past the physical end, patches over both), when it dies, and the budget,
// stickiness and seeking of SourceInput, also under a private libavformat
// context.
#include "demux/Demuxer.hpp"
#include "io/SourceInput.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>

namespace {

using brimlo::testing::fixturePath;
using brimlo::testing::readFile;

// Follows one demuxer through three states: unpatched, patched inside and beyond the file, and
// aborted. A view belongs to the state it was captured in, so each change needs a new capture.
TEST(SourceView, ShowsFileThenPatchOverZerosPastTheEnd) {
    const auto path = fixturePath("h264_aac.mp4");
    const auto stored = readFile(path);
    const auto size = static_cast<std::int64_t>(stored.size());
    qx::Demuxer d;
    ASSERT_EQ(d.open(path, false), 0);

    const qx::ReadSourceView before = d.captureReadSourceView();
    ASSERT_TRUE(before.usable());
    EXPECT_EQ(before.size, size);
    EXPECT_EQ(before.logicalSize, size);

    // This patch starts 100 bytes before the end and is 4196 bytes long, so it reaches 4096 bytes
    // past the file. That overhang is what makes logicalSize grow to size + 4096.
    qxresil::Patch tail{size - 100, std::vector<std::uint8_t>(100 + 4096, 0xAB)};
    qxresil::Patch inside{10, {1, 2, 3}};
    ASSERT_TRUE(d.installPatches({tail, inside}, false));
    EXPECT_FALSE(before.alive());  // new patches: the old view is stale

    const qx::ReadSourceView view = d.captureReadSourceView();
    ASSERT_TRUE(view.usable());
    EXPECT_EQ(view.logicalSize, size + 4096);
    std::vector<std::uint8_t> buf(8192);
    // The window covers the last 8192 logical bytes: 3996 stored bytes, then the 4196 patched
    // ones. One read therefore crosses both the patch start and the physical end.
    ASSERT_EQ(view.read(view.logicalSize - 8192, buf.data(), buf.size()), 8192);
    const std::int64_t from = view.logicalSize - 8192;
    for (std::int64_t i = 0; i < 8192; ++i) {
        const std::int64_t at = from + i;
        // Stored bytes are looked up just for offsets below size - 100, so the index stays inside
        // the vector.
        const std::uint8_t want = at >= size - 100 ? 0xAB : stored[at];
        ASSERT_EQ(buf[i], want) << "at " << at;
    }
    std::uint8_t head[16];
    ASSERT_EQ(view.read(0, head, 16), 16);
    // Bytes 0 to 9 lie before the small patch and must still be the file's; 10 to 12 come from the
    // patch.
    EXPECT_TRUE(std::equal(head, head + 10, stored.begin()));
    EXPECT_EQ(head[10], 1);
    EXPECT_EQ(head[12], 3);
    // Reading at the logical end yields 0 bytes, while a negative offset or a null buffer is an
    // argument error.
    EXPECT_EQ(view.read(view.logicalSize, head, 16), 0);
    EXPECT_EQ(view.read(-1, head, 16), AVERROR(EINVAL));
    EXPECT_EQ(view.read(0, nullptr, 16), AVERROR(EINVAL));

    // An abort ends the view already handed out and also keeps new captures from being usable.
    d.requestAbort();
    EXPECT_FALSE(view.alive());
    EXPECT_FALSE(d.captureReadSourceView().usable());
}

// Checks the ordinary capture before an open and after close, and the opening capture both before
// an open and once it has finished.
TEST(SourceView, NoneWithoutAnOpenSource) {
    qx::Demuxer d;
    EXPECT_FALSE(d.captureReadSourceView().usable());
    EXPECT_FALSE(d.captureOpeningReadSourceView({}).usable());
    ASSERT_EQ(d.open(fixturePath("h264_aac.mp4"), false), 0);
    EXPECT_FALSE(d.captureOpeningReadSourceView({}).usable());  // nothing is being opened
    d.close();
    EXPECT_FALSE(d.captureReadSourceView().usable());
}

TEST(SourceInput, BudgetIsStickyAndSeeksFollowTheView) {
    qx::Demuxer d;
    ASSERT_EQ(d.open(fixturePath("h264_aac.mp4"), false), 0);
    // The budget of 1000 bytes counts over all reads: 600 are served, then 400 of the next 600,
    // then none.
    qxtrial::SourceInput in(d.captureReadSourceView(), {}, 1000);
    std::vector<std::uint8_t> buf(4096);
    EXPECT_EQ(in.read(buf.data(), 600), 600);
    EXPECT_EQ(in.read(buf.data(), 600), 400);  // cut to the budget
    EXPECT_EQ(in.read(buf.data(), 10), AVERROR(ENOBUFS));
    // The budget error has become the input's state, so even a seek back to the start returns it
    // and does not revive reading.
    EXPECT_EQ(in.seek(0, SEEK_SET), AVERROR(ENOBUFS));
    EXPECT_EQ(in.read(buf.data(), 10), AVERROR(ENOBUFS));

    // A second input is needed because the first one stays failed.
    qxtrial::SourceInput s(d.captureReadSourceView(), {}, qxtrial::kReopenByteLimit);
    const std::int64_t size = s.view().logicalSize;
    EXPECT_EQ(s.seek(0, AVSEEK_SIZE), size);
    EXPECT_EQ(s.seek(-10, SEEK_END), size - 10);
    // Ten bytes remain after the seek, so the read comes back short; end of file is reported by
    // the read after it.
    EXPECT_EQ(s.read(buf.data(), 100), 10);
    EXPECT_EQ(s.read(buf.data(), 100), AVERROR_EOF);
    EXPECT_EQ(s.seek(5, SEEK_END), size + 5);  // past the end is allowed
    EXPECT_EQ(s.read(buf.data(), 1), AVERROR_EOF);
    EXPECT_EQ(s.lastError(), 0);  // end of file is no error
    // The position is size + 5 here, so adding INT64_MAX would overflow 64 bits. The seek is
    // refused, and unlike end of file this counts as an error.
    EXPECT_EQ(s.seek(INT64_MAX, SEEK_CUR), AVERROR(EINVAL));
    EXPECT_EQ(s.read(buf.data(), 1), AVERROR(EINVAL));  // sticky
}

// Covers three causes: a view made stale by new patches, a cancel query that turns true, and a
// view that never had a source. The first and last give ESTALE, the cancel gives AVERROR_EXIT.
TEST(SourceInput, DiesWithTheViewOrItsInterrupt) {
    qx::Demuxer d;
    ASSERT_EQ(d.open(fixturePath("h264_aac.mp4"), false), 0);
    std::uint8_t b[16];
    {
        qxtrial::SourceInput in(d.captureReadSourceView(), {}, 1 << 20);
        EXPECT_EQ(in.read(b, 16), 16);
        // Even a one-byte patch makes the captured view stale. The callback then returns 1, which
        // tells libavformat to give up blocking work.
        ASSERT_TRUE(d.installPatches({qxresil::Patch{0, {0}}}, false));
        EXPECT_EQ(in.read(b, 16), AVERROR(ESTALE));
        EXPECT_EQ(qxtrial::SourceInput::interruptCallback(&in), 1);
    }
    {
        bool cancelled = false;
        qxtrial::InterruptCtx ctx;
        // The query captures the flag by reference, so the flag is declared before the input and
        // outlives it.
        ctx.cancelQuery = [&] { return cancelled; };
        qxtrial::SourceInput in(d.captureReadSourceView(), ctx, 1 << 20);
        EXPECT_EQ(qxtrial::SourceInput::interruptCallback(&in), 0);
        cancelled = true;
        EXPECT_EQ(in.read(b, 16), AVERROR_EXIT);
    }
    qxtrial::SourceInput empty(qx::ReadSourceView{}, {}, 1 << 20);
    EXPECT_EQ(empty.read(b, 16), AVERROR(ESTALE));
}

// A private context over a SourceInput reads the same packets as the file.
TEST(SourceInput, PrivateFormatContextReadsThroughIt) {
    for (const char* f : {"h264_aac.mp4", "h264_flac.mkv", "h264_aac.ts"}) {
        SCOPED_TRACE(f);
        qx::Demuxer d;
        ASSERT_EQ(d.open(fixturePath(f), false), 0);
        // The input lives on the heap because its address goes to libavformat as the callback's
        // opaque pointer and must stay valid while the context is in use.
        auto in = std::make_unique<qxtrial::SourceInput>(d.captureReadSourceView(), qxtrial::InterruptCtx{},
                                                         qxtrial::kPrivateContextByteLimit);
        in->ioContext = in->makeIoContext(qxtrial::kPrivateContextIoBuffer);
        ASSERT_NE(in->ioContext, nullptr);
        AVFormatContext* ctx = avformat_alloc_context();
        // The I/O context has to be in place before avformat_open_input, which gets no URL and can
        // reach the data through pb alone.
        ctx->pb = in->ioContext;
        ctx->interrupt_callback.callback = &qxtrial::SourceInput::interruptCallback;
        ctx->interrupt_callback.opaque = in.get();
        ASSERT_EQ(avformat_open_input(&ctx, nullptr, nullptr, nullptr), 0);
        // Handed over after the open succeeded, since avformat_open_input itself frees the context
        // when it fails.
        in->formatContext = ctx;  // freed with the input
        AVPacket* pkt = av_packet_alloc();
        int packets = 0;
        while (av_read_frame(ctx, pkt) >= 0) {
            ++packets;
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        EXPECT_GT(packets, 50);
        // The loop stops on any negative result, so this check tells a plain end of file from a
        // source failure.
        EXPECT_EQ(in->lastError(), 0);
        EXPECT_GT(in->bytesRead(), 0);
    }
}

}  // namespace

namespace {

// A planner tests a candidate patch on the file being opened: the opening view
// shows the file with the candidate, a private context opens through it, and
// the view dies once the open is over.
TEST(SourceView, OpeningViewShowsACandidatePatch) {
    // Works on a scratch copy, because the next step overwrites the file's first bytes.
    brimlo::testing::ScratchDir dir;
    const auto path = dir.copyOf("h264_flac.mkv");
    const std::vector<std::uint8_t> magic{0x1A, 0x45, 0xDF, 0xA3};
    brimlo::testing::patchFile(path, 0, {0, 0, 0, 0});
    qx::Demuxer d;
    qx::ReadSourceView kept;
    // Starts at 1 so that a planner that never ran fails the check for 0 below.
    int privateOpen = 1;
    d.addOpenRecoveryPlanner([&](auto&, auto&, auto&, auto) {
        qx::ReadSourceView view = d.captureOpeningReadSourceView({qxresil::Patch{0, magic}});
        EXPECT_TRUE(view.usable());
        // A patch at a negative offset gives an unusable view.
        EXPECT_FALSE(d.captureOpeningReadSourceView({qxresil::Patch{-1, magic}}).usable());
        std::uint8_t head[8];
        EXPECT_EQ(view.read(0, head, 8), 8);
        EXPECT_TRUE(std::equal(magic.begin(), magic.end(), head));
        qxtrial::SourceInput in(view, {}, qxtrial::kReopenByteLimit);
        in.ioContext = in.makeIoContext(qxtrial::kPrivateContextIoBuffer);
        AVFormatContext* ctx = avformat_alloc_context();
        ctx->pb = in.ioContext;
        privateOpen = avformat_open_input(&ctx, nullptr, nullptr, nullptr);
        // On failure avformat_open_input frees the context and sets ctx to null, so the input
        // receives either an open context or null.
        in.formatContext = ctx;
        kept = view;
        return qxresil::RecoveryPlan{};  // nothing proposed: the open fails
    });
    // The private open succeeds while this one fails: the candidate existed in the view and was
    // not applied to the source.
    EXPECT_NE(d.open(path.string(), false), 0);
    EXPECT_EQ(privateOpen, 0);
    // Without a planner call, kept would still be a default view, so its reader is tested before
    // it is called.
    ASSERT_TRUE(kept.read);
    EXPECT_FALSE(kept.alive());
    std::uint8_t b[4];
    EXPECT_EQ(kept.read(0, b, 4), AVERROR_EXIT);
}

}  // namespace
