// The FLV AVC packet-type watch (FlvAvcWatch in io/FlvRepairState.hpp): the
// read-time AVC check run over the bytes the read path hands to the
// demultiplexer, as they arrive, so the tags of a clean file are judged
// without reading them again (a read per tag header and body before).
//
// On the thread that drives the format context (the demuxer's thread).
#pragma once

#include "io/FlvRepairState.hpp"

#include <cstdint>

namespace qx {
class RecoveryHost;
}

namespace qxresil {

// Follows the delivery of [offset, offset + length) (bytes as the read path
// handed them over, patches laid): from the judged offset on, each tag the
// check passes moves it on; a tag the check has to read further stops the
// watch until the read-time check has walked past the bytes delivered. A
// delivery that does not continue the last one starts again at the judged
// offset when it holds it. Does nothing once the AVC repairs are spent.
void watchFlvDelivery(qx::RecoveryHost& host, std::int64_t offset, const std::uint8_t* data, std::int64_t length);
// The same over the FLV repairs' state of one file.
void watchFlvAvcDelivery(FlvRepairState& state, std::int64_t offset, const std::uint8_t* data, std::int64_t length);

}  // namespace qxresil
