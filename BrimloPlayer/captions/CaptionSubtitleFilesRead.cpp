// Reading subtitle files for the captions interface: the caption files that
// earlier jobs generated beside a media file, the one that matches a language
// choice, and the text, cues or caption events of any SRT, ASS or SSA file.
#include "captions/CaptionSubtitleFiles.hpp"

#include "captions/CaptionQueues.hpp"
#include "captions/CaptionSRT.hpp"
#include "captions/CaptionTextRules.hpp"

#include "platform/BoundedFileRead.hpp"
#include "platform/TextEncoding.hpp"

#include <dirent.h>

#include <algorithm>
#include <memory>

namespace CaptionSubtitleFiles {
namespace {

namespace te = platform::text_encoding;

// Cuts at the last slash and keeps the two cases that substr would lose: "/a/b.mkv" gives "/a",
// "/b.mkv" gives "/" and a bare "b.mkv" gives ".", so the result can always be opened as a folder.
std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Waits while the probe answers busy; false when cancelled before or meanwhile.
bool waitOutPause(const Cancellation& token, const PauseProbe& pause) {
    // Tested ahead of the probe, so a cancelled request never asks whether playback is busy.
    if (token.isCancelled()) return false;
    while (pause && pause()) {
        // The sleep ends early on cancel, so a long pause does not hold up a cancellation by a
        // whole step.
        if (token.waitFor(kPauseStep)) return false;
    }
    // A cancel may have arrived while the probe was giving its last answer.
    return !token.isCancelled();
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Unmarked UTF-16 (the data holds zero bytes): the first byte order whose
// text reads as subtitles and holds no NUL character.
std::optional<std::string> decodeUnmarkedUtf16(std::string_view bytes) {
    // In the wrong byte order the ASCII of "-->" turns into unrelated characters (2D 00 is read as
    // U+2D00), so the search for a marker also settles the order.
    for (const char* charset : {"UTF-16LE", "UTF-16BE"}) {
        auto text = te::convertToUtf8(bytes, charset);
        if (!text || text->find('\0') != std::string::npos) continue;
        if (contains(*text, "-->") || contains(*text, "Dialogue:")) return text;
    }
    return std::nullopt;
}

std::optional<std::string> decode(std::string_view bytes, const Cancellation& token) {
    const te::Mark mark = te::byteOrderMark(bytes);
    // A UTF-8 mark alone proves nothing here: those bytes go on to the validity test below, while
    // the other marks decide the encoding at once.
    if (mark.kind != te::ByteOrderMark::none && mark.kind != te::ByteOrderMark::utf8) {
        // A marked UTF-16 or UTF-32 file is that or nothing.
        return te::convertToUtf8(bytes.substr(mark.length), mark.charset);
    }
    // Has to come before the UTF-8 test: NUL is valid UTF-8, so ASCII text stored as UTF-16 would
    // pass there and keep a NUL beside each letter.
    if (bytes.find('\0') != std::string_view::npos) return decodeUnmarkedUtf16(bytes);
    if (te::isValidUtf8(bytes)) {
        if (mark.kind == te::ByteOrderMark::utf8) bytes.remove_prefix(mark.length);
        return std::string(bytes);
    }
    // A DOS end-of-file mark (1A) before the final line breaks would make the
    // text look binary to detection.
    std::size_t end = bytes.size();
    while (end > 0 && (bytes[end - 1] == '\r' || bytes[end - 1] == '\n')) --end;
    // Works on a copy because bytes is only a view. Just the one 1A byte goes and the line breaks
    // after it stay: "text", 1A, CR LF becomes "text", CR LF.
    std::string data(bytes);
    if (end > 0 && bytes[end - 1] == '\x1A') data.erase(end - 1, 1);
    const std::string charset = te::detectCharset(data);
    // Detection may take a while on a large file, so the token is tested again before the
    // conversion. An empty charset name means that nothing was detected.
    if (token.isCancelled() || charset.empty()) return std::nullopt;
    auto text = te::convertToUtf8(data, charset.c_str());
    // Detection is a guess. A wrong one often shows as control characters or U+FFFD, and no text
    // is better than garbled captions.
    if (!text || containsControlCharacters(*text)) return std::nullopt;
    return text;
}

}  // namespace

// ---- cancellation ------------------------------------------------------------------

void Cancellation::cancel() {
    {
        // Set under the lock, so a waiter cannot test the flag, miss this change and then sleep
        // through the notification. The lock is released before notifying, so woken threads need
        // not wait for it.
        std::lock_guard lock(lock_);
        cancelled_ = true;
    }
    changed_.notify_all();
}

bool Cancellation::isCancelled() const {
    std::lock_guard lock(lock_);
    return cancelled_;
}

bool Cancellation::waitFor(std::chrono::milliseconds duration) const {
    std::unique_lock lock(lock_);
    // The predicate makes an already cancelled token return at once and sends spurious wake-ups
    // back to sleep. After a timeout the flag itself is the answer.
    changed_.wait_for(lock, duration, [&] { return cancelled_; });
    return cancelled_;
}

// ---- finding generated caption files -------------------------------------------------

std::vector<platform::Url> findGeneratedSidecars(const platform::Url& mediaURL, const Cancellation& token,
                                                 const PauseProbe& pause) {
    const std::string folder = folderOf(mediaURL.path());
    const std::string mediaName = mediaURL.lastPathComponent();
    const std::string prefix = mediaName + ".ai.";
    // The pause is waited out once, before the folder is opened; the listing itself then runs
    // through without further waits.
    if (!waitOutPause(token, pause)) return {};
    // The deleter closes the folder on every return path and is not called when opendir failed and
    // gave null.
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return {};
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(prefix)) continue;
        // The prefix is only a cheap first filter. The parser splits the name by its own rules,
        // and the media name it finds must be exactly this one, so captions of a similarly named
        // file are not taken.
        const auto parsed = CaptionSRT::sidecarLanguageTag(name);
        if (parsed && parsed->mediaName == mediaName) names.emplace_back(name);
    }
    if (token.isCancelled()) return {};
    // readdir promises no order; sorting makes the result the same on each call.
    std::sort(names.begin(), names.end());
    std::vector<platform::Url> urls;
    // For a file in the root folder the base is empty, which gives "/name" and not "//name".
    const std::string base = folder == "/" ? std::string() : folder;
    for (const auto& name : names) urls.push_back(platform::Url::fileURL(base + "/" + name));
    return urls;
}

