/*
 * Keeps one process-wide lookup with a generation number and reads the two as a pair, so a cached
 * text can tell whether it came from the current lookup. Readers copy the shared pointer under a
 * shared lock and call the function unlocked. A replaced lookup therefore lives until its last
 * running call ends, and a lookup must cope with concurrent calls.
 */
#include "support/LocalizedText.hpp"

#include <memory>
#include <shared_mutex>

namespace {

struct LookupSlot {
    std::shared_mutex mutex;
    std::shared_ptr<const TextLookup> lookup;  // guarded by mutex; null: the key is the text
    std::uint64_t generation = 1;              // guarded by mutex; bumped by every replacement
};

LookupSlot& slot() {
    static LookupSlot instance;
    return instance;
}

// The installed lookup and its generation, read together.
std::pair<std::shared_ptr<const TextLookup>, std::uint64_t> currentLookup() {
    auto& s = slot();
    std::shared_lock lock(s.mutex);
    return {s.lookup, s.generation};
}

std::string lookUp(const std::shared_ptr<const TextLookup>& lookup, std::string_view key) {
    if (!lookup) return std::string(key);
    return (*lookup)(key);
}

}  // namespace

void setTextLookup(TextLookup lookup) {
    // Wrapped before the lock is taken to keep the exclusive section short; an empty function
    // becomes null, which lookUp reads as "return the key".
    auto shared = lookup ? std::make_shared<const TextLookup>(std::move(lookup)) : nullptr;
    auto& s = slot();
    std::unique_lock lock(s.mutex);
    s.lookup = std::move(shared);
    ++s.generation;
}

std::string localizedText(std::string_view key) {
    // The lookup runs outside the slot's lock: a table may be slow to load.
    return lookUp(currentLookup().first, key);
}

std::string fillTextFormat(std::string_view format, std::initializer_list<std::string_view> arguments) {
    const std::string_view* args = arguments.begin();
    const std::size_t count = arguments.size();
    std::string out;
    out.reserve(format.size() + 16);
    std::size_t nextSequential = 0;
    auto append = [&](std::size_t index) {
        if (index < count) out.append(args[index]);
    };
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c != '%' || i + 1 >= format.size()) {
            out.push_back(c);
            continue;
        }
        const char n = format[i + 1];
        if (n == '%') {
            out.push_back('%');
            ++i;
        } else if (n == '@') {
            // Numbered arguments do not advance this counter: "%2$@ %@" with a and b gives "b a".
            append(nextSequential++);
            ++i;
        } else if (n >= '1' && n <= '9' && i + 3 < format.size() && format[i + 2] == '$' && format[i + 3] == '@') {
            append(static_cast<std::size_t>(n - '1'));
            i += 3;
        } else {
            // Only the percent sign is copied; the next character gets its own turn, so "%d" comes
            // out unchanged.
            out.push_back(c);
        }
    }
    return out;
}

std::string CachedLocalizedText::get() {
    auto [lookup, generation] = currentLookup();
    {
        std::lock_guard lock(mutex_);
        if (generation_ == generation) return text_;
    }
    // Runs unlocked, so two threads may look up the same key at once. Storing the generation read
    // with the lookup makes a replacement during the call show up as a mismatch on the next get.
    std::string text = lookUp(lookup, key_);
    std::lock_guard lock(mutex_);
    generation_ = generation;
    text_ = text;
    return text;
}
