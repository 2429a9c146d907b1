// What a player window shows over the picture while it has nothing to play
// or a file opens: the drop-or-open hint, and a thin glimmer centred in the
// window once an open takes longer than 0.3 s (the opening text instead when
// motion is reduced).
//
// One per window, owned by its PlayerViewController; it reads the engine's
// transport role (whether the file still opens). Main thread; the glimmer's
// delayed installation holds it weakly.
#pragma once

#include "engine/PlayerTransport.hpp"

#include "platform/MainExecutor.hpp"

#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class PlayerView;
class QXOpeningGlimmerView;
namespace platform::ui {
class Label;
}

class PlayerOpeningIndicators : public std::enable_shared_from_this<PlayerOpeningIndicators> {
public:
    struct Environment {
        // The glimmer's delay; null: no glimmer.
        std::shared_ptr<platform::MainExecutor> executor;
        // The window's engine; null while the window has none.
        std::function<PlayerTransport*()> transport;
        // The view whose controls host takes the hint and the glimmer.
        QPointer<PlayerView> view;
    };

    static std::shared_ptr<PlayerOpeningIndicators> create(Environment environment);
    ~PlayerOpeningIndicators();
    PlayerOpeningIndicators(const PlayerOpeningIndicators&) = delete;
    PlayerOpeningIndicators& operator=(const PlayerOpeningIndicators&) = delete;

    // visible with a text: the glimmer after 0.3 s (the text when motion is
    // reduced); visible without: the drop-or-open hint; hidden: neither.
    void setHint(bool visible, const std::optional<std::string>& text = std::nullopt);
    // The view changed size: both stay centred.
    void layout();


private:
    explicit PlayerOpeningIndicators(Environment environment) : env_(std::move(environment)) {}

    void centerHint();
    void scheduleGlimmer();
    void installGlimmer(std::int64_t token);
    void layoutGlimmer();

    Environment env_;
    std::shared_ptr<platform::ui::Label> hint_;  // made on first use, in the controls' host
    std::shared_ptr<QXOpeningGlimmerView> glimmer_;
    std::int64_t glimmerToken_ = 0;
};
