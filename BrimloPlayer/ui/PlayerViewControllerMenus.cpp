// The player window's side of the menus: the actions it answers (play and
// seek items, full screen, media information, aspect, crop, rotation, mirror,
// subtitle size, motion, audio, subtitle and external-subtitle tracks, recent
// plays, the file panels), which of their items are enabled, and the menus
// that show this window's state, rebuilt or re-marked each time one opens.
// Nearly every action becomes one PlayerCommand for perform. Main thread.
#include "ui/PlayerViewController.hpp"

#include "ui/PlayerView.hpp"

#include "captions/CaptionTaskCenter.hpp"
#include "captions/CaptionsAvailability.hpp"
#include "engine/PlayerEngineReadings.hpp"
#include "player/PresentationFromCore.hpp"
#include "recents/RecentPlays.hpp"
#include "recents/ResumeSaveQueue.hpp"
#include "support/LocalizedText.hpp"
#include "ui/MenuItem.hpp"

#include "platform/UserDefaults.hpp"

#include <QAction>
#include <QMenu>

#include <cmath>
#include <map>

namespace pc = player_command;

namespace {

using MenuAction = void (*)(PlayerViewController&, QAction&);

// Whether a recent play counts as watched to the end in the menu's badge.
bool finishedForBadge(const RecentPlay& entry) {
    if (!std::isfinite(entry.position) || !std::isfinite(entry.duration) || !(entry.duration > 0)) return false;
    const double ratio = entry.position / entry.duration;
    return ratio > 0.93 || (entry.duration - entry.position < 120 && ratio > 0.85);
}

bool isPictureAction(const std::string& action) {
    return action == "frameInterpolationAction" || action == "forcedAspectAction" || action == "cropAspectAction";
}

}  // namespace

namespace player_menu_actions {

// The actions a player window answers, by name.
const std::map<std::string, MenuAction>& table() {
    static const std::map<std::string, MenuAction> actions = {
        {"togglePlayPauseAction", [](PlayerViewController& vc, QAction&) { vc.perform(pc::Simple{PlayerSimpleCommand::playPause}); }},
        {"seekForwardAction", [](PlayerViewController& vc, QAction&) { vc.perform(pc::SeekBy{5.0}); }},
        {"seekBackwardAction", [](PlayerViewController& vc, QAction&) { vc.perform(pc::SeekBy{-5.0}); }},
        {"seekForwardBigAction", [](PlayerViewController& vc, QAction&) { vc.perform(pc::SeekBy{30.0}); }},
        {"seekBackwardBigAction", [](PlayerViewController& vc, QAction&) { vc.perform(pc::SeekBy{-30.0}); }},
        {"toggleFullscreenAction", [](PlayerViewController& vc, QAction&) { vc.perform(pc::Simple{PlayerSimpleCommand::toggleFullScreen}); }},
        {"mediaInfoAction", [](PlayerViewController& vc, QAction&) { vc.perform(pc::Simple{PlayerSimpleCommand::mediaInfo}); }},
        {"openDocumentAction", [](PlayerViewController& vc, QAction&) { vc.perform(pc::Simple{PlayerSimpleCommand::openPanel}); }},
        {"loadSubtitleAction", [](PlayerViewController& vc, QAction&) { vc.perform(pc::Simple{PlayerSimpleCommand::subtitlePanel}); }},
        {"rotationAction", [](PlayerViewController& vc, QAction& item) { vc.perform(pc::SetRotation{static_cast<int>(menu_item::tag(item))}); }},
        {"mirrorAction", [](PlayerViewController& vc, QAction& item) { vc.perform(pc::SetMirror{static_cast<int>(menu_item::tag(item))}); }},
        {"subtitleScaleAction", [](PlayerViewController& vc, QAction& item) { vc.perform(pc::SetSubtitleScale{double(menu_item::tag(item)) / 100.0}); }},
        {"audioTrackAction", [](PlayerViewController& vc, QAction& item) { vc.perform(pc::SelectAudioTrack{static_cast<int>(menu_item::tag(item))}); }},
        {"forcedAspectAction", nullptr},
        {"cropAspectAction", nullptr},
        {"frameInterpolationAction", nullptr},
        {"subtitleTrackAction", nullptr},
        {"externalSubtitleTrackAction", nullptr},
        {"recentPlayAction", nullptr},
        {"clearRecentPlaysAction", nullptr},
        {"generateCaptionsAction", nullptr},
    };
    return actions;
}

}  // namespace player_menu_actions

bool PlayerViewController::respondsToMenuAction(const std::string& action) const {
    return player_menu_actions::table().count(action) != 0;
}

