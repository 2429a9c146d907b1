// The captions controller on a queue of its own, over a fake of the one engine
// role it uses (the tracks: its generated track), with a
// scratch folder for its media and the string tables replaced by texts that
// show which key was asked for and with what: the set-up the controller's
// tests share.
#pragma once

#include "CaptionTestFakes.hpp"
#include "captions/CaptionsController.hpp"
#include "support/LocalizedText.hpp"

#include "doubles/FakePlayerTracks.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/RunLoop.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

class CaptionControllerFixture : public ::testing::Test {
protected:
    explicit CaptionControllerFixture(caption_test::TextTable texts) : texts_(std::move(texts)) {}

    void SetUp() override {
        setTextLookup(caption_test::textsFrom(texts_));
        controller.taskCenter = center.get();
    }
    void TearDown() override { setTextLookup({}); }

    platform::Url media(const std::string& name) const { return platform::Url::fileURL((dir.path() / name).string()); }
    // The context of the media of that name in the scratch folder, on the fake tracks role.
    CaptionsController::MediaContext context(const std::string& name) const {
        CaptionsController::MediaContext c;
        c.core = core;
        c.mediaURL = media(name);
        return c;
    }

    platform::RunLoop loop;
    brimlo::testing::ScratchDir dir;
    std::shared_ptr<FakePlayerTracks> core = std::make_shared<FakePlayerTracks>();
    std::shared_ptr<CaptionTaskCenter> center = CaptionTaskCenter::make();
    CaptionsController controller;

private:
    caption_test::TextTable texts_;
};