std::vector<platform::Url> existingSidecar(const std::vector<platform::Url>& candidates, const platform::Url& mediaURL,
                                           const std::optional<std::string>& sourceTag,
                                           const std::optional<std::string>& targetTag) {
    // Source "en" with target "en" means no translation, so the file looked for carries one tag.
    // Two missing tags also compare equal and give no target.
    const std::optional<std::string> target = targetTag == sourceTag ? std::nullopt : targetTag;
    const std::string mediaName = mediaURL.lastPathComponent();
    std::vector<platform::Url> matches;
    for (const auto& candidate : candidates) {
        const auto parsed = CaptionSRT::sidecarLanguageTag(candidate.lastPathComponent());
        if (!parsed || parsed->mediaName != mediaName) continue;
        const auto& tags = parsed->tags;
        bool match = false;
        // The target tag comes first in the name, as sidecarURL builds it: source "en" and target
        // "fr" match "<name>.ai.fr.en.srt". A missing source tag accepts any source, but the
        // number of tags must still fit, so a translated file never answers a request for a plain
        // one.
        if (target) match = tags.size() == 2 && tags[0] == *target && (!sourceTag || tags[1] == *sourceTag);
        else match = tags.size() == 1 && (!sourceTag || tags[0] == *sourceTag);
        if (match) matches.push_back(candidate);
    }
    sortByFileName(matches);
    return matches;
}

