// Shows a short-lived text in a window without knowing what the window shows
// now: a player window puts it on its welcome screen's notice line while that
// screen is up, else on its playback notice pill. Main thread.
#pragma once

#include <string>

class QXTransientNoticePresenting {
public:
    virtual ~QXTransientNoticePresenting() = default;
    virtual void showTransientNotice(const std::string& text) = 0;
};
