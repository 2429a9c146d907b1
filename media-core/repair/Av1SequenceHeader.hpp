// AV1 sequence headers inside a packet: the walk over the open bitstream
// units (OBUs) that finds the first sequence header, the test whether one is
// intact (the decoder library's own parser, a profile of at most 2 and a
// positive maximum frame size, which is then the frame size), and a trial
// decode of one packet in a private decoder. The decode thread's sequence
// header guard and the open's search for an intact copy share them.
//
// The walk and the test are pure; the trial makes and closes its own
// decoder (one thread, one frame of delay, no film grain, at most
// 67,108,864 pixels a frame, no log). Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qxresil {

// Where the first sequence header OBU lies in a packet, its header byte included.
struct Av1ObuSpan {
    std::size_t offset = 0;
    std::size_t length = 0;
};

// Walks the OBUs from the start: a header byte with the forbidden bit ends
// the walk, an extension byte is skipped, a size field of more than 8 bytes
// abandons it, a size beyond the packet ends it, an OBU without a size runs
// to the end. None when no sequence header OBU was met.
std::optional<Av1ObuSpan> findAv1SequenceHeader(const std::uint8_t* data, std::size_t size);

struct Av1SequenceInfo {
    bool intact = false;
    std::int32_t width = 0, height = 0;  // the maximum frame size
};
// The test of one sequence header OBU (its bytes, header byte included).
Av1SequenceInfo parseAv1SequenceHeader(const std::uint8_t* obu, std::size_t size);

enum class Av1TrialResult : std::uint8_t { decoded, failed, couldNotRun };
// Decodes one packet in a private decoder: the data is sent once and at most
// 16 pictures are fetched. Decoded when sending succeeded (or asked to try
// again) and fetching ended asking for more data or after 16 pictures.
Av1TrialResult av1TrialDecode(const std::uint8_t* data, std::size_t size);
const char* av1TrialResultName(Av1TrialResult result);

}  // namespace qxresil
