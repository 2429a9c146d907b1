// Cost per frame of the Dolby Vision metadata path on a 4K profile 8.1 style
// stream: the access unit split and the RPU framing checks (unescape, CRC)
// over a 60 KB access unit, and the conversion of a parsed RPU with eight
// pieces per curve and level 1, 2, 5 and 8 blocks into the GPU record.
#include "decode/DoviParser.hpp"
#include "decode/DoviReshape.hpp"
#include "io/Crc32Msb.hpp"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/dovi_meta.h>
#include <libavutil/mem.h>
}

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void appendUnit(Bytes& au, const Bytes& unit) {
    for (int shift = 24; shift >= 0; shift -= 8) au.push_back(static_cast<std::uint8_t>(unit.size() >> shift));
    au.insert(au.end(), unit.begin(), unit.end());
}

Bytes accessUnit() {
    Bytes slice(60000);
    slice[0] = 0x02;
    slice[1] = 0x01;
    for (std::size_t i = 2; i < slice.size(); ++i) slice[i] = static_cast<std::uint8_t>(0x40 + i % 150);
    Bytes body(300);
    body[0] = 0x08;
    for (std::size_t i = 1; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const std::uint32_t crc = qx::crc32Mpeg2(body.data(), body.size());
    for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<std::uint8_t>(crc >> shift));
    body.push_back(0x80);
    Bytes rpu{0x7C, 0x01, 0x19};
    rpu.insert(rpu.end(), body.begin(), body.end());
    Bytes au;
    appendUnit(au, slice);
    appendUnit(au, rpu);
    return au;
}

void BM_DoviAccessUnit(benchmark::State& state) {
    const Bytes au = accessUnit();
    qx::DoviParser parser(8, 1, 0);
    qx::DoviReshape out;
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
            curve.poly_coef[p][1] = 1 << 23;
        }
    }
    auto& color = *av_dovi_get_color(md);
    for (int i = 0; i < 9; ++i) color.ycc_to_rgb_matrix[i] = color.rgb_to_lms_matrix[i] = {1, 3};
    for (auto& q : color.ycc_to_rgb_offset) q = {1, 2};
    const int levels[] = {1, 2, 2, 5, 8, 8, 8};
    for (const int level : levels) {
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
    av_free(md);
}
BENCHMARK(BM_DoviConversion);

}  // namespace

BENCHMARK_MAIN();
