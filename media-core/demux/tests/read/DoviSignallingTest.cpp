// The Dolby Vision signalling our FFmpeg's MP4 and MPEG-TS demuxers add, read
// through the demuxer: which stream is the enhancement layer of which base
// ("qx.dovi.base_id", the dependent disposition) and the enhancement layer's
// HEVC configuration ("qx.dovi.el_config.v1" in the strings metadata).
#include "demux/Demuxer.hpp"
#include "io/DoviParameterBank.hpp"

#include "DoviEditedFixture.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "brimlo/testing/Mp4Edit.hpp"
#include "brimlo/testing/TsForge.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qxtest::dovi;
using brimlo::testing::fixturePath;
namespace mp4 = brimlo::testing::mp4;
namespace ts = brimlo::testing::ts;

// An absent entry reads as an empty string, which the case tables below use to mean "no base". A
// present one is the base's id in decimal, such as "256" for PID 0x100.
std::string baseId(const AVStream* st) {
    const AVDictionaryEntry* e = av_dict_get(st->metadata, "qx.dovi.base_id", nullptr, 0);
    return e ? e->value : "";
}

bool dependent(const AVStream* st) { return (st->disposition & AV_DISPOSITION_DEPENDENT) != 0; }

// The strings-metadata entry "qx.dovi.el_config.v1" of a stream; empty when absent.
std::string elConfig(const AVStream* st) {
    const AVPacketSideData* sd = av_packet_side_data_get(
        st->codecpar->coded_side_data, st->codecpar->nb_coded_side_data, AV_PKT_DATA_STRINGS_METADATA);
    if (!sd) return "";
    AVDictionary* dict = nullptr;
    std::string value;
    if (av_packet_unpack_dictionary(sd->data, sd->size, &dict) >= 0) {
        // The entry's text belongs to the dictionary, so it is copied into the string before the
        // dictionary is freed.
        if (const AVDictionaryEntry* e = av_dict_get(dict, "qx.dovi.el_config.v1", nullptr, 0)) value = e->value;
    }
    av_dict_free(&dict);
    return value;
}

