/*
 * Checks the caption text helpers through tables of literal input and expected output. Timed
 * events are written as SRT documents or ASS event lines, and both formats are read back into cues
 * whose text is one cleaned line. The tests share no state, so they run in any order. The
 * round-trip test joins the two halves: what the writers produce must come back with the same
 * text, and with times changed only by rounding.
 */
#include "captions/CaptionSRT.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using CaptionSRT::ParsedCue;

// The time is rounded to whole milliseconds before it is split into fields, so a carry runs
// through: 59.9996 s is 59999.6 ms, becomes 60000 ms and prints as one minute. Hours may take
// three digits, while negative, non-finite and huge values such as 1e14 print as zero.
TEST(CaptionSRT, FormatTime) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {3661.5, "01:01:01,500"}, {0.0004, "00:00:00,000"}, {0.0005, "00:00:00,001"}, {360000, "100:00:00,000"},
        {-1, "00:00:00,000"},     {inf, "00:00:00,000"},    {std::nan(""), "00:00:00,000"}, {59.9996, "00:01:00,000"},
        {1e14, "00:00:00,000"},   {0, "00:00:00,000"},
    };
    for (const auto& c : cases) EXPECT_EQ(CaptionSRT::formatTime(c.seconds), c.text) << c.seconds;
}

// Numbers are given on writing, so the three survivors of six events are 1, 2 and 3 without holes.
// An event needs a start that is not negative and a measurable length. The translation stands
// above the source; an empty one adds no line, since a blank line would end the block.
TEST(CaptionSRT, DocumentNumbersOnlyWritableEvents) {
    const std::vector<CaptionRenderEvent> events = {
        {5, 5, "skipped", std::nullopt},
        {1, 2.5, "Hello", std::string("Bonjour")},
        {3, 4, "Plain", std::string()},
        {-1, 2, "negative", std::nullopt},
        {6, 6.0000001, "same microsecond", std::nullopt},
        {7, 8, "two\nlines", std::nullopt},
    };
    EXPECT_EQ(CaptionSRT::srtText(events),
              "1\n00:00:01,000 --> 00:00:02,500\nBonjour\nHello\n\n"
              "2\n00:00:03,000 --> 00:00:04,000\nPlain\n\n"
              "3\n00:00:07,000 --> 00:00:08,000\ntwo\nlines\n\n");
    EXPECT_EQ(CaptionSRT::srtText({}), "");
}

TEST(CaptionSRT, HasContent) {
    EXPECT_FALSE(CaptionSRT::hasContent({}));
    EXPECT_FALSE(CaptionSRT::hasContent({{5, 5, "text", std::nullopt}}));
    EXPECT_FALSE(CaptionSRT::hasContent({{1, 2, " \n\u3000", std::string("\t")}}));
    EXPECT_TRUE(CaptionSRT::hasContent({{1, 2, " ", std::string("Salut")}}));
    EXPECT_TRUE(CaptionSRT::hasContent({{5, 5, "x", std::nullopt}, {1, 2, "ok", std::nullopt}}));
}

