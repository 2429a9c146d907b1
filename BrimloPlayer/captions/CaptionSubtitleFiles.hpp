// Caption files beside the media: their names, the test that a destination
// can be written, and the atomic write that never leaves a half-written or
// foreign file behind.
//
// The write puts the whole SRT document into a fresh hidden file in the
// destination's folder (".brimloplayer-caption-<UUID>.tmp", created
// exclusively, never through a symbolic link), flushes it to the disk, carries
// the replaced file's mode, owner, user extended attributes and access-control
// list over, and only then renames it over the destination. Any failure resets
// and removes the temporary file and leaves the destination as it was. A
// destination that is a directory, a symbolic link or any other non-regular
// file is never replaced; neither is a file flagged immutable or append-only,
// or one the user may not write.
//
// Blocking file I/O: call off the main thread. No shared state; any thread.
#pragma once

#include "captions/CaptionModel.hpp"
#include "platform/Error.hpp"
#include "platform/Url.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* kCaptionCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* kCaptionPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* kCaptionURLErrorKey = "NSURL";
inline constexpr const char* kCaptionFilePathErrorKey = "NSFilePath";
inline constexpr std::int64_t kCaptionFileReadUnknownError = 256;
inline constexpr std::int64_t kCaptionFileWriteUnsupportedSchemeError = 518;

namespace CaptionSRT {

inline constexpr const char* kOutputErrorDomain = "dev.brimloplayer.captions.output";
enum class OutputError : std::int64_t { filenameTooLong = 1, notRegularFile = 2, noContent = 3 };

// The error of a case, for destination; the description is the string table's
// text of the case's key, or the built-in English text when the table has none.
platform::Error outputError(OutputError kind, const platform::Url& destination);
// ENAMETOOLONG: filenameTooLong; anything else: the POSIX-domain error with the
// number as code and the destination's URL and path in the user info.
platform::Error posixError(int errorNumber, const platform::Url& destination);

// A file URL whose path is missing or a regular file; nothing else.
std::optional<platform::Error> validateDestination(const platform::Url& destination);

// The steps of a write, in order, where a failure can be injected.
enum class WriteStep { createTemporary, openWatch, write, flush, recheck, copyMetadata, close, rename };
// Tests: answers an error number to fail that step with, or 0 to go on.
using WriteFaultInjector = std::function<int(WriteStep)>;

// Writes the SRT document of events to destination atomically. Fails with
// noContent before touching the disk when there is nothing to save.
std::optional<platform::Error> writeAtomically(const std::vector<CaptionRenderEvent>& events,
                                               const platform::Url& destination,
                                               const WriteFaultInjector& inject = {});

}  // namespace CaptionSRT

namespace CaptionSubtitleFiles {

// Beside mediaURL: "<name>.ai[.<targetTag>].<sourceTag>.srt".
platform::Url sidecarURL(const platform::Url& mediaURL, const std::string& sourceTag,
                         const std::optional<std::string>& targetTag);

// Refuses a caption file that would not lie directly in the media's folder: a
// media URL that is not an absolute file path, has an empty, "." or ".." path
// component, or a caption name that is not the media name, ".ai." and tags of
// letters, digits and "-" only. The error is the POSIX EINVAL error for the
// caption file.
std::optional<platform::Error> checkPlacement(const platform::Url& mediaURL, const platform::Url& captionURL);

}  // namespace CaptionSubtitleFiles
