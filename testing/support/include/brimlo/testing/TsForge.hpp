// A small MPEG transport stream forge for tests: PAT and PMT sections with
// chosen programs, descriptors and versions (CRC computed here, independently
// of the engine's), packets with chosen continuity counters, adaptation
// fields, PCRs, stuffing and error bits, streams laid out as 188-, 192- or
// 204-byte packets, and the rewriting of every PMT copy of a real file.
// Most edge cases of a program map cannot be made by editing muxer output.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace brimlo::testing::ts {

using Bytes = std::vector<std::uint8_t>;
using Packet = std::array<std::uint8_t, 188>;

// CRC-32/MPEG-2 (bitwise, for the tests' own use).
std::uint32_t crc32Mpeg2(const std::uint8_t* data, std::size_t length);
// Writes the CRC of a section (header to CRC) into its last four bytes.
void sealSection(Bytes& section);

struct Descriptor {
    std::uint8_t tag = 0;
    Bytes body;
};
Descriptor languageDescriptor(const char* code = "eng");     // 0x0A
Descriptor registrationDescriptor(const char* id = "HEVC");  // 0x05
Descriptor caDescriptor();                                   // 0x09: never plausible

struct EsEntry {
    std::uint8_t streamType = 0x1B;
    std::uint16_t pid = 0x100;
    std::vector<Descriptor> descriptors;
};

// (program_number, PID) pairs; program 0 names the network PID.
Bytes patSection(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& programs, int version = 0,
                 std::uint16_t transportStreamId = 1);
Bytes pmtSection(std::uint16_t programNumber, std::uint16_t pcrPid, const std::vector<EsEntry>& streams,
                 int version = 0, const std::vector<Descriptor>& programInfo = {});

struct PacketOptions {
    int cc = -1;  // -1: the forge's next counter of the PID
    bool unitStart = false;
    bool transportError = false;
    int scrambling = 0;
    std::optional<std::int64_t> pcr;  // 27 MHz
    bool discontinuity = false;
    bool adaptationOnly = false;  // no payload: the adaptation field fills the packet
    // Fill what the payload leaves with adaptation-field stuffing (as PES
    // packets do) instead of 0xFF payload bytes (as PSI packets do).
    bool stuffInAdaptation = false;
};

// One packet; the payload is cut to what fits.
Packet makePacket(int pid, int cc, const Bytes& payload, const PacketOptions& options);

class Forge {
public:
    // A section on pid from a payload_unit_start packet with a pointer field
    // of `pointer` bytes of 0xFF before it, over as many packets as it needs.
    Forge& section(int pid, const Bytes& section, int pointer = 0);
    // A PES of stream_id over as many packets as it needs (no PTS).
    Forge& pes(int pid, const Bytes& elementary, std::uint8_t streamId = 0xE0);
    Forge& pcr(int pid, std::int64_t pcr, bool discontinuity = false);
    Forge& nulls(int count = 1);
    Forge& packet(int pid, const Bytes& payload, PacketOptions options);
    // Repeats the last packet as it is (same continuity counter).
    Forge& duplicate();
    // A program of one PAT and one PMT, the usual start of a stream.
    Forge& program(const Bytes& pat, const Bytes& pmt, int pmtPid);

    const std::vector<Packet>& packets() const { return packets_; }
    std::vector<Packet>& packets() { return packets_; }
    // The stream as 188-, 192- (4-byte zero prefix) or 204-byte packets (16
    // zero bytes after each).
    Bytes bytes(int packetSize = 188) const;

private:
    int nextCc(int pid);
    std::vector<Packet> packets_;
    std::map<int, int> cc_;
};

// An Annex B elementary stream of the given NAL unit headers (one or two
// bytes each), each unit padded to `unitBytes` with 0x80 bytes.
Bytes annexB(const std::vector<Bytes>& headers, std::size_t unitBytes = 24);

// Every PMT section of a transport stream file (on the PID its first PAT
// names, each within one packet): edit is applied to a copy, the CRC resealed
// and the result written back; a section may grow into the 0xFF stuffing of
// its packet or shrink, leaving stuffing. Returns the number of copies
// rewritten.
int rewritePmtCopies(Bytes& file, int packetSize, int syncOffset, const std::function<void(Bytes& section)>& edit);

// The offset of the stream_type byte of the first entry of a PMT of the given
// stream type; -1 when there is none.
int pmtEntryOffset(const Bytes& section, std::uint8_t streamType);
// The same for the entry of a PID.
int pmtEntryOffsetOfPid(const Bytes& section, std::uint16_t pid);

// Appends a descriptor to the descriptor loop of the PMT entry of `pid`,
// growing the loop's and the section's lengths (the CRC is left to
// sealSection). False when no entry has that PID.
bool addEsDescriptor(Bytes& section, std::uint16_t pid, const Descriptor& d);
// Removes the PMT entry of `pid` with its descriptors, shrinking the
// section's length (the CRC is left to sealSection). False when no entry has
// that PID.
bool removeEsEntry(Bytes& section, std::uint16_t pid);
// Sets the version_number of a PSI section.
void setSectionVersion(Bytes& section, int version);

}  // namespace brimlo::testing::ts