void sortByFileName(std::vector<platform::Url>& urls) {
    // Stable, so files of the same name in different folders keep the order they came in.
    std::stable_sort(urls.begin(), urls.end(), [](const platform::Url& a, const platform::Url& b) {
        return a.lastPathComponent() < b.lastPathComponent();
    });
}

// ---- reading -------------------------------------------------------------------------

std::optional<std::string> readText(const platform::Url& url, const Cancellation& token, const PauseProbe& pause) {
    if (!url.isFileURL()) return std::nullopt;
    using Status = platform::BoundedFileRead::Status;
    // One callback carries both pausing and cancelling: it blocks while playback is busy and
    // answers false once the token is cancelled.
    const platform::BoundedFileRead read =
        platform::readBoundedFile(url.path(), kMaxFileBytes, kReadChunkBytes, [&] { return waitOutPause(token, pause); });
    if (read.status != Status::ok || token.isCancelled()) return std::nullopt;
    return decode(read.bytes, token);
}

// Scans bytes, not characters. That works because C2 and EF never occur as continuation bytes in
// UTF-8: U+0085 is C2 85 and is found, while the no-break space C2 A0 passes.
bool containsControlCharacters(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return true;
        if (c == 0x7F) return true;
        // U+0080..U+009F are C2 80..C2 9F; U+FFFD is EF BF BD.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80)
            return true;
        // substr stops at the end of the text, so an EF among the last bytes is compared without
        // reading past them.
        if (c == 0xEF && text.substr(i, 3) == "\xEF\xBF\xBD") return true;
    }
    return false;
}

// The extension alone picks the parser, and anything but "ass" or "ssa" is read as SRT. An empty
// cue list becomes none, so a caller that gets a list always has a cue to show.
std::optional<std::vector<CaptionSRT::ParsedCue>> readCues(const platform::Url& url, const Cancellation& token,
                                                           const PauseProbe& pause) {
    const auto text = readText(url, token, pause);
    if (!text || token.isCancelled()) return std::nullopt;
    const std::string extension = url.lowercasePathExtension();
    auto cues = (extension == "ass" || extension == "ssa") ? CaptionSRT::parseASS(*text) : CaptionSRT::parse(*text);
    if (cues.empty()) return std::nullopt;
    return cues;
}

// Does not look at the extension: only blocks with a "-->" timing line give events, whatever the
// file is called.
std::optional<std::vector<CaptionRenderEvent>> readTextBlocks(const platform::Url& url, const Cancellation& token,
                                                              const PauseProbe& pause, bool bilingual) {
    const auto text = readText(url, token, pause);
    if (!text || token.isCancelled()) return std::nullopt;
    auto events = parseRenderEvents(*text, bilingual);
    if (events.empty()) return std::nullopt;
    return events;
}

// ---- SRT blocks as caption events -----------------------------------------------------

std::vector<CaptionRenderEvent> parseRenderEvents(std::string_view text, bool bilingual) {
    std::vector<CaptionRenderEvent> events;
    std::vector<std::string> block;
    std::size_t at = 0;
    // The equal sign gives an empty text, or one ending in a line break, a last empty line; the
    // break below then ends the loop.
    while (at <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        // A line of spaces ends a block just like an empty one. Several in a row hand over an
        // empty block, which adds nothing.
        if (caption_text::trimmed(line).empty()) parseRenderEventBlock(block, bilingual, events);
        else block.emplace_back(line);
        if (end == text.size()) break;
        // "\r\n" is one line end; a lone "\r" is one too.
        at = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    }
    // The last block often has no blank line after it and would be lost without this call.
    parseRenderEventBlock(block, bilingual, events);
    return events;
}

