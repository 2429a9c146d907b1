/*
 * Flattens a DoviReshape into the float array that the shader-side layout in dovi_gpu indexes.
 * Flags become 0 or 1, integers become floats, and curves, NLQ values and trims go to fixed
 * strides. doviSelectDisplayTrims works on the same block afterwards, reading the trim table and
 * v4 fields written here.
 */
#include "dovi/DoviGpuBlock.hpp"

#include <algorithm>
#include <cmath>

namespace qx {

namespace g = dovi_gpu;

void doviToGpuFloats(const DoviReshape& r, float* v) {
    // The caller provides room for FloatCount floats. Clearing them leaves unused trim entries at
    // zero.
    std::fill(v, v + g::FloatCount, 0.0f);
    auto flag = [](bool b) { return b ? 1.0f : 0.0f; };
    std::copy(r.yccToRgb.begin(), r.yccToRgb.end(), v + g::YccToRgb);
    std::copy(r.yccOffset.begin(), r.yccOffset.end(), v + g::YccOffset);
    std::copy(r.rgbToLms.begin(), r.rgbToLms.end(), v + g::RgbToLms);
    v[g::MinPq] = r.minPq;
    v[g::MaxPq] = r.maxPq;
    v[g::FullRange] = flag(r.fullRange);
    v[g::HasCurves] = flag(r.valid);
    v[g::ActiveLeft] = static_cast<float>(r.activeLeft);
    v[g::ActiveRight] = static_cast<float>(r.activeRight);
    v[g::ActiveTop] = static_cast<float>(r.activeTop);
    v[g::ActiveBottom] = static_cast<float>(r.activeBottom);

    for (int c = 0; c < 3; ++c) {
        const DoviReshapeComponent& comp = r.components[static_cast<std::size_t>(c)];
        // A component starts with its piece count, then its pivots, then the pieces at
        // PieceOffset.
        const int base = g::Components + g::ComponentStride * c;
        v[base] = static_cast<float>(comp.numPieces);
        std::copy(comp.pivots.begin(), comp.pivots.end(), v + base + 1);
        for (int p = 0; p < g::MaxPieces; ++p) {
            const DoviReshapePiece& piece = comp.pieces[static_cast<std::size_t>(p)];
            const int pb = base + g::PieceOffset + p * g::PieceStride;
            v[pb] = static_cast<float>(piece.method);
            std::copy(piece.poly.begin(), piece.poly.end(), v + pb + 1);
            // MMR data sits in a table of its own, numbered across components: with 8 pieces each,
            // piece 2 of component 1 would be block 10.
            const int mb = g::Mmr + (c * g::MaxPieces + p) * g::MmrStride;
            // Limited to the three coefficient rows stored below, which start at offsets 2, 9 and
            // 16 of the block.
            v[mb] = static_cast<float>(std::clamp(piece.mmrOrder, 0, 3));
            v[mb + 1] = piece.mmrConstant;
            for (std::size_t order = 0; order < 3; ++order)
                std::copy(piece.mmr[order].begin(), piece.mmr[order].end(), v + mb + 2 + 7 * order);
        }
        const DoviNlq& nlq = r.nlq[static_cast<std::size_t>(c)];
        v[g::Nlq + g::NlqStride * c] = nlq.offset;
        v[g::Nlq + g::NlqStride * c + 1] = nlq.slope;
        v[g::Nlq + g::NlqStride * c + 2] = nlq.threshold;
    }
    v[g::NlqMaxY] = r.nlq[0].max;
    v[g::NlqMaxCb] = r.nlq[1].max;
    v[g::NlqMaxCr] = r.nlq[2].max;

    v[g::Valid] = flag(r.valid);
    v[g::NeedsEnhancement] = flag(r.needsEnhancement);
    v[g::HasLevel1] = flag(r.hasLevel1);
    v[g::SceneMinPq] = r.sceneMinPq;
    v[g::SceneMaxPq] = r.sceneMaxPq;
    v[g::SceneAvgPq] = r.sceneAvgPq;
    // Stored without clamping, so doviSelectDisplayTrims can reject a count out of range; the copy
    // loop below clamps its own.
    v[g::TrimCount] = static_cast<float>(r.trimCount);
    // 0 means no v4 metadata, 1 usable and 2 present but unusable.
    v[g::Cm4Status] = !r.cm4Present ? 0.0f : (r.cm4Usable ? 1.0f : 2.0f);
    v[g::Cm4MinPq] = r.cm4MinPq;
    v[g::Cm4MaxPq] = r.cm4MaxPq;
    v[g::Cm4AvgPq] = r.cm4AvgPq;
    v[g::HasLevel8] = flag(r.hasLevel8);
    v[g::Cm4ExactOnly] = flag(r.cm4ExactOnly);

    const int trims = std::clamp(r.trimCount, 0, kDoviMaxTrims);
    for (int k = 0; k < trims; ++k) {
        const DoviTrim& t = r.trims[static_cast<std::size_t>(k)];
        float* e = v + g::TrimTable + 7 * k;
        e[0] = t.targetMaxPq;
        e[1] = t.slope;
        e[2] = t.offset;
        e[3] = t.power;
        e[4] = t.chroma;
        e[5] = t.saturation;
        // Packs two numbers into one float: kind 1 with extra 62 gives 8254.
        // doviSelectDisplayTrims splits them again, which needs the extra to stay below 8192.
        e[6] = std::fma(static_cast<float>(t.kind), 8192.0f, t.extra);
    }
}

}  // namespace qx
