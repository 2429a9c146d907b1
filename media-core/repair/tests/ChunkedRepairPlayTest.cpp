// The FLV, AVI and RealMedia repairs as the demuxer runs them, over damaged
// copies of the fixtures opened and played as the player core does (open,
// stream analysis, every packet through the read path, the video decoded):
// each copy plays to its end with its repair, where plain FFmpeg stops early
// or loses streams. Also the limits of the checks: a phantom stream too few
// starts no repair, an early end of file too close to the end of the file is
// not questioned, and an AVI too large for the whole-chain walk gets no repair.
#include "repair/ContainerRepairs.hpp"

#include "PlayThrough.hpp"
#include "brimlo/testing/BytesReader.hpp"
#include "brimlo/testing/Fixtures.hpp"
#include "demux/tests/DemuxDriver.hpp"
#include "repair/AviRiff.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using brimlo::testing::ScratchDir;

class ChunkedRepairPlay : public ::testing::Test {
protected:
    void SetUp() override { qxresil::installContainerRepairs(); }
};

std::uint32_t be(const Bytes& b, std::size_t pos, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | b[pos + static_cast<std::size_t>(i)];
    return v;
}

void putBe(Bytes& b, std::size_t pos, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b[pos + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
}

void putLe32(Bytes& b, std::size_t pos, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[pos + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// FLV tag starts, by their DataSize fields.
std::vector<std::size_t> flvTags(const Bytes& b) {
    std::vector<std::size_t> tags;
    for (std::size_t p = 13; p + 15 <= b.size(); p += 15 + be(b, p + 1, 3)) tags.push_back(p);
    return tags;
}

// Every PreviousTagSize from tag `from` on 4 bytes short; the DataSize chain stays clean.
Bytes prevTagsShort(const Bytes& b, std::size_t from) {
    Bytes d = b;
    const std::vector<std::size_t> tags = flvTags(b);
    for (std::size_t i = from; i < tags.size(); ++i) {
        const std::uint32_t dataSize = be(b, tags[i] + 1, 3);
        if (tags[i] + 15 + dataSize <= d.size()) putBe(d, tags[i] + 11 + dataSize, 11 + dataSize - 4, 4);
    }
    return d;
}

// A script tag of `body` bytes that the demultiplexer skips (a metadata name
// followed by no valid AMF value) with its PreviousTagSize; only its first
// bytes are written, the rest of the body is left to the caller (a hole).
Bytes skippedScriptTagHead(std::uint32_t body, const std::uint8_t timestamp[4]) {
    static constexpr char kName[] = "\x02\x00\x0AonMetaData ";
    Bytes b(11 + sizeof kName - 1, 0);
    b[0] = 18;
    putBe(b, 1, body, 3);
    std::memcpy(b.data() + 4, timestamp, 4);
    std::memcpy(b.data() + 11, kName, sizeof kName - 1);
    return b;
}

// The idx1 entries of an AVI file: chunk header position, id and length.
struct AviEntry {
    std::size_t chunk = 0;
    std::string id;
    std::uint32_t length = 0;
};
std::vector<AviEntry> aviEntries(const Bytes& b) {
    qxresil::AviLayout layout;
    std::vector<AviEntry> entries;
    if (!qxresil::walkAviRiff(brimlo::testing::readerOver(b), static_cast<std::int64_t>(b.size()), layout)) return entries;
    const auto base = static_cast<std::size_t>(layout.moviPos + 8);
    const auto end = static_cast<std::size_t>(layout.idx1Pos + 8) + layout.idx1Length;
    for (auto p = static_cast<std::size_t>(layout.idx1Pos + 8); p + 16 <= end; p += 16)
        entries.push_back({base + qxresil::readLe32(b.data() + p + 8), std::string(b.begin() + p, b.begin() + p + 4),
                           qxresil::readLe32(b.data() + p + 12)});
    return entries;
}

// The n-th chunk (0 first) of the stream id.
const AviEntry& nthChunk(const std::vector<AviEntry>& entries, const char* id, int n) {
    for (const AviEntry& e : entries)
        if (e.id == id && n-- == 0) return e;
    return entries.front();
}

// The first chunk of `id` at or after 40 % of the file, its length made to
// reach the end of the file: the demultiplexer reads the rest of the film
// (and the index) as that one chunk and ends; the chunk chain no longer
// closes at idx1, while idx1 still closes at the end of "movi".
Bytes swallowsTheRest(const Bytes& b, const char* id) {
    Bytes d = b;
    for (const AviEntry& e : aviEntries(b))
        if (e.id == id && e.chunk >= b.size() * 4 / 10) {
            putLe32(d, e.chunk + 4, static_cast<std::uint32_t>(b.size() - e.chunk - 8));
            break;
        }
    return d;
}

// What the player makes of a file: opened and analysed as the core does,
// then played through.
struct Played {
    int open = 0;
    std::string openKind;
    std::vector<std::string> texts;  // open notes and recovery events
    qxtest::PlayResult play;
    unsigned streams = 0;  // at the end
};

Played playFile(const std::string& path) {
    Played out;
    qxtest::DemuxDriver driver;
    const qxtest::OpenOutcome opened = driver.open(path);
    out.open = opened.result;
    for (const auto& e : opened.events) out.texts.push_back(e.text);
    if (out.open != 0) return out;
    EXPECT_GE(driver.demuxer().analyzeStreams(), 0);
    out.openKind = driver.demuxer().openRecoveryKind();
    out.play = qxtest::playThrough(driver.demuxer());
    out.texts.insert(out.texts.end(), out.play.events.begin(), out.play.events.end());
    if (const AVFormatContext* ctx = driver.demuxer().formatContext()) out.streams = ctx->nb_streams;
    return out;
}

// What plain FFmpeg reads of a file: the latest packet time in seconds, and
// the packets and their bytes per stream.
struct Plain {
    double seconds = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> streams;

    bool operator==(const Plain&) const = default;
};
Plain plainRead(const std::string& path) {
    Plain out;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return out;
    avformat_find_stream_info(ctx, nullptr);
    AVPacket* pkt = av_packet_alloc();
    std::int64_t endUs = 0;
    while (av_read_frame(ctx, pkt) >= 0) {
        const std::int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        if (t != AV_NOPTS_VALUE)
            endUs = std::max(endUs, av_rescale_q(t, ctx->streams[pkt->stream_index]->time_base, AV_TIME_BASE_Q));
        out.streams.resize(std::max<std::size_t>(out.streams.size(), static_cast<std::size_t>(pkt->stream_index) + 1));
        ++out.streams[static_cast<std::size_t>(pkt->stream_index)].first;
        out.streams[static_cast<std::size_t>(pkt->stream_index)].second += pkt->size;
        av_packet_unref(pkt);
    }
    out.seconds = static_cast<double>(endUs) / 1e6;
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return out;
}

int countContaining(const std::vector<std::string>& texts, const std::string& part) {
    return static_cast<int>(
        std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; }));
}

// The fixture's tag 3: its first picture, a key frame of 4,579 bytes.
constexpr std::size_t kFlvTag = 3;

TEST_F(ChunkedRepairPlay, DamagedCopiesPlayToTheirEndThroughTheirRepair) {
    struct Case {
        const char* name;
        const char* fixture;
        std::function<Bytes(const Bytes&)> damage;
        const char* kind;  // in the open kind or a recovery text
        // Pictures decoded, in percent of the intact file's.
        int pictures = 90;
    };
    const Case cases[] = {
        {"FLV sequence header marked as NAL units", "h264_aac.flv",
         [](const Bytes& b) {
             Bytes d = b;
             d[flvTags(b)[1] + 12] = 1;
             return d;
         },
         "flv-avc-subtype"},
        {"FLV tag 3 DataSize past the end of the file", "h264_aac.flv",
         [](const Bytes& b) {
             Bytes d = b;
             putBe(d, flvTags(b)[kFlvTag] + 1, 0xFFFFF0, 3);
             return d;
         },
         // The tag was delivered, cut, before the end of file came: the replay
         // counts it as delivered, so its picture group is lost.
         "flv-datasize", 50},
        {"FLV PreviousTagSize 4 bytes short from tag 3 on (nothing is delivered)", "h264_aac.flv",
         [](const Bytes& b) { return prevTagsShort(b, kFlvTag); }, "flv-prevtag"},
        {"FLV PreviousTagSize chain broken from a quarter of its tags", "h264_aac.flv",
         [](const Bytes& b) { return prevTagsShort(b, flvTags(b).size() / 4); }, "flv-prevtag"},
        {"AVI chunk length 16 bytes short", "mpeg4_mp3.avi",
         [](const Bytes& b) {
             Bytes d = b;
             const AviEntry e = aviEntries(b)[2];  // a copy: the list is a temporary
             putLe32(d, e.chunk + 4, e.length - 16);
             return d;
         },
         "avi-chunk-size"},
        {"AVI chunk id one bit off", "mjpeg_pcm.avi",
         [](const Bytes& b) {
             Bytes d = b;
             std::memcpy(d.data() + nthChunk(aviEntries(b), "00dc", 3).chunk, "08dc", 4);
             return d;
         },
         "avi-chunk-stream"},
        {"AVI video chunk at 40 % swallowing the rest of the file", "mpeg4_mp3_long.avi",
         [](const Bytes& b) { return swallowsTheRest(b, "00dc"); }, "avi-chunk-size"},
        {"AVI sound chunk at 40 % swallowing the rest of the file (MP3, split into frames to the end)",
         "mpeg4_mp3_long.avi", [](const Bytes& b) { return swallowsTheRest(b, "01wb"); }, "avi-chunk-size"},
        {"RealMedia MDPR stream numbers both 0", "rv20_ac3.rm",
         [](const Bytes& b) {
             Bytes d = b;
             for (std::size_t p = 0; p + 10 <= d.size();) {
                 const std::uint32_t chunk = be(d, p + 4, 4);
                 if (std::memcmp(d.data() + p, "DATA", 4) == 0 || chunk < 10) break;
                 if (std::memcmp(d.data() + p, "MDPR", 4) == 0) d[p + 10] = d[p + 11] = 0;
                 p += chunk;
             }
             return d;
         },
         "rm-stream-map"},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string intactPath = brimlo::testing::fixturePath(c.fixture).string();
        const Played intact = playFile(intactPath);
        ASSERT_EQ(intact.open, 0);
        const Bytes damaged = c.damage(brimlo::testing::readFile(intactPath));
        const std::string path = (dir.path() / (std::string("damaged-") + c.fixture)).string();
        brimlo::testing::writeFile(path, damaged);

        const Played got = playFile(path);
        ASSERT_EQ(got.open, 0);
        EXPECT_TRUE(got.openKind.find(c.kind) != std::string::npos || countContaining(got.texts, c.kind) >= 1)
            << got.openKind;
        EXPECT_EQ(got.play.result, 0);
        EXPECT_GE(got.play.videoFrames, intact.play.videoFrames * c.pictures / 100);
        // Within 0.1 s of the intact end both ways: nothing past the film's
        // end is played either (sound parsed from bytes idx1 gives to other
        // chunks, say).
        EXPECT_GE(got.play.endUs, intact.play.endUs - 100000);
        EXPECT_LE(got.play.endUs, intact.play.endUs + 100000);
        const Plain plain = plainRead(path), plainIntact = plainRead(intactPath);
        EXPECT_FALSE(plain == plainIntact);
        std::cout << c.name << ": plays " << static_cast<double>(got.play.endUs) / 1e6 << " s of "
                  << static_cast<double>(intact.play.endUs) / 1e6 << " s (plain FFmpeg " << plain.seconds << " s)\n";
    }
}

// Every packet the player is handed (not flagged discardable), as stream and
// byte position (a chunk's identity: the times of a stream's chunks are
// counted, so a chunk the damage hid shifts those after it), in delivery
// order; the repairs made at open and while reading.
struct Delivered {
    std::vector<std::pair<int, std::int64_t>> packets;
    std::vector<std::string> atOpen, whileReading;
};
Delivered deliveredPackets(const std::string& path) {
    Delivered out;
    qxtest::DemuxDriver driver;
    const qxtest::OpenOutcome opened = driver.open(path);
    EXPECT_EQ(opened.result, 0);
    for (const auto& e : opened.events) out.atOpen.push_back(e.text);
    qx::Demuxer& d = driver.demuxer();
    EXPECT_GE(d.analyzeStreams(), 0);
    AVPacket* pkt = av_packet_alloc();
    for (int n = 0; n < 100000 && d.readPacket(pkt) == 1; ++n) {
        if (!d.lastPacketDiscarded()) out.packets.emplace_back(pkt->stream_index, pkt->pos);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    for (const qx::RecoveryEvent& e : d.takeRecoveryEvents()) out.whileReading.push_back(e.text);
    return out;
}

// The chunk-id repair, at open (a chunk whose index entry the open-time check
// samples) or while reading (one it does not, found when delivery passes it
// by, then replayed from its index entry): the player gets every chunk once,
// the one the damage hid included.
TEST_F(ChunkedRepairPlay, TheChunkIdRepairHandsEachPacketOverOnce) {
    for (const char* fixture : {"mjpeg_pcm.avi", "mpeg4_mp3.avi", "mpeg4_mp3_long.avi"}) {
        SCOPED_TRACE(fixture);
        const std::string intactPath = brimlo::testing::fixturePath(fixture).string();
        const Bytes intact = brimlo::testing::readFile(intactPath);
        const std::vector<AviEntry> entries = aviEntries(intact);
        if (entries.size() * 16 > (std::size_t{64} << 10)) continue;
        // The entries the open-time check samples: 32 spread evenly.
        const auto sampled = [&](std::size_t i) {
            for (std::size_t k = 0; k < 32; ++k)
                if (k * (entries.size() - 1) / 31 == i) return true;
            return false;
        };
        std::vector<std::pair<std::size_t, bool>> damaged;  // entry, sampled
        for (const bool atOpen : {true, false})
            for (std::size_t i = entries.size() / 3; i < entries.size(); ++i)
                if (entries[i].id == "00dc" && sampled(i) == atOpen) {
                    damaged.emplace_back(i, atOpen);
                    break;
                }
        EXPECT_EQ(damaged.size(), 2u);
        auto want = deliveredPackets(intactPath).packets;
        std::sort(want.begin(), want.end());
        ScratchDir dir;
        for (const auto& [entry, atOpen] : damaged) {
            SCOPED_TRACE(std::to_string(entry) + (atOpen ? " (sampled)" : " (not sampled)"));
            Bytes bytes = intact;
            std::memcpy(bytes.data() + entries[entry].chunk, "08dc", 4);
            const std::string path = (dir.path() / ("chunk-id-" + std::to_string(entry) + ".avi")).string();
            brimlo::testing::writeFile(path, bytes);
            const Delivered got = deliveredPackets(path);
            EXPECT_EQ(countContaining(atOpen ? got.atOpen : got.whileReading, "avi-chunk-stream"), 1);
            auto sorted = got.packets;
            std::sort(sorted.begin(), sorted.end());
            const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
            EXPECT_TRUE(twice == sorted.end())
                << "stream " << twice->first << " at " << twice->second << " handed over twice";
            EXPECT_EQ(sorted, want);
        }
    }
}

// Sound packets from `fromUs` on: in the plain demultiplexer's reading, or
// kept by the demuxer after its first recovery event.
int soundPacketsFrom(const std::string& path, std::int64_t fromUs, bool demuxer) {
    int count = 0;
    AVPacket* pkt = av_packet_alloc();
    const auto late = [&](const AVFormatContext* ctx) {
        return pkt->pts != AV_NOPTS_VALUE &&
               av_rescale_q(pkt->pts, ctx->streams[pkt->stream_index]->time_base, AV_TIME_BASE_Q) >= fromUs &&
               ctx->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
    };
    if (demuxer) {
        qxtest::DemuxDriver driver;
        EXPECT_EQ(driver.open(path).result, 0);
        qx::Demuxer& d = driver.demuxer();
        EXPECT_GE(d.analyzeStreams(), 0);
        bool repaired = false;
        for (int n = 0; n < 100000 && d.readPacket(pkt) == 1; ++n) {
            repaired = repaired || !d.takeRecoveryEvents().empty();
            if (repaired && !(pkt->flags & AV_PKT_FLAG_DISCARD) && pkt->stream_index == d.audioIndex() &&
                late(d.formatContext()))
                ++count;
            av_packet_unref(pkt);
        }
        EXPECT_TRUE(repaired);
    } else {
        AVFormatContext* ctx = nullptr;
        if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) == 0) {
            while (av_read_frame(ctx, pkt) >= 0) {
                count += late(ctx) ? 1 : 0;
                av_packet_unref(pkt);
            }
            avformat_close_input(&ctx);
        }
    }
    av_packet_free(&pkt);
    return count;
}