void parseRenderEventBlock(std::vector<std::string>& block, bool bilingual, std::vector<CaptionRenderEvent>& events) {
    std::vector<std::string> lines;
    // Swapping first empties the caller's block on every return below, so a rejected block cannot
    // leak its lines into the next one.
    lines.swap(block);
    // Lines ahead of the timing line, usually the cue number, are skipped unread, so blocks
    // without a number work too.
    const auto timing = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return contains(l, "-->"); });
    if (timing == lines.end()) return;
    const std::string_view timingLine = *timing;
    const auto arrow = timingLine.find("-->");
    if (contains(timingLine.substr(arrow + 3), "-->")) return;
    const auto start = CaptionSRT::parseTime(timingLine.substr(0, arrow));
    // Some files put position settings after the end time, so only the part up to the first blank
    // is parsed. The trimmed text needs its own variable, because the view taken from it must not
    // outlive it.
    const std::string rest = caption_text::trimmed(timingLine.substr(arrow + 3));
    const auto end = CaptionSRT::parseTime(std::string_view(rest).substr(0, rest.find_first_of(" \t")));
    // Cues with an unreadable time, no length or a negative length are dropped.
    if (!start || !end || !(*start < *end)) return;
    std::vector<std::string> texts;
    for (auto it = timing + 1; it != lines.end(); ++it) {
        std::string line = caption_text::trimmed(*it);
        if (!line.empty()) texts.push_back(std::move(line));
    }
    if (texts.empty()) return;
    auto joined = [](auto first, auto last) {
        std::string out;
        for (auto it = first; it != last; ++it) out += (out.empty() ? "" : " ") + *it;
        return out;
    };
    // For "Bonjour", "le monde", "Hello world" the event's text is "Hello world" and its
    // translation "Bonjour le monde". A single line cannot be split, so it becomes the text with
    // no translation.
    if (bilingual && texts.size() > 1) {
        events.push_back({*start, *end, texts.back(), joined(texts.begin(), texts.end() - 1)});
    } else {
        events.push_back({*start, *end, joined(texts.begin(), texts.end()), std::nullopt});
    }
}

// ---- the files queue ------------------------------------------------------------------

const platform::QueuePtr& filesQueue() {
    // C++ runs this initialisation once even when several threads arrive together. The queue is
    // serial, so two file jobs never read at the same time.
    static const platform::QueuePtr queue = platform::makeSerialQueue(caption_queues::kFiles, platform::Qos::utility);
    return queue;
}

void findGeneratedSidecarsAsync(const platform::Url& mediaURL, const std::shared_ptr<Cancellation>& token,
                                PauseProbe pause, std::function<void(std::vector<platform::Url>)> completion) {
    // The URL and probe are captured by value, since the caller's own may be gone when the queue
    // gets to the work. A cancelled search gives an empty list, the same as finding nothing.
    onIOQueue<std::vector<platform::Url>>(
        token, {},
        [mediaURL, pause = std::move(pause)](const Cancellation& t) { return findGeneratedSidecars(mediaURL, t, pause); },
        std::move(completion));
}

void readCuesAsync(const platform::Url& url, const std::shared_ptr<Cancellation>& token, PauseProbe pause,
                   std::function<void(std::optional<std::vector<CaptionSRT::ParsedCue>>)> completion) {
    // None stands for cancelled as well as for unreadable; a caller that must tell them apart has
    // to ask its token.
    onIOQueue<std::optional<std::vector<CaptionSRT::ParsedCue>>>(
        token, std::nullopt, [url, pause = std::move(pause)](const Cancellation& t) { return readCues(url, t, pause); },
        std::move(completion));
}

void readRenderEventsAsync(const platform::Url& url, const std::shared_ptr<Cancellation>& token, PauseProbe pause,
                           bool bilingual,
                           std::function<void(std::optional<std::vector<CaptionRenderEvent>>)> completion) {
    onIOQueue<std::optional<std::vector<CaptionRenderEvent>>>(
        token, std::nullopt,
        [url, pause = std::move(pause), bilingual](const Cancellation& t) {
            return readTextBlocks(url, t, pause, bilingual);
        },
        std::move(completion));
}

}  // namespace CaptionSubtitleFiles
