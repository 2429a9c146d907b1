// A screenshot of the picture on screen: the engine's PNG, saved beside the
// media file (else in the Pictures folder) under a name that never replaces
// an existing file. The capture is asked on the main thread, the file is
// written on a utility queue, and the outcome comes back on the main
// executor through the callbacks, which hold their window weakly.
#pragma once

#include "engine/PlayerPicture.hpp"
#include "engine/PlayerTransport.hpp"

#include "platform/MainExecutor.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class PlayerScreenshot {
public:
    struct Environment {
        // Where the outcome is reported; null: it is dropped (the file is still written).
        std::shared_ptr<platform::MainExecutor> executor;
        // The Pictures folder; null: the desktop's (XDG) Pictures folder.
        std::function<std::optional<std::string>()> picturesFolder;
        // The file was written into the folder of that path (main thread).
        std::function<void(const std::string& writtenPath)> saved;
        // No picture, or no folder took the file (main thread).
        std::function<void()> failed;
    };

    // Nothing without an open file; otherwise the capture is asked of the engine.
    static void take(PlayerTransport& transport, PlayerPicture& picture, Environment environment);

    // "<file name without extension>_screenshot_<whole seconds>".
    static std::string stem(const std::string& mediaPath, double position);
    // Creates stem.png, else stem_2.png ... stem_999.png exclusively in folder
    // and writes the bytes; the path written, or none (nothing left behind).
    static std::optional<std::string> write(const std::vector<std::uint8_t>& bytes, const std::string& folder,
                                            const std::string& stem);
    // Where a screenshot may go, in order: the media's folder, then Pictures
    // unless that is the same folder.
    static std::vector<std::string> folders(const std::string& mediaFolder, const std::optional<std::string>& pictures);
};
