#include "platform/linux/sources/cpu_isa.h"

#include <algorithm>

namespace {

// Calls on_word(offset, word) for each word of `text` (split at spaces and tabs) made of printable
// ASCII alone, in one pass.
template <typename OnWord>
void for_each_flag(std::string_view text, OnWord&& on_word) {
    std::size_t begin = 0;
    bool printable = true;
    for (std::size_t at = 0; at <= text.size(); ++at) {
        const auto c = static_cast<unsigned char>(at < text.size() ? text[at] : ' ');
        if (c == ' ' || c == '\t') {
            if (at > begin && printable) on_word(begin, text.substr(begin, at - begin));
            begin = at + 1;
            printable = true;
        } else if (c < '!' || c > '~') {
            printable = false;
        }
    }
}

}  // namespace

bool is_cpu_flags_key(std::string_view key) noexcept {
    return key == "flags" || key == "Features" || key == "features" || key == "ASEs implemented";
}

void CpuFlagScan::line(std::string_view value) {
    // Most texts repeat one line for every CPU, or one per kind of core.
    if (last < lines.size() && lines[last] == value) return;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == value) {
            last = i;
            return;
        }
    }
    if (lines.empty()) {
        lines.emplace_back(value);
        return;
    }
    const std::string_view first = lines[0];
    if (!intersected) {
        // The reader's line cap keeps offsets and lengths far inside 32 bits.
        for_each_flag(first, [this](std::size_t offset, std::string_view word) {
            common.emplace_back(static_cast<std::uint32_t>(offset),
                                static_cast<std::uint32_t>(word.size()));
        });
        intersected = true;
    }
    if (!common.empty()) {
        std::vector<std::string_view> listed;
        for_each_flag(value,
                      [&listed](std::size_t, std::string_view word) { listed.push_back(word); });
        std::sort(listed.begin(), listed.end());
        common.erase(std::remove_if(common.begin(), common.end(),
                                    [&](const std::pair<std::uint32_t, std::uint32_t>& word) {
                                        return !std::binary_search(
                                            listed.begin(), listed.end(),
                                            first.substr(word.first, word.second));
                                    }),
                     common.end());
    }
    if (lines.size() < kCpuFlagLinesKept) {
        lines.emplace_back(value);
        last = lines.size() - 1;
    }
}

std::vector<std::string> CpuFlagScan::words() const {
    std::vector<std::string> out;
    if (lines.empty()) return out;
    const std::string_view first = lines[0];
    if (!intersected) {
        // Every line was the first: its words, split here once.
        out.reserve(static_cast<std::size_t>(std::count(first.begin(), first.end(), ' ')) + 1);
        for_each_flag(first,
                      [&out](std::size_t, std::string_view word) { out.emplace_back(word); });
        return out;
    }
    out.reserve(common.size());
    for (const auto& [offset, length] : common)
        out.emplace_back(first.substr(offset, length));
    return out;
}

namespace {

// The table's flags are at most eight bytes long: each is compared as one 64-bit number.
constexpr std::size_t kKeyBytes = 8;

constexpr std::uint64_t key_of(std::string_view word) {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < word.size(); ++i)
        key |= std::uint64_t{static_cast<unsigned char>(word[i])} << (8 * i);
    return key;
}

constexpr std::size_t kFeatures = std::size(kX86_64Levels);
static_assert(kFeatures <= 64, "one bit per feature");

constexpr bool every_flag_fits_a_key() {
    for (const X86Feature& feature : kX86_64Levels) {
        if (feature.flag.empty() || feature.flag.size() > kKeyBytes) return false;
    }
    return true;
}
static_assert(every_flag_fits_a_key(), "a flag that does not fit a key would never match");

// The table's flags as numbers in a table of their own, where one multiplication finds the only
// place a flag can be: the multiplier is searched for while compiling, until no two flags share
// a place. A flag may stand for two features (fxsr), whose bits then share its place.
constexpr std::size_t kSlotBits = 7;
constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;

struct FeatureSlots {
    std::uint64_t multiplier = 0;
    std::uint64_t key[kSlots] = {};  // 0: an empty place (no flag is empty)
    std::uint64_t bits[kSlots] = {};

    constexpr std::size_t slot(std::uint64_t flag_key) const {
        return static_cast<std::size_t>((flag_key * multiplier) >> (64 - kSlotBits));
    }
};

constexpr FeatureSlots feature_slots() {
    for (std::uint64_t multiplier = 0x9e3779b97f4a7c15U;; multiplier += 0x632be59bd9b4e01aU) {
        FeatureSlots slots;
        slots.multiplier = multiplier | 1U;
        bool clash = false;
        for (std::size_t i = 0; i < kFeatures && !clash; ++i) {
            const std::uint64_t key = key_of(kX86_64Levels[i].flag);
            const std::size_t at = slots.slot(key);
            clash = slots.key[at] != 0 && slots.key[at] != key;
            slots.key[at] = key;
            slots.bits[at] |= std::uint64_t{1} << i;
        }
        if (!clash) return slots;
    }
}

constexpr FeatureSlots kFeatureSlots = feature_slots();

}  // namespace

std::int32_t x86_64_level(const std::vector<std::string>& flags) noexcept {
    std::uint64_t found = 0;
    for (const std::string& flag : flags) {
        if (flag.size() > kKeyBytes) continue;
        const std::uint64_t key = key_of(flag);
        const std::size_t at = kFeatureSlots.slot(key);
        if (kFeatureSlots.key[at] == key) found |= kFeatureSlots.bits[at];
    }
    std::int32_t level = 0;
    for (std::int32_t next = 1; next <= 4; ++next) {
        for (std::size_t i = 0; i < kFeatures; ++i) {
            if (kX86_64Levels[i].level == next && (found >> i & 1U) == 0) return level;
        }
        level = next;
    }
    return level;
}
