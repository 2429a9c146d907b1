// A Matroska FLAC soundtrack with damaged lacing played by the real
// components: the audio thread's decode error hands the failing packet's
// position to the demuxer, whose next read checks the cluster's lacing,
// installs the repair and reports it.
#include "CoreTestFixture.hpp"
#include "MkvFlacFile.hpp"
#include "RealDecodingComponents.hpp"

namespace coretest {
namespace {

using namespace std::chrono_literals;

TEST_F(CoreTest, AudioDecodeErrorRepairsMatroskaFlacLacing) {
    const qxtest::FlacFrames flac = qxtest::fixtureFlacFrames();
    ASSERT_EQ(flac.frames.size(), 21u);
    // 86 s of the fixture's frames, one per block, but for a Xiph-laced block
    // of two frames at about 2 s, past the 16 blocks checked at open, with one
    // bit of its first lace size flipped. The player reads up to 768 audio
    // packets (74 s) ahead, so the file goes on well past that: the demuxer
    // is still reading when the audio thread meets the damage.
    std::vector<qxtest::FlacBlock> blocks;
    std::vector<std::size_t> damagedBlocks;
    for (std::size_t frame = 0; frame < 900;) {
        const bool laced = frame == 21;
        qxtest::FlacBlock block{laced ? qxtest::Lacing::Xiph : qxtest::Lacing::None, {}};
        for (int i = 0; i < (laced ? 2 : 1); ++i, ++frame) block.frames.push_back(flac.frames[frame % 20]);
        if (laced) damagedBlocks.push_back(blocks.size());
        blocks.push_back(block);
    }
    const qxtest::MkvFlacFile file = qxtest::writeMkvFlac(flac.streamInfo, blocks, 4, 4608, 48000);
    auto bytes = file.bytes;
    for (std::size_t b : damagedBlocks)
        bytes[static_cast<std::size_t>(file.flags[b]) + 2 + blocks[b].frames[0].size() / 255] ^= 0x10;
    const auto path = scratch.path() / "flac_lacing.mkv";
    brimlo::testing::writeFile(path, bytes);

    auto core = qx::makePlayerCoreForTesting(std::make_shared<QXHeadlessHostView>(), /*preview=*/false,
                                             std::make_shared<qx::RealDecodingComponents>());
    core->setDelegate(delegate);
    ASSERT_TRUE(openAndSettle(*core, path));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    auto& demuxPump = qx::demuxPumpForTesting(*core);
    ASSERT_TRUE(loop.runUntil([&] { return demuxPump.drainedRecoveryEvents() > 0; }, 20s)) << "no lacing repair";
    EXPECT_EQ(demuxPump.drainedRecoveryEvents(), 1);
    core->stop();
    EXPECT_EQ(core->state(), S::QXPlayerStateIdle);
}

}  // namespace
}  // namespace coretest
