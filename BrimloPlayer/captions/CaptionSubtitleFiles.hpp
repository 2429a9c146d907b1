// Caption files beside the media: their names, the test that a destination
// can be written, the atomic write that never leaves a half-written or
// foreign file behind, and the reading of subtitle files (the caption files
// earlier jobs wrote beside a media file, and any SRT, ASS or SSA file).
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
#include "captions/CaptionSRT.hpp"
#include "platform/DispatchQueue.hpp"
#include "platform/Error.hpp"
#include "platform/Url.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// ---- reading subtitle files (CaptionSubtitleFilesRead.cpp) ----
//
// Subtitle files come from anywhere, in any text encoding, sometimes on slow
// or remote volumes: a read opens the file without blocking, takes regular
// files only, refuses more than kMaxFileBytes, reads kReadChunkBytes at a
// time and tests its cancellation and the pause probe before every chunk.
// Nothing here reports an error: a failure is an empty list or none.
//
// Threads: the synchronous operations block on the disk; the captions
// interface runs them on the one serial queue "dev.brimloplayer.captions.files"
// through onIOQueue. The pure ones (parse..., containsControlCharacters,
// existingSidecar, sortByFileName) run on any thread.

inline constexpr std::uint64_t kMaxFileBytes = 33'554'432;  // 32 MiB: far above any real subtitle file
inline constexpr std::size_t kReadChunkBytes = 65'536;
// How long a read sleeps between two answers of a busy pause probe.
inline constexpr std::chrono::milliseconds kPauseStep{10};

// The cancellation of one request, shared by the requester and the work on
// the files queue. Once cancelled it stays cancelled. Any thread.
class Cancellation {
public:
    static std::shared_ptr<Cancellation> make() { return std::make_shared<Cancellation>(); }
    void cancel();
    bool isCancelled() const;
    // Sleeps up to duration; true when cancelled (at once when it is already).
    bool waitFor(std::chrono::milliseconds duration) const;

private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    bool cancelled_ = false;  // guarded by lock_
};

// Answers true while the work should wait (playback is busy); empty: never wait.
using PauseProbe = std::function<bool()>;

// Generated caption files of the media ("<media name>.ai.<tags>.srt") in its
// folder, by file name; empty when cancelled or the folder cannot be listed.
std::vector<platform::Url> findGeneratedSidecars(const platform::Url& mediaURL, const Cancellation& token,
                                                 const PauseProbe& pause);
// The candidates that are generated caption files of the media for the
// language choice (a target equal to the source counts as none), by file name.
std::vector<platform::Url> existingSidecar(const std::vector<platform::Url>& candidates, const platform::Url& mediaURL,
                                           const std::optional<std::string>& sourceTag,
                                           const std::optional<std::string>& targetTag);
// The file's text as UTF-8: marked UTF-8/16/32, unmarked UTF-16 holding
// subtitle text, UTF-8, or a detected legacy encoding converted without loss
// and free of control characters; none otherwise or when cancelled.
std::optional<std::string> readText(const platform::Url& url, const Cancellation& token, const PauseProbe& pause);
// The cues of an SRT file, or of an ASS/SSA file by its extension; none when
// cancelled, unreadable or without cues.
std::optional<std::vector<CaptionSRT::ParsedCue>> readCues(const platform::Url& url, const Cancellation& token,
                                                           const PauseProbe& pause);
// The SRT blocks of a file as caption events (bilingual: the last text line is
// the source, the others its translation); none when cancelled, unreadable or
// without events.
std::optional<std::vector<CaptionRenderEvent>> readTextBlocks(const platform::Url& url, const Cancellation& token,
                                                              const PauseProbe& pause, bool bilingual);
// U+0000-0008, U+000B, U+000C, U+000E-001F, U+007F-009F or U+FFFD (tab, line
// feed and carriage return are allowed). The text is UTF-8.
bool containsControlCharacters(std::string_view text);
std::vector<CaptionRenderEvent> parseRenderEvents(std::string_view text, bool bilingual);
// Appends at most one event for the block and empties the block.
void parseRenderEventBlock(std::vector<std::string>& block, bool bilingual, std::vector<CaptionRenderEvent>& events);
// By last path component, plain byte order.
void sortByFileName(std::vector<platform::Url>& urls);

// The files queue, made on first use and kept for the process's life.
const platform::QueuePtr& filesQueue();

// Runs work with token on the files queue and hands its result to completion
// on the main thread: cancelledResult instead when the token is cancelled
// before the work starts or while it runs (then the work is never started, or
// its result dropped). A token already cancelled answers at once, before
// returning, without queueing anything. completion is called exactly once.
template <class Result>
void onIOQueue(const std::shared_ptr<Cancellation>& token, Result cancelledResult,
               std::function<Result(const Cancellation&)> work, std::function<void(Result)> completion);

void findGeneratedSidecarsAsync(const platform::Url& mediaURL, const std::shared_ptr<Cancellation>& token,
                                PauseProbe pause, std::function<void(std::vector<platform::Url>)> completion);
void readCuesAsync(const platform::Url& url, const std::shared_ptr<Cancellation>& token, PauseProbe pause,
                   std::function<void(std::optional<std::vector<CaptionSRT::ParsedCue>>)> completion);
void readRenderEventsAsync(const platform::Url& url, const std::shared_ptr<Cancellation>& token, PauseProbe pause,
                           bool bilingual,
                           std::function<void(std::optional<std::vector<CaptionRenderEvent>>)> completion);

}  // namespace CaptionSubtitleFiles

// ---- template definitions ----

#include "platform/MainExecutor.hpp"

namespace CaptionSubtitleFiles {

template <class Result>
void onIOQueue(const std::shared_ptr<Cancellation>& token, Result cancelledResult,
               std::function<Result(const Cancellation&)> work, std::function<void(Result)> completion) {
    if (!token || token->isCancelled()) {
        if (completion) completion(std::move(cancelledResult));
        return;
    }
    filesQueue()->async([token, cancelled = std::move(cancelledResult), work = std::move(work),
                         completion = std::move(completion)]() mutable {
        std::optional<Result> done;
        if (!token->isCancelled() && work) done = work(*token);
        Result result = (!done || token->isCancelled()) ? std::move(cancelled) : std::move(*done);
        platform::postToMain([completion = std::move(completion), result = std::move(result)]() mutable {
            if (completion) completion(std::move(result));
        });
    });
}

}  // namespace CaptionSubtitleFiles
