/*
 * Links menu items to one player window. An item carries an action name and a tag;
 * validateMenuItem decides whether it may act, and performMenuAction turns it into a PlayerCommand
 * or a direct call through the environment. Both rely on actionTable(), where a null entry leaves
 * the work to the branches of performMenuAction. populateDynamicMenus rebuilds or re-marks a menu
 * by its identifier, and the items it creates come back through the same two methods when
 * triggered. The aspect and crop tags stored on a choice are what those menus are marked from
 * later.
 */
#include "ui/PlayerMenus.hpp"

#include "captions/CaptionsAvailability.hpp"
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

// Whether a recent play counts as watched to the end in the menu's badge.
bool finishedForBadge(const RecentPlay& entry) {
    // Unknown or zero durations count as unfinished, which also keeps the division below valid.
    if (!std::isfinite(entry.position) || !std::isfinite(entry.duration) || !(entry.duration > 0)) return false;
    const double ratio = entry.position / entry.duration;
    // Past 93 % counts as finished: 6700 s of 7200. Shorter media also finish with under two
    // minutes left, but only past 85 %: 520 s of 600 does, 500 s of 600 does not. Without that
    // second bound a 60 s clip would be finished from its start.
    return ratio > 0.93 || (entry.duration - entry.position < 120 && ratio > 0.85);
}

// These three share one validation rule: they need media with a picture.
bool isPictureAction(const std::string& action) {
    return action == "frameInterpolationAction" || action == "forcedAspectAction" || action == "cropAspectAction";
}

// The actions a player window answers, by name, with the command each sends;
// null: handled by performMenuAction itself.
using CommandOf = PlayerCommand (*)(QAction&);
// A new action must be listed here even when performMenuAction handles it by hand, because an
// unlisted name is neither answered nor performed. The functions read the item's tag when called,
// so one entry serves a whole group of items.
const std::map<std::string, CommandOf>& actionTable() {
    static const std::map<std::string, CommandOf> actions = {
        {"togglePlayPauseAction", [](QAction&) -> PlayerCommand { return pc::Simple{PlayerSimpleCommand::playPause}; }},
        {"seekForwardAction", [](QAction&) -> PlayerCommand { return pc::SeekBy{5.0}; }},
        {"seekBackwardAction", [](QAction&) -> PlayerCommand { return pc::SeekBy{-5.0}; }},
        {"seekForwardBigAction", [](QAction&) -> PlayerCommand { return pc::SeekBy{30.0}; }},
        {"seekBackwardBigAction", [](QAction&) -> PlayerCommand { return pc::SeekBy{-30.0}; }},
        {"toggleFullscreenAction", [](QAction&) -> PlayerCommand { return pc::Simple{PlayerSimpleCommand::toggleFullScreen}; }},
        {"mediaInfoAction", [](QAction&) -> PlayerCommand { return pc::Simple{PlayerSimpleCommand::mediaInfo}; }},
        {"openDocumentAction", [](QAction&) -> PlayerCommand { return pc::Simple{PlayerSimpleCommand::openPanel}; }},
        {"loadSubtitleAction", [](QAction&) -> PlayerCommand { return pc::Simple{PlayerSimpleCommand::subtitlePanel}; }},
        {"rotationAction", [](QAction& item) -> PlayerCommand { return pc::SetRotation{static_cast<int>(menu_item::tag(item))}; }},
        {"mirrorAction", [](QAction& item) -> PlayerCommand { return pc::SetMirror{static_cast<int>(menu_item::tag(item))}; }},
        {"subtitleScaleAction", [](QAction& item) -> PlayerCommand { return pc::SetSubtitleScale{double(menu_item::tag(item)) / 100.0}; }},
        {"audioTrackAction", [](QAction& item) -> PlayerCommand { return pc::SelectAudioTrack{static_cast<int>(menu_item::tag(item))}; }},
        {"forcedAspectAction", nullptr},
        {"cropAspectAction", nullptr},
        {"frameInterpolationAction", nullptr},
        {"subtitleTrackAction", nullptr},
        {"externalSubtitleTrackAction", nullptr},
        {"recentPlayAction", nullptr},
        {"clearRecentPlaysAction", nullptr},
        {"generateCaptionsAction", nullptr},
        {"reattachCaptionsAction", nullptr},
    };
    return actions;
}

}  // namespace

// Shared ownership is needed by populateDynamicMenus, whose items hold the window's menus through
// weak_from_this().
std::shared_ptr<PlayerMenus> PlayerMenus::create(Environment environment) {
    return std::shared_ptr<PlayerMenus>(new PlayerMenus(std::move(environment)));
}

PlayerMenus::PlayerMenus(Environment environment) : env_(std::move(environment)) {}

bool PlayerMenus::respondsToMenuAction(const std::string& action) const { return actionTable().count(action) != 0; }

