// The quick program scan of a transport stream on a volume where the strict
// PSI walker is not used (a network volume): the first PAT's single program
// and its PMT, from sections that start and end in one packet and whose CRC
// holds, with the video and audio PIDs the transport stream repairs act on.
//
// A pure function of its reader; any thread.
#pragma once

#include "io/AbortTest.hpp"
#include "io/PositionalReader.hpp"

#include <cstdint>
#include <map>

namespace qxresil {

// The head of the file scanned: 2 MiB, or 8 MiB for a full scan.
inline constexpr std::int64_t kTsQuickScanBytes = 2LL << 20;
inline constexpr std::int64_t kTsFullScanBytes = 8LL << 20;

struct TsQuickPsi {
    std::map<std::int32_t, std::uint8_t> videoPids;
    std::map<std::int32_t, std::uint8_t> audioPids;
    bool valid = false;             // exactly one program and a consistent PMT that parses
    std::int64_t scannedBytes = 0;  // bytes of the whole chunks examined
};

// Scans the head of [0, size). Without full, stops after the first chunk in
// which the PMT PID and a PMT are known. An abort gives the empty answer.
TsQuickPsi tsQuickPsiScan(const qx::PositionalReader& reader, std::int64_t size, const AbortTest* abort, bool full);

}  // namespace qxresil
