// The work that makes a language pair ready for translation, handed to a
// download request once its panel is up: here, installing the package that
// brings the pair. A request starts it at most once and may cancel it at any
// time.
//
// Threads: main thread only (the Qt event loop's).
#pragma once

#include "platform/Error.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QPointer>
#include <QWidget>

class LanguagePreparation {
public:
    using Done = std::function<void(std::optional<platform::Error>)>;

    virtual ~LanguagePreparation() = default;
    // Calls done exactly once, later (never inside prepare): no error when the
    // languages are ready, else why not; a cancellation reports an error of
    // its own choosing, which the request turns into the cancel error.
    virtual void prepare(Done done) = 0;
    // Ends a running prepare soon (done still comes); before prepare, prepare
    // is never called.
    virtual void cancel() = 0;
};

struct PreparationContext {
    std::string source;  // language identifiers as the caller gave them
    std::string target;
    QPointer<QWidget> panel;                    // for questions to the person; gone once the request ends
    QPointer<QWidget> window;                   // the player window the panel opens over, if any
    std::function<void(int percent)> progress;  // 0-100; the panel shows it
};

using PreparationFactory = std::function<std::shared_ptr<LanguagePreparation>(const PreparationContext&)>;
