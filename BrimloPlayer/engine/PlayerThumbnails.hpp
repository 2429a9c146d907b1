// The engine's thumbnails role: the timeline preview pictures the seek bar's
// hover card shows, their colour strip, and the hints that warm them ahead of
// a scrub. Main thread.
#pragma once

#include "engine/PresentedImage.hpp"

#include <memory>

// Engine value type the window passes on without looking inside (the control
// bar draws it); defined by the engine's public headers.
struct QXThumbDustSnapshot;

class PlayerThumbnails {
public:
    virtual ~PlayerThumbnails() = default;

    virtual void requestTimelinePreviewAt(double seconds) = 0;
    virtual void cancelTimelinePreview() = 0;
    // The cached preview nearest the time, or none; *isExact tells whether it was
    // taken at that time (may be null).
    virtual std::shared_ptr<const PresentedImage> timelinePreviewImageAt(double seconds, bool* isExact) const = 0;
    virtual std::shared_ptr<const QXThumbDustSnapshot> timelineDustSnapshot() const = 0;
    virtual void setTimelinePreviewSuspended(bool suspended) = 0;
    virtual void prefetchScrubHintAt(double seconds) = 0;
};