bool PlayerViewController::validateMenuItem(QAction& item) {
    const std::string action = menu_item::action(item);
    if (action.empty()) return false;
    if (isPictureAction(action)) return hasMediaSession_ && (!core_ || !core_->audioOnlySession());
    if (action == "generateCaptionsAction") {
        if (!captionsAvailable()) return false;
        // The window's item speaks of the window's media, and of the queue beside it.
        const CaptionTaskCenter& center = CaptionTaskCenter::shared();
        std::optional<platform::Url> media;
        if (hasMediaSession_ && openMediaPath_) media = platform::Url::fileURL(*openMediaPath_);
        item.setText(QString::fromStdString(center.menuTitle(media)));
        // TODO(feature): with the window's media the command opens the captions sheet (then it is always enabled).
        return center.activeTask() != nullptr;
    }
    return respondsToMenuAction(action);
}

void PlayerViewController::performMenuAction(const std::string& action, QAction& item) {
    const auto& table = player_menu_actions::table();
    const auto it = table.find(action);
    if (it == table.end()) return;
    if (it->second) {
        it->second(*this, item);
        return;
    }
    const std::int64_t tag = menu_item::tag(item);
    if (action == "forcedAspectAction" || action == "cropAspectAction") {
        const bool aspect = action == "forcedAspectAction";
        // The engine keeps a ratio strictly between 0.1 and 10 and treats the rest (0 among it) as off.
        if (core_) {
            if (aspect) core_->setForcedAspect(double(tag) / 1000.0);
            else core_->setCropAspect(double(tag) / 1000.0);
        }
        (aspect ? currentForcedAspectTag_ : currentCropTag_) = static_cast<int>(tag);
    } else if (action == "frameInterpolationAction") {
        if (deps_.engineFactory && deps_.engineFactory->fullFeatureTier()) perform(pc::SetFrameInterpolation{tag != 0});
    } else if (action == "subtitleTrackAction") {
        userTouchedSubtitleSelection_ = true;
        activeExternalSubtitleURL_.reset();
        if (core_) core_->cancelPendingSubtitleLoad();
        if (captionsControllerStorage_) captionsControllerStorage_->cancelInterfaceTask();
        perform(pc::SelectSubtitleTrack{static_cast<int>(tag)});
    } else if (action == "externalSubtitleTrackAction") {
        const auto path = menu_item::representedString(item);
        if (!path || path->empty() || (*path)[0] != '/') return;
        const platform::Url url = platform::Url::fileURL(*path);
        if (activeExternalSubtitleURL_ && activeExternalSubtitleURL_->path() == url.path()) {
            // Already shown: only a load still on its way is dropped.
            if (core_) core_->cancelPendingSubtitleLoad();
            if (captionsControllerStorage_) captionsControllerStorage_->cancelInterfaceTask();
            return;
        }
        if (!core_ || !hasMediaSession_) return;
        userTouchedSubtitleSelection_ = true;
        loadExternalSubtitle(url);
    } else if (action == "recentPlayAction") {
        const auto path = menu_item::representedString(item);
        if (!path || path->empty()) return;
        openRecent(*path);
    } else if (action == "generateCaptionsAction") {
        // TODO(feature): with the window's media the captions controller's task dialog, without it the active job's dialog.
    } else if (action == "clearRecentPlaysAction") {
        platform::UserDefaults* store = &defaults();
        // Only the list goes; resume positions stay.
        resumeSaveQueue()->async([store] { RecentPlays::clearAll(*store); });
    }
}

void PlayerViewController::turboSettingTurnedOff() { endTurboGesture("settings"); }

// ---- Menus that show the window's state ------------------------------------------