// The sound chunk swallowing the rest is parsed into frames up to the end of
// the file, with times far past the damage: after the repair they are no
// fence, and the real sound after the damage reaches the player.
TEST_F(ChunkedRepairPlay, SoundAfterASwallowingMp3ChunkPlaysAfterTheRepair) {
    const std::string intactPath = brimlo::testing::fixturePath("mpeg4_mp3_long.avi").string();
    ScratchDir dir;
    const std::string path = (dir.path() / "swallowing-sound.avi").string();
    brimlo::testing::writeFile(path, swallowsTheRest(brimlo::testing::readFile(intactPath), "01wb"));
    constexpr std::int64_t kLateUs = 10000000;  // past the damage at 40 %
    const int want = soundPacketsFrom(intactPath, kLateUs, false);
    ASSERT_GT(want, 100);
    EXPECT_GE(soundPacketsFrom(path, kLateUs, true), want * 95 / 100);
}

// Where the chunk-size repair cannot run (here: taken out of the table, as
// on a file too large for the whole-chain walk), the frames the MP3 parser
// makes of the bytes past the swallowing chunk's index entry are still never
// delivered: no sound is stamped past the damage, and the last sound packet
// is the chunk's own first frame, with its position.
TEST_F(ChunkedRepairPlay, AnUnrepairedSwallowingSoundChunkDeliversNothingPastItsEntry) {
    const std::string intactPath = brimlo::testing::fixturePath("mpeg4_mp3_long.avi").string();
    const Bytes intact = brimlo::testing::readFile(intactPath);
    std::int64_t damagedAt = -1;
    for (const AviEntry& e : aviEntries(intact))
        if (e.id == "01wb" && e.chunk >= intact.size() * 4 / 10) {
            damagedAt = static_cast<std::int64_t>(e.chunk);
            break;
        }
    ASSERT_GT(damagedAt, 0);
    ScratchDir dir;
    const std::string path = (dir.path() / "swallowing-sound.avi").string();
    brimlo::testing::writeFile(path, swallowsTheRest(intact, "01wb"));

    const std::shared_ptr<const qx::RecoveryRegistry> saved = qx::recoveryRegistry();
    qx::RecoveryRegistry table = *saved;
    table.attemptAviChunkSizeRecovery = nullptr;
    table.planEarlyEof = nullptr;
    qx::installRecoveryRegistry(table);
    struct Restore {
        const std::shared_ptr<const qx::RecoveryRegistry>& saved;
        ~Restore() { qx::installRecoveryRegistry(*saved); }
    } restore{saved};
    qxtest::DemuxDriver driver;
    ASSERT_EQ(driver.open(path).result, 0);
    qx::Demuxer& d = driver.demuxer();
    ASSERT_GE(d.analyzeStreams(), 0);
    AVPacket* pkt = av_packet_alloc();
    std::int64_t lastVideoUs = -1, lastSoundUs = -1, lastSoundPos = -1;
    int sound = 0;
    for (int n = 0; n < 100000 && d.readPacket(pkt) == 1; ++n) {
        const AVStream* st = d.formatContext()->streams[pkt->stream_index];
        const std::int64_t us = av_rescale_q(pkt->pts, st->time_base, AV_TIME_BASE_Q);
        if (pkt->stream_index == d.videoIndex()) lastVideoUs = std::max(lastVideoUs, us);
        if (pkt->stream_index == d.audioIndex()) {
            ++sound;
            lastSoundUs = std::max(lastSoundUs, us);
            lastSoundPos = pkt->pos;
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    EXPECT_GT(sound, 100);
    EXPECT_EQ(lastSoundPos, damagedAt + 8);
    EXPECT_LT(lastSoundUs, lastVideoUs + 100000) << "sound past the pictures";
    EXPECT_LT(lastSoundUs, 8000000) << "sound stamped past the damage at 7.75 s";
}

// Audio and video tags of codecs the clip does not use, each a stream of its
// own to the demultiplexer: `count` of them after tag 130, with tag 3's
// DataSize one short (which the demultiplexer steps over by itself).
Bytes withPhantoms(const Bytes& b, int count) {
    const std::vector<std::size_t> tags = flvTags(b);
    Bytes d(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(tags[130]));
    const std::uint8_t timestamp[4] = {d[tags[129] + 4], d[tags[129] + 5], d[tags[129] + 6], d[tags[129] + 7]};
    // Video: Sorenson H.263, screen video, VP6, VP6 with alpha, screen video 2;
    // audio: MP3, ADPCM, Nellymoser, G.711 A-law and mu-law, Speex.
    const std::pair<std::uint8_t, std::uint8_t> kinds[] = {{9, 0x22}, {9, 0x23}, {9, 0x24}, {9, 0x25}, {9, 0x26},
                                                          {8, 0x2E}, {8, 0x1E}, {8, 0x4E}, {8, 0x7E}, {8, 0x8E},
                                                          {8, 0xBE}};
    for (int i = 0; i < count; ++i) {
        const std::uint8_t body[9] = {kinds[i].second, 0, 0, 0, 0, 0, 0, 0, 0};
        Bytes tag = {kinds[i].first, 0, 0, 9, timestamp[0], timestamp[1], timestamp[2], timestamp[3], 0, 0, 0};
        tag.insert(tag.end(), std::begin(body), std::end(body));
        tag.insert(tag.end(), {0, 0, 0, 20});
        d.insert(d.end(), tag.begin(), tag.end());
    }
    d.insert(d.end(), b.begin() + static_cast<std::ptrdiff_t>(tags[130]), b.end());
    d[tags[kFlvTag] + 3] ^= 0x01;
    return d;
}

TEST_F(ChunkedRepairPlay, PhantomStreamsStartTheDataSizeRepairFromTheEighth) {
    const Bytes intact = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_aac.flv"));
    ScratchDir dir;
    for (const int phantoms : {7, 8}) {
        SCOPED_TRACE(phantoms);
        const std::string path = (dir.path() / ("phantoms-" + std::to_string(phantoms) + ".flv")).string();
        brimlo::testing::writeFile(path, withPhantoms(intact, phantoms));
        const Played got = playFile(path);
        ASSERT_EQ(got.open, 0);
        EXPECT_EQ(got.play.result, 0);
        EXPECT_EQ(countContaining(got.texts, "FLV 伪轨污染候选恢复 flv-datasize"), phantoms >= 8 ? 1 : 0);
        if (phantoms < 8) {
            EXPECT_EQ(got.streams, 2u + static_cast<unsigned>(phantoms));
        }
        std::cout << phantoms << " phantom streams: plays " << static_cast<double>(got.play.endUs) / 1e6 << " s, "
                  << got.play.videoFrames << " pictures (" << got.play.damagedFrames << " damaged), plain FFmpeg "
                  << plainRead(path).seconds << " s\n";
    }
}

TEST_F(ChunkedRepairPlay, FlvPacketsFarAheadMoveTheCheckedOffsetWithoutAWalk) {
    // Three script tags of 12 MiB after tag 10: the open-time check stops
    // inside them, and the next packet lies more than 16 MiB further on.
    const Bytes intact = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_aac.flv"));
    const std::vector<std::size_t> tags = flvTags(intact);
    constexpr std::uint32_t kBody = 12 << 20;
    Bytes b(intact.begin(), intact.begin() + static_cast<std::ptrdiff_t>(tags[11]));
    for (int i = 0; i < 3; ++i) {
        const std::size_t at = b.size();
        const Bytes head = skippedScriptTagHead(kBody, intact.data() + tags[10] + 4);
        b.insert(b.end(), head.begin(), head.end());
        b.resize(at + 11 + kBody + 4, ' ');
        putBe(b, at + 11 + kBody, 11 + kBody, 4);
    }
    const std::size_t farTag = b.size();
    b.insert(b.end(), intact.begin() + static_cast<std::ptrdiff_t>(tags[11]), intact.end());
    ScratchDir dir;
    const std::string path = (dir.path() / "far.flv").string();
    brimlo::testing::writeFile(path, b);

    qxtest::DemuxDriver driver;
    ASSERT_EQ(driver.open(path).result, 0);
    qx::Demuxer& demuxer = driver.demuxer();
    const qxresil::FlvAvcState& avc = demuxer.readRecoveryForTesting().chunked.flv.avc;
    EXPECT_EQ(avc.scannedTo, static_cast<std::int64_t>(tags[11]) + 11 + kBody + 4);
    AVPacket* pkt = av_packet_alloc();
    std::int64_t firstFar = -1;
    while (demuxer.readPacket(pkt) == 1) {
        const std::int64_t pos = pkt->pos;
        av_packet_unref(pkt);
        if (pos >= static_cast<std::int64_t>(farTag)) {
            firstFar = pos;
            break;
        }
    }
    av_packet_free(&pkt);
    EXPECT_EQ(firstFar, static_cast<std::int64_t>(farTag));
    EXPECT_EQ(avc.scannedTo, firstFar);
    EXPECT_EQ(avc.tagsWalked, 12);
}

// An early end of file is questioned only with max(64 KiB, size / 20) bytes
// after the front, and once per front. The FLV fixture, its PreviousTagSize
// chain broken 20 tags before its end, is moved back by skipped script tags
// (holes) and followed by zeros (a hole) so that the file has `total` bytes
// and `left` of them lie after the last tag delivered.
TEST_F(ChunkedRepairPlay, EarlyEndOfFileNeedsItsDistanceAndTriesEachFrontOnce) {
    const Bytes intact = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_aac.flv"));
    const std::vector<std::size_t> tags = flvTags(intact);
    const std::size_t lastDelivered = tags.size() - 20;
    const Bytes damaged = prevTagsShort(intact, lastDelivered + 1);
    const auto tail = static_cast<std::int64_t>(intact.size() - tags[lastDelivered]);
    const std::int64_t intactEndUs = playFile(brimlo::testing::fixturePath("h264_aac.flv").string()).play.endUs;
    constexpr std::int64_t kMiB = 1 << 20;
    constexpr std::int64_t kMaxPadBody = 15 * kMiB;
    struct Case {
        std::int64_t total, left;
        bool questioned;
    };
    const Case cases[] = {
        {kMiB, 60000, false},        // less than 64 KiB left
        {kMiB, 70000, true},
        {100 * kMiB, 4 * kMiB, false},  // less than a twentieth left
        {100 * kMiB, 6 * kMiB, true},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.total) + " bytes, " + std::to_string(c.left) + " after the front");
        ASSERT_GE(c.left, tail);
        const auto head = static_cast<std::int64_t>(tags[1]);  // header, the metadata tag
        const std::int64_t body = static_cast<std::int64_t>(intact.size()) - head;
        std::int64_t pad = c.total - (c.left - tail) - body - head;
        const std::string path = (dir.path() / ("distance-" + std::to_string(c.total) + "-" + std::to_string(c.left) + ".flv")).string();
        brimlo::testing::writeFile(path, Bytes(damaged.begin(), damaged.begin() + head));
        ASSERT_EQ(::truncate(path.c_str(), c.total), 0);
        std::int64_t at = head;
        while (pad > 0) {
            const std::int64_t tagBody = std::min(pad - 15, kMaxPadBody);
            ASSERT_GT(tagBody, 32);
            brimlo::testing::patchFile(path, static_cast<std::uint64_t>(at),
                                       skippedScriptTagHead(static_cast<std::uint32_t>(tagBody), damaged.data() + 13 + 4));
            Bytes prev(4);
            putBe(prev, 0, static_cast<std::uint32_t>(11 + tagBody), 4);
            brimlo::testing::patchFile(path, static_cast<std::uint64_t>(at + 11 + tagBody), prev);
            at += 15 + tagBody;
            pad -= 15 + tagBody;
        }
        ASSERT_EQ(pad, 0);
        brimlo::testing::patchFile(path, static_cast<std::uint64_t>(at), Bytes(damaged.begin() + head, damaged.end()));

        qxtest::DemuxDriver driver;
        ASSERT_EQ(driver.open(path).result, 0);
        qx::Demuxer& demuxer = driver.demuxer();
        ASSERT_GE(demuxer.analyzeStreams(), 0);
        const qxtest::PlayResult first = qxtest::playThrough(demuxer);
        EXPECT_EQ(first.result, 0);
        EXPECT_EQ(countContaining(first.events, "异常 EOF 候选恢复 flv-prevtag"), c.questioned ? 1 : 0);
        if (c.questioned) {
            EXPECT_GE(first.endUs, intactEndUs - 100000);
        } else {
            EXPECT_LT(first.endUs, intactEndUs - 100000);
            EXPECT_EQ(demuxer.readRecoveryCounters().earlyEofAttempts, 0);
        }
        // The end of file read again at the same front is not questioned again.
        const int attempts = demuxer.readRecoveryCounters().earlyEofAttempts;
        const qxtest::PlayResult again = qxtest::playThrough(demuxer);
        EXPECT_EQ(again.result, 0);
        EXPECT_EQ(demuxer.readRecoveryCounters().earlyEofAttempts, attempts);
    }
}

