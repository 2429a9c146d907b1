// The demuxer calls the container repairs through the recovery registry it
// took when it was made: its open-time checks are asked by name during the
// open, the open container's own in their order, its one-shot read-time
// checks for each packet, its planners before the demuxer's own, and an
// empty table declines everything.
#include "DemuxDriver.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "io/RecoveryRegistry.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
}

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using brimlo::testing::ScratchDir;

// Puts the table back as it was, whatever the test installed.
class RegistryScope {
public:
    // Holding the shared pointer keeps the earlier table alive while the test installs others over
    // it.
    RegistryScope() : saved_(qx::recoveryRegistry()) {}
    // Runs on every way out of the test body, including the early return of a failed ASSERT, so a
    // table full of recorders does not reach the next test.
    ~RegistryScope() { qx::installRecoveryRegistry(*saved_); }

private:
    std::shared_ptr<const qx::RecoveryRegistry> saved_;
};

using Calls = std::shared_ptr<std::vector<std::string>>;

// Builds a check that logs its name and the host's format, such as "ts-adts mpegts", then declines
// by returning false. Declining matters: the open goes on to the next check, so one open can log a
// whole sequence. The lambda holds its own share of the log, so it stays valid as long as any
// table that stores it.
qx::RecoveryRegistry::Check record(const Calls& calls, std::string name) {
    return [calls, name](qx::RecoveryHost& host) {
        calls->push_back(name + " " + host.formatName());
        return false;
    };
}

// A read-time repair: recorded the first time it is asked.
template <class... Rest>
std::function<bool(qx::RecoveryHost&, std::int64_t, Rest...)> recordOnce(const Calls& calls, std::string name) {
    // Rest absorbs the extra arguments some hooks take after the position; neither they nor the
    // position is logged. The read path may ask again for each packet, so a repeated name and
    // format pair is dropped and the log keeps the order of first asking.
    return [calls, name](qx::RecoveryHost& host, std::int64_t, Rest...) {
        const std::string call = name + " " + host.formatName();
        if (std::find(calls->begin(), calls->end(), call) == calls->end()) calls->push_back(call);
        return false;
    };
}

// Logs the strict flag in place of the format, because the flag is what differs between an
// analysed open and a plain one.
qx::RecoveryRegistry::StrictCheck recordStrict(const Calls& calls, std::string name) {
    return [calls, name](qx::RecoveryHost&, bool strict) {
        calls->push_back(name + (strict ? " strict" : " loose"));
        return false;
    };
}

// Every open-time check is registered for every row, so a check asked for the wrong container
// shows up as an extra entry.
TEST(RecoveryRegistry, TheOpenAsksTheRegisteredChecksOfItsContainer) {
    RegistryScope scope;
    auto calls = std::make_shared<std::vector<std::string>>();
    qx::RecoveryRegistry table;
    table.tryTsPmtReopen = recordStrict(calls, "ts-pmt");
    table.tryTsTransportReopen = recordStrict(calls, "ts-hdr");
    table.ensureTsRecoveryPids = record(calls, "ts-psi");
    table.tryTsAdtsReopen = record(calls, "ts-adts");
    table.tryTsPesHeaderReopen = record(calls, "ts-pes");
    table.tryMkvHeaderReopen = record(calls, "mkv-crc");
    table.tryMkvFlacLacingReopen = record(calls, "mkv-flac");
    table.tryMp4MetadataReopen = record(calls, "mp4-meta");
    table.tryMp4CttsRecovery = record(calls, "mp4-ctts");
    table.tryAviChunkSizeReopen = record(calls, "avi-idx1");
    table.tryRmStreamMapReopen = record(calls, "rm-map");
    table.tryFlvAvcSubtypeReopen = record(calls, "flv-avc");
    table.tryAsfGeometryReopen = record(calls, "asf-geom");
    table.tryRawAudioFramesReopen = record(calls, "raw-audio");
    qx::installRecoveryRegistry(table);

    const std::string mp4 = "mov,mp4,m4a,3gp,3g2,mj2";
    // want is the entire log in order, so a missing, extra or swapped call fails the row. The
    // transport stream appears twice: analysed, it asks ts-pmt and then ts-hdr strictly; otherwise
    // ts-psi comes first and ts-hdr is loose.
    struct Row {
        const char* fixture;
        bool analyze;
        std::vector<std::string> want;
    } rows[] = {
        {"h264_aac.ts", true, {"ts-pmt strict", "ts-hdr strict", "ts-adts mpegts", "ts-pes mpegts"}},
        {"h264_aac.ts", false, {"ts-psi mpegts", "ts-hdr loose", "ts-adts mpegts", "ts-pes mpegts"}},
        {"h264_aac.mp4", false, {"mp4-meta " + mp4, "mp4-ctts " + mp4}},
        {"h264_aac_frag.mp4", false, {}},  // a fragmented file has neither check
        {"h264_flac.mkv", false, {"mkv-crc matroska,webm", "mkv-flac matroska,webm"}},
        {"mpeg4_mp3.avi", false, {"avi-idx1 avi"}},
        {"rv20_ac3.rm", false, {"rm-map rm"}},
        {"h264_aac.flv", false, {"flv-avc flv"}},
        {"wmv2_wmav2.asf", false, {"asf-geom asf"}},
        {"aac.aac", false, {"raw-audio aac"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.fixture) + (row.analyze ? " analysed" : ""));
        // The installed recorders share this vector, so it is emptied in place; a new vector would
        // never receive their calls.
        calls->clear();
        // Made after the install, since a demuxer uses the table that was current when it was
        // constructed.
        qxtest::DemuxDriver driver;
        ASSERT_EQ(driver.open(brimlo::testing::fixturePath(row.fixture).string(), row.analyze).result, 0);
        EXPECT_EQ(*calls, row.want);
    }
}

