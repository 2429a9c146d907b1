// The MP4 repairs planned when a file does not open: the input is a file.
// Each plan must keep its promises: patches inside the file, of the shape
// its repair writes, and once laid they must show what the plan claims (an
// mdat ending where a complete movie box starts, a synthetic head reaching
// one). For the zeroed-head repair the input is also placed at the end of a
// file that starts with at least 64 KiB of zeros. Each planner runs a second
// time with an abort test that fires after as many calls as the first byte
// says: an abort that fired leaves no plan.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "repair/MovieBoxCheck.hpp"
#include "repair/Mp4OpenPlanner.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace brimlo::fuzz {

namespace {

using Planner = qxresil::RecoveryPlan (*)(const qx::PositionalReader&, std::int64_t, const qxresil::AbortTest*);

void checkShape(const qxresil::RecoveryPlan& plan, std::int64_t end) {
    BRIMLO_FUZZ_CHECK(plan.patches.empty() == plan.kind.empty());
    BRIMLO_FUZZ_CHECK(!plan.stop && !plan.appends && !plan.ignoreFlvPrevTag);
    if (plan.patches.empty()) {
        BRIMLO_FUZZ_CHECK(plan.evidence.empty() && plan.firstOffset == -1 && plan.lastOffset == -1);
        return;
    }
    BRIMLO_FUZZ_CHECK(!plan.evidence.empty());
    BRIMLO_FUZZ_CHECK(plan.firstOffset >= 0 && plan.firstOffset < plan.lastOffset && plan.lastOffset <= end);
    for (const qxresil::Patch& p : plan.patches) BRIMLO_FUZZ_CHECK(p.offset >= 0 && !p.bytes.empty() && p.end() <= end);
}

std::vector<std::uint8_t> laid(const qx::PositionalReader& reader, std::int64_t end,
                               const qxresil::PatchList& patches) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(end));
    BRIMLO_FUZZ_CHECK(reader(0, bytes.data(), bytes.size()) == end);
    for (const qxresil::Patch& p : patches) std::copy(p.bytes.begin(), p.bytes.end(), bytes.begin() + p.offset);
    return bytes;
}

// Runs the planner again with an abort test that fires after `budget` calls.
void checkAborted(Planner planner, const qx::PositionalReader& reader, std::int64_t end, int budget) {
    int calls = 0;
    const qxresil::AbortTest abort = [&calls, budget] { return ++calls > budget; };
    const qxresil::RecoveryPlan plan = planner(reader, end, &abort);
    if (calls > budget) BRIMLO_FUZZ_CHECK(plan.patches.empty() && plan.kind.empty());
}

void checkMdatTailMoov(const qx::PositionalReader& reader, std::int64_t end) {
    const qxresil::RecoveryPlan plan = qxresil::planMdatTailMoov(reader, end, nullptr);
    checkShape(plan, end);
    if (plan.patches.empty()) return;
    BRIMLO_FUZZ_CHECK(plan.patches.size() == 1);
    const std::vector<std::uint8_t> bytes = laid(reader, end, plan.patches);
    const qx::PositionalReader patched = bufferReader(bytes.data(), bytes.size());
    qxresil::Mp4Box mdat;
    BRIMLO_FUZZ_CHECK(qxresil::readBoxHeader(patched, plan.firstOffset, end, mdat) && mdat.is("mdat"));
    BRIMLO_FUZZ_CHECK(!mdat.sizeRunsToEnd && !mdat.largeSizeRunsToEnd && mdat.payloadOffset() == plan.lastOffset);
    BRIMLO_FUZZ_CHECK(qxresil::moovIsComplete(patched, mdat.end(), end, nullptr));
}

void checkSampleTableCounts(const qx::PositionalReader& reader, std::int64_t end) {
    const qxresil::RecoveryPlan plan = qxresil::planSampleTableCounts(reader, end, nullptr);
    checkShape(plan, end);
    if (plan.patches.empty()) return;
    BRIMLO_FUZZ_CHECK(plan.firstOffset == plan.patches.front().offset && plan.lastOffset == plan.firstOffset + 4);
    for (const qxresil::Patch& p : plan.patches) {
        BRIMLO_FUZZ_CHECK(p.length() == 4);
        BRIMLO_FUZZ_CHECK(qxresil::readBe32(p.bytes.data()) <= qxresil::kSampleTableMaxEntries);
    }
}

