// The Dolby Vision enhancement layer's access units: the first byte chooses
// the NAL length size (low three bits, 0 for Annex B, 5 to 7 taken as 4) and
// whether the units are an attached enhancement packet (bit 3); the rest is
// split as an access unit and assembled twice into one bank, as two packets
// in a row would be. The same bytes are then read as a packet's new
// extradata replacing that bank.
#include "FuzzEntries.hpp"

#include "FuzzCheck.hpp"
#include "decode/DoviElAccessUnit.hpp"
#include "io/HevcConfigRecord.hpp"

extern "C" {
#include <libavcodec/packet.h>
}

#include <cstring>

namespace brimlo::fuzz {

void doviElAccessUnit(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > kParserMaxInputBytes) return;
    const int lengthSize = (data[0] & 7) > 4 ? 4 : data[0] & 7;
    const bool separate = (data[0] & 8) != 0;
    std::vector<qx::DoviNal> nals;
    qx::DoviParameterBank bank;
    if (qx::splitDoviNals(data + 1, size - 1, lengthSize, nals, false)) {
        for (int pass = 0; pass < 2; ++pass) {
            qx::DoviParameterBank::Chain chain;
            std::vector<std::uint8_t> bytes;
            bool chainFound = false, irap = false;
            const bool ok = qx::buildDoviElAccessUnit(nals, bank, chain, bytes, chainFound, irap, separate);
            BRIMLO_FUZZ_CHECK(bank.storedBytes() <= qx::DoviParameterBank::kMaxBytes);
            if (!ok) continue;
            // Every unit goes out behind a four-byte start code, and nothing
            // beyond the input's units and one chain.
            BRIMLO_FUZZ_CHECK(bytes.empty() ||
                              (bytes.size() > 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1));
            BRIMLO_FUZZ_CHECK(bytes.size() <= 5 * size + 12 + qx::DoviParameterBank::kMaxBytes);
            if (chainFound) {
                BRIMLO_FUZZ_CHECK(!chain[0].empty() && !chain[1].empty() && !chain[2].empty());
                BRIMLO_FUZZ_CHECK(qx::hevcNalType(chain[0][0]) == 32 && qx::hevcNalType(chain[1][0]) == 33 &&
                                  qx::hevcNalType(chain[2][0]) == 34);
            }
        }
    }

    AVPacket* packet = av_packet_alloc();
    if (!packet) return;
    if (std::uint8_t* sd = av_packet_new_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, size - 1)) {
        if (size > 1) std::memcpy(sd, data + 1, size - 1);
        const bool parsed = qx::loadDoviElExtradata(packet, bank);
        BRIMLO_FUZZ_CHECK(parsed ? bank.validate() : bank.storedBytes() == 0);
    }
    av_packet_free(&packet);
}

}  // namespace brimlo::fuzz
