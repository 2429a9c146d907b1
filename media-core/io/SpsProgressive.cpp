#include "io/SpsProgressive.hpp"

#include "platform/SequenceParameterSet.hpp"

namespace qx {

namespace {

constexpr int kAvcMaxChromaFormat = 2;  // 4:4:4 may code colour planes apart
// nuh_layer_id 0: its high bit closes the first header byte, the rest open
// the second above the 3-bit temporal id.
constexpr std::uint8_t kHevcMaxLayerByte = 7;

platform::ParameterSet unitOf(const std::uint8_t* begin, const std::uint8_t* end) {
    if (!begin || !end || end < begin) return {};
    return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace

bool avcSpsProgressiveValid(const std::uint8_t* begin, const std::uint8_t* end, int* spsId) {
    const auto info = platform::parseH264SequenceParameterSet(unitOf(begin, end));
    if (!info || info->chromaFormat > kAvcMaxChromaFormat || !info->progressiveFramesOnly(false)) return false;
    if (spsId) *spsId = info->spsId;
    return true;
}

bool hevcSpsProgressiveValid(const std::uint8_t* begin, const std::uint8_t* end, int* spsId) {
    const platform::ParameterSet unit = unitOf(begin, end);
    if (unit.size() < 2 || (unit[0] & 0x01) != 0 || unit[1] > kHevcMaxLayerByte) return false;
    const auto info = platform::parseHevcSequenceParameterSet(unit);
    if (!info || !info->progressiveFramesOnly(true)) return false;
    if (spsId) *spsId = info->spsId;
    return true;
}

}  // namespace qx
