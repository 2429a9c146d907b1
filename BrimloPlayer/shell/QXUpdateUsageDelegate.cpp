/*
 * Answers the update framework when it asks for extra feed parameters. The C thunk recovers the
 * object from the context pointer, feedParameters decides whether anything is sent, and the answer
 * is kept in two parallel members so its C strings stay readable after the return. The identifier
 * is read, or made and stored, only after both checks in feedParameters pass.
 */
#include "shell/QXUpdateUsageDelegate.hpp"

#include "shell/SoftwareUpdate.hpp"

#include "platform/UserDefaults.hpp"

#include <cctype>
#include <cstdio>
#include <random>

QXUpdateUsageDelegate::QXUpdateUsageDelegate(platform::UserDefaults& defaults, std::function<bool()> isEnabled,
                                             std::string identifierKey)
    : defaults_(defaults), isEnabled_(std::move(isEnabled)), identifierKey_(std::move(identifierKey)) {
    // The table holds this object's own address, so the object must not move once the table has
    // been handed out.
    cDelegate_.context = this;
    cDelegate_.feedParameters = &QXUpdateUsageDelegate::feedParametersThunk;
}

std::optional<std::string> QXUpdateUsageDelegate::canonicalUuid(const std::string& text) {
    if (text.size() != 36) return std::nullopt;
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const unsigned char c = static_cast<unsigned char>(out[i]);
        // The position picks the test: a dash at 8, 13, 18 and 23, a hexadecimal digit elsewhere.
        // The cast to unsigned char above matters because isxdigit and tolower are undefined for
        // negative values.
        if (dash ? c != '-' : !std::isxdigit(c)) return std::nullopt;
        out[i] = static_cast<char>(std::tolower(c));
    }
    return out;
}

std::string QXUpdateUsageDelegate::installationIdentifier() {
    // A stored value that is no UUID falls through and is replaced below; an upper-case one is
    // returned in lower case without being written back.
    if (auto stored = defaults_.stringForKey(identifierKey_)) {
        if (auto canonical = canonicalUuid(*stored)) return *canonical;
    }
    // A random (version 4) UUID.
    std::random_device device;
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        // One 32-bit word fills four bytes, lowest first: 0x11223344 gives 44 33 22 11.
        const std::uint32_t word = device();
        for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
    // The high half of byte 6 becomes the version, so 0xa7 turns into 0x47; the top two bits of
    // byte 8 become the variant, so 0xff turns into 0xbf.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    // 32 digits, 4 dashes and the terminating null make 37.
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    const std::string identifier(text);
    defaults_.set(identifierKey_, platform::DefaultsValue(identifier));
    return identifier;
}

std::vector<QXUpdateUsageDelegate::FeedParameter> QXUpdateUsageDelegate::feedParameters(
    const std::optional<std::string>& feedAddress, bool /*sendsSystemProfile*/) {
    if (!isEnabled_ || !isEnabled_()) return {};
    // Only the built-in feed ever receives the identifier, however the feed in
    // use was configured.
    if (!feedAddress || !SoftwareUpdate::isBuiltInFeedAddress(*feedAddress)) return {};
    const std::string identifier = installationIdentifier();
    return {{"brimlo_usage", identifier, "Update installation ID", identifier},
            {"brimlo_usage_v", "1", "Update statistics format", "1"}};
}

size_t QXUpdateUsageDelegate::feedParametersThunk(void* context, const char* feedAddress, int sendsSystemProfile,
                                                  const QXUpdaterFeedParameter** parameters) {
    auto* self = static_cast<QXUpdateUsageDelegate*>(context);
    self->lastAnswer_ = self->feedParameters(feedAddress ? std::optional<std::string>(feedAddress) : std::nullopt,
                                             sendsSystemProfile != 0);
    // The C entries borrow their pointers from the strings in lastAnswer_, so they are rebuilt
    // only after it has its final contents, and lastAnswer_ must not change until the next call.
    self->lastAnswerC_.clear();
    for (const FeedParameter& p : self->lastAnswer_)
        self->lastAnswerC_.push_back({p.key.c_str(), p.value.c_str(), p.displayKey.c_str(), p.displayValue.c_str()});
    if (parameters) *parameters = self->lastAnswerC_.empty() ? nullptr : self->lastAnswerC_.data();
    return self->lastAnswerC_.size();
}