// Lowercase, high digit first, so 0x5A gives "5a". The result is compared with the demuxer's entry
// as text, so case and order matter.
std::string hex(const Bytes& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

Bytes fromHex(const std::string& text) {
    Bytes out;
    // Comparing i + 1 with the size, not i with size() - 1, keeps an empty string from wrapping
    // the unsigned value, and leaves out a lone last digit. "5a01" gives 0x5A and 0x01.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(DoviSignalling, Mp4TrackReferenceNamesTheBaseTrack) {
    struct Case {
        const char* name;
        std::function<bool(Bytes&)> edit;
        std::string baseOfTrack1, baseOfTrack2;
    };
    // The 'vdep' with two ids must yield no base at all, not the first of the two. The last id is
    // 2^32 - 1, which would print as -1 if it passed through a signed 32-bit integer. Track 2
    // keeps its own reference to track 1 in each case.
    const Case cases[] = {
        {"as muxed", unchanged, "", "1"},
        {"a 'vdep' of two ids is ignored",
         [](Bytes& f) {
             return mp4::addTrackReference(f, 1, "vdep", {2, 3});
         },
         "", "1"},
        {"the largest track id is kept as it is",
         [](Bytes& f) { return mp4::addTrackReference(f, 1, "vdep", {4294967295u}); }, "4294967295", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EditedOpen open("dovi_p7_dual.mp4", c.edit);
        ASSERT_TRUE(open.ready());
        EXPECT_EQ(baseId(open.stream(0)), c.baseOfTrack1);
        EXPECT_EQ(baseId(open.stream(1)), c.baseOfTrack2);
        // MP4 tracks carry no dependent disposition (only the id names the
        // base); the demuxer marks the enhancement-only track dependent.
        EXPECT_TRUE(dependent(open.stream(1)));
        EXPECT_EQ(elConfig(open.stream(1)), "");
    }
}

TEST(DoviSignalling, Mp4HvcEGivesTheEnhancementLayerConfiguration) {
    const Bytes single = brimlo::testing::readFile(fixturePath("dovi_p7_single.mp4"));
    const auto stored = mp4::sampleEntryChild(single, 1, "hvcE");
    ASSERT_TRUE(stored);
    // Only the length and the first byte decide these cases; the filler just has to come back
    // unchanged. The two variants below each change one property, 22 bytes instead of 23 or a
    // first byte of 0, so a refusal has a single cause.
    Bytes shortest(23, 0x5A);
    shortest[0] = 1;
    Bytes tooShort(shortest.begin(), shortest.end() - 1);
    Bytes version0 = shortest;
    version0[0] = 0;
    // The inner lambda keeps its own copy of the record. Appending leaves an existing 'hvcE' in
    // place, so in a fixture that has one the new box comes second.
    const auto withHvcE = [](const Bytes& record) {
        return [record](Bytes& f) { return mp4::appendToSampleEntry(f, 1, mp4::box("hvcE", record)); };
    };

    struct Case {
        const char* name;
        const char* fixture;
        std::function<bool(Bytes&)> edit;
        std::string config;
    };
    // dovi_p81.mp4 yields no configuration unedited, as the last case checks, so what its other
    // cases read can only come from the appended box.
    const Case cases[] = {
        {"the enhancement layer's record", "dovi_p7_single.mp4", unchanged, hex(*stored)},
        {"a second 'hvcE' replaces the first", "dovi_p7_single.mp4", withHvcE(shortest), hex(shortest)},
        {"23 bytes beginning with 1", "dovi_p81.mp4", withHvcE(shortest), hex(shortest)},
        {"22 bytes are skipped", "dovi_p81.mp4", withHvcE(tooShort), ""},
        {"configurationVersion 0 is ignored", "dovi_p81.mp4", withHvcE(version0), ""},
        {"no 'hvcE'", "dovi_p81.mp4", unchanged, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EditedOpen open(c.fixture, c.edit);
        ASSERT_TRUE(open.ready());
        EXPECT_EQ(elConfig(open.stream(0)), c.config);
    }

    // The text gives back a record the enhancement layer's parameter bank takes.
    EditedOpen open("dovi_p7_single.mp4", unchanged);
    ASSERT_TRUE(open.ready());
    const Bytes record = fromHex(elConfig(open.stream(0)));
    qx::DoviParameterBank bank;
    EXPECT_TRUE(qx::parseHevcConfigRecord(record.data(), record.size(), bank));
    qx::DoviParameterBank::Chain chain;
    // Looking up PPS id 0 checks that the bank has usable content after the parse, not just that
    // the parse returned true.
    EXPECT_TRUE(bank.chainForPps(0, chain));
}

// In the descriptors below, 0x0E0E holds profile 7 in seven bits, level 1 in six, then the rpu, el
// and bl flags as 1, 1, 0. The top 13 bits of 0x0807 are 0x100, hence the expected "256". The
// second array sets only the bl flag and keeps the same bytes after it, so a reader that ignored
// the flag would wrongly report 256 there too.
TEST(DoviSignalling, TsDescriptorNamesTheBaseLayerUntilTheProgramMapDropsIt) {
    // dv_version 1.0, profile 7 level 1 with rpu and el flags; bl_present_flag 0
    // then dependency_pid 0x100 and the compatibility byte.
    const Bytes enhancement{0x01, 0x00, 0x0E, 0x0E, 0x08, 0x07, 0x00};
    // bl_present_flag 1: what follows is the compatibility byte, never a PID.
    const Bytes withBase{0x01, 0x00, 0x0E, 0x0F, 0x08, 0x07, 0x00};
    const auto none = [](Bytes&) { return true; };

    struct Case {
        const char* name;
        const char* fixture;
        std::function<bool(Bytes&)> edit;
        std::string base;
    };
    const Case cases[] = {
        {"both layers described", "dovi_p7_dual.ts", unchanged, "256"},
        {"no descriptors", "dovi_p7_layers.ts", unchanged, ""},
        {"bl_present_flag 1 with bytes after it", "dovi_p7_layers.ts",
         editPmtCopies(kAllCopies, descriptor(kEnhancementPid, withBase), none), ""},
        {"a later program map version drops the descriptor", "dovi_p7_layers.ts",
         editPmtCopies(2, descriptor(kEnhancementPid, enhancement), newVersion(none)), ""},
        {"a later program map version keeps it", "dovi_p7_layers.ts",
         editPmtCopies(2, descriptor(kEnhancementPid, enhancement),
                       newVersion(descriptor(kEnhancementPid, enhancement))),
         "256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EditedOpen open(c.fixture, c.edit);
        ASSERT_TRUE(open.ready());
        // Later program map copies are met only as packets are read, so the checks wait for the
        // end of the file, when the newest version has taken effect.
        open.readToEnd();
        const AVStream* base = open.streamOfId(kBasePid);
        const AVStream* layer = open.streamOfId(kEnhancementPid);
        ASSERT_TRUE(base && layer);
        EXPECT_EQ(baseId(layer), c.base);
        // The disposition has to come and go together with the base id; a dropped descriptor must
        // clear both.
        EXPECT_EQ(dependent(layer), !c.base.empty());
        EXPECT_EQ(baseId(base), "");
        EXPECT_FALSE(dependent(base));
    }
}

}  // namespace