TEST(RecoveryRegistry, TheReadPathAsksTheOneShotChecksOfItsContainer) {
    RegistryScope scope;
    auto calls = std::make_shared<std::vector<std::string>>();
    qx::RecoveryRegistry table;
    table.attemptMkvFlacLacingRecovery = recordOnce(calls, "mkv-flac");
    table.attemptRawAudioFrameRecovery = recordOnce(calls, "raw-audio");
    // Hooks with a trailing bool need Rest given as bool; the others leave the pack empty.
    table.attemptTsAdtsRecovery = recordOnce<bool>(calls, "ts-adts");
    table.attemptTsPesHeaderRecovery = recordOnce<bool>(calls, "ts-pes");
    table.attemptFlvAvcSubtypeRecovery = recordOnce(calls, "flv-avc");
    table.attemptFmp4FragmentCheck = recordOnce(calls, "fmp4-frag");
    table.attemptAsfObjectRecovery = recordOnce<bool>(calls, "asf-obj");
    qx::installRecoveryRegistry(table);

    const std::string mp4 = "mov,mp4,m4a,3gp,3g2,mj2";
    // The Matroska fixture logs nothing without a decode error and mkv-flac with one, so the noted
    // error is what triggers that check.
    struct Row {
        const char* fixture;
        bool audioDecodeError;  // the core reported one before the first read
        std::vector<std::string> want;
    } rows[] = {
        {"h264_aac.ts", false, {"ts-adts mpegts", "ts-pes mpegts"}},
        {"h264_aac_frag.mp4", false, {"fmp4-frag " + mp4}},
        {"h264_aac.mp4", false, {}},
        {"h264_flac.mkv", false, {}},
        {"h264_aac.flv", false, {"flv-avc flv"}},
        {"wmv2_wmav2.asf", false, {"asf-obj asf"}},
        {"aac.aac", false, {"raw-audio aac"}},
        // The FLAC lacing check comes first, whatever the container.
        {"h264_flac.mkv", true, {"mkv-flac matroska,webm"}},
        {"h264_aac.ts", true, {"mkv-flac mpegts", "ts-adts mpegts", "ts-pes mpegts"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.fixture) + (row.audioDecodeError ? " after a decode error" : ""));
        calls->clear();
        qxtest::DemuxDriver driver;
        ASSERT_EQ(driver.open(brimlo::testing::fixturePath(row.fixture).string()).result, 0);
        // Must come after the open and before the first read, so that the first packet already
        // finds the error pending.
        if (row.audioDecodeError) driver.demuxer().notePendingFlacLacingPos(4096);
        AVPacket* packet = av_packet_alloc();
        // Stops after 64 packets, at the end or on an error, whichever comes first. Each packet is
        // unreferenced before the next read reuses it.
        for (int i = 0; i < 64 && driver.demuxer().readPacket(packet) == 1; ++i) av_packet_unref(packet);
        av_packet_free(&packet);
        EXPECT_EQ(*calls, row.want);
    }
}

TEST(RecoveryRegistry, RegisteredPlannersRepairAnOpenAndEmptyTablesDecline) {
    RegistryScope scope;
    ScratchDir dir;
    const auto path = dir.copyOf("h264_flac.mkv");
    brimlo::testing::patchFile(path, 0, {0x00, 0x00, 0x00, 0x00});  // the EBML signature

    // With nothing registered the damaged file must fail to open, which shows that the later
    // success comes from the planner.
    qx::installRecoveryRegistry({});
    {
        qxtest::DemuxDriver driver;
        EXPECT_LT(driver.open(path.string()).result, 0);
    }

    int asked = 0;
    qx::RecoveryRegistry table;
    // Counts each request and, unless the query points to MP4, returns a plan that puts back at
    // offset 0 the four signature bytes zeroed above. The counter is captured by reference, so it
    // is declared before the driver and outlives it.
    table.planOpenFailure = [&asked](auto&, auto, auto&, const qx::OpenFailureQuery& query, auto&) {
        ++asked;
        qxresil::RecoveryPlan p;
        if (query.looksMp4 || query.moofSeen) return p;  // the diagnosis saw no MP4
        p.patches.push_back(qxresil::Patch{0, {0x1A, 0x45, 0xDF, 0xA3}});
        p.kind = "mkv-sig";
        p.evidence = "EBML 头被抹掉";
        return p;
    };
    qx::installRecoveryRegistry(table);
    // Has to stand between the two installs: made earlier or later, the demuxer would hold an
    // empty table and the open would fail as in the block above.
    qxtest::DemuxDriver driver;
    qx::installRecoveryRegistry({});  // a demuxer keeps the table it was made with
    ASSERT_EQ(driver.open(path.string()).result, 0);
    EXPECT_EQ(asked, 1);
    // The kind is the planner's own string, so it identifies which repair made the open succeed.
    EXPECT_EQ(driver.demuxer().openRecoveryKind(), "mkv-sig");
}

}  // namespace
