/*
 * Maps a small integer key to a shared, immutable description of a layer's colour space. The key
 * packs a gamut and a transfer; makeColorSpace unpacks it into primaries, transfer, matrix and a
 * name, and layerColorSpaceForKey builds each key once and then returns the cached object.
 */
#include "output/LayerColorSpaces.hpp"

#include "platform/Attachments.hpp"
#include "platform/Env.hpp"
#include "platform/ThreadSafety.hpp"

#include <unordered_map>

namespace qx {

namespace {

// Largest key: gamut 5 and transfer 7.
constexpr std::int32_t kMaxLayerColorKey = 1 + 5 + 8 * 7;

std::shared_ptr<const LayerColorSpace> makeColorSpace(std::int32_t key) {
    using namespace platform;
    auto cs = std::make_shared<LayerColorSpace>();
    cs->key = key;
    // Testing for zero and below first keeps key - 1 from going negative in the table indexes.
    // Gamut slots 6 and 7 have no entry, so key 7 falls back to sRGB, still carrying the key asked
    // for.
    if (key <= 0 || key > kMaxLayerColorKey || (key - 1) % 8 > 5) {
        cs->name = kLayerColorSpaceSRGB;
        cs->primaries = kCVImageBufferColorPrimaries_ITU_R_709_2;
        cs->transfer = kCVImageBufferTransferFunction_sRGB;
        cs->matrix = kCVImageBufferYCbCrMatrix_ITU_R_709_2;
        return cs;
    }
    static const char* const kPrimaries[] = {
        kCVImageBufferColorPrimaries_ITU_R_709_2, kCVImageBufferColorPrimaries_ITU_R_2020,
        kCVImageBufferColorPrimaries_SMPTE_C,     kCVImageBufferColorPrimaries_EBU_3213,
        kCVImageBufferColorPrimaries_P3_D65,      kCVImageBufferColorPrimaries_DCI_P3,
    };
    static const char* const kTransfers[] = {
        kCVImageBufferTransferFunction_ITU_R_709_2, kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ,
        kCVImageBufferTransferFunction_ITU_R_2100_HLG, kCVImageBufferTransferFunction_Linear,
        kCVImageBufferTransferFunction_sRGB, kCVImageBufferTransferFunction_UseGamma,
        kCVImageBufferTransferFunction_UseGamma, kCVImageBufferTransferFunction_SMPTE_ST_428_1,
    };
    // Key 10 gives 9 % 8 = 1 and 9 / 8 = 1: BT.2020 primaries with PQ.
    const int gamut = (key - 1) % 8, transfer = (key - 1) / 8;
    cs->primaries = kPrimaries[gamut];
    cs->transfer = kTransfers[transfer];
    cs->matrix = kCVImageBufferYCbCrMatrix_ITU_R_709_2;
    // Transfers 5 and 6 share one transfer name, so the gamma level, repeated in the name, is what
    // tells them apart.
    if (transfer == 5) cs->gammaLevel = 2.2;
    if (transfer == 6) cs->gammaLevel = 2.8;
    cs->name = "video:primaries=" + cs->primaries + ";transfer=" + cs->transfer;
    if (cs->gammaLevel > 0) cs->name += cs->gammaLevel == 2.2 ? ";gamma=2.2" : ";gamma=2.8";
    cs->name += ";matrix=" + cs->matrix;
    return cs;
}

}  // namespace

std::shared_ptr<const LayerColorSpace> layerColorSpaceForKey(std::int32_t key) {
    // Read once, at the first call; later changes to the environment have no effect.
    static const bool noColorMatch = platform::env::present("QX_NO_COLORMATCH");
    if (noColorMatch) return nullptr;
    // Never destroyed: renderers on other threads may still ask while the
    // program exits.
    struct Cache {
        platform::Mutex mutex;
        std::unordered_map<std::int32_t, std::shared_ptr<const LayerColorSpace>> entries GUARDED_BY(mutex);
    };
    static Cache* cache = new Cache;
    platform::MutexLock lock(cache->mutex);
    auto& entry = cache->entries[key];
    // Built under the lock, so threads asking for the same key get the same object.
    if (!entry) entry = makeColorSpace(key);
    return entry;
}

}  // namespace qx
