#pragma once

#include <type_traits>

// What a probe or a reader is asked to read, as a set of named parts: `A::X | A::Y`, and
// `ask.has(A::X)`. Two asks cannot be swapped by position, and no part can stand for another.
// An enum opts in with `template <> struct FlagEnum<E> : std::true_type {};`.
template <typename Enum>
struct FlagEnum : std::false_type {};

template <typename Enum>
class Flags {
    static_assert(std::is_enum_v<Enum>, "a set of an enum's parts");

public:
    constexpr Flags() noexcept = default;
    // One part alone is a set: a function that takes an ask also takes a single part.
    constexpr Flags(Enum part) noexcept
        : bits_(bit(part)) {}  // NOLINT(google-explicit-constructor)

    constexpr bool has(Enum part) const noexcept { return (bits_ & bit(part)) != 0; }
    constexpr bool any() const noexcept { return bits_ != 0; }
    constexpr Flags with(Enum part, bool on = true) const noexcept {
        Flags out = *this;
        out.bits_ = on ? bits_ | bit(part) : bits_ & ~bit(part);
        return out;
    }

    constexpr Flags operator|(Flags other) const noexcept {
        Flags out = *this;
        out.bits_ |= other.bits_;
        return out;
    }
    constexpr bool operator==(Flags other) const noexcept { return bits_ == other.bits_; }
    constexpr bool operator!=(Flags other) const noexcept { return bits_ != other.bits_; }

private:
    static constexpr unsigned bit(Enum part) noexcept { return 1U << static_cast<unsigned>(part); }
    unsigned bits_ = 0;
};

template <typename Enum, typename = std::enable_if_t<FlagEnum<Enum>::value>>
constexpr Flags<Enum> operator|(Enum a, Enum b) noexcept {
    return Flags<Enum>(a) | b;
}
