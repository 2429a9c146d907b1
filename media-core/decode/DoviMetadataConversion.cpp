/*
 * Turns the metadata of one parsed RPU into a DoviReshape of plain floats, with fixed-point and
 * code values already scaled. convertDoviMetadata resets the record, checks the header limits that
 * later steps rely on, then converts the matrices, the reshaping curves and the residual quantiser
 * in that order; the first failure puts the default record back. The display-management levels
 * come last, on an accepted record, and cannot reject it: level 3, 8 and 10 data that does not fit
 * shows up in the cm4 flags instead. The helpers share no state beyond the record handed along.
 */
#include "decode/DoviMetadataConversion.hpp"

#include <cmath>

extern "C" {
#include <libavutil/dovi_meta.h>
#include <libavutil/rational.h>
}

namespace qx {
namespace {

// Largest 12-bit code, so PQ codes 0 to 4095 land on 0.0 to 1.0.
constexpr float kPqCodeScale = 4095.0f;
constexpr std::uint16_t kNeutralLevel8Field = 2048;
constexpr std::uint8_t kNeutralVectorField = 128;

// maxPq is already normalised (0.50818074 is code 2081 over 4095), while extra is a raw value: it
// fills the same trim field as a level 10 block's unscaled target_min_pq.
struct Level8Target {
    std::uint8_t index;
    float maxPq;
    std::int32_t gamut;
    float extra;
};

// The level 8 target displays whose peak and gamut are known without a level
// 10 block defining them.
constexpr Level8Target kLevel8Targets[] = {
    {1, 0.50818074f, kDoviGamutBt709, 62.0f},  {24, 0.62197804f, kDoviGamutP3, 0.0f},
    {25, 0.62197804f, kDoviGamutBt2020, 0.0f}, {27, 0.6962149f, kDoviGamutP3, 0.0f},
    {28, 0.6962149f, kDoviGamutBt2020, 0.0f},  {48, 0.75189257f, kDoviGamutP3, 0.0f},
    {49, 0.75189257f, kDoviGamutBt2020, 0.0f}, {37, 0.82735044f, kDoviGamutP3, 0.0f},
    {38, 0.82735044f, kDoviGamutBt2020, 0.0f},
};

// Null means the index is not in the table, and convertLevels then depends on a level 10 block to
// describe the display.
const Level8Target* findLevel8Target(std::uint8_t index) {
    for (const Level8Target& t : kLevel8Targets) {
        if (t.index == index) return &t;
    }
    return nullptr;
}

// A zero denominator makes av_q2d yield infinity or NaN; that is refused before out is written.
bool toFloat(AVRational q, float& out) {
    const double v = av_q2d(q);
    if (!std::isfinite(v)) return false;
    out = static_cast<float>(v);
    return std::isfinite(out);
}

// N is deduced from both arguments, so arrays of different lengths do not compile. A failure
// part-way leaves the earlier elements written, which is why the caller resets the whole record.
template <std::size_t N>
bool toFloats(const AVRational (&in)[N], std::array<float, N>& out) {
    for (std::size_t i = 0; i < N; ++i) {
        if (!toFloat(in[i], out[i])) return false;
    }
    return true;
}

// Dividing by 4096 rather than 4095 puts the midpoint code 2048 at exactly 0.5, so it gives slope
// 1, offset 0, power 1, chroma 0 and saturation 0, a trim that changes nothing. The target, extra
// and kind fields are left to the caller.
DoviTrim trimValues(std::uint16_t slope, std::uint16_t offset, std::uint16_t power, std::uint16_t chroma,
                    std::uint16_t saturation) {
    DoviTrim t;
    t.slope = static_cast<float>(slope) / 4096.0f + 0.5f;
    t.offset = static_cast<float>(offset) / 4096.0f - 0.5f;
    t.power = static_cast<float>(power) / 4096.0f + 0.5f;
    t.chroma = static_cast<float>(chroma) / 4096.0f - 0.5f;
    t.saturation = static_cast<float>(saturation) / 4096.0f - 0.5f;
    return t;
}

// A full list clears cm4Usable because a dropped trim leaves the set incomplete. This holds only
// if cm4Usable is computed before the call, as convertLevels does for its level 8 trims.
bool appendTrim(DoviReshape& out, const DoviTrim& trim) {
    if (out.trimCount >= kDoviMaxTrims) {
        out.cm4Usable = false;
        return false;
    }
    out.trims[static_cast<std::size_t>(out.trimCount++)] = trim;
    return true;
}

// Looks just at the level 8 fields that DoviTrim has no place for. When one of them is off its
// midpoint, the trim alone does not describe the block, and its kind is marked by adding 4.
bool level8Neutral(const AVDOVIDmLevel8& l8) {
    if (l8.ms_weight != kNeutralLevel8Field || l8.target_mid_contrast != kNeutralLevel8Field ||
        l8.clip_trim != kNeutralLevel8Field) {
        return false;
    }
    for (int i = 0; i < 6; ++i) {
        if (l8.saturation_vector_field[i] != kNeutralVectorField || l8.hue_vector_field[i] != kNeutralVectorField)
            return false;
    }
    return true;
}

// The tolerance is about 0.00003, enough for coordinates stored as rounded fractions. A zero
// denominator gives infinity or NaN, for which the comparison is false.
bool near(AVRational q, double want) { return std::fabs(av_q2d(q) - want) <= 1.0 / 32767.0; }

// The gamut of custom primaries when they are one of the three known ones.
bool customGamut(const AVColorPrimariesDesc& p, std::int32_t& gamut) {
    // xy holds red, green and blue as x, y pairs; the array built from the block below must keep
    // that order.
    struct Known {
        std::int32_t gamut;
        double xy[6];
    };
    static constexpr Known kKnown[] = {
        {kDoviGamutBt709, {0.64, 0.33, 0.30, 0.60, 0.15, 0.06}},
        {kDoviGamutP3, {0.68, 0.32, 0.265, 0.69, 0.15, 0.06}},
        {kDoviGamutBt2020, {0.708, 0.292, 0.17, 0.797, 0.131, 0.046}},
    };
    // The three known gamuts share this white point, so it is tested once, before the primaries.
    if (!near(p.wp.x, 0.3127) || !near(p.wp.y, 0.329)) return false;
    const AVRational got[6] = {p.prim.r.x, p.prim.r.y, p.prim.g.x, p.prim.g.y, p.prim.b.x, p.prim.b.y};
    for (const Known& k : kKnown) {
        bool all = true;
        for (int i = 0; i < 6 && all; ++i) all = near(got[i], k.xy[i]);
        if (all) {
            gamut = k.gamut;
            return true;
        }
    }
    return false;
}

// Indices 0 to 2 name a gamut directly and 255 means the block carries its own primaries. On false
// the gamut is unset and the caller must not append a trim.
bool level10Gamut(const AVDOVIDmLevel10& l10, std::int32_t& gamut) {
    switch (l10.target_primary_index) {
    case 0: gamut = kDoviGamutP3; return true;
    case 1: gamut = kDoviGamutBt709; return true;
    case 2: gamut = kDoviGamutBt2020; return true;
    case 255: return customGamut(l10.target_display_primaries, gamut);
    default: return false;
    }
}

// c is 2 to the power of minus coef_log2_denom and turns fixed-point coefficients into floats:
// with a denominator of 23, 8388608 becomes 1.0. A false return can leave out half filled.
bool convertCurves(const AVDOVIRpuDataHeader& hdr, const AVDOVIDataMapping& map, float c, DoviReshape& out) {
    // The largest base-layer code, 1023 at 10 bits, so pivot 1023 becomes 1.0.
    const double pivotScale = std::ldexp(1.0, hdr.bl_bit_depth) - 1.0;
    for (int comp = 0; comp < 3; ++comp) {
        const AVDOVIReshapingCurve& curve = map.curves[comp];
        // The bound keeps the writes to dst inside its arrays. Pivots are the borders of the
        // pieces, so n pivots make n - 1 pieces and two is the minimum.
        if (curve.num_pivots < 2 || curve.num_pivots > kDoviMaxPieces + 1) return false;
        DoviReshapeComponent& dst = out.components[static_cast<std::size_t>(comp)];
        dst.numPieces = curve.num_pivots - 1;
        for (int i = 0; i < curve.num_pivots; ++i) {
            const float pivot = static_cast<float>(curve.pivots[i] / pivotScale);
            // Pivots may repeat but not decrease, and none may lie beyond the largest code.
            if (pivot > 1.0f || (i > 0 && pivot < dst.pivots[static_cast<std::size_t>(i - 1)])) return false;
            dst.pivots[static_cast<std::size_t>(i)] = pivot;
        }
        for (int p = 0; p < dst.numPieces; ++p) {
            DoviReshapePiece& piece = dst.pieces[static_cast<std::size_t>(p)];
            if (curve.mapping_idc[p] == AV_DOVI_MAPPING_POLYNOMIAL) {
                // The record has room for three coefficients, that is, a constant, a linear and a
                // quadratic term.
                if (curve.poly_order[p] > 2) return false;
                piece.method = 0;
                for (int l = 0; l < 3; ++l) {
                    // Terms above the curve's order become zero, so a first-order piece can be
                    // evaluated as a quadratic.
                    piece.poly[static_cast<std::size_t>(l)] =
                        l <= curve.poly_order[p] ? c * static_cast<float>(curve.poly_coef[p][l]) : 0.0f;
                }
            } else if (curve.mapping_idc[p] == AV_DOVI_MAPPING_MMR) {
                if (curve.mmr_order[p] < 1 || curve.mmr_order[p] > 3) return false;
                piece.method = 1;
                piece.mmrOrder = curve.mmr_order[p];
                piece.mmrConstant = c * static_cast<float>(curve.mmr_constant[p]);
                // Every order's coefficients are copied, whatever mmrOrder says; the reader of the
                // record has to stop at mmrOrder.
                for (int o = 0; o < 3; ++o) {
                    for (int k = 0; k < 7; ++k) {
                        piece.mmr[static_cast<std::size_t>(o)][static_cast<std::size_t>(k)] =
                            c * static_cast<float>(curve.mmr_coef[p][o][k]);
                    }
                }
            } else {
                return false;
            }
        }
    }
    return true;
}

bool convertNlq(const AVDOVIRpuDataHeader& hdr, const AVDOVIDataMapping& map, float c, DoviReshape& out) {
    // Without a residual there is nothing to quantise: the nlq entries keep their defaults and
    // needsEnhancement stays false.
    if (hdr.disable_residual_flag) return true;
    if (map.nlq_method_idc != AV_DOVI_NLQ_LINEAR_DZ) return false;
    const double d = std::ldexp(1.0, hdr.el_bit_depth) - 1.0;
    // Fixed-point 1.0. The shift needs 64 bits because the caller admits denominators up to 32.
    const std::uint64_t unity = std::uint64_t{1} << hdr.coef_log2_denom;
    for (int comp = 0; comp < 3; ++comp) {
        const AVDOVINLQParams& in = map.nlq[comp];
        DoviNlq& nlq = out.nlq[static_cast<std::size_t>(comp)];
        // The offset is divided by d and the slope multiplied by it, so slope * (x - offset) gives
        // the same result for samples in 0 to 1 as the raw values give for sample codes.
        nlq.offset = static_cast<float>(in.nlq_offset / d);
        nlq.slope = static_cast<float>(c * static_cast<double>(in.linear_deadzone_slope) * d);
        nlq.threshold = static_cast<float>(c * (static_cast<double>(in.linear_deadzone_threshold) -
                                                static_cast<double>(in.linear_deadzone_slope) / 2.0));
        nlq.max = static_cast<float>(c * static_cast<double>(in.vdr_in_max));
        // With zero offset, slope and threshold and a maximum of 1.0 the component adds nothing.
        // One component that differs is enough to set needsEnhancement, on which
        // acceptDoviMetadata refuses profiles 9 and 20.
        const bool neutral = in.nlq_offset == 0 && in.vdr_in_max == unity && in.linear_deadzone_slope == 0 &&
                             in.linear_deadzone_threshold == 0;
        if (!neutral) out.needsEnhancement = true;
    }
    return true;
}

// Walks the extension blocks twice. The first pass gathers levels 2, 3, 5 and 254, and the second
// pairs each level 8 block with the level 10 blocks of the same display index, wherever they
// stand. Level 2 trims therefore precede level 8 trims in the list, and both share the
// kDoviMaxTrims slots.
void convertLevels(const AVDOVIMetadata& md, DoviReshape& out) {
    const AVDOVIDmData* l1 = av_dovi_find_level(&md, 1);
    if (l1 != nullptr) {
        out.sceneMinPq = l1->l1.min_pq / kPqCodeScale;
        out.sceneMaxPq = l1->l1.max_pq / kPqCodeScale;
        out.sceneAvgPq = l1->l1.avg_pq / kPqCodeScale;
        // The three values stay in the record even when they are out of order; this flag tells
        // whether they can be used.
        out.hasLevel1 = out.sceneMinPq <= out.sceneAvgPq && out.sceneAvgPq <= out.sceneMaxPq;
    }

    int level3Count = 0;
    int level254Count = 0;
    int level5Count = 0;
    const AVDOVIDmData* l3 = nullptr;
    const AVDOVIDmData* l254 = nullptr;
    for (int i = 0; i < md.num_ext_blocks; ++i) {
        const AVDOVIDmData* ext = av_dovi_get_ext(&md, i);
        switch (ext->level) {
        case 2:
            // Checked here so that surplus level 2 trims are dropped without appendTrim touching
            // cm4Usable.
            if (out.trimCount < kDoviMaxTrims) {
                DoviTrim t = trimValues(ext->l2.trim_slope, ext->l2.trim_offset, ext->l2.trim_power,
                                        ext->l2.trim_chroma_weight, ext->l2.trim_saturation_gain);
                t.targetMaxPq = ext->l2.target_max_pq / kPqCodeScale;
                t.extra = ext->l2.ms_weight;
                t.kind = 0;
                appendTrim(out, t);
            }
            break;
        case 3:
            // The first block is kept, but the count goes on, since a second one rules out
            // cm4Usable below.
            if (level3Count++ == 0) l3 = ext;
            break;
        case 5:
            if (level5Count++ == 0) {
                out.activeLeft = ext->l5.left_offset;
                out.activeRight = ext->l5.right_offset;
                out.activeTop = ext->l5.top_offset;
                out.activeBottom = ext->l5.bottom_offset;
            } else {
                // Two disagreeing or repeated active areas: trust neither.
                out.activeLeft = out.activeRight = out.activeTop = out.activeBottom = 0;
            }
            break;
        case 254:
            if (level254Count++ == 0) l254 = ext;
            break;
        default: break;
        }
    }

    out.cm4Present = level254Count > 0;
    // The adjusted values need exactly one level 3 and one level 254 block, the expected mode and
    // version, and an ordered level 1; otherwise cm4Usable stays false.
    if (l254 != nullptr && l254->l254.dm_mode == 0 && l254->l254.dm_version_index == 2 && l1 != nullptr &&
        l3 != nullptr && out.hasLevel1 && level3Count == 1 && level254Count == 1) {
        // Offsets are centred on 2048: that code leaves the scene value alone, and 2560 adds 512 /
        // 2048 = 0.25.
        out.cm4MinPq = out.sceneMinPq + (l3->l3.min_pq_offset - 2048) / 2048.0f;
        out.cm4MaxPq = out.sceneMaxPq + (l3->l3.max_pq_offset - 2048) / 2048.0f;
        out.cm4AvgPq = out.sceneAvgPq + (l3->l3.avg_pq_offset - 2048) / 2048.0f;
        out.cm4Usable = 0.0f <= out.cm4MinPq && out.cm4MinPq <= out.cm4AvgPq && out.cm4AvgPq <= out.cm4MaxPq &&
                        out.cm4MaxPq <= 1.0f;
    }

    for (int i = 0; i < md.num_ext_blocks; ++i) {
        const AVDOVIDmData* ext = av_dovi_get_ext(&md, i);
        if (ext->level != 8) continue;
        const AVDOVIDmLevel8& l8 = ext->l8;
        out.hasLevel8 = true;
        // Counted before any trim is built, because a level 10 block for the same display changes
        // the kind of the table's trim too.
        int definedBy10 = 0;
        for (int j = 0; j < md.num_ext_blocks; ++j) {
            const AVDOVIDmData* other = av_dovi_get_ext(&md, j);
            if (other->level == 10 && other->l10.target_display_index == l8.target_display_index) ++definedBy10;
        }
        const bool neutral = level8Neutral(l8);
        const DoviTrim base =
            trimValues(l8.trim_slope, l8.trim_offset, l8.trim_power, l8.trim_chroma_weight, l8.trim_saturation_gain);
        const Level8Target* known = findLevel8Target(l8.target_display_index);
        if (known != nullptr) {
            DoviTrim t = base;
            t.targetMaxPq = known->maxPq;
            t.extra = known->extra;
            // The kind is the gamut plus 1, plus 4 when the trim is not an exact description.
            // Index 24, neutral and without a level 10 block, gets kDoviGamutP3 + 1; with one it
            // gets kDoviGamutP3 + 5.
            t.kind = known->gamut + 1 + (neutral && definedBy10 == 0 ? 0 : 4);
            appendTrim(out, t);
        } else if (definedBy10 == 0) {
            // Neither the table nor a level 10 block describes this display, so no trim can be
            // made for it.
            out.cm4ExactOnly = true;
        }
        for (int j = 0; j < md.num_ext_blocks; ++j) {
            const AVDOVIDmData* other = av_dovi_get_ext(&md, j);
            if (other->level != 10 || other->l10.target_display_index != l8.target_display_index) continue;
            const AVDOVIDmLevel10& l10 = other->l10;
            const float target = l10.target_max_pq / kPqCodeScale;
            std::int32_t gamut = 0;
            // A zero peak, a peak above code 4095 or an unknown gamut skips this block; the others
            // are still tried.
            if (!(target > 0.0f && target <= 1.0f) || !level10Gamut(l10, gamut)) {
                out.cm4ExactOnly = true;
                continue;
            }
            DoviTrim t = base;
            t.targetMaxPq = target;
            t.extra = l10.target_min_pq;
            // Exact needs a single definition: an index that is also in the table, or has two
            // level 10 blocks, yields several trims, each marked with the extra 4.
            const bool exact = neutral && known == nullptr && definedBy10 == 1 && l10.target_min_pq < l10.target_max_pq;
            t.kind = gamut + 1 + (exact ? 0 : 4);
            appendTrim(out, t);
        }
    }
}

}  // namespace

// The metadata must carry its header, mapping and colour parts, which are dereferenced unchecked.
bool convertDoviMetadata(const AVDOVIMetadata& md, DoviReshape& out) {
    out = DoviReshape{};
    const AVDOVIRpuDataHeader& hdr = *av_dovi_get_header(&md);
    const AVDOVIDataMapping& map = *av_dovi_get_mapping(&md);
    const AVDOVIColorMetadata& color = *av_dovi_get_color(&md);
    const auto depthOk = [](int d) { return d >= 8 && d <= 16; };
    // The limit of 32 on coef_log2_denom is what keeps the 64-bit shift in convertNlq defined.
    bool ok = depthOk(hdr.bl_bit_depth) && depthOk(hdr.el_bit_depth) && depthOk(hdr.vdr_bit_depth) &&
              hdr.coef_log2_denom <= 32 && map.mapping_color_space == 0 && map.mapping_chroma_format_idc == 0 &&
              map.num_x_partitions == 1 && map.num_y_partitions == 1;
    const auto c = static_cast<float>(std::ldexp(1.0, -static_cast<int>(hdr.coef_log2_denom)));
    // Each && stops at the first failure, so later steps do not run on refused input.
    ok = ok && toFloats(color.ycc_to_rgb_matrix, out.yccToRgb) && toFloats(color.rgb_to_lms_matrix, out.rgbToLms) &&
         toFloats(color.ycc_to_rgb_offset, out.yccOffset);
    ok = ok && convertCurves(hdr, map, c, out) && convertNlq(hdr, map, c, out);
    if (!ok) {
        out = DoviReshape{};
        return false;
    }
    out.valid = true;
    out.fullRange = color.signal_full_range_flag == 1;
    out.minPq = color.source_min_pq / kPqCodeScale;
    out.maxPq = color.source_max_pq / kPqCodeScale;
    convertLevels(md, out);
    return true;
}

}  // namespace qx
