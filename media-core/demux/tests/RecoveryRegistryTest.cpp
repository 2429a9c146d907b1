// The demuxer calls the container repairs through the recovery registry it
// took when it was made: its open-time checks are asked by name during the
// open, its planners before the demuxer's own, and an empty table declines
// everything.
#include "DemuxDriver.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "io/RecoveryRegistry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using brimlo::testing::ScratchDir;

// Puts the table back as it was, whatever the test installed.
class RegistryScope {
public:
    RegistryScope() : saved_(qx::recoveryRegistry()) {}
    ~RegistryScope() { qx::installRecoveryRegistry(*saved_); }

private:
    std::shared_ptr<const qx::RecoveryRegistry> saved_;
};

using Calls = std::shared_ptr<std::vector<std::string>>;

qx::RecoveryRegistry::Check record(const Calls& calls, std::string name) {
    return [calls, name](qx::RecoveryHost& host) {
        calls->push_back(name + " " + host.formatName());
        return false;
    };
}

qx::RecoveryRegistry::StrictCheck recordStrict(const Calls& calls, std::string name) {
    return [calls, name](qx::RecoveryHost&, bool strict) {
        calls->push_back(name + (strict ? " strict" : " loose"));
        return false;
    };
}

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
    qx::installRecoveryRegistry(table);

    struct Row {
        bool analyze;
        std::vector<std::string> want;
    } rows[] = {
        {true, {"ts-pmt strict", "ts-hdr strict", "ts-adts mpegts", "ts-pes mpegts"}},
        {false, {"ts-psi mpegts", "ts-hdr loose", "ts-adts mpegts", "ts-pes mpegts"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.analyze);
        calls->clear();
        qxtest::DemuxDriver driver;
        ASSERT_EQ(driver.open(brimlo::testing::fixturePath("h264_aac.ts").string(), row.analyze).result, 0);
        EXPECT_EQ(*calls, row.want);
    }
}

TEST(RecoveryRegistry, RegisteredPlannersRepairAnOpenAndEmptyTablesDecline) {
    RegistryScope scope;
    ScratchDir dir;
    const auto path = dir.copyOf("h264_flac.mkv");
    brimlo::testing::patchFile(path, 0, {0x00, 0x00, 0x00, 0x00});  // the EBML signature

    qx::installRecoveryRegistry({});
    {
        qxtest::DemuxDriver driver;
        EXPECT_LT(driver.open(path.string()).result, 0);
    }

    int asked = 0;
    qx::RecoveryRegistry table;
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
    qxtest::DemuxDriver driver;
    qx::installRecoveryRegistry({});  // a demuxer keeps the table it was made with
    ASSERT_EQ(driver.open(path.string()).result, 0);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(driver.demuxer().openRecoveryKind(), "mkv-sig");
}

}  // namespace
