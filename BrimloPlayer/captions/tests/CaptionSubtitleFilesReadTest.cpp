// Reading subtitle files: the encodings detected, the size limit, what is
// refused (FIFOs, binary data), the generated caption files of a media and
// the one for a language choice, SRT blocks as caption events, cancellation
// and the pause probe.
#include "captions/CaptionSubtitleFiles.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/RunLoop.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
namespace files = CaptionSubtitleFiles;
using platform::Url;
using namespace std::chrono_literals;

// Exercises the reading side of subtitle files: bytes on disk are decoded to text, text is parsed
// into cues or render events, and the generated caption files beside a media file are found by
// name. Tests write small files into a scratch folder or use the encoding fixtures, and pass them
// as file URLs. The reading calls take a cancellation token and a pause probe, and a refusal or
// cancellation comes back as an empty result. Queued requests answer on the main thread, so the
// last test runs a loop to receive them.
void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

Url url(const fs::path& path) { return Url::fileURL(path.string()); }

const files::Cancellation& live() {
    static const files::Cancellation token;
    return token;
}

TEST(CaptionSubtitleFilesRead, EveryEncodingOfTheFixturesReadsToTheSameCues) {
    const fs::path dir = CAPTION_ENCODINGS_DIR;
    const struct {
        const char* name;
        const char* firstCue;
        std::size_t count;
    } cases[] = {
        {"utf8.srt", "Hello there, this is the first line.", 3},
        {"utf8-mark.srt", "Hello there, this is the first line.", 3},
        {"utf16le-mark.srt", "Hello there, this is the first line.", 3},
        {"utf16be-mark.srt", "Hello there, this is the first line.", 3},
        {"utf16le.srt", "Hello there, this is the first line.", 3},
        {"utf16be.srt", "Hello there, this is the first line.", 3},
        {"utf32le-mark.srt", "Hello there, this is the first line.", 3},
        {"windows-1252.srt", "Le café est très bon, à bientôt.", 5},
        {"windows-1252-eof.srt", "Le café est très bon, à bientôt.", 5},
        {"windows-1251.srt", "Привет, как у тебя дела сегодня?", 5},
        {"gb18030.srt", "你好，今天天气很好。", 5},
        {"big5.srt", "你好，今天天氣很好。", 5},
        {"shift_jis.srt", "こんにちは、今日はいい天気ですね。", 5},
        {"euc-kr.srt", "안녕하세요, 오늘 날씨가 정말 좋네요.", 5},
    };
    for (const auto& c : cases) {
        const auto text = files::readText(url(dir / c.name), live(), {});
        ASSERT_TRUE(text) << c.name;
        // rfind at position 0 is a starts-with test. A UTF-8 mark left in the text would put three
        // bytes before the 1 and fail it.
        EXPECT_EQ(text->rfind("1\r\n", 0), 0u) << c.name << ": no mark or stray byte before the text";
        EXPECT_FALSE(files::containsControlCharacters(*text)) << c.name;
        const auto cues = files::readCues(url(dir / c.name), live(), {});
        ASSERT_TRUE(cues) << c.name;
        EXPECT_EQ(cues->size(), c.count) << c.name;
        EXPECT_EQ(cues->front().text, c.firstCue) << c.name;
    }
}

TEST(CaptionSubtitleFilesRead, RefusesWhatIsNotABoundedSubtitleText) {
    brimlo::testing::ScratchDir dir;
    const std::string cue = "1\n00:00:01,000 --> 00:00:02,000\nHi\n";
    std::string full = cue;
    // Padding with newlines brings the file to exactly the limit without adding cues; over.srt is
    // one byte longer, so the two files pin both sides of the boundary.
    full.resize(files::kMaxFileBytes, '\n');
    write(dir.path() / "limit.srt", full);
    write(dir.path() / "over.srt", full + "\n");
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.srt").c_str(), 0600), 0);  // a blocking open would wait for a writer
    // The explicit length keeps the zero bytes; without it the string would end after the first
    // byte.
    write(dir.path() / "binary.srt", std::string("\x01\x00\x02\x00\x03\x00 no cues here", 20));
    // A valid cue comes first, so the refusal has to come from the ten bytes after it, which are
    // not valid UTF-8.
    write(dir.path() / "control.srt", cue + "\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8A");

    const auto limit = files::readText(url(dir.path() / "limit.srt"), live(), {});
    ASSERT_TRUE(limit) << "a file of exactly 32 MiB is read";
    EXPECT_EQ(limit->size(), files::kMaxFileBytes);
    for (const char* name : {"over.srt", "pipe.srt", "binary.srt", "missing.srt"})
        EXPECT_FALSE(files::readText(url(dir.path() / name), live(), {})) << name;
    EXPECT_FALSE(files::readCues(url(dir.path() / "control.srt"), live(), {}))
        << "a legacy decoding that yields control characters is not a text";
    EXPECT_FALSE(files::readText(url(dir.path()), live(), {})) << "a folder";
}

