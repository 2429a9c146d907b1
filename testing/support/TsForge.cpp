/*
 * Builds MPEG transport streams packet by packet for tests, and edits the program tables of
 * existing ones. Section builders produce sealed PAT and PMT sections, which the forge cuts into
 * 188-byte packets while it keeps a continuity counter per PID; the packets are joined into a file
 * image at the end. The editing helpers change a bare section and leave its CRC stale, so it must
 * be sealed again afterwards. The function that rewrites PMT copies in a file does that itself
 * after calling the edit.
 */
#include "brimlo/testing/TsForge.hpp"

#include <algorithm>
#include <cstring>

namespace brimlo::testing::ts {

namespace {

constexpr std::size_t kPacket = 188;
// What the 4-byte header leaves of a packet when there is no adaptation field.
constexpr std::size_t kPayloadRoom = 184;

// Writes the eight bytes PAT and PMT share, replacing what was in s. The length stays 0 until
// finishSection, and the last two bytes declare a single section, number 0 of 0.
void putSectionHeader(Bytes& s, std::uint8_t tableId, std::uint16_t idExtension, int version) {
    s = {tableId,
         0xB0,
         0x00,
         static_cast<std::uint8_t>(idExtension >> 8),
         static_cast<std::uint8_t>(idExtension),
         static_cast<std::uint8_t>(0xC1 | ((version & 0x1F) << 1)),
         0x00,
         0x00};
}

// Sets section_length from the size (the CRC's four bytes appended here) and seals.
void finishSection(Bytes& s) {
    s.insert(s.end(), 4, 0);
    // section_length counts everything behind itself, CRC included, hence the 3 bytes taken off. A
    // PAT with one program has 8 + 4 + 4 = 16 bytes and a length of 13.
    const std::size_t length = s.size() - 3;
    s[1] = static_cast<std::uint8_t>(0xB0 | ((length >> 8) & 0x0F));
    s[2] = static_cast<std::uint8_t>(length);
    sealSection(s);
}

// The body size goes into a single byte, so a body must not exceed 255 bytes.
void putDescriptors(Bytes& s, const std::vector<Descriptor>& descriptors) {
    for (const Descriptor& d : descriptors) {
        s.push_back(d.tag);
        s.push_back(static_cast<std::uint8_t>(d.body.size()));
        s.insert(s.end(), d.body.begin(), d.body.end());
    }
}

std::size_t descriptorBytes(const std::vector<Descriptor>& descriptors) {
    std::size_t n = 0;
    for (const Descriptor& d : descriptors) n += 2 + d.body.size();
    return n;
}

}  // namespace

// Works from the highest bit down, starts from all ones and has no final inversion. Run over a
// section together with its stored CRC, it therefore gives 0.
std::uint32_t crc32Mpeg2(const std::uint8_t* data, std::size_t length) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= static_cast<std::uint32_t>(data[i]) << 24;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// Overwrites the last four bytes with the CRC of all before them, so the room for it must already
// be there. Anything shorter than four bytes is left alone.
void sealSection(Bytes& section) {
    if (section.size() < 4) return;
    const std::size_t n = section.size() - 4;
    const std::uint32_t crc = crc32Mpeg2(section.data(), n);
    for (int k = 0; k < 4; ++k)
        section[n + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
}

Descriptor languageDescriptor(const char* code) {
    return {0x0A,
            {static_cast<std::uint8_t>(code[0]), static_cast<std::uint8_t>(code[1]), static_cast<std::uint8_t>(code[2]),
             0x00}};
}
// Reads exactly four characters from id and no terminator.
Descriptor registrationDescriptor(const char* id) {
    return {0x05, Bytes(reinterpret_cast<const std::uint8_t*>(id), reinterpret_cast<const std::uint8_t*>(id) + 4)};
}
Descriptor caDescriptor() { return {0x09, {0x0B, 0x00, 0xE1, 0x00}}; }

// Each program takes four bytes: its number, then a 13-bit PID below three reserved bits that are
// set. PIDs must not exceed 0x1FFF, or they spill into those bits.
Bytes patSection(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& programs, int version,
                 std::uint16_t transportStreamId) {
    Bytes s;
    putSectionHeader(s, 0x00, transportStreamId, version);
    for (const auto& [number, pid] : programs) {
        s.push_back(static_cast<std::uint8_t>(number >> 8));
        s.push_back(static_cast<std::uint8_t>(number));
        s.push_back(static_cast<std::uint8_t>(0xE0 | (pid >> 8)));
        s.push_back(static_cast<std::uint8_t>(pid));
    }
    finishSection(s);
    return s;
}

Bytes pmtSection(std::uint16_t programNumber, std::uint16_t pcrPid, const std::vector<EsEntry>& streams, int version,
                 const std::vector<Descriptor>& programInfo) {
    Bytes s;
    putSectionHeader(s, 0x02, programNumber, version);
    // The descriptor loops are preceded by their length in bytes, so it is summed up before they
    // are written.
    const std::size_t info = descriptorBytes(programInfo);
    s.push_back(static_cast<std::uint8_t>(0xE0 | (pcrPid >> 8)));
    s.push_back(static_cast<std::uint8_t>(pcrPid));
    s.push_back(static_cast<std::uint8_t>(0xF0 | (info >> 8)));
    s.push_back(static_cast<std::uint8_t>(info));
    putDescriptors(s, programInfo);
    for (const EsEntry& e : streams) {
        const std::size_t es = descriptorBytes(e.descriptors);
        s.push_back(e.streamType);
        s.push_back(static_cast<std::uint8_t>(0xE0 | (e.pid >> 8)));
        s.push_back(static_cast<std::uint8_t>(e.pid));
        s.push_back(static_cast<std::uint8_t>(0xF0 | (es >> 8)));
        s.push_back(static_cast<std::uint8_t>(es));
        putDescriptors(s, e.descriptors);
    }
    finishSection(s);
    return s;
}

// Builds one packet; payload beyond the room left is cut off silently, so callers split it
// beforehand. Room that stays unused keeps the 0xFF fill, which also serves as the adaptation
// field's stuffing.
Packet makePacket(int pid, int cc, const Bytes& payload, const PacketOptions& o) {
    Packet p;
    p.fill(0xFF);
    p[0] = 0x47;
    p[1] = static_cast<std::uint8_t>((o.transportError ? 0x80 : 0) | (o.unitStart ? 0x40 : 0) | ((pid >> 8) & 0x1F));
    p[2] = static_cast<std::uint8_t>(pid);
    const bool adaptation =
        o.pcr || o.discontinuity || o.adaptationOnly || (o.stuffInAdaptation && payload.size() < kPayloadRoom);
    // 1 is payload only, 2 adaptation field only, 3 both.
    const int control = o.adaptationOnly ? 2 : adaptation ? 3 : 1;
    p[3] = static_cast<std::uint8_t>(((o.scrambling & 3) << 6) | (control << 4) | (cc & 0x0F));
    std::size_t at = 4;
    if (adaptation) {
        // Flags and PCR; a field of length 0 (no flags byte) only stuffs one byte.
        const std::size_t minimal = o.pcr ? 7 : o.discontinuity ? 1 : 0;
        std::size_t length = o.pcr || o.discontinuity ? minimal : 1;
        if (o.adaptationOnly)
            length = 183;
        else if (o.stuffInAdaptation)
            length = 183 - std::min(payload.size(), 183 - minimal);
        p[4] = static_cast<std::uint8_t>(length);
        if (length > 0) p[5] = static_cast<std::uint8_t>((o.discontinuity ? 0x80 : 0) | (o.pcr ? 0x10 : 0));
        if (o.pcr) {
            // The PCR counts 27 MHz ticks and is stored as a 33-bit base of 90 kHz plus a 9-bit
            // remainder below 300. 27,000,000 gives base 90,000 and remainder 0.
            const std::int64_t base = *o.pcr / 300, ext = *o.pcr % 300;
            p[6] = static_cast<std::uint8_t>(base >> 25);
            p[7] = static_cast<std::uint8_t>(base >> 17);
            p[8] = static_cast<std::uint8_t>(base >> 9);
            p[9] = static_cast<std::uint8_t>(base >> 1);
            p[10] = static_cast<std::uint8_t>(((base & 1) << 7) | 0x7E | (ext >> 8));
            p[11] = static_cast<std::uint8_t>(ext);
        }
        at = 5 + length;
    }
    if (!o.adaptationOnly && at < kPacket)
        std::copy_n(payload.begin(), std::min(payload.size(), kPacket - at),
                    p.begin() + static_cast<std::ptrdiff_t>(at));
    return p;
}

// Returns the counter for the next packet and advances it, wrapping from 15 to 0; a PID not seen
// before starts at 0.
int Forge::nextCc(int pid) {
    auto [it, fresh] = cc_.try_emplace(pid, 0);
    const int cc = it->second;
    it->second = (cc + 1) % 16;
    return cc;
}

Forge& Forge::packet(int pid, const Bytes& payload, PacketOptions options) {
    // A counter given by the caller is used as it is and does not move the stored one, so a test
    // can place a jump without shifting later packets.
    int cc = options.cc;
    if (cc < 0) {
        // A packet without payload repeats the counter of the last one.
        const auto it = cc_.find(pid);
        // The map holds the next value, so adding 15 modulo 16 steps back to the last one used: 0
        // becomes 15.
        cc = options.adaptationOnly ? (it == cc_.end() ? 0 : (it->second + 15) % 16) : nextCc(pid);
    }
    packets_.push_back(makePacket(pid, cc, payload, options));
    return *this;
}

// The pointer byte says how many filler bytes come before the section. A section of 200 bytes with
// pointer 0 makes 201 bytes, split into 184 and 17; the 0xFF fill behind the 17 is valid stuffing
// after a section.
Forge& Forge::section(int pid, const Bytes& section, int pointer) {
    Bytes payload(1, static_cast<std::uint8_t>(pointer));
    payload.insert(payload.end(), static_cast<std::size_t>(pointer), 0xFF);
    payload.insert(payload.end(), section.begin(), section.end());
    for (std::size_t at = 0; at < payload.size(); at += kPayloadRoom) {
        PacketOptions o;
        o.unitStart = at == 0;
        packet(pid,
               Bytes(payload.begin() + static_cast<std::ptrdiff_t>(at),
                     payload.begin() + static_cast<std::ptrdiff_t>(std::min(payload.size(), at + kPayloadRoom))),
               o);
    }
    return *this;
}

Forge& Forge::pes(int pid, const Bytes& elementary, std::uint8_t streamId) {
    // The length counts the three header bytes behind it plus the data. It has 16 bits: 65,532
    // data bytes still give 65,535, and one more gives 0, which stands for an unspecified length.
    const std::size_t length = elementary.size() + 3 <= 0xFFFF ? elementary.size() + 3 : 0;
    Bytes payload = {
        0x00, 0x00, 0x01, streamId, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
        0x80, 0x00, 0x00};
    payload.insert(payload.end(), elementary.begin(), elementary.end());
    for (std::size_t at = 0; at < payload.size(); at += kPayloadRoom) {
        PacketOptions o;
        o.unitStart = at == 0;
        // Fill behind the payload would be read as elementary data, so a short last packet is
        // padded in front. 1,000 data bytes make 1,009 with the header: five full packets and one
        // with 89 bytes.
        o.stuffInAdaptation = true;
        packet(pid,
               Bytes(payload.begin() + static_cast<std::ptrdiff_t>(at),
                     payload.begin() + static_cast<std::ptrdiff_t>(std::min(payload.size(), at + kPayloadRoom))),
               o);
    }
    return *this;
}

// Sent without payload, so the PID's continuity counter does not advance.
Forge& Forge::pcr(int pid, std::int64_t pcr, bool discontinuity) {
    PacketOptions o;
    o.pcr = pcr;
    o.discontinuity = discontinuity;
    o.adaptationOnly = true;
    return packet(pid, {}, o);
}

Forge& Forge::nulls(int count) {
    // Null packets bypass the counters: theirs stays 0.
    for (int k = 0; k < count; ++k) packets_.push_back(makePacket(0x1FFF, 0, {}, {}));
    return *this;
}

Forge& Forge::duplicate() {
    // The repeat keeps the continuity counter of the original, which is what marks it as a
    // duplicate; the next packet on that PID goes on as if it had been sent once.
    if (!packets_.empty()) packets_.push_back(packets_.back());
    return *this;
}

Forge& Forge::program(const Bytes& pat, const Bytes& pmt, int pmtPid) { return section(0, pat).section(pmtPid, pmt); }

Bytes Forge::bytes(int packetSize) const {
    Bytes out;
    out.reserve(packets_.size() * static_cast<std::size_t>(packetSize));
    for (const Packet& p : packets_) {
        // Packets of 192 bytes carry four extra bytes in front, those of 204 sixteen behind; both
        // are zero here. For other sizes the packets are joined bare.
        if (packetSize == 192) out.insert(out.end(), 4, 0);
        out.insert(out.end(), p.begin(), p.end());
        if (packetSize == 204) out.insert(out.end(), 16, 0);
    }
    return out;
}

// unitBytes includes the 3-byte start code, and a longer header is kept whole. The padding byte is
// not zero, so the filler cannot form another start code.
Bytes annexB(const std::vector<Bytes>& headers, std::size_t unitBytes) {
    Bytes out;
    for (const Bytes& h : headers) {
        const std::size_t start = out.size();
        out.insert(out.end(), {0x00, 0x00, 0x01});
        out.insert(out.end(), h.begin(), h.end());
        while (out.size() - start < unitBytes) out.push_back(0x80);
    }
    return out;
}

// Returns the number of copies rewritten. The PMT's PID comes from the first PAT that names a
// program, so copies before that stay as they are. Only sections lying whole within one packet are
// handled.
int rewritePmtCopies(Bytes& file, int packetSize, int syncOffset, const std::function<void(Bytes& section)>& edit) {
    int pmtPid = -1, count = 0;
    const auto size = static_cast<std::size_t>(packetSize);
    for (std::size_t at = 0; at + size <= file.size(); at += size) {
        std::uint8_t* p = file.data() + at + static_cast<std::size_t>(syncOffset);
        // Needs the sync byte, a unit start, since only then does a pointer byte lead to a
        // section, and a payload.
        if (p[0] != 0x47 || !(p[1] & 0x40) || !(p[3] & 0x10)) continue;
        const std::size_t payload = (p[3] & 0x20) ? 5u + p[4] : 4u;
        if (payload >= kPacket) continue;
        const std::size_t sec = payload + 1 + p[payload];
        if (sec + 3 > kPacket) continue;
        const std::size_t n = 3 + static_cast<std::size_t>(((p[sec + 1] & 0x0F) << 8) | p[sec + 2]);
        if (sec + n > kPacket) continue;
        const int pid = ((p[1] & 0x1F) << 8) | p[2];
        if (pid == 0 && pmtPid < 0 && p[sec] == 0x00) {
            // Entries begin behind the 8-byte header, and the bound keeps the 4-byte CRC out.
            // Program number 0 names the network PID, not a PMT, and is passed over.
            for (std::size_t e = sec + 8; e + 8 <= sec + n && pmtPid < 0; e += 4)
                if (((p[e] << 8) | p[e + 1]) != 0) pmtPid = ((p[e + 2] & 0x1F) << 8) | p[e + 3];
        } else if (pid == pmtPid && p[sec] == 0x02) {
            // The edit works on a copy, so a result that does not fit leaves the packet untouched.
            // It must keep the section's length fields right itself; only the CRC is redone here.
            Bytes s(p + sec, p + sec + n);
            edit(s);
            sealSection(s);
            // A longer section takes stuffing bytes of its packet; a shorter
            // one leaves stuffing behind it.
            if (sec + s.size() > kPacket) continue;
            if (s.size() > n && !std::all_of(p + sec + n, p + sec + s.size(), [](std::uint8_t b) { return b == 0xFF; }))
                continue;
            if (s.size() < n) std::memset(p + sec + s.size(), 0xFF, n - s.size());
            std::memcpy(p + sec, s.data(), s.size());
            ++count;
        }
    }
    return count;
}

namespace {

// The offset of the first PMT entry `match` accepts (given the entry's
// offset); -1 when there is none.
template <class Match>
int findPmtEntry(const Bytes& s, Match&& match) {
    // The least a PMT can have: 12 bytes up to the descriptors and 4 of CRC. It also keeps the
    // subtraction in the loop from wrapping below zero.
    if (s.size() < 16) return -1;
    std::size_t at = 12 + static_cast<std::size_t>(((s[10] & 0x0F) << 8) | s[11]);
    while (at + 5 <= s.size() - 4) {
        if (match(at)) return static_cast<int>(at);
        // The stride is five fixed bytes plus the entry's descriptors.
        at += 5 + static_cast<std::size_t>(((s[at + 3] & 0x0F) << 8) | s[at + 4]);
    }
    return -1;
}

// Adds delta to a 12-bit length field at s[at], s[at + 1].
void growLength12(Bytes& s, std::size_t at, int delta) {
    // The upper four bits of the first byte are not part of the length and are preserved. F0 06
    // with a delta of 6 becomes F0 0C; a negative delta shrinks it. The result must stay within 0
    // to 4095.
    const int length = ((s[at] & 0x0F) << 8 | s[at + 1]) + delta;
    s[at] = static_cast<std::uint8_t>((s[at] & 0xF0) | ((length >> 8) & 0x0F));
    s[at + 1] = static_cast<std::uint8_t>(length);
}

}  // namespace

int pmtEntryOffset(const Bytes& s, std::uint8_t streamType) {
    return findPmtEntry(s, [&](std::size_t at) { return s[at] == streamType; });
}

int pmtEntryOffsetOfPid(const Bytes& s, std::uint16_t pid) {
    return findPmtEntry(s, [&](std::size_t at) { return (((s[at + 1] & 0x1F) << 8) | s[at + 2]) == pid; });
}

// Puts the descriptor behind those the entry already has. The section's CRC no longer matches
// until sealSection is run. False means no such entry, a body over 255 bytes or an entry that
// overruns the section, with nothing changed.
bool addEsDescriptor(Bytes& section, std::uint16_t pid, const Descriptor& d) {
    const int entry = pmtEntryOffsetOfPid(section, pid);
    if (entry < 0 || d.body.size() > 255) return false;
    const auto at = static_cast<std::size_t>(entry);
    const std::size_t end = at + 5 + static_cast<std::size_t>(((section[at + 3] & 0x0F) << 8) | section[at + 4]);
    if (end > section.size() - 4) return false;
    Bytes bytes{d.tag, static_cast<std::uint8_t>(d.body.size())};
    bytes.insert(bytes.end(), d.body.begin(), d.body.end());
    section.insert(section.begin() + static_cast<std::ptrdiff_t>(end), bytes.begin(), bytes.end());
    const int delta = static_cast<int>(bytes.size());
    // Two lengths cover the new bytes, the entry's own and the section's. Both fields lie before
    // the insertion point, so their offsets are still right.
    growLength12(section, at + 3, delta);
    growLength12(section, 1, delta);
    return true;
}

// Removes the first entry with this PID together with its descriptors; only the section length
// needs adjusting, as the entry's own goes with it. The CRC is left to be sealed.
bool removeEsEntry(Bytes& section, std::uint16_t pid) {
    const int entry = pmtEntryOffsetOfPid(section, pid);
    if (entry < 0) return false;
    const auto at = static_cast<std::size_t>(entry);
    const std::size_t end = at + 5 + static_cast<std::size_t>(((section[at + 3] & 0x0F) << 8) | section[at + 4]);
    if (end > section.size() - 4) return false;
    section.erase(section.begin() + static_cast<std::ptrdiff_t>(at),
                  section.begin() + static_cast<std::ptrdiff_t>(end));
    growLength12(section, 1, -static_cast<int>(end - at));
    return true;
}

void setSectionVersion(Bytes& section, int version) {
    // The version sits in bits 1 to 5; the mask keeps the bits around it. Version 32 wraps to 0,
    // and a section too short to have this byte is left alone.
    if (section.size() > 5) section[5] = static_cast<std::uint8_t>((section[5] & 0xC1) | ((version & 0x1F) << 1));
}

}  // namespace brimlo::testing::ts
