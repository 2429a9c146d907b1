// The AVI repairs: the input is a file. The RIFF walk, the index samplers and
// the four planners must stay inside the file, keep their counts within the
// samples taken, and patch only the fields they own: chunk lengths inside
// "movi", media chunk ids, and "JUNK" over the idx1 or indx ids.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "repair/AviRepairs.hpp"
#include "repair/AviRiff.hpp"

#include <cstring>

namespace brimlo::fuzz {

namespace {

// The size is tested first, so memcmp never reads past the end of a patch shorter than four bytes.
bool isJunk(const qxresil::Patch& p) { return p.bytes.size() == 4 && std::memcmp(p.bytes.data(), "JUNK", 4) == 0; }

}  // namespace

// Walks the input once into a layout, then judges each planner's patches against that layout. The
// planners get only the reader and the end, so a patch that disagrees with the walk fails a check.
void aviRepairs(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    const qx::PositionalReader reader = bufferReader(data, size);
    const auto end = static_cast<std::int64_t>(size);

    qxresil::AviLayout layout;
    const bool walked = qxresil::walkAviRiff(reader, end, layout);
    if (walked) {
        // A RIFF header takes 12 bytes, so no list can start earlier, and the 8 bytes of the
        // list's own id and length must fit before the end.
        BRIMLO_FUZZ_CHECK(layout.moviPos >= 12 && layout.moviPos + 8 <= end);
        BRIMLO_FUZZ_CHECK(layout.idx1Pos < 0 || layout.idx1Pos + 8 <= end);
        for (const bool early : {false, true}) {
            // The counts start at -1, so one the sampler leaves unset fails the lower bounds
            // below.
            int relative = -1, absolute = -1, idOnly = -1, lengthOnly = -1;
            const int n = qxresil::sampleAviIdx1(reader, end, layout, relative, absolute, &idOnly, &lengthOnly, 32, early);
            BRIMLO_FUZZ_CHECK(n >= 0 && n <= 32 && relative >= 0 && relative <= n && absolute >= 0 && absolute <= n);
            BRIMLO_FUZZ_CHECK(idOnly >= 0 && idOnly <= 2 * n && lengthOnly >= 0 && lengthOnly <= 2 * n);
        }
        qxresil::walkAviStreamLists(reader, end, layout, {}, [&](int stream, const std::uint8_t*, std::int64_t pos,
                                                                 std::uint32_t length) {
            BRIMLO_FUZZ_CHECK(stream >= 0 && stream < qxresil::kAviMaxStreams && pos > layout.hdrlPos && pos + 8 <= end);
            int hits = -1;
            const int samples = qxresil::sampleAviStandardIndex(reader, end, pos, length, hits);
            BRIMLO_FUZZ_CHECK(samples >= 0 && samples <= qxresil::kAviStandardIndexSamples && hits >= 0 &&
                              hits <= samples);
        });
    }

    const qxresil::RecoveryPlan size_ = qxresil::planAviChunkSize(reader, end);
    // moviPos is the start of the LIST header: 12 bytes of list header and a 4-byte chunk id put
    // the first length field at moviPos + 16. A negative idx1Pos fails every patch here, so a size
    // plan needs an index.
    for (const qxresil::Patch& p : size_.patches)
        BRIMLO_FUZZ_CHECK(walked && p.length() == 4 && p.offset >= layout.moviPos + 16 && p.end() <= layout.idx1Pos);
    const qxresil::RecoveryPlan stream = qxresil::planAviChunkStream(reader, end);
    for (const qxresil::Patch& p : stream.patches)
        BRIMLO_FUZZ_CHECK(walked && p.length() == 4 && qxresil::isAviMediaChunkId(p.bytes.data()) && p.offset >= 0 &&
                          p.end() <= end);
    const qxresil::RecoveryPlan mask = qxresil::planAviIdx1Mask(reader, end);
    BRIMLO_FUZZ_CHECK(mask.patches.empty() ||
                      (mask.patches.size() == 1 && isJunk(mask.patches[0]) && mask.patches[0].offset == layout.idx1Pos));
    const qxresil::RecoveryPlan odml = qxresil::planAviOpenDml(reader, end);
    // The order matters: isJunk fixes the patch at four bytes and p.end() keeps them inside the
    // input before memcmp reads the original id there.
    for (const qxresil::Patch& p : odml.patches)
        BRIMLO_FUZZ_CHECK(isJunk(p) && p.offset > layout.hdrlPos && p.end() <= end &&
                          std::memcmp(data + p.offset, "indx", 4) == 0);
    // A plan names its kind exactly when it has patches.
    for (const qxresil::RecoveryPlan* plan : {&size_, &stream, &mask, &odml})
        BRIMLO_FUZZ_CHECK(plan->patches.empty() == plan->kind.empty());
}

}  // namespace brimlo::fuzz
