// A main thread (platform::RunLoop), a host bundle without the engine's
// string keys, fake components and a recording delegate, for tests that
// drive a QXPlayerCore the way a window does. Every test through it also
// checks that no component was called off its owner thread.
#pragma once

#include "FakeComponents.hpp"
#include "TestHostBundle.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "core/clock/MediaClock.hpp"
#include "core/policies/DecoderChoice.hpp"
#include "core/session/OpenPreparation.hpp"
#include "core/session/PlayerCoreAccess.hpp"
#include "core/status/DamageEvidence.hpp"
#include "core/status/MediaStatusReports.hpp"
#include "core/threads/AudioPipeline.hpp"
#include "core/threads/DemuxPump.hpp"
#include "core/threads/FramePresentation.hpp"
#include "core/threads/InterpolationHandoff.hpp"
#include "core/threads/SharedSignals.hpp"
#include "core/threads/VideoPipeline.hpp"
#include "core/tracks/SubtitleFeed.hpp"
#include "platform/Bundle.hpp"
#include "platform/OwnerCheck.hpp"
#include "platform/RunLoop.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace coretest {

using S = QXPlayerState;

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        useTestHostBundle();
        // Each test starts as a fresh process would: no stream warmed up by a hardware decoder.
        qx::forgetHardwareDecoderHistoryForTesting();
        violationsAtStart_ = platform::ownerViolationCount();
    }
    void TearDown() override {
        EXPECT_EQ(platform::ownerViolationCount(), violationsAtStart_) << "a component was called off its owner thread";
    }

    std::unique_ptr<QXPlayerCore> makeCore(FakeBehaviour behaviour = {}, bool preview = true) {
        components = std::make_shared<FakeComponents>(behaviour);
        view = std::make_shared<QXHeadlessHostView>();
        auto core = qx::makePlayerCoreForTesting(view, preview, components);
        core->setDelegate(delegate);
        return core;
    }

    // Runs the main loop until the core leaves opening (generous: the open
    // queue reads a small file; a hang fails instead of blocking the suite).
    bool settle(QXPlayerCore& core) {
        return loop.runUntil([&] { return core.state() != S::QXPlayerStateOpening; }, std::chrono::seconds(20));
    }
    bool openAndSettle(QXPlayerCore& core, const std::filesystem::path& path, double start = 0) {
        if (!core.openMediaAtURL(platform::Url::fileURL(path.string()), start, nullptr)) return false;
        return settle(core);
    }

    // For a test that calls off the owner thread on purpose: that many
    // violations are expected of it.
    void expectViolations(std::uint64_t count) { violationsAtStart_ += count; }

    platform::RunLoop loop;
    brimlo::testing::ScratchDir scratch;
    std::shared_ptr<FakeComponents> components;
    std::shared_ptr<QXHeadlessHostView> view;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();

private:
    std::uint64_t violationsAtStart_ = 0;
};

}  // namespace coretest
