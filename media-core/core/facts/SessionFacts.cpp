// The session facts' writes: each checks the main thread (SessionFacts.hpp).
#include "core/facts/SessionFacts.hpp"

#include "platform/MainThreadCheck.hpp"

namespace qx {

void SessionFacts::setState(QXPlayerState state) {
    platform::checkOnMainThread(__func__);
    state_ = state;
}

void SessionFacts::movePosition(double seconds) {
    platform::checkOnMainThread(__func__);
    position_ = seconds;
}

void SessionFacts::setDuration(double seconds) {
    platform::checkOnMainThread(__func__);
    duration_ = seconds;
}

void SessionFacts::setCurrentPath(std::optional<std::string> path) {
    platform::checkOnMainThread(__func__);
    currentPath_ = std::move(path);
}

void SessionFacts::setMedia(const OpenedMediaFacts& media) {
    platform::checkOnMainThread(__func__);
    media_ = media;
}

// Hands out the record itself, so edits are seen by readers at once. The thread check runs only
// when the reference is taken, not on later writes through it; keep using it on the main thread,
// and do not hold it for use elsewhere.
OpenedMediaFacts& SessionFacts::editMedia() {
    platform::checkOnMainThread(__func__);
    return media_;
}

}  // namespace qx