// Besides answering whether the item may act, this can change it: the captions item gets its
// current title here.
bool PlayerMenus::validateMenuItem(QAction& item) {
    const std::string action = menu_item::action(item);
    if (action.empty()) return false;
    if (isPictureAction(action)) {
        const PlayerMediaStatus* media = env_.media ? env_.media() : nullptr;
        // A missing media status does not block the item; only media known to be audio without a
        // picture does.
        return hasMediaSession() && (!media || !media->audioOnlySession());
    }
    if (action == "generateCaptionsAction") {
        if (!captionsAvailable()) return false;
        // The window's item speaks of the window's media, and of the queue beside it.
        if (env_.captionsTitle) item.setText(QString::fromStdString(env_.captionsTitle()));
        // Without the callback the item stays disabled.
        return env_.captionsEnabled && env_.captionsEnabled();
    }
    // All other known actions are allowed whether or not a session exists.
    return respondsToMenuAction(action);
}

void PlayerMenus::performMenuAction(const std::string& action, QAction& item) {
    const auto& table = actionTable();
    const auto it = table.find(action);
    if (it == table.end()) return;
    // Entries with a function become a command and are done; what follows handles the null ones.
    if (it->second) {
        perform(it->second(item));
        return;
    }
    const std::int64_t tag = menu_item::tag(item);
    if (action == "forcedAspectAction" || action == "cropAspectAction") {
        // The tag is the ratio in thousandths, so 1778 becomes 1.778. It is remembered even when
        // there is no picture to apply it to, and the menu's mark follows it.
        const bool aspect = action == "forcedAspectAction";
        // The engine keeps a ratio strictly between 0.1 and 10 and treats the rest (0 among it) as off.
        if (PlayerPicture* picture = env_.picture ? env_.picture() : nullptr) {
            if (aspect) picture->setForcedAspect(double(tag) / 1000.0);
            else picture->setCropAspect(double(tag) / 1000.0);
        }
        (aspect ? forcedAspectTag_ : cropTag_) = static_cast<int>(tag);
    } else if (action == "frameInterpolationAction") {
        // The feature tier is checked here as well, so a triggered item has no effect below it.
        // Any tag but 0 switches on.
        if (env_.fullFeatureTier && env_.fullFeatureTier()) perform(pc::SetFrameInterpolation{tag != 0});
    } else if (action == "subtitleTrackAction") {
        // The Off item arrives here too, with tag -1.
        if (env_.embeddedSubtitleChosen) env_.embeddedSubtitleChosen(static_cast<int>(tag));
    } else if (action == "externalSubtitleTrackAction") {
        const auto path = menu_item::representedString(item);
        // Only an absolute path is taken. The empty test has to come before the first character is
        // read.
        if (!path || path->empty() || (*path)[0] != '/') return;
        if (env_.externalSubtitleChosen) env_.externalSubtitleChosen(platform::Url::fileURL(*path));
    } else if (action == "recentPlayAction") {
        const auto path = menu_item::representedString(item);
        if (!path || path->empty()) return;
        if (env_.openRecent) env_.openRecent(*path);
    } else if (action == "generateCaptionsAction") {
        if (env_.captionsCommand) env_.captionsCommand();
    } else if (action == "reattachCaptionsAction") {
        if (env_.captionsTrackChosen) env_.captionsTrackChosen();
    } else if (action == "clearRecentPlaysAction") {
        if (!env_.defaults) return;
        // The clearing is queued and may run after this object is gone, so the lambda captures the
        // store's pointer and not this. The store must outlive the queued work.
        platform::UserDefaults* store = env_.defaults;
        // Only the list goes; resume positions stay.
        resumeSaveQueue()->async([store] { RecentPlays::clearAll(*store); });
    }
}

// ---- Menus that show the window's state ------------------------------------------

