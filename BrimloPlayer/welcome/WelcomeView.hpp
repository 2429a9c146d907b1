// The welcome view: what a player window shows over its whole content while it
// has no media. A dark page in two parts: a 250-point left panel with the
// generated background texture, the application's icon, name and version, the
// open button and an optional set-as-default-player link; and a right side with
// up to six recent plays under a continue-watching header (progress, time left,
// play and remove buttons) or an empty-list text, and a clear-history link.
// Over the right side it shows a transient one-line notice or a failure notice
// with Open and Retry buttons.
//
// The view owns no policy: every action is a callback the window sets. The
// background texture (WelcomeTexture.cpp) is computed, not loaded, and can be
// prewarmed on a background queue before the first window appears.
//
// Main thread only, except prewarm, which any thread may call.
#pragma once

#include "recents/RecentPlay.hpp"
#include "welcome/WelcomeControls.hpp"

#include "platform/DispatchQueue.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/View.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class UserDefaults;
}

class WelcomeView : public platform::ui::View {
public:
    static constexpr double kPanelWidth = 250;
    static constexpr double kTextureHeight = 360;
    static constexpr std::size_t kMaxRows = 6;
    static constexpr double kNoticeSeconds = 2.2;
    // The longest wait for a prewarmed texture before anything is on screen.
    static constexpr int kPrewarmWaitMilliseconds = 150;

    struct Dependencies {
        platform::UserDefaults* defaults = nullptr;  // null: the standard store
        // The open panel's prewarm lane (the argument: include volumes); empty: none.
        std::function<void(bool includeVolumes)> warmOpenPanelLane;
        // The pointer rests on a row: warm that file; empty: the shared recent-file warmer.
        std::function<void(const std::string& path)> warmFile;
        // Where removals from the recent plays run; null: the resume-save queue.
        platform::QueuePtr resumeSaveQueue;
        // Whether any window of the application is on screen (the view's own
        // included); decides how the first texture is made. Empty: nothing is.
        std::function<bool()> anythingOnScreen;
        std::string shortVersion = "1.0";
        std::string buildVersion = "0";
    };

    struct MenuItem {
        std::string title;
        std::function<void()> action;
    };

    static std::shared_ptr<WelcomeView> create(const platform::ui::Rect& frame, Dependencies dependencies);
    ~WelcomeView() override;

    // ---- Callbacks the window sets -------------------------------------------
    std::function<void()> onOpenFile, onOpenIntent, onOpenIntentEnd;
    std::function<void(const RecentPlay&)> onPlay;
    std::function<void()> onSetDefault, onSetDefaultDismiss;
    std::function<void()> onClearAll;
    // Shows a context menu at a point of the host (the host's menus).
    std::function<void(platform::ui::Point, std::vector<MenuItem>)> onContextMenu;

    // ---- What the window calls -----------------------------------------------
    // Reloads the recent plays and rebuilds the right side.
    void reloadEntries();
    // A transient one-line notice; replaces the one shown, fades after 2.2 s.
    void showNotice(const std::string& text);
    // Shows the set-default link with that title (nothing while it shows).
    void setDefaultLinkVisible(const std::string& title);
    void hideSetDefaultLink();
    void dismissSetDefaultLink();
    void showFailureNotice(const std::string& title, const std::string& message, bool retryEnabled,
                           std::function<void()> retryAction);
    void removeFailureNotice();
    // Removes the play of that path from the recent plays (on the resume-save
    // queue), then reloads.
    void removeEntry(const std::string& path);

    // ---- Background texture ----------------------------------------------------
    // Shows a texture unless one shows: prewarmed, awaited (nothing on screen
    // yet), made at once (nothing on screen yet) or made in the background and
    // faded in.
    void prepareTexture();
    // Forgets the shown texture, so the next prepareTexture makes a new one.
    void clearTexture();
    // The texture of w x h points at the scale, from a 32-bit random number
    // (a fresh one without); null when either side has no pixel.
    static platform::ui::ImageRef generateTexture(double width, double height, double scale);
    static platform::ui::ImageRef generateTexture(double width, double height, double scale, std::uint32_t random);
    // Any thread: makes a 250 x 360 texture on the global queue of the class.
    static void prewarm(platform::Qos qos, double scale);
    // The prewarmed texture when it was made for exactly this scale (taken).
    static platform::ui::ImageRef takePrewarmedTexture(double scale);
    // The first caller after a prewarm waits up to the time for it; later
    // callers return at once.
    static platform::ui::ImageRef waitForPrewarmedTexture(int milliseconds, double scale);
    static void resetPrewarmForTesting();

    // ---- State, for the window and the tests -------------------------------------
    const std::vector<RecentPlay>& entries() const { return entries_; }
    const std::vector<std::shared_ptr<WelcomeRowView>>& rows() const { return rightRows_; }
    const platform::ui::View& textureView() const { return *textureView_; }
    std::uint64_t textureGeneration() const { return textureGeneration_; }
    bool hasFailureNotice() const { return failureNotice_ != nullptr; }
    // Every label's text that is seen, top to bottom, then left to right.
    std::vector<std::string> visibleTexts() const;
    WelcomeOpenButton& openButton() const { return *openButton_; }
    WelcomeClearLink& clearLink() const { return *clearLink_; }
    WelcomeSetDefaultLink& setDefaultLink() const { return *setDefaultLink_; }
    platform::ui::Label& headerLabel() const { return *headerLabel_; }
    WelcomeNotice* emptyListLabel() const { return emptyListLabel_.get(); }
    WelcomeNotice* transientNotice() const { return transientNotice_.get(); }
    WelcomeBezelButton* failureRetryButton() const { return failureRetryButton_.get(); }
    WelcomeBezelButton* failureOpenButton() const { return failureOpenButton_.get(); }
    // The failure notice's open button, as Return presses it.
    void failureOpenClicked();
    void failureRetryClicked();

    void layout() override;

private:
    WelcomeView(const platform::ui::Rect& frame, Dependencies dependencies);
    void build();
    void buildLeftPanel();
    void layoutRightSide();
    void layoutFailureNotice();
    void applyFailureVisibility();
    void fadeOutNotice(const std::shared_ptr<WelcomeNotice>& notice);
    void showTexture(platform::ui::ImageRef image, bool fadeIn);
    platform::UserDefaults& defaults() const;

    Dependencies deps_;
    std::shared_ptr<platform::ui::View> leftPanel_, textureView_, iconView_;
    std::vector<std::shared_ptr<WelcomeRowView>> rightRows_;
    std::vector<RecentPlay> entries_;
    std::shared_ptr<WelcomeNotice> emptyListLabel_;
    std::uint64_t textureGeneration_ = 0;
    std::shared_ptr<platform::ui::Label> nameLabel_, versionLabel_;
    std::shared_ptr<WelcomeOpenButton> openButton_;
    std::shared_ptr<WelcomeSetDefaultLink> setDefaultLink_;
    std::shared_ptr<platform::ui::Label> headerLabel_;
    std::shared_ptr<WelcomeClearLink> clearLink_;
    std::shared_ptr<WelcomeNotice> transientNotice_;
    std::shared_ptr<platform::ui::View> failureNotice_;
    std::shared_ptr<platform::ui::Label> failureTitle_;
    std::shared_ptr<platform::ui::View> failureMessage_;  // its lines are labels
    std::string failureMessageText_;
    std::shared_ptr<WelcomeBezelButton> failureOpenButton_, failureRetryButton_;
    std::function<void()> failureRetryAction_;
    bool setDefaultLinkShown_ = false;
};
