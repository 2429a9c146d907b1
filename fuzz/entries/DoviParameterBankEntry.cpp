// The Dolby Vision enhancement layer's parameter sets: the input as an HEVC
// decoder configuration record filling a bank, then cut into units (16-bit
// lengths) added to that bank as packets would add them, each also read
// through the strict NAL bit reader to its end.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "io/DoviParameterBank.hpp"
#include "io/HevcConfigRecord.hpp"
#include "io/NalBitReader.hpp"

namespace brimlo::fuzz {

namespace {

// Units added per input, beyond what the record brought.
constexpr int kMaxUnits = 256;

}  // namespace

void doviParameterBank(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    qx::DoviParameterBank bank;
    if (qx::parseHevcConfigRecord(data, size, bank)) {
        BRIMLO_FUZZ_CHECK(bank.validate());
        BRIMLO_FUZZ_CHECK(bank.storedBytes() > 0 && bank.storedBytes() <= qx::DoviParameterBank::kMaxBytes);
        qx::DoviParameterBank::Chain chain;
        for (unsigned id = 0; id < qx::DoviParameterBank::kPpsSlots; ++id) {
            if (!bank.chainForPps(id, chain)) continue;
            BRIMLO_FUZZ_CHECK(qx::hevcNalType(chain[0][0]) == 32 && qx::hevcNalType(chain[1][0]) == 33 &&
                              qx::hevcNalType(chain[2][0]) == 34);
        }
    }

    InputCursor cursor(data, size);
    for (int i = 0; i < kMaxUnits && cursor.restSize() >= 2; ++i) {
        const std::size_t high = cursor.byte();
        const std::size_t length = (high << 8) | cursor.byte();
        const std::size_t take = length < cursor.restSize() ? length : cursor.restSize();
        const std::uint8_t* unit = cursor.rest();
        const bool replace = i & 1;
        const std::uint64_t before = bank.storedBytes();
        const bool added = bank.addNal(unit, take, replace);
        BRIMLO_FUZZ_CHECK(bank.storedBytes() <= qx::DoviParameterBank::kMaxBytes);
        BRIMLO_FUZZ_CHECK(added || bank.storedBytes() == before);

        qx::NalBitReader reader(unit, take);
        while (reader.ok()) reader.readUe();
        BRIMLO_FUZZ_CHECK(take < 3 || reader.position() <= (take - 2) * 8);
        for (std::size_t skip = 0; skip < take; ++skip) cursor.byte();
    }
    bank.validate();
}

}  // namespace brimlo::fuzz