void checkIsolateBrokenTraks(const qx::PositionalReader& reader, std::int64_t end) {
    const qxresil::RecoveryPlan plan = qxresil::planIsolateBrokenTraks(reader, end, nullptr);
    checkShape(plan, end);
    for (const qxresil::Patch& p : plan.patches) {
        BRIMLO_FUZZ_CHECK(p.length() == 4 && std::memcmp(p.bytes.data(), "free", 4) == 0);
        std::uint8_t type[4] = {};
        BRIMLO_FUZZ_CHECK(reader(p.offset, type, 4) == 4 && std::memcmp(type, "trak", 4) == 0);
    }
}

void checkZeroHeadTailMoov(const qx::PositionalReader& reader, std::int64_t end) {
    const qxresil::RecoveryPlan plan = qxresil::planZeroHeadTailMoov(reader, end, nullptr);
    checkShape(plan, end);
    if (plan.patches.empty()) return;
    BRIMLO_FUZZ_CHECK(plan.patches.size() == 1 && plan.patches[0].offset == 0 && plan.patches[0].length() == 32);
    const std::vector<std::uint8_t> bytes = laid(reader, end, plan.patches);
    const qx::PositionalReader patched = bufferReader(bytes.data(), bytes.size());
    qxresil::Mp4Box ftyp, mdat;
    BRIMLO_FUZZ_CHECK(qxresil::readBoxHeader(patched, 0, end, ftyp) && ftyp.is("ftyp") && ftyp.size == 24);
    BRIMLO_FUZZ_CHECK(qxresil::readBoxHeader(patched, 24, end, mdat) && mdat.is("mdat"));
    BRIMLO_FUZZ_CHECK(mdat.end() >= qxresil::kZeroHeadBytes);
    BRIMLO_FUZZ_CHECK(qxresil::moovIsComplete(patched, mdat.end(), end, nullptr));
}

}  // namespace

void mp4OpenSteps(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    const qx::PositionalReader reader = bufferReader(data, size);
    const auto end = static_cast<std::int64_t>(size);
    checkMdatTailMoov(reader, end);
    checkSampleTableCounts(reader, end);
    checkIsolateBrokenTraks(reader, end);
    // Shorter than the zeroed head the repair needs.
    BRIMLO_FUZZ_CHECK(qxresil::planZeroHeadTailMoov(reader, end, nullptr).patches.empty());

    // The input at the end of a file of at least 128 KiB whose first 64 KiB
    // (and any filler after them) are zero.
    const std::int64_t head = std::max<std::int64_t>(qxresil::kZeroHeadBytes, qxresil::kZeroHeadMinFileSize - end);
    const std::int64_t headedEnd = head + end;
    const qx::PositionalReader headed = [data, head, headedEnd](std::int64_t offset, std::uint8_t* buffer,
                                                                std::uint64_t length) -> std::int64_t {
        if (offset < 0 || !buffer) return AVERROR(EINVAL);
        if (offset >= headedEnd) return 0;
        const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(length), headedEnd - offset);
        const std::int64_t zeros = std::clamp<std::int64_t>(head - offset, 0, n);
        std::memset(buffer, 0, static_cast<std::size_t>(zeros));
        if (n > zeros) std::memcpy(buffer + zeros, data + (offset + zeros - head), static_cast<std::size_t>(n - zeros));
        return n;
    };
    checkZeroHeadTailMoov(headed, headedEnd);

    const int budget = size ? data[0] : 0;
    for (Planner planner : {&qxresil::planMdatTailMoov, &qxresil::planSampleTableCounts,
                            &qxresil::planIsolateBrokenTraks})
        checkAborted(planner, reader, end, budget);
    checkAborted(&qxresil::planZeroHeadTailMoov, headed, headedEnd, budget);
}

}  // namespace brimlo::fuzz
