/*
 * Makes damaged media copies and reads the landing packet for the seek tests. damagedCopy loads a
 * fixture into memory, patches or repeats its bytes and writes the result into the caller's
 * directory. firstVideoPacket then drains a demuxer up to its next video packet and records time,
 * key flag and, where the sample format allows, picture type.
 */
#include "SeekFixture.hpp"

#include "io/SamplePictureTypes.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>

namespace qxtest {

// An empty pattern also gives -1, since std::find_end then returns the end.
std::int64_t findLast(const std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& pattern) {
    auto it = std::find_end(bytes.begin(), bytes.end(), pattern.begin(), pattern.end());
    return it == bytes.end() ? -1 : it - bytes.begin();
}

std::filesystem::path damagedCopy(const std::filesystem::path& dir, const std::string& fixture, Damage damage,
                                  int copies) {
    using namespace brimlo::testing;
    // This is the shared fixture's own path, not a copy, so callers must not write to it.
    if (damage == Damage::none) return fixturePath(fixture);
    auto bytes = readFile(fixturePath(fixture));
    const auto out = dir / ("damaged." + fixture);
    switch (damage) {
    case Damage::noSyncSamples: {
        const std::int64_t at = findLast(bytes, {'s', 't', 's', 's'});
        EXPECT_GE(at, 0) << "no stss box in " << fixture;
        // The new name is also four bytes, so box sizes and the file offsets stored elsewhere stay
        // right.
        if (at >= 0) std::copy_n("free", 4, bytes.begin() + at);
        break;
    }
    case Damage::noCues: {
        const std::int64_t at = findLast(bytes, {0x1C, 0x53, 0xBB, 0x6B});
        EXPECT_GE(at, 0) << "no Cues element in " << fixture;
        if (at >= 0) bytes[at + 3] = 0x6A;  // an ID no reader knows
        break;
    }
    case Damage::concatenated: {
        // The separate copy is needed because a vector cannot insert a range of itself. With
        // copies = 3 the loop appends twice; with 1 the bytes stay as they are.
        const auto one = bytes;
        for (int i = 1; i < copies; ++i) bytes.insert(bytes.end(), one.begin(), one.end());
        break;
    }
    case Damage::none:
        break;
    }
    writeFile(out, bytes);
    return out;
}

Landing firstVideoPacket(qx::Demuxer& demuxer) {
    Landing landing;
    AVPacket* pkt = av_packet_alloc();
    const int v = demuxer.videoIndex();
    for (int i = 0; i < 2000; ++i) {
        const int r = demuxer.readPacket(pkt);
        landing.result = r;
        if (r != 1) break;
        if (pkt->stream_index != v) {
            av_packet_unref(pkt);
            continue;
        }
        const AVStream* st = demuxer.formatContext()->streams[v];
        landing.ptsUs = av_rescale_q(pkt->pts, st->time_base, AV_TIME_BASE_Q);
        landing.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        const AVCodecParameters* par = st->codecpar;
        const bool hevc = par->codec_id == AV_CODEC_ID_HEVC;
        // A first byte of 1 marks an avcC or hvcC record, hence length-prefixed samples. Other
        // streams keep pictureKind at -1.
        if ((hevc || par->codec_id == AV_CODEC_ID_H264) && par->extradata_size > 6 && par->extradata[0] == 1) {
            // The low two bits hold the length size minus one, so 3 means four-byte lengths.
            const int lengthSize = hevc ? (par->extradata_size >= 23 ? (par->extradata[21] & 3) + 1 : 4)
                                        : (par->extradata[4] & 3) + 1;
            const auto pps = hevc ? qx::hevcConfigParameterSets(par->extradata, par->extradata_size) : qx::HevcPpsBits{};
            landing.pictureKind = qx::samplePictureTypes(pkt->data, pkt->size, lengthSize, hevc, &pps);
        }
        av_packet_unref(pkt);
        break;
    }
    av_packet_free(&pkt);
    return landing;
}

}  // namespace qxtest