void PlayerViewController::populateDynamicMenus(QMenu& menu) {
    const std::string id = menu_item::identifier(menu);
    std::weak_ptr<PlayerViewController> weak = weak_from_this();
    // An item made here sends its action to this window.
    auto targeted = [&](const std::string& title, const char* action) {
        QAction* item = menu_item::add(menu, title, action);
        item->setProperty("qxTargeted", true);
        QObject::connect(item, &QAction::triggered, &menu, [weak, item] {
            auto self = weak.lock();
            if (!self) return;
            const std::string name = menu_item::action(*item);
            if (self->validateMenuItem(*item)) self->performMenuAction(name, *item);
        });
        return item;
    };

    if (id == "qx.audioTracks") {
        menu.clear();
        const std::vector<PlayerTrackEntry> tracks = core_ ? core_->audioTrackList() : std::vector<PlayerTrackEntry>{};
        const int current = core_ ? core_->currentAudioTrackIndex() : -1;
        if (tracks.empty()) {
            menu_item::add(menu, localizedText("track.noAudio"), nullptr);
            return;
        }
        for (const PlayerTrackEntry& track : tracks) {
            QAction* item = targeted(track.title, "audioTrackAction");
            menu_item::setTag(*item, track.index);
            menu_item::setState(*item, track.index == current);
        }
    } else if (id == "qx.subtitleTracks") {
        menu.clear();
        const std::vector<PlayerTrackEntry> tracks = core_ ? core_->subtitleTrackList() : std::vector<PlayerTrackEntry>{};
        const int current = core_ ? core_->currentSubtitleTrackIndex() : -1;
        const bool external = activeExternalSubtitleURL_.has_value();
        const bool captionsShowing = captionsControllerStorage_ && captionsControllerStorage_->displayActive;
        QAction* off = targeted(localizedText("track.subtitleOff"), "subtitleTrackAction");
        menu_item::setTag(*off, -1);
        menu_item::setState(*off, current == -1 && !external && !captionsShowing);
        if (!tracks.empty()) {
            menu.addSeparator();
            for (const PlayerTrackEntry& track : tracks) {
                QAction* item = targeted(track.title, "subtitleTrackAction");
                menu_item::setTag(*item, track.index);
                menu_item::setState(*item, !external && track.index == current);
            }
        }
        if (!externalSubtitleCandidates_.empty()) {
            menu.addSeparator();
            for (const platform::Url& url : externalSubtitleCandidates_) {
                QAction* item = targeted(url.lastPathComponent(), "externalSubtitleTrackAction");
                menu_item::setRepresentedString(*item, url.path());
                menu_item::setState(*item, external && activeExternalSubtitleURL_->path() == url.path());
            }
        }
        // TODO(captions hooks): the generated captions track's item after a separator.
    } else if (id == "qx.subtitleScale") {
        const double scale = core_ ? core_->subtitleScale() : 1.0;
        for (QAction* item : menu.actions()) {
            if (item->isSeparator()) continue;
            menu_item::setState(*item, std::fabs(double(menu_item::tag(*item)) / 100.0 - scale) < 0.01);
        }
    } else if (id == "qx.recentPlays") {
        menu.clear();
        const std::vector<RecentPlay> entries = RecentPlays::loadEntries(defaults());
        if (entries.empty()) {
            menu_item::add(menu, localizedText("menu.recent.empty"), nullptr);
            return;
        }
        for (const RecentPlay& entry : entries) {
            // The badge takes the right-hand column of the item.
            const std::string badge = finishedForBadge(entry)
                                          ? localizedText("welcome.finished")
                                          : fillTextFormat(localizedText("welcome.remainFmt"), {entry.remainingTimeText()});
            QAction* item = targeted(entry.title + "\t" + badge, "recentPlayAction");
            menu_item::setRepresentedString(*item, entry.path);
            item->setToolTip(QString::fromStdString(entry.path));
        }
        menu.addSeparator();
        targeted(localizedText("menu.recent.clear"), "clearRecentPlaysAction");
    } else if (id == "qx.aspectMenu" || id == "qx.cropMenu") {
        const int chosen = id == "qx.aspectMenu" ? currentForcedAspectTag_ : currentCropTag_;
        for (QAction* item : menu.actions())
            if (!item->isSeparator()) menu_item::setState(*item, menu_item::tag(*item) == chosen);
    } else if (id == "qx.frameInterpolation") {
        MotionPresentation motion = MotionPresentation::noMedia();
        if (core_) {
            const PlayerCoreReadings readings = readingsOf(*core_);
            motion = makeMotionPresentation(presentationFacts(), &readings);
        }
        const bool on = motion.visualState == MotionPresentation::VisualState::on;
        for (QAction* item : menu.actions()) {
            if (item->isSeparator()) continue;
            const std::int64_t tag = menu_item::tag(*item);
            menu_item::setState(*item, on ? tag == 1 : tag == 0);
            item->setEnabled(tag == 0 || (motion.hasMedia && motion.isAvailable && !motion.contentBypassed));
            if (tag == 0) {
                item->setToolTip({});
            } else if (const auto fps = motion.sourceFPSText()) {
                item->setToolTip(QString::fromStdString(fillTextFormat(localizedText("chrome.memc.tooltip.withSourceFPS"),
                                                                       {motion.statusTooltip(), *fps})));
            } else {
                item->setToolTip(QString::fromStdString(motion.statusTooltip()));
            }
        }
    }
}