TEST(CaptionSubtitleFilesRead, CancellationAndThePauseProbeStopAReadBetweenChunks) {
    brimlo::testing::ScratchDir dir;
    std::string big = "1\n00:00:01,000 --> 00:00:02,000\nHi\n";
    big.resize(4 * files::kReadChunkBytes, '\n');
    write(dir.path() / "big.srt", big);

    files::Cancellation cancelled;
    cancelled.cancel();
    EXPECT_FALSE(files::readText(url(dir.path() / "big.srt"), cancelled, {}));

    // The probe is asked before every chunk; cancelling while it reports busy ends the wait.
    files::Cancellation token;
    int asked = 0;
    // The first two questions are answered with free, the third cancels and reports busy. asked
    // staying at 3 shows that the wait checks the token and does not ask the probe again.
    const auto text = files::readText(url(dir.path() / "big.srt"), token, [&] {
        if (++asked == 3) token.cancel();
        return asked >= 3;
    });
    EXPECT_FALSE(text);
    EXPECT_EQ(asked, 3);

    // A probe that is busy for a while only delays the read.
    files::Cancellation patient;
    int busy = 2;
    EXPECT_TRUE(files::readText(url(dir.path() / "big.srt"), patient, [&] { return busy-- > 0; }));
}

TEST(CaptionSubtitleFilesRead, GeneratedCaptionFilesAndTheOneForALanguageChoice) {
    brimlo::testing::ScratchDir dir;
    // The content is no subtitle, so the search has to go by name: the media name in the same
    // case, then .ai., the language tags, and .srt at the very end.
    for (const char* name : {"Film.mkv", "Film.mkv.ai.en.srt", "Film.mkv.ai.zh-hans.en.srt", "Film.mkv.ai.txt",
                             "Film.mkv.ai.en.srt.bak", "Other.mkv.ai.en.srt", "film.mkv.ai.en.srt"})
        write(dir.path() / name, "x");
    const Url media = url(dir.path() / "Film.mkv");
    const auto found = files::findGeneratedSidecars(media, live(), {});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].lastPathComponent(), "Film.mkv.ai.en.srt");
    EXPECT_EQ(found[1].lastPathComponent(), "Film.mkv.ai.zh-hans.en.srt");
    EXPECT_EQ(found[0].path(), (dir.path() / "Film.mkv.ai.en.srt").string());

    using Tag = std::optional<std::string>;
    // A name has the target before the source, so source en with target zh-hans means
    // .ai.zh-hans.en.srt. A target equal to the source counts as no translation; without a source,
    // the target alone decides.
    const struct {
        Tag source;
        Tag target;
        std::vector<std::string> names;
    } choices[] = {
        {"en", std::nullopt, {"Film.mkv.ai.en.srt"}},
        {"en", "zh-hans", {"Film.mkv.ai.zh-hans.en.srt"}},
        {"en", "en", {"Film.mkv.ai.en.srt"}},
        {std::nullopt, "zh-hans", {"Film.mkv.ai.zh-hans.en.srt"}},
        {std::nullopt, std::nullopt, {"Film.mkv.ai.en.srt"}},
        {"fr", std::nullopt, {}},
    };
    // The reversed list puts the zh-hans file first, so the choice without tags has to prefer the
    // untranslated file and not simply take the first one.
    const std::vector<Url> reversed(found.rbegin(), found.rend());
    for (const auto& c : choices) {
        std::vector<std::string> names;
        for (const auto& u : files::existingSidecar(reversed, media, c.source, c.target))
            names.push_back(u.lastPathComponent());
        EXPECT_EQ(names, c.names) << c.source.value_or("-") << " " << c.target.value_or("-");
    }

    files::Cancellation cancelled;
    cancelled.cancel();
    EXPECT_TRUE(files::findGeneratedSidecars(media, cancelled, {}).empty());
    EXPECT_TRUE(files::findGeneratedSidecars(url(dir.path() / "gone" / "Film.mkv"), live(), {}).empty());
}

