// The local I/O's delivery watch. Every repair is asked where the open
// pipeline or the read path needs it, through repairs_ (demux/RepairCalls.hpp):
// a repair the registry does not hold, or any repair while container recovery
// is off (QX_RESILIENT=0), declines.
#include "demux/Demuxer.hpp"

namespace qx {

void Demuxer::watchDelivery(std::int64_t offset, const std::uint8_t* data, int length) {
    if (format_.mpegTs) repairs_.watch(&RecoveryRegistry::watchTsDelivery, offset, data, length);
    // The ASF watch also sees the first open's deliveries, before the format is known: it arms on the header.
    if (format_.asf || formatName_.empty()) repairs_.watch(&RecoveryRegistry::watchAsfDelivery, offset, data, length);
    if (format_.flv) repairs_.watch(&RecoveryRegistry::watchFlvDelivery, offset, data, length);
}

}  // namespace qx
