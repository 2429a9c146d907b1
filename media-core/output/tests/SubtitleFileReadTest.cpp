// External subtitle files: what is refused (FIFOs, folders, oversized,
// too many lines, binary noise) and why, without ever blocking on the file,
// and what is read (UTF-8, a detected legacy encoding, UTF-16, UTF-32).
#include "output/SubtitleFileRead.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace {

using qx::SubtitleLoadFailure;
namespace fs = std::filesystem;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before any reader opens it. The string's own length is written, so zero bytes inside it survive.
void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(SubtitleFileRead, RefusalsAndReads) {
    brimlo::testing::ScratchDir dir;
    const fs::path fifo = dir.path() / "pipe.srt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: a blocking open would wait forever
    // The folder carries the .srt extension too, so its name cannot be what gets it refused.
    const fs::path folder = dir.path() / "folder.srt";
    fs::create_directory(folder);
    const fs::path huge = dir.path() / "huge.srt";
    {
        std::ofstream(huge).put('x');
        // 5 * 2^30 is 5368709120, which does not fit in 32 bits, hence the 64-bit operand.
        fs::resize_file(huge, std::uint64_t{5} << 30);  // sparse: never read
    }
    // A fixed seed gives the same 4096 bytes on every run, so the encoding verdict cannot vary.
    std::mt19937 rng(7);
    std::string noise(4096, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    write(dir.path() / "noise.srt", noise);
    // These two files sit on either side of the line limit: 1000000 newlines are read, one more is
    // refused.
    write(dir.path() / "lines-ok.srt", std::string(1000000, '\n'));
    write(dir.path() / "lines-over.srt", std::string(1000001, '\n'));
    write(dir.path() / "empty.srt", "");
    // The literal is split after the byte order mark because a hex escape takes every hex digit
    // that follows, here the cue number 1.
    write(dir.path() / "utf8.srt", "\xEF\xBB\xBF" "1\n00:00:01,000 --> 00:00:02,000\nCaf\xC3\xA9\n");
    write(dir.path() / "latin1.srt",
          "1\n00:00:01,000 --> 00:00:02,000\nLe caf\xE9 est tr\xE8s bon, \xE0 bient\xF4t. "
          "Gar\xE7on, o\xF9 est la biblioth\xE8que? \xC7" "a va tr\xE8s bien.\n");
    // The explicit length is needed because construction from a plain C string would stop at the
    // first zero byte. Six bytes are the mark plus two 2-byte units.
    write(dir.path() / "utf16.srt", std::string("\xFF\xFE" "A\0\n\0", 6));
    // This mark begins with FF FE, the whole UTF-16 mark, so the two zero bytes after it must be
    // considered before choosing UTF-16.
    write(dir.path() / "utf32le.srt", std::string("\xFF\xFE\0\0" "A\0\0\0\n\0\0\0", 12));
    write(dir.path() / "utf32be.srt", std::string("\0\0\xFE\xFF" "\0\0\0A\0\0\0\n", 12));

    const struct {
        const char* name;
        SubtitleLoadFailure failure;
        const char* text;  // expected start of the text when read
    } cases[] = {
        {"pipe.srt", SubtitleLoadFailure::unreadable, nullptr},
        {"folder.srt", SubtitleLoadFailure::unreadable, nullptr},
        {"missing.srt", SubtitleLoadFailure::unreadable, nullptr},
        {"empty.srt", SubtitleLoadFailure::unreadable, nullptr},
        {"huge.srt", SubtitleLoadFailure::tooLarge, nullptr},
        {"noise.srt", SubtitleLoadFailure::encoding, nullptr},
        {"lines-over.srt", SubtitleLoadFailure::tooManyLines, nullptr},
        {"lines-ok.srt", SubtitleLoadFailure::none, "\n\n"},
        {"utf8.srt", SubtitleLoadFailure::none, "1\n00:00:01,000"},
        {"latin1.srt", SubtitleLoadFailure::none, "1\n00:00:01,000 --> 00:00:02,000\nLe caf\xC3\xA9"},
        {"utf16.srt", SubtitleLoadFailure::none, "A\n"},
        {"utf32le.srt", SubtitleLoadFailure::none, "A\n"},
        {"utf32be.srt", SubtitleLoadFailure::none, "A\n"},
    };
    for (const auto& c : cases) {
        const qx::SubtitleFileText r = qx::readSubtitleFile((dir.path() / c.name).string());
        EXPECT_EQ(r.failure, c.failure) << c.name;
        if (c.text) {
            // Searching backwards from position 0 can only match at the start, so this is a prefix
            // test.
            EXPECT_EQ(r.text.rfind(c.text, 0), 0u) << c.name;
        }
    }
    EXPECT_STREQ(qx::subtitleLoadReasonKey(SubtitleLoadFailure::tooManyLines), "subtitle.load.reason.tooManyLines");
}

}  // namespace
