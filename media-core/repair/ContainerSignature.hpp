// The container signature rebuild: a file whose first bytes are damaged loses
// its signature, and the demultiplexer then fails to open it or takes it for a
// raw elementary stream. When the rest of the header still proves which
// container it is, one patch at offset 0 rebuilds the signature:
//
// - "riff-signature": "RIFF" (and an implausible RIFF length) in front of an
//   "AVI " form whose "LIST" "hdrl" list fits the file;
// - "asf-guid": the ASF Header Object GUID in front of a Header Object whose
//   reserved bytes, object count and first child object agree;
// - "ebml-header": a whole EBML header filling the bytes in front of a
//   Segment of plausible size whose first child is a known top-level element.
//
// The checks run in that order; the first that plans ends the planner. An
// intact signature is never rewritten. Pure function of its reader (at most
// 4 KiB read); any thread.
#pragma once

#include "io/PositionalReader.hpp"
#include "io/RecoveryPlan.hpp"

#include <cstdint>

namespace qxresil {

RecoveryPlan planContainerSignature(const qx::PositionalReader& reader, std::int64_t fileSize);

}  // namespace qxresil
