// The strict program description of an MPEG transport stream: the PSI walker
// reassembles the PAT and PMT sections of a byte range packet by packet and
// refuses the whole range at the first contradiction (a bad CRC, a broken
// continuity counter, a second program, a PMT that changes, a descriptor loop
// that does not close, a conditional access descriptor), so that the
// transport stream repairs act only on a program map they can trust. Beside
// it, the lenient PMT stream list, which reads the entries of one section
// whose CRC holds and checks nothing more.
//
// Pure functions of their reader and arguments; no state between calls; any
// thread. Reads are whole packets, at most kTsPsiChunkPackets at a time; only
// the two PSI PIDs are examined beyond their sync byte and PID.
#pragma once

#include "io/AbortTest.hpp"
#include "io/PositionalReader.hpp"
#include "io/TsGeometry.hpp"
#include "io/TsPsiMap.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace qxresil {

// Packets per read of the walker.
inline constexpr std::int64_t kTsPsiChunkPackets = 1024;
// A PSI section: at most 1024 bytes; section_length 9..1021.
inline constexpr std::size_t kTsPsiMaxSectionBytes = 1024;
inline constexpr int kTsPsiMinSectionLength = 9;
inline constexpr int kTsPsiMaxSectionLength = 1021;
// Elementary stream PIDs a program may name: 16..8190.
inline constexpr std::int32_t kTsFirstElementaryPid = 16;
inline constexpr std::int32_t kTsLastElementaryPid = 8190;
inline constexpr std::uint8_t kTsStreamTypeH264 = 0x1B;
inline constexpr std::uint8_t kTsStreamTypeHevc = 0x24;

// The stream types the repairs take for video and for audio (MPEG-1/2 audio,
// ADTS AAC, AC-3, E-AC-3).
inline bool tsIsVideoStreamType(std::uint8_t type) { return type == kTsStreamTypeH264 || type == kTsStreamTypeHevc; }
inline bool tsIsAudioStreamType(std::uint8_t type) {
    return type == 0x03 || type == 0x04 || type == 0x0F || type == 0x81 || type == 0x87;
}

// One PSI PID's reassembly of sections across packets.
struct TsSectionAssembler {
    std::int32_t lastCc = -1;  // continuity counter of the last payload packet taken
    bool lastPusi = false;
    std::int64_t sectionStart = -1;         // packet in which the pending section began
    std::vector<std::uint8_t> lastPayload;  // for duplicate packets
    std::vector<std::uint8_t> section;      // pending section; empty: none
};

// One elementary stream entry of a PMT; entryOffset is the offset of its
// stream_type byte inside the section.
struct TsPmtStream {
    std::uint8_t streamType = 0;
    std::uint16_t pid = 0;
    std::int64_t entryOffset = 0;
};

struct TsPmtStreams {
    std::vector<std::uint8_t> section;
    std::int32_t pmtVersion = -1;
    std::int32_t pcrPid = -1;
    std::vector<TsPmtStream> streams;  // in section order
};

// Walks [0, min(limit, sourceSize)) of the reader. The default map for an
// empty range, no geometry at 0, a short read, an abort (asked before every
// read and once more at the end), a contradiction anywhere in the walked range
// or a PAT and PMT not both complete. scannedBytes (may be null) gets how far
// the reads reached. With earlyStop the walk ends after the first read after
// which both sections are complete; otherwise the whole range is walked.
TsPsiMap tsScanPsi(const qx::PositionalReader& reader, std::int64_t sourceSize, std::int64_t limit,
                   const AbortTest* abort, std::int64_t* scannedBytes, bool earlyStop);

// The lenient PMT entry list: false unless the section is at least 16 bytes,
// has table_id 2, a section_length that spans it exactly and a CRC that
// holds, and its entries end exactly where the CRC begins.
bool tsParsePmtStreams(const std::uint8_t* section, std::size_t length, TsPmtStreams& out);

namespace tspsi_detail {

// The walker's working state.
struct TsPsiWalkState {
    TsPsiMap map;
    bool contradiction = false;
    TsSectionAssembler pat;
    TsSectionAssembler pmt;
};

// Feeds section bytes to an assembler; checks a section once complete and
// records a contradiction in the state. Returns the bytes consumed: up to and
// including a completed section's last byte, all of them while it is pending.
std::size_t feedSection(TsPsiWalkState& state, TsSectionAssembler& assembler, const std::uint8_t* bytes,
                        std::size_t count, std::int64_t packetOffset, bool isPmt);

// A descriptor loop walked descriptor by descriptor (tag, length), closing
// exactly at its end. The descriptors a broadcast or disc recording carries
// beside its streams (DVB teletext, subtitling, AC-3, E-AC-3 and AAC
// descriptors, private ones) are taken by their tag and length alone; an ISO
// 639 language, stream identifier or AVC video descriptor must have its
// proper length, a registration descriptor name one of the formats "HEVC",
// "AC-3", "EAC3", "HDMV", "DTS1".."DTS3". A conditional access descriptor
// (the program is scrambled, not for these repairs to touch) and the
// reserved tags 0 and 1 and 0xFF make the loop implausible. An empty loop is
// plausible.
bool descriptorsPlausible(const std::uint8_t* bytes, std::size_t length);

}  // namespace tspsi_detail

}  // namespace qxresil
