/*
 * Keeps a keyed set of typed values, each with a propagation mode, and maps colour codes to
 * CoreVideo tag strings. The map is read and written only under the mutex, and readers get copies,
 * so no reference into the map leaves the lock. Copying to another set takes a snapshot of the
 * source first and then calls set on the destination for each entry. The free functions read one
 * value through get and accept it only if it holds the type they want.
 */
#include "platform/Attachments.hpp"

namespace platform {

// An existing key has both its value and its mode replaced; the old mode does not survive.
void Attachments::set(const std::string& key, AttachmentValue value, AttachmentMode mode) {
    MutexLock lock(mu_);
    map_[key] = Attachment{std::move(value), mode};
}

// For a missing key the result is nullopt and modeOut is left as the caller had it, so read the
// mode only when a value came back.
std::optional<AttachmentValue> Attachments::get(const std::string& key, AttachmentMode* modeOut) const {
    MutexLock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    if (modeOut) *modeOut = it->second.mode;
    return it->second.value;
}

void Attachments::remove(const std::string& key) {
    MutexLock lock(mu_);
    map_.erase(key);
}

void Attachments::removeAll() {
    std::map<std::string, Attachment> old;
    {
        MutexLock lock(mu_);
        old.swap(map_);
    }
    // Values (possibly other pixel buffers) are released outside the lock.
}

std::map<std::string, AttachmentValue> Attachments::copy(AttachmentMode mode) const {
    std::map<std::string, AttachmentValue> out;
    MutexLock lock(mu_);
    for (const auto& [k, a] : map_)
        if (a.mode == mode) out.emplace(k, a.value);
    return out;
}

std::map<std::string, Attachment> Attachments::all() const {
    MutexLock lock(mu_);
    return map_;
}

// The snapshot releases this object's lock before dest takes its own. The two locks are never held
// together, so two threads propagating in opposite directions cannot deadlock. The price is that
// the entries arrive one by one, and another thread may see dest partly updated. Keys that only
// dest has stay.
void Attachments::propagateTo(Attachments& dest) const {
    if (&dest == this) return;
    for (auto& [k, v] : copy(AttachmentMode::ShouldPropagate)) dest.set(k, std::move(v), AttachmentMode::ShouldPropagate);
}

// Unlike propagateTo, this takes entries of both modes and keeps the mode of each.
void Attachments::copyAllTo(Attachments& dest) const {
    if (&dest == this) return;
    for (auto& [k, a] : all()) dest.set(k, std::move(a.value), a.mode);
}

bool Attachments::empty() const {
    MutexLock lock(mu_);
    return map_.empty();
}

// The type must match exactly: an integer stored under the key gives nullopt, not its text.
std::optional<std::string> attachmentString(const Attachments& a, const std::string& key) {
    auto v = a.get(key);
    if (v)
        if (auto* s = std::get_if<std::string>(&*v)) return *s;
    return std::nullopt;
}

std::optional<std::int64_t> attachmentInteger(const Attachments& a, const std::string& key) {
    auto v = a.get(key);
    if (v)
        if (auto* i = std::get_if<std::int64_t>(&*v)) return *i;
    return std::nullopt;
}

// The one reader that converts: a stored integer 24 comes back as 24.0. Integers beyond 2^53 may
// be rounded, and a bool is not taken as a number.
std::optional<double> attachmentNumber(const Attachments& a, const std::string& key) {
    auto v = a.get(key);
    if (!v) return std::nullopt;
    if (auto* d = std::get_if<double>(&*v)) return *d;
    if (auto* i = std::get_if<std::int64_t>(&*v)) return static_cast<double>(*i);
    return std::nullopt;
}

std::optional<bool> attachmentBool(const Attachments& a, const std::string& key) {
    auto v = a.get(key);
    if (v)
        if (auto* b = std::get_if<bool>(&*v)) return *b;
    return std::nullopt;
}

// Null stands both for a missing key and for a value of another type.
AttachmentBytes attachmentBytes(const Attachments& a, const std::string& key) {
    auto v = a.get(key);
    if (v)
        if (auto* b = std::get_if<AttachmentBytes>(&*v)) return *b;
    return nullptr;
}

// Codes 6 and 7 share one tag, so the mapping cannot be reversed exactly. A code without a case,
// such as 2 (unspecified), gives null, which callers must check before building a string from it.
const char* colorPrimariesTagForFFmpeg(int primaries) {
    switch (primaries) {
        case 1: return kCVImageBufferColorPrimaries_ITU_R_709_2;
        case 5: return kCVImageBufferColorPrimaries_EBU_3213;
        case 6:
        case 7: return kCVImageBufferColorPrimaries_SMPTE_C;
        case 9: return kCVImageBufferColorPrimaries_ITU_R_2020;
        case 11: return kCVImageBufferColorPrimaries_DCI_P3;
        case 12: return kCVImageBufferColorPrimaries_P3_D65;
        default: return nullptr;
    }
}

const char* transferFunctionTagForFFmpeg(int transfer) {
    switch (transfer) {
        case 1:
        case 6: return kCVImageBufferTransferFunction_ITU_R_709_2;
        case 7: return kCVImageBufferTransferFunction_SMPTE_240M_1995;
        case 8: return kCVImageBufferTransferFunction_Linear;
        case 13: return kCVImageBufferTransferFunction_sRGB;
        case 14:
        case 15: return kCVImageBufferTransferFunction_ITU_R_2020;
        case 16: return kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ;
        case 17: return kCVImageBufferTransferFunction_SMPTE_ST_428_1;
        case 18: return kCVImageBufferTransferFunction_ITU_R_2100_HLG;
        default: return nullptr;
    }
}

// 9 and 10, the non-constant and constant luminance forms of BT.2020, end in the same tag, so that
// difference is lost here.
const char* yCbCrMatrixTagForFFmpeg(int matrix) {
    switch (matrix) {
        case 1: return kCVImageBufferYCbCrMatrix_ITU_R_709_2;
        case 5:
        case 6: return kCVImageBufferYCbCrMatrix_ITU_R_601_4;
        case 7: return kCVImageBufferYCbCrMatrix_SMPTE_240M_1995;
        case 9:
        case 10: return kCVImageBufferYCbCrMatrix_ITU_R_2020;
        default: return nullptr;
    }
}

const char* chromaLocationTagForFFmpeg(int location) {
    switch (location) {  // AVChromaLocation
        case 1: return kCVImageBufferChromaLocation_Left;
        case 2: return kCVImageBufferChromaLocation_Center;
        case 3: return kCVImageBufferChromaLocation_TopLeft;
        case 4: return kCVImageBufferChromaLocation_Top;
        case 5: return kCVImageBufferChromaLocation_BottomLeft;
        case 6: return kCVImageBufferChromaLocation_Bottom;
        default: return nullptr;
    }
}

}  // namespace platform
