// The engine's thumbnails role scripted for tests: keeps the preview
// requests, cancels and the suspension asked of it, and has no pictures.
// FakeThumbnails stands alone for collaborators that take only this role;
// FakeThumbnailsOf<Roles> adds it to a class deriving from PlayerThumbnails
// (the fake engine is made that way). Main thread.
#pragma once

#include "engine/PlayerThumbnails.hpp"

#include <memory>
#include <optional>
#include <vector>

template <class Roles>
class FakeThumbnailsOf : public Roles {
public:
    std::vector<double> timelinePreviewRequests;
    int timelinePreviewCancels = 0;
    std::optional<bool> timelinePreviewSuspended;

    void requestTimelinePreviewAt(double seconds) override { timelinePreviewRequests.push_back(seconds); }
    void cancelTimelinePreview() override { ++timelinePreviewCancels; }
    std::shared_ptr<const PresentedImage> timelinePreviewImageAt(double, bool* isExact) const override {
        if (isExact) *isExact = false;
        return nullptr;
    }
    std::shared_ptr<const QXThumbDustSnapshot> timelineDustSnapshot() const override { return nullptr; }
    void setTimelinePreviewSuspended(bool suspended) override { timelinePreviewSuspended = suspended; }
    void prefetchScrubHintAt(double) override {}
};

using FakeThumbnails = FakeThumbnailsOf<PlayerThumbnails>;
