// The MPEG-1/2 sequence header size repair: the planner over forged streams
// of sequence headers (one later size seen twice or more, two sizes, a size
// seen once, a surviving height, a damaged header that is not the first),
// and the demuxer's step on a copy of the MPEG-2 program stream fixture
// whose first sequence header lost its size: the first video packet comes
// out with the size of the later headers and the file's view shows it.
#include "repair/ContainerRepairs.hpp"
#include "repair/Mpeg2SeqHeaderRepair.hpp"

#include "demux/tests/DemuxDriver.hpp"

#include "brimlo/testing/BytesReader.hpp"
#include "brimlo/testing/Fixtures.hpp"
#include "TsLaneFiles.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A sequence header of the given size (12 bytes: start code, sizes, aspect
// and rate 0x23, bit rate, marker, buffer size and flags).
Bytes sequenceHeader(int width, int height, std::uint8_t rate = 0x23) {
    return {0x00,
            0x00,
            0x01,
            0xB3,
            static_cast<std::uint8_t>(width >> 4),
            static_cast<std::uint8_t>(((width & 0x0F) << 4) | (height >> 8)),
            static_cast<std::uint8_t>(height & 0xFF),
            rate,
            0xFF,
            0xFF,
            0xE0,
            0x18};
}

// The headers, each followed by a stretch of picture-like filler.
Bytes streamOf(const std::vector<Bytes>& headers) {
    Bytes out;
    for (const Bytes& h : headers) {
        out.insert(out.end(), h.begin(), h.end());
        const Bytes picture = {0x00, 0x00, 0x01, 0x00, 0x12, 0x34, 0x56, 0x78};
        for (int i = 0; i < 40; ++i) out.insert(out.end(), picture.begin(), picture.end());
    }
    return out;
}

struct PlanCase {
    const char* name;
    std::vector<Bytes> headers;  // the first is the damaged one
    std::vector<std::uint8_t> patch;  // empty: no plan
    const char* evidence = "";
};

TEST(Mpeg2SequenceSize, TheLaterHeadersMustAgreeOnOneSize) {
    const Bytes zeroed = sequenceHeader(0, 0);
    const PlanCase cases[] = {
        {"one size seen twice", {zeroed, sequenceHeader(720, 576), sequenceHeader(720, 576)}, {0x2D, 0x02, 0x40},
         "首序列头尺寸 0×0 归零，后续 2 份重复头唯一给出 720×576（其余头位逐位相同）"},
        {"a size seen once is ignored",
         {zeroed, sequenceHeader(720, 576), sequenceHeader(720, 576), sequenceHeader(704, 576)},
         {0x2D, 0x02, 0x40},
         "首序列头尺寸 0×0 归零，后续 2 份重复头唯一给出 720×576（其余头位逐位相同）"},
        {"only once", {zeroed, sequenceHeader(720, 576)}, {}},
        {"two sizes, each twice",
         {zeroed, sequenceHeader(720, 576), sequenceHeader(704, 576), sequenceHeader(720, 576),
          sequenceHeader(704, 576)},
         {}},
        {"a surviving height admits only witnesses of it",
         {sequenceHeader(0, 480), sequenceHeader(720, 576), sequenceHeader(720, 576), sequenceHeader(720, 480),
          sequenceHeader(720, 480)},
         {0x2D, 0x01, 0xE0},
         "首序列头尺寸 0×480 归零，后续 2 份重复头唯一给出 720×480（其余头位逐位相同）"},
        {"other header bits differ", {zeroed, sequenceHeader(720, 576, 0x24), sequenceHeader(720, 576, 0x24)}, {}},
        {"a size left whole", {sequenceHeader(720, 576), sequenceHeader(720, 576), sequenceHeader(720, 576)}, {}},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = streamOf(c.headers);
        const auto size = static_cast<std::int64_t>(file.size());
        const qxresil::RecoveryPlan plan = qxresil::planMpeg2SequenceSize(
            brimlo::testing::readerOver(file), size, c.headers.front().data(), nullptr);
        if (c.patch.empty()) {
            EXPECT_TRUE(plan.empty()) << plan.evidence;
            continue;
        }
        ASSERT_EQ(plan.patches.size(), 1u);
        EXPECT_EQ(plan.patches.front().offset, 4);
        EXPECT_EQ(plan.patches.front().bytes, c.patch);
        EXPECT_EQ(plan.kind, "mpeg2-seq-size");
        EXPECT_EQ(plan.evidence, c.evidence);
        EXPECT_EQ(plan.firstOffset, 0);
        EXPECT_EQ(plan.lastOffset, 12);
    }

    // The packet's header is not the file's first: no repair.
    const Bytes file = streamOf({sequenceHeader(720, 576), zeroed, sequenceHeader(720, 576), sequenceHeader(720, 576)});
    EXPECT_TRUE(qxresil::planMpeg2SequenceSize(brimlo::testing::readerOver(file),
                                               static_cast<std::int64_t>(file.size()), zeroed.data(), nullptr)
                    .empty());
    // An abort gives nothing.
    const Bytes good = streamOf({zeroed, sequenceHeader(720, 576), sequenceHeader(720, 576)});
    const qxresil::AbortTest abort = [] { return true; };
    EXPECT_TRUE(qxresil::planMpeg2SequenceSize(brimlo::testing::readerOver(good),
                                               static_cast<std::int64_t>(good.size()), zeroed.data(), &abort)
                    .empty());
}

