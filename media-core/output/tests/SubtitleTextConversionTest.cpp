// Subtitle text to ASS: inline tags and braces, time formats, whole SubRip
// and WebVTT files (cue numbers, settings, blank and overlapping cues), plain
// cues of embedded tracks, and the cut that never splits a character.
#include "output/SubtitleTextConversion.hpp"

#include <gtest/gtest.h>

namespace {

using qx::assFromSrtText;
using qx::assTimeFromSeconds;
using qx::plainTextToAssDialogue;
using qx::srtTimestampSeconds;

// Braces in the source are escaped so that they show as text, while the braces added for converted
// tags stay live. The row with \pos has both: its own block comes out escaped, and the <i> beside
// it becomes a working override.
TEST(SubtitleInlineTags, Table) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Hello {world}", "Hello \\{world\\}"},
        {"<I>a</i>", "{\\i1}a{\\i0}"},
        {"<b>B</B> <u>U</u>", "{\\b1}B{\\b0} {\\u1}U{\\u0}"},
        {"<font color=red>x</font>", "x"},
        {"a < b > c", "a  c"},                  // a short "tag" of spaces goes as well
        {"1 < 2", "1 < 2"},                     // no closing bracket
        {"<>", "<>"},                           // empty tag stays
        {"fish &amp; chips", "fish &amp; chips"},  // entities are passed through
        {"{\\pos(1,2)}<i>x</i>", "\\{\\pos(1,2)\\}{\\i1}x{\\i0}"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(QXSubtitleInlineTagsToASS(c.in), c.out) << c.in;
    // The two lengths mark the limit for what counts as a tag: 64 characters between the brackets
    // are removed, 65 leave the text untouched.
    const std::string longTag = "<" + std::string(65, 'x') + ">y";
    EXPECT_EQ(QXSubtitleInlineTagsToASS(longTag), longTag);
    const std::string tag64 = "<" + std::string(64, 'x') + ">y";
    EXPECT_EQ(QXSubtitleInlineTagsToASS(tag64), "y");
}

TEST(SubtitleTimes, FormatAndParse) {
    // 3725.456 s is 1 h, 2 min and 5.456 s, and the last part rounds to 5.46 because ASS times
    // have hundredths only.
    EXPECT_EQ(assTimeFromSeconds(3725.456), "1:02:05.46");
    EXPECT_EQ(assTimeFromSeconds(0), "0:00:00.00");
    EXPECT_EQ(assTimeFromSeconds(-4), "0:00:00.00");
    EXPECT_EQ(assTimeFromSeconds(1e300), "5965:13:56.47");  // clamped to 2^31-1 hundredths
    // Two or three colon-separated fields are accepted, with a comma or a point before the
    // fraction. Anything else gives 0, so a caller cannot tell a malformed time from a real zero.
    const struct {
        const char* in;
        double seconds;
    } cases[] = {{"00:01:02,500", 62.5}, {"01:02.5", 62.5}, {"62", 0}, {"1:00:00.000", 3600},
                 {"00:00:01.5 ", 1.5},   {"a:b:c", 0},      {"1:2:3:4", 0}, {"00:00:nan", 0}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(srtTimestampSeconds(c.in), c.seconds) << c.in;
}

// Returns what follows the events' format line, so the tables need not repeat the header. If that
// line is missing, npos + 1 wraps to 0 and the whole script comes back, which makes the comparison
// fail with the script in the message.
std::string eventsOf(const std::string& script) {
    const std::size_t at = script.find("Format: Layer");
    return script.substr(script.find('\n', at) + 1);
}

// Lines of one cue are joined with \N into a single event. A cue number must not leak into the
// text of the cue before it, and a cue without text yields no event, so the "blank text" row keeps
// only its second cue.
TEST(SubtitleSrtToAss, Files) {
    const struct {
        const char* name;
        const char* in;
        const char* events;
    } cases[] = {
        {"numbered", "1\n00:00:01,000 --> 00:00:02,500\nHello\n\n2\n00:00:03,000 --> 00:00:04,000\n<i>Two</i>\nlines\n",
         "Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,Hello\n"
         "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,{\\i1}Two{\\i0}\\Nlines\n"},
        {"no number", "00:00:01,000 --> 00:00:02,000\nX\n", "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,X\n"},
        {"webvtt settings", "WEBVTT\n\ncue-1\n00:01.000 --> 00:02.000 align:start line:0\nV\n",
         "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,V\n"},
        {"blank text", "1\n00:00:01,000 --> 00:00:02,000\n\n2\n00:00:03,000 --> 00:00:04,000\nY\n",
         "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,Y\n"},
        {"overlapping cues kept", "00:00:01,000 --> 00:00:05,000\nA\n\n00:00:02,000 --> 00:00:03,000\nB\n",
         "Dialogue: 0,0:00:01.00,0:00:05.00,Default,,0,0,0,,A\nDialogue: 0,0:00:02.00,0:00:03.00,Default,,0,0,0,,B\n"},
        {"garbage skipped", "junk\nmore junk\n\n00:00:01,000 --> 00:00:02,000\nZ\n",
         "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Z\n"},
        {"braces escaped", "00:00:01,000 --> 00:00:02,000\n{\\an8}top\n",
         "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,\\{\\an8\\}top\n"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        const std::string script = assFromSrtText(c.in);
        // Checked for the empty input as well: it still gives a complete header, just without
        // events.
        EXPECT_EQ(script.rfind(qx::kSubRipScriptHeader, 0), 0u) << c.name;
        EXPECT_EQ(eventsOf(script), c.events) << c.name;
    }
}

TEST(SubtitleSrtToAss, LongCueIsCutAndLaterLinesDropped) {
    std::string line(10240, 'a');
    line += "tail";
    const std::string script = assFromSrtText("00:00:01,000 --> 00:00:02,000\n" + line + "\nsecond line\n");
    const std::string events = eventsOf(script);
    // The searched field separator is 9 characters long, so adding 9 lands on the first character
    // of the cue text.
    const std::string text = events.substr(events.find(",,0,0,0,,") + 9);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of over 10000
    // characters.
    EXPECT_TRUE(text == std::string(10240, 'a') + "\n");  // the second line is consumed, not appended
}

// The order number opens the line and advances only when a line is produced: 7 is used and becomes
// 8, then the blank cue returns no value and leaves it at 8. Each line is trimmed and empty ones
// are dropped before joining.
TEST(SubtitlePlainCue, EventLines) {
    std::int64_t order = 7;
    EXPECT_EQ(plainTextToAssDialogue("  <b>Hi</b> \n\n  there\r\n", order), "7,0,Default,,0,0,0,,{\\b1}Hi{\\b0}\\Nthere");
    EXPECT_EQ(order, 8);
    EXPECT_FALSE(plainTextToAssDialogue(" \n\t\n", order).has_value());
    EXPECT_EQ(order, 8);
}

// Limits count UTF-16 units although the strings are UTF-8. The thumbs-up takes 2 units and its
// skin tone 2 more, so "ab" plus the bare thumb would fit the limit of 4, yet the whole emoji
// goes. Likewise "abe" fits in 3, but would lose its accent.
TEST(SubtitleUtf16Cut, Table) {
    const struct {
        std::string in;
        std::size_t limit;
        std::string out;
    } cases[] = {
        {"abcdef", 4, "abcd"},
        {"ab\xF0\x9F\x98\x80z", 3, "ab"},                 // a surrogate pair is never split
        {"ab\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBBz", 4, "ab"},  // emoji with its skin tone
        {"abc", 3, "abc"},
        {"abe\xCC\x81z", 3, "ab"},  // a base letter keeps its combining accent
    };
    for (const auto& c : cases) {
        // The cut works in place, so each row's constant input is copied first.
        std::string s = c.in;
        qx::cutToUtf16Units(s, c.limit);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

}  // namespace