// Hours may be left out: 02:03,5 is 2 * 60 + 3.5 = 123.5. Minutes and seconds must stay below 60,
// but hours may go past 99. Blanks around the whole time are dropped, while a blank or sign inside
// it makes it unreadable.
TEST(CaptionSRT, ParseTime) {
    const struct {
        const char* text;
        std::optional<double> seconds;
    } cases[] = {
        {"01:02:03,500", 3723.5}, {"01:02:03.5", 3723.5}, {"02:03,5", 123.5},      {"0:00:01.50", 1.5},
        {" 00:00:02,000\t", 2.0}, {"100:00:00,000", 360000}, {"01:60:00,000", {}}, {"00:00:60,000", {}},
        {"1:x", {}},              {"", {}},               {"1:2:3:4", {}},          {":01,000", {}},
        {"-1:00:00", {}},         {"00:-1:00", {}},       {"00:00:-1", {}},         {"00:00:nan", {}},
        {"00:00:inf", {}},        {"99999999999999999999:00:00", {}},               {"00:01: 2", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(CaptionSRT::parseTime(c.text), c.seconds) << c.text;
}

TEST(CaptionSRT, ParseSRTVariants) {
    // Each document below must give these same two cues, whatever its counters, line ends, blank
    // separator or extra text after the end time. The byte order mark in the last one does no harm
    // because it sits on the counter line.
    const std::vector<ParsedCue> expected = {{1, 2, "Hello world"}, {3, 4.5, "Second"}};
    const char* documents[] = {
        "1\n00:00:01,000 --> 00:00:02,000\nHello\nworld\n\n2\n00:00:03,000 --> 00:00:04,500\nSecond\n",
        "00:00:01,000 --> 00:00:02,000\nHello\nworld\n\n00:00:03,000 --> 00:00:04,500\nSecond",
        "1\r\n00:00:01,000 --> 00:00:02,000\r\nHello\r\nworld\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,500\r\nSecond\r\n",
        "1\r00:00:01,000 --> 00:00:02,000\rHello\rworld\r\r2\r00:00:03,000 --> 00:00:04,500\rSecond\r",
        "\xEF\xBB\xBF" "1\n00:00:01,000 --> 00:00:02,000\nHello\nworld\n \t\n2\n00:00:03,000 --> 00:00:04,500 X1:10\nSecond\n",
    };
    for (const char* doc : documents) EXPECT_EQ(CaptionSRT::parse(doc), expected) << doc;

    // A BOM right before a timing line makes that block unreadable.
    EXPECT_EQ(CaptionSRT::parse("\xEF\xBB\xBF" "00:00:01,000 --> 00:00:02,000\nHi\n\n00:00:03,000 --> 00:00:04,000\nYo\n"),
              (std::vector<ParsedCue>{{3, 4, "Yo"}}));
    // Unordered or unreadable times, blocks without text, two arrows: dropped; file order kept.
    EXPECT_EQ(CaptionSRT::parse("00:00:05,000 --> 00:00:06,000\nlate\n\n"
                                "00:00:02,000 --> 00:00:01,000\nbackwards\n\n"
                                "00:00:01,000 --> 00:00:02,000\n[music]\n\n"
                                "00:00:01,000 --> 00:00:02,000 --> 00:00:03,000\ntwo arrows\n\n"
                                "no timing here\n\n"
                                "00:00:01,000 --> 00:00:02,000\nearly\n"),
              (std::vector<ParsedCue>{{5, 6, "late"}, {1, 2, "early"}}));
}

// The text is the tenth field, so it starts after nine commas and keeps its own; the line with
// only seven is dropped. Unlike SRT cues, these are sorted by start, and equal starts keep file
// order, so 1 to 2.5 stays before 1 to 3.
TEST(CaptionSRT, ParseASS) {
    const char* doc =
        "[Script Info]\nScriptType: v4.00+\n\n[Events]\n"
        "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
        "Dialogue: 0,0:00:05.00,0:00:06.00,Default,,0,0,0,,Later, with, commas\n"
        "  Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,{\\i1}First{\\i0}\\Nline\n"
        "Dialogue: 0,0:00:04.00,0:00:03.00,Default,,0,0,0,,backwards\n"
        "dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,lower case\n"
        "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0\n"
        "Comment: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,comment\n"
        "Dialogue: 0,0:00:01.00,0:00:03.00,Default,,0,0,0,,Same start\\nkept after\r\n";
    EXPECT_EQ(CaptionSRT::parseASS(doc), (std::vector<ParsedCue>{{1, 2.5, "First line"},
                                                                 {1, 3, "Same start kept after"},
                                                                 {5, 6, "Later, with, commas"}}));
}

// Markup is cut from an opener to the next closer, so <<b>x leaves x, while an unclosed opener or
// an empty <> stays as text. Line breaks and runs of blanks shrink to one space. Only a dash at
// the very start goes, which is why the second speaker's dash remains.
TEST(CaptionSRT, CleanCueText) {
    const struct {
        const char* raw;
        const char* clean;
    } cases[] = {
        {"<i>Hello</i>\n{\\an8}world [music] \u266A", "Hello world"},
        {"- Hi\n- Bye", "Hi - Bye"},
        {"  \n -  Hi", "Hi"},
        {"a<>b", "a<>b"},
        {"a{unclosed", "a{unclosed"},
        {"a[b]c[", "ac["},
        {"x\r\n\r\n  y  \r z", "x y z"},
        {"\u266A\u266A", ""},
        {"<<b>x", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(CaptionSRT::cleanCueText(c.raw), c.clean) << c.raw;
    // The length is passed because a string built from the bare literal would end at the NUL,
    // after three bytes.
    EXPECT_EQ(CaptionSRT::cleanCueText(std::string("nul\0byte", 8)), "nulbyte");
}

// CRLF must become one \N, not two. With a translation the line uses the style Trans and switches
// to Src before the source text; an empty translation counts as none and gives Solo.
TEST(CaptionSRT, AssEscapeAndEventText) {
    EXPECT_EQ(CaptionSRT::assEscape("a{b}\\c\nd"), "a\\{b\\}\\\\c\\Nd");
    EXPECT_EQ(CaptionSRT::assEscape("x\r\ny\rz"), "x\\Ny\\Nz");
    EXPECT_EQ(CaptionSRT::assEventText(7, "Hi", std::nullopt), "7,0,Solo,,0,0,0,,Hi");
    EXPECT_EQ(CaptionSRT::assEventText(0, "Hi", std::string("Salut")), "0,0,Trans,,0,0,0,,Salut\\N{\\rSrc}Hi");
    EXPECT_EQ(CaptionSRT::assEventText(3, "Hi", std::string()), "3,0,Solo,,0,0,0,,Hi");
}

// The last .ai. in the name is the one that counts, so a.b.ai.x.ai.yue.srt belongs to a.b.ai.x.
// One or two tags of letters and hyphens may follow; three tags, an empty one or a digit give no
// result.
TEST(CaptionSRT, SidecarNames) {
    using Name = CaptionSRT::SidecarName;
    EXPECT_EQ(CaptionSRT::sidecarLanguageTag("film.mkv.ai.en.srt"), (Name{"film.mkv", {"en"}}));
    EXPECT_EQ(CaptionSRT::sidecarLanguageTag("Film.MKV.AI.zh-Hans.en.SRT"), (Name{"Film.MKV", {"zh-Hans", "en"}}));
    EXPECT_EQ(CaptionSRT::sidecarLanguageTag("a.b.ai.x.ai.yue.srt"), (Name{"a.b.ai.x", {"yue"}}));
    for (const char* name : {"film.ai.xx1.srt", ".ai.en.srt", "film.ai.en.fr.de.srt", "film.ai.en.ass", "film.ai..srt",
                             "film.ai.en..srt", "film.srt", "srt", "film.ai.en/x.srt"})
        EXPECT_EQ(CaptionSRT::sidecarLanguageTag(name), std::nullopt) << name;
}

// What the engine writes reads back the same: SRT documents, and ASS event
// lines as the generated track receives them.
TEST(CaptionSRT, RoundTrips) {
    const std::vector<CaptionRenderEvent> events = {
        {0.2, 1.04, "Hello world", std::nullopt},
        {1.5, 3.999, "\u4F60\u597D\u3002", std::nullopt},
        {3661.5, 3663, "Late, very late", std::nullopt},
    };
    const auto cues = CaptionSRT::parse(CaptionSRT::srtText(events));
    ASSERT_EQ(cues.size(), events.size());
    for (std::size_t i = 0; i < cues.size(); ++i) {
        // SRT holds whole milliseconds, so rounding moves a time by at most half of one.
        EXPECT_NEAR(cues[i].start, events[i].start, 0.0005);
        EXPECT_NEAR(cues[i].end, events[i].end, 0.0005);
        EXPECT_EQ(cues[i].text, events[i].source);
    }
    // Bilingual events read back as one line: translation then source.
    const auto bilingual = CaptionSRT::parse(CaptionSRT::srtText({{1, 2, "Hello", std::string("Bonjour")}}));
    EXPECT_EQ(bilingual, (std::vector<ParsedCue>{{1, 2, "Bonjour Hello"}}));

    // An ASS dialogue line built from the event text reads back to the source.
    for (const auto& event : events) {
        // The event text begins with 0,0,Solo,,0,0,0,, which is 17 characters; cutting them off
        // leaves the bare text for the tenth field. The Trans prefix used further down is one
        // longer, hence 18 there.
        const std::string line = "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,," +
                                 CaptionSRT::assEventText(0, event.source, std::nullopt).substr(17);
        const auto parsed = CaptionSRT::parseASS(line);
        ASSERT_EQ(parsed.size(), 1u) << line;
        EXPECT_EQ(parsed[0].text, event.source);
    }
    // The bilingual line keeps both texts; the style switch is an override block.
    const std::string two = "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,," +
                            CaptionSRT::assEventText(0, "Hello", std::string("Bonjour")).substr(18);
    EXPECT_EQ(CaptionSRT::parseASS(two), (std::vector<ParsedCue>{{1, 2, "Bonjour Hello"}}));
}

TEST(CaptionSRT, HostileInputStaysLinear) {
    // Long runs of openers without closers, and a long line of commas.
    const std::string opens(200000, '{');
    // A search that ran to the end again from each opener would need about 200000 * 200000 / 2 =
    // 20 billion steps, so a slow scan shows as a test that hardly ends.
    EXPECT_EQ(CaptionSRT::cleanCueText(opens), opens);
    const std::string tags(200000, '<');
    EXPECT_EQ(CaptionSRT::cleanCueText(tags).size(), tags.size());
    const std::string commas = "Dialogue: " + std::string(100000, ',');
    EXPECT_TRUE(CaptionSRT::parseASS(commas).empty());
    std::string arrows;
    for (int i = 0; i < 20000; ++i) arrows += "-->\n";
    EXPECT_TRUE(CaptionSRT::parse(arrows).empty());
}

}  // namespace
