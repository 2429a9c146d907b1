// The fuzz entry points: one function per parser family, each taking one
// input of hostile bytes and running it through the engine's own entry
// points. The libFuzzer programs (built with Clang, -DBRIMLO_FUZZ=ON) call one
// entry each; the corpus replay test of the everyday build calls every entry
// with every kept input, so a fault once found stays found.
//
// Every entry bounds its own work: it ignores inputs longer than its limit
// (kParserMaxInputBytes for most, kTablePlannerMaxInputBytes for the
// sample-table planners), and the parsers' own limits and the
// entry's (units walked, bytes scanned, packets read) keep each input's time
// and memory small.
//
// Threads: the parsers' entries are pure and may run anywhere; the whole-path
// entry (demux_open_read) opens a demuxer and must run on one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace brimlo::fuzz {

using EntryFunction = void (*)(const std::uint8_t* data, std::size_t size);

struct Entry {
    const char* name;  // the target's name, its corpus folder's name
    EntryFunction run;
};

// The longest input a parser's entry looks at: more than any header, unit or
// record they read, far less than a file.
inline constexpr std::size_t kParserMaxInputBytes = 64 << 10;
// The sample-table planners' entries take small whole files: their caps
// (16,384 entries a table) are reached only by tables of more, about 200 KiB
// of sample-to-chunk entries.
inline constexpr std::size_t kTablePlannerMaxInputBytes = 256 << 10;

void ebmlReader(const std::uint8_t* data, std::size_t size);
void boxHeader(const std::uint8_t* data, std::size_t size);
void parameterSets(const std::uint8_t* data, std::size_t size);
void accessUnits(const std::uint8_t* data, std::size_t size);
void nalChain(const std::uint8_t* data, std::size_t size);
void flacFrame(const std::uint8_t* data, std::size_t size);
void flacStreamInfoCandidate(const std::uint8_t* data, std::size_t size);
void ac3Syncframe(const std::uint8_t* data, std::size_t size);
void tsEvidence(const std::uint8_t* data, std::size_t size);
void annexBTail(const std::uint8_t* data, std::size_t size);
void captionCueText(const std::uint8_t* data, std::size_t size);
void defaultsDecoder(const std::uint8_t* data, std::size_t size);
void demuxOpenRead(const std::uint8_t* data, std::size_t size);
void movieBoxProbe(const std::uint8_t* data, std::size_t size);
void subtitleText(const std::uint8_t* data, std::size_t size);
void subtitleEncoding(const std::uint8_t* data, std::size_t size);
void tsRapScan(const std::uint8_t* data, std::size_t size);
void mkvParsers(const std::uint8_t* data, std::size_t size);
void accessUnitSyntax(const std::uint8_t* data, std::size_t size);
void contentScanners(const std::uint8_t* data, std::size_t size);
void mp4BoxParser(const std::uint8_t* data, std::size_t size);
void mkvHeaderCrc(const std::uint8_t* data, std::size_t size);
void fmp4Chain(const std::uint8_t* data, std::size_t size);
void fmp4Realign(const std::uint8_t* data, std::size_t size);
void fmp4Fragments(const std::uint8_t* data, std::size_t size);
void accessUnitAnalysis(const std::uint8_t* data, std::size_t size);
void frameCarving(const std::uint8_t* data, std::size_t size);
void inferredStream(const std::uint8_t* data, std::size_t size);
void asfRepairs(const std::uint8_t* data, std::size_t size);
void containerSignature(const std::uint8_t* data, std::size_t size);
void openFailureChain(const std::uint8_t* data, std::size_t size);
void mp4OpenSteps(const std::uint8_t* data, std::size_t size);
void compositionOffset(const std::uint8_t* data, std::size_t size);
void oggCrc(const std::uint8_t* data, std::size_t size);
void rawAudioFrames(const std::uint8_t* data, std::size_t size);
void mp4SampleEntry(const std::uint8_t* data, std::size_t size);
void mp4AccessUnits(const std::uint8_t* data, std::size_t size);
void mp4SampleTables(const std::uint8_t* data, std::size_t size);
void mp4WindowRepair(const std::uint8_t* data, std::size_t size);
void aviRepairs(const std::uint8_t* data, std::size_t size);
void rmStreamMap(const std::uint8_t* data, std::size_t size);
void flvRepairs(const std::uint8_t* data, std::size_t size);
void earlyEof(const std::uint8_t* data, std::size_t size);
// One Motion JPEG packet through its Huffman-count and segment-length repairs.
void mjpegPacket(const std::uint8_t* data, std::size_t size);
// One VP9 packet: its superframe index and header repairs; the VP8 start-code check.
void vp9Superframe(const std::uint8_t* data, std::size_t size);
// An H.264 or HEVC configuration record judged against a first packet.
void configRecordSuspicion(const std::uint8_t* data, std::size_t size);
// One ProRes frame through its check and repair.
void proResFrameCheck(const std::uint8_t* data, std::size_t size);
// The walk to the first AV1 sequence header and its test.
void av1ObuWalk(const std::uint8_t* data, std::size_t size);
void mkvFlacLacing(const std::uint8_t* data, std::size_t size);
void tsPsi(const std::uint8_t* data, std::size_t size);
void tsPmt(const std::uint8_t* data, std::size_t size);
void tsTransportHeader(const std::uint8_t* data, std::size_t size);
void tsAdtsLength(const std::uint8_t* data, std::size_t size);
void mpeg2SeqSize(const std::uint8_t* data, std::size_t size);
void psPesLength(const std::uint8_t* data, std::size_t size);
void tsPesHeader(const std::uint8_t* data, std::size_t size);
void ppsEntropy(const std::uint8_t* data, std::size_t size);
void mkvRegion(const std::uint8_t* data, std::size_t size);
void skippedGap(const std::uint8_t* data, std::size_t size);
void translationPackages(const std::uint8_t* data, std::size_t size);
void doviRpu(const std::uint8_t* data, std::size_t size);
void doviParameterBank(const std::uint8_t* data, std::size_t size);
void doviElAccessUnit(const std::uint8_t* data, std::size_t size);
// The video and audio timeline mapping's decisions over any 64-bit times.
void timelineMapping(const std::uint8_t* data, std::size_t size);

// Every target.
std::span<const Entry> entries();
// Runs the named target's entry on one input; false for an unknown name.
bool runEntry(const char* name, const std::uint8_t* data, std::size_t size);

}  // namespace brimlo::fuzz
