// Screenshots written straight to a file (the form scripted runs use; the
// application's own command takes the PNG bytes and names the file itself).
//
// Threads: QXCaptureScreenshotToPath is called on the main thread and returns
// at once; the work runs on the global utility queue and the completion on the
// main queue. QXWriteScreenshotFile is its synchronous body, any thread.
#pragma once

#include "BrimloPlayerZovudArod/QXPlayerCore.hpp"

#include <functional>
#include <string>

struct QXScreenshotFileResult {
    bool ok = false;
    std::string path;  // the path written, or the given one when no file was chosen
};

// Writes the picture as PNG to path. With uniquify the file is created
// exclusively, trying "<path without extension>_N.<extension>" for N = 2 to
// 999 while the name is taken; a file created that way and not written is
// removed again. Without uniquify the file at path is replaced by a new one
// renamed over it: a link or file standing there is never written through.
// Without a picture, or any other failure: ok is false.
QXScreenshotFileResult QXWriteScreenshotFile(const QXPlayerCore::PresentedPicture& picture, const std::string& path,
                                             bool uniquify);

// The core's last presented picture written as above. Without a picture the
// completion runs at once, on the calling thread, with false and the given path.
void QXCaptureScreenshotToPath(const QXPlayerCore& core, const std::string& path, bool uniquify,
                               std::function<void(bool ok, const std::string& path)> completion);