TEST(Mpeg2SequenceSize, AProgramStreamAndAnElementaryStreamPlayWithTheRepairedSize) {
    qxresil::installContainerRepairs();
    for (const char* fixture : {"mpeg2_mp2.mpg", "mpeg2.m2v"}) {
        SCOPED_TRACE(fixture);
        const Bytes intact = brimlo::testing::readFile(brimlo::testing::fixturePath(fixture));
        const std::uint8_t start[4] = {0x00, 0x00, 0x01, 0xB3};
        const auto first = std::search(intact.begin(), intact.end(), start, start + 4);
        ASSERT_NE(first, intact.end());
        const auto at = static_cast<std::size_t>(first - intact.begin());
        Bytes damaged = intact;
        std::fill_n(damaged.begin() + static_cast<std::ptrdiff_t>(at + 4), 3, 0);  // width and height zero
        brimlo::testing::ScratchDir dir;
        const auto path = dir.path() / (std::string("damaged") + std::strrchr(fixture, '.'));
        brimlo::testing::writeFile(path, damaged);

        // As the player opens a file whose video has no size: with the
        // stream analysis (a program stream makes its streams only then).
        qxtest::DemuxDriver driver;
        ASSERT_EQ(driver.open(path.string(), true).result, 0);
        qx::Demuxer& demuxer = driver.demuxer();
        AVPacket* pkt = av_packet_alloc();
        Bytes firstHeader;
        while (demuxer.readPacket(pkt) == 1) {
            if (firstHeader.empty() && pkt->stream_index == demuxer.videoIndex() && pkt->size >= 12 &&
                std::equal(start, start + 4, pkt->data))
                firstHeader.assign(pkt->data, pkt->data + 12);
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        std::vector<std::string> events;
        for (const qx::RecoveryEvent& e : demuxer.takeRecoveryEvents()) events.push_back(e.text);
        EXPECT_EQ(qxtest::countContaining(events, "MPEG-2 首序列头尺寸归零，候选恢复 mpeg2-seq-size：首序列头尺寸 0×0 归零"),
                  1)
            << ::testing::PrintToString(events);
        EXPECT_EQ(firstHeader, Bytes(intact.begin() + static_cast<std::ptrdiff_t>(at),
                                     intact.begin() + static_cast<std::ptrdiff_t>(at + 12)));
        EXPECT_EQ(qxtest::viewBytes(demuxer), intact);
        EXPECT_EQ(brimlo::testing::readFile(path), damaged);
    }
}

}  // namespace