// Three of the six blocks survive: block 2 ends before it starts, block 3 has two arrows and block
// 5 has blank text. The others mix CRLF, LF and CR line ends, and the X1 and X2 values after the
// time in block 4 are dropped.
TEST(CaptionSubtitleFilesRead, SrtBlocksBecomeCaptionEvents) {
    const std::string text =
        "1\r\n00:00:01,000 --> 00:00:02,500\r\n你好\r\nHello\r\n\r\n"
        "2\n00:00:05,000 --> 00:00:04,000\nbackwards\n\n"
        "3\n00:00:06,000 --> 00:00:07,000 --> 00:00:08,000\ntwo arrows\n\n"
        "4\r00:00:09,000 --> 00:00:10,000 X1:10 X2:20\r  spaced  \r\r"
        "5\n00:00:11,000 --> 00:00:12,000\n   \n\n"
        "6\n00:00:13,000 --> 00:00:14,000\nlast";
    const auto bilingual = files::parseRenderEvents(text, true);
    ASSERT_EQ(bilingual.size(), 3u);
    // In bilingual mode the first text line becomes the second text of the event and the line
    // after it the main text; a block of one line has just the main text. Without that mode the
    // lines are joined by a space.
    EXPECT_EQ(bilingual[0], (CaptionRenderEvent{1.0, 2.5, "Hello", std::string("你好")}));
    EXPECT_EQ(bilingual[1], (CaptionRenderEvent{9.0, 10.0, "spaced", std::nullopt}));
    EXPECT_EQ(bilingual[2], (CaptionRenderEvent{13.0, 14.0, "last", std::nullopt}));
    const auto plain = files::parseRenderEvents(text, false);
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_EQ(plain[0], (CaptionRenderEvent{1.0, 2.5, "你好 Hello", std::nullopt}));
}

TEST(CaptionSubtitleFilesRead, ControlCharacters) {
    // The check goes by characters, not bytes: the last two letters contain bytes from 0x80 to
    // 0xBF, yet they pass.
    EXPECT_FALSE(files::containsControlCharacters("tab\tline\nreturn\r é 你"));
    // Includes U+0080 and U+009F, the ends of the second control range, and U+FFFD, which decoders
    // put in place of bytes they cannot read. U+00A0, just past the range, is allowed.
    for (const char* bad : {"a\x01", "a\x0B", "a\x0C", "a\x1F", "a\x7F", "a\xC2\x80", "a\xC2\x9F", "a\xEF\xBF\xBD"})
        EXPECT_TRUE(files::containsControlCharacters(bad)) << bad;
    EXPECT_FALSE(files::containsControlCharacters("\xC2\xA0"));
}

TEST(CaptionSubtitleFilesRead, AsyncRequestsAnswerOnTheMainThreadAndACancelledOneAtOnce) {
    platform::RunLoop loop;
    brimlo::testing::ScratchDir dir;
    write(dir.path() / "a.srt", "1\n00:00:01,000 --> 00:00:02,000\nHi\n");

    auto cancelled = files::Cancellation::make();
    cancelled->cancel();
    bool answered = false;
    bool ran = false;
    // The token is cancelled beforehand, so the fallback -1 is delivered before the call returns,
    // without the loop running.
    files::onIOQueue<int>(
        cancelled, -1,
        [&](const files::Cancellation&) {
            ran = true;
            return 1;
        },
        [&](int result) {
            answered = true;
            EXPECT_EQ(result, -1);
        });
    EXPECT_TRUE(answered) << "without queueing anything";
    EXPECT_FALSE(ran);

    std::optional<std::vector<CaptionSRT::ParsedCue>> cues;
    bool done = false;
    files::readCuesAsync(url(dir.path() / "a.srt"), files::Cancellation::make(), {}, [&](auto result) {
        EXPECT_TRUE(platform::isMainThread());
        cues = std::move(result);
        done = true;
    });
    ASSERT_TRUE(loop.runUntil([&] { return done; }, 10s));
    ASSERT_TRUE(cues);
    EXPECT_EQ(cues->front().text, "Hi");

    // Cancelled while the work runs: the work's result is dropped.
    auto token = files::Cancellation::make();
    std::optional<int> result;
    files::onIOQueue<int>(
        token, -1,
        [&](const files::Cancellation&) {
            // The work cancels its own token and still returns 1; the expected -1 shows that the
            // token is checked again after the work.
            token->cancel();
            return 1;
        },
        [&](int r) { result = r; });
    ASSERT_TRUE(loop.runUntil([&] { return result.has_value(); }, 10s));
    EXPECT_EQ(result, -1);
}

}  // namespace
