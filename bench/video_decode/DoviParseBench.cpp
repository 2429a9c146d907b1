// Cost per frame of the Dolby Vision metadata path on a 4K profile 8.1 style
// stream: the access unit split, the RPU framing checks (unescape, CRC), the
// bit parse by libavcodec and the conversion, over a 60 KB access unit whose
// RPU has eight polynomial luma pieces, MMR chroma pieces and the usual
// extension blocks; and the conversion alone of a parsed RPU.
#include "decode/DoviParser.hpp"
#include "decode/DoviMetadataConversion.hpp"

#include <benchmark/benchmark.h>
#include <brimlo/testing/DoviRpuWriter.hpp>

extern "C" {
#include <libavutil/dovi_meta.h>
#include <libavutil/mem.h>
}

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace dv = brimlo::testing::dovi;

// Times two routes to the same output type: one benchmark runs a whole access unit through the
// parser, the other runs only the conversion on metadata filled in by hand. The first starts from
// an RPU description, which is written to bytes and placed after a large slice; the second never
// touches a bitstream. All inputs are built before the timed loops, and each loop reuses one
// output object.
dv::Rpu profile81Rpu() {
    dv::Rpu rpu = dv::profile81();
    dv::Curve& luma = rpu.curves[0];
    // Nine pivots bound eight pieces: 0, 127, 254 and so on up to 1016, which stays within the
    // 10-bit maximum of 1023.
    for (int i = 0; i <= 8; ++i) luma.pivots.push_back(i * 127);
    for (int i = 0; i < 8; ++i) {
        dv::Piece p;
        p.order = 2;
        p.poly = {1000 * i, (1 << 23) - 5000 * i, -3000 * i};
        luma.pieces.push_back(p);
    }
    for (int c = 1; c < 3; ++c) {
        dv::Piece p{1, 3, false, {}, 1 << 20, {}};
        for (int j = 0; j < 3; ++j) p.mmr.push_back({1 << 22, -(1 << 20), 1 << 19, 3000, -4000, 5000, -600});
        rpu.curves[c] = {{0, 1023}, {p}};
    }
    rpu.dmV1 = {dv::level1(7, 3079, 1100), dv::level2(2081, {2048, 2048, 2048, 2048, 2048}, 0),
                dv::level2(2851, {2100, 2000, 2048, 2048, 2048}, 0), dv::level5(0, 0, 276, 276),
                dv::ExtBlock{6, {{1000, 16}, {1, 16}, {1000, 16}, {400, 16}}}};
    dv::Level8 l8;
    l8.targetDisplayIndex = 48;
    rpu.dmV2 = {dv::level3(2048, 2048, 2048), dv::level8(l8), dv::ExtBlock{9, {{0, 8}}},
                dv::ExtBlock{11, {{1, 8}, {2, 4}, {0, 1}, {0, 3}, {0, 8}, {0, 8}}}, dv::level254(0, 2)};
    return rpu;
}

Bytes accessUnit() {
    Bytes slice(60000);
    slice[0] = 0x02;
    slice[1] = 0x01;
    // The fill runs from 0x40 to 0xD5 (64 + 149) and holds no zero byte, so no start code or
    // emulation prevention sequence can appear in the slice by accident.
    for (std::size_t i = 2; i < slice.size(); ++i) slice[i] = static_cast<std::uint8_t>(0x40 + i % 150);
    return dv::lengthPrefixed({slice, dv::hevcNal(dv::body(profile81Rpu()))});
}

void BM_DoviAccessUnit(benchmark::State& state) {
    const Bytes au = accessUnit();
    qx::DoviParser parser(8, 1, 0);
    qx::DoviReshape out;
    // One parse outside the clock proves that the input is accepted; otherwise the loop would time
    // an early error return.
    if (parser.parse(au.data(), au.size(), 4, out) != qx::kDoviParsed) {
        state.SkipWithError("the written RPU does not parse");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(parser.parse(au.data(), au.size(), 4, out));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DoviAccessUnit);

void BM_DoviConversion(benchmark::State& state) {
    std::size_t size = 0;
    AVDOVIMetadata* md = av_dovi_metadata_alloc(&size);
    auto& hdr = *av_dovi_get_header(md);
    hdr.coef_log2_denom = 23;
    hdr.bl_bit_depth = hdr.el_bit_depth = hdr.vdr_bit_depth = 10;
    hdr.disable_residual_flag = 1;
    auto& map = *av_dovi_get_mapping(md);
    map.num_x_partitions = map.num_y_partitions = 1;
    for (int c = 0; c < 3; ++c) {
        auto& curve = map.curves[c];
        curve.num_pivots = 9;
        for (int i = 0; i < 9; ++i) curve.pivots[i] = static_cast<std::uint16_t>(i * 127);
        for (int p = 0; p < 8; ++p) {
            curve.mapping_idc[p] = c == 0 ? AV_DOVI_MAPPING_POLYNOMIAL : AV_DOVI_MAPPING_MMR;
            curve.poly_order[p] = 2;
            curve.mmr_order[p] = 3;
            // With coef_log2_denom at 23, 1 << 23 stands for 1.0, a slope of one; coefficients not
            // set here keep the zeros of the allocation.
            curve.poly_coef[p][1] = 1 << 23;
        }
    }
    auto& color = *av_dovi_get_color(md);
    for (int i = 0; i < 9; ++i) color.ycc_to_rgb_matrix[i] = color.rgb_to_lms_matrix[i] = {1, 3};
    for (auto& q : color.ycc_to_rgb_offset) q = {1, 2};
    const int levels[] = {1, 2, 2, 5, 8, 8, 8};
    for (const int level : levels) {
        // The old count is the index of the new block, so the seven levels fill slots 0 to 6 and
        // num_ext_blocks ends at 7.
        AVDOVIDmData& ext = *av_dovi_get_ext(md, md->num_ext_blocks++);
        ext.level = static_cast<std::uint8_t>(level);
        if (level == 1) ext.l1 = {62, 3079, 1000};
        if (level == 8) ext.l8.target_display_index = 48;
    }
    qx::DoviReshape out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qx::acceptDoviMetadata(*md, 8, out));
        benchmark::ClobberMemory();
    }
    // Header, mapping, colour and extension blocks all lie inside the one allocation, so this
    // single call releases them.
    av_free(md);
}
BENCHMARK(BM_DoviConversion);

}  // namespace

BENCHMARK_MAIN();