void PlayerMenus::populateDynamicMenus(QMenu& menu) {
    // An identifier that matches none of the branches leaves its menu as it is.
    const std::string id = menu_item::identifier(menu);
    std::weak_ptr<PlayerMenus> weak = weak_from_this();
    // An item made here sends its action to this window.
    auto targeted = [&](const std::string& title, const char* action) {
        QAction* item = menu_item::add(menu, title, action);
        item->setProperty("qxTargeted", true);
        // The menu is the connection's context, so the connection ends with it. The item is the
        // signal's sender and so exists when the lambda runs, while the window may be gone and is
        // checked through the weak pointer.
        QObject::connect(item, &QAction::triggered, &menu, [weak, item] {
            auto self = weak.lock();
            if (!self) return;
            const std::string name = menu_item::action(*item);
            // Validated again at the click, because the window's state may have changed since the
            // menu was filled.
            if (self->validateMenuItem(*item)) self->performMenuAction(name, *item);
        });
        return item;
    };
    // May be null; the track menus then show no tracks, and the subtitle size is taken as 1.0.
    const PlayerTracks* tracks = env_.tracks ? env_.tracks() : nullptr;

    if (id == "qx.audioTracks") {
        menu.clear();
        const std::vector<PlayerTrackEntry> list = tracks ? tracks->audioTrackList() : std::vector<PlayerTrackEntry>{};
        const int current = tracks ? tracks->currentAudioTrackIndex() : -1;
        // The placeholder has no action and is not connected to the window.
        if (list.empty()) {
            menu_item::add(menu, localizedText("track.noAudio"), nullptr);
            return;
        }
        for (const PlayerTrackEntry& track : list) {
            QAction* item = targeted(track.title, "audioTrackAction");
            // The tag carries the track's own index, not its place in the menu, since that is what
            // the command sends back.
            menu_item::setTag(*item, track.index);
            menu_item::setState(*item, track.index == current);
        }
    } else if (id == "qx.subtitleTracks") {
        menu.clear();
        const std::vector<PlayerTrackEntry> list = tracks ? tracks->subtitleTrackList() : std::vector<PlayerTrackEntry>{};
        const int current = tracks ? tracks->currentSubtitleTrackIndex() : -1;
        const std::optional<platform::Url> active =
            env_.activeExternalSubtitle ? env_.activeExternalSubtitle() : std::nullopt;
        const bool captionsShowing = env_.captionsShowing && env_.captionsShowing();
        QAction* off = targeted(localizedText("track.subtitleOff"), "subtitleTrackAction");
        menu_item::setTag(*off, -1);
        // Off is marked only when no source shows subtitles: no embedded track, no external file
        // and no generated captions.
        menu_item::setState(*off, current == -1 && !active && !captionsShowing);
        if (!list.empty()) {
            menu.addSeparator();
            for (const PlayerTrackEntry& track : list) {
                QAction* item = targeted(track.title, "subtitleTrackAction");
                menu_item::setTag(*item, track.index);
                // An external file takes the mark from the embedded track, even if the engine
                // still reports one as current.
                menu_item::setState(*item, !active && track.index == current);
            }
        }
        const std::vector<platform::Url> candidates =
            env_.externalSubtitleCandidates ? env_.externalSubtitleCandidates() : std::vector<platform::Url>{};
        if (!candidates.empty()) {
            menu.addSeparator();
            for (const platform::Url& url : candidates) {
                QAction* item = targeted(url.lastPathComponent(), "externalSubtitleTrackAction");
                menu_item::setRepresentedString(*item, url.path());
                // Compared by path, which is also what the item hands to performMenuAction.
                menu_item::setState(*item, active && active->path() == url.path());
            }
        }
        // The generated captions track, to show a job's (or a caption file's) cues again.
        if (const auto generated = env_.captionsTrackItem ? env_.captionsTrackItem() : std::nullopt) {
            // This section appears only while the window offers a captions track, whose title and
            // mark come from the window.
            menu.addSeparator();
            QAction* item = targeted(generated->title, "reattachCaptionsAction");
            menu_item::setState(*item, generated->on);
        }
    } else if (id == "qx.subtitleScale") {
        const double scale = tracks ? tracks->subtitleScale() : 1.0;
        for (QAction* item : menu.actions()) {
            if (item->isSeparator()) continue;
            // Tags are percentages: 125 stands for 1.25. The tolerance accepts a scale that is off
            // by rounding, such as 1.2499, which an exact comparison would miss.
            menu_item::setState(*item, std::fabs(double(menu_item::tag(*item)) / 100.0 - scale) < 0.01);
        }
    } else if (id == "qx.recentPlays") {
        menu.clear();
        const std::vector<RecentPlay> entries =
            env_.defaults ? RecentPlays::loadEntries(*env_.defaults) : std::vector<RecentPlay>{};
        // Returning here also leaves out the separator and the clear item, as there is nothing to
        // clear.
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
            // The item keeps the path and not its row number, so it still opens the right file if
            // the list changes meanwhile.
            menu_item::setRepresentedString(*item, entry.path);
            item->setToolTip(QString::fromStdString(entry.path));
        }
        menu.addSeparator();
        targeted(localizedText("menu.recent.clear"), "clearRecentPlaysAction");
    } else if (id == "qx.aspectMenu" || id == "qx.cropMenu") {
        // The mark follows the tag last chosen through this object, not a ratio read from the
        // engine, so it needs no tolerance.
        const int chosen = id == "qx.aspectMenu" ? forcedAspectTag_ : cropTag_;
        for (QAction* item : menu.actions())
            if (!item->isSeparator()) menu_item::setState(*item, menu_item::tag(*item) == chosen);
    } else if (id == "qx.frameInterpolation") {
        // Without a provider the menu is treated as having no media: Off is marked and the other
        // choices are disabled.
        const MotionPresentation motion = env_.motion ? env_.motion() : MotionPresentation::noMedia();
        const bool on = motion.visualState == MotionPresentation::VisualState::on;
        for (QAction* item : menu.actions()) {
            if (item->isSeparator()) continue;
            const std::int64_t tag = menu_item::tag(*item);
            menu_item::setState(*item, on ? tag == 1 : tag == 0);
            // Off can always be chosen. The others need media, an available feature and content
            // that is not bypassed: if one of the three is missing, they turn grey, and the
            // tooltip set below still carries the status.
            item->setEnabled(tag == 0 || (motion.hasMedia && motion.isAvailable && !motion.contentBypassed));
            // Off gets no tooltip. For the others the source frame rate is added when it is known;
            // otherwise the status stands alone.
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
