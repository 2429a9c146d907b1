/*
 * Reads the box header at the offset, requires a "moov" of stated size inside the range, then
 * lists its children by name to look for the two it needs.
 */
#include "repair/MovieBoxCheck.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace qxresil {

bool moovIsComplete(const qx::PositionalReader& reader, std::int64_t offset, std::int64_t rangeEnd,
                    const AbortTest* abort, std::int64_t* end) {
    Mp4Box moov;
    if (!readBoxHeader(reader, offset, rangeEnd, moov) || !moov.is("moov")) return false;
    // The box header and one child header take 16 bytes, so 15 or less cannot hold a child.
    if (moov.sizeRunsToEnd || moov.largeSizeRunsToEnd || moov.size <= 15 || moov.end() > rangeEnd) return false;
    std::vector<std::string> names;
    if (!listChildBoxes(reader, moov.payloadOffset(), moov.end(), &names, nullptr, abort)) return false;
    const auto has = [&](const char* name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    if (!has("mvhd") || !has("trak")) return false;
    if (end) *end = moov.end();
    return true;
}

}  // namespace qxresil
