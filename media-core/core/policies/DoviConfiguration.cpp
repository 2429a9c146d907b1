/*
 * Maps the stream's Dolby Vision record to the profile to refuse, or -1 to go on.
 */
#include "core/policies/DoviConfiguration.hpp"

extern "C" {
#include <libavutil/dovi_meta.h>
}

namespace qx {

int doviConfigurationRejected(const AVCodecParameters* par) {
    const auto r = doviConfigRecord(par);
    if (!r) return -1;
    // Compression 0, 1 and 3 pass, as does any other compatibility id.
    if (r->dv_profile == 20 && r->dv_bl_signal_compatibility_id == 0 &&
        (r->dv_md_compression == 2 || r->dv_md_compression > 3))
        return r->dv_profile;
    if (r->dv_profile == 3 && !doviConfigSupported(par)) return r->dv_profile;
    return -1;
}

}  // namespace qx