TEST_F(ChunkedRepairPlay, AviTooLargeForTheWholeChainGetsNoChunkRepair) {
    const Bytes intact = brimlo::testing::readFile(brimlo::testing::fixturePath("mpeg4_mp3.avi"));
    Bytes damaged = intact;
    const AviEntry e = aviEntries(intact)[2];  // a copy: the list is a temporary
    putLe32(damaged, e.chunk + 4, e.length - 16);
    ScratchDir dir;
    for (const bool large : {false, true}) {
        SCOPED_TRACE(large);
        const std::string path = (dir.path() / (large ? "large.avi" : "small.avi")).string();
        Bytes bytes = damaged;
        std::int64_t total = static_cast<std::int64_t>(bytes.size());
        if (large) {
            // A JUNK chunk after idx1 makes the file 2 GiB; its bytes are a hole.
            total = std::int64_t{2} << 30;
            const auto junk = static_cast<std::uint32_t>(total - static_cast<std::int64_t>(bytes.size()) - 8);
            bytes.insert(bytes.end(), {'J', 'U', 'N', 'K', 0, 0, 0, 0});
            putLe32(bytes, bytes.size() - 4, junk);
            putLe32(bytes, 4, static_cast<std::uint32_t>(total - 8));
        }
        brimlo::testing::writeFile(path, bytes);
        ASSERT_EQ(::truncate(path.c_str(), total), 0);
        const Played got = playFile(path);
        ASSERT_EQ(got.open, 0);
        EXPECT_EQ(got.openKind.find("avi-chunk") == std::string::npos && countContaining(got.texts, "avi-chunk") == 0,
                  large);
    }
}

}  // namespace
