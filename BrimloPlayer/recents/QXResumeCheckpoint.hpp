// The position a window stood at when its session was last checkpointed,
// handed to RecentPlays::resumePosition in place of the stored position.
// Plain value, any thread.
#pragma once

struct QXResumeCheckpoint {
    QXResumeCheckpoint(double position, double duration) : position_(position), duration_(duration) {}

    double position() const { return position_; }
    double duration() const { return duration_; }

    friend bool operator==(const QXResumeCheckpoint& a, const QXResumeCheckpoint& b) {
        return a.position_ == b.position_ && a.duration_ == b.duration_;
    }

private:
    // Fixed at construction.
    double position_;
    double duration_;
};
