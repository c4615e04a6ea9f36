// Branch lengths as the text shortcut meets them: a number read in the same scan that finds it,
// by convert_length's own rule for the usual forms, and a check of a number's syntax alone for
// lengths that are not kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace splitmere {

enum class Quick : std::uint8_t {
    Value, // `value` holds the number, the double convert_length gives
    Bad,   // no number to convert_length either
    Ask,   // only convert_length can say
};

// A branch length the usual way written (sign, digits with at most one point, an exponent of at
// most three digits). Value when its significant digits fit in 53 bits and the power of ten is
// exact, by the one multiplication or division convert_length makes then.
Quick quick_length(std::string_view s, double &value) noexcept;

// A branch length's value as convert_length gives it, by the quick path where that can say and by
// convert_length otherwise; false for text that is no number.
bool length_value(std::string_view s, double &value);

// Whether the `len` bytes at p are a number of the form quick_length reads, checked as masks of
// 16 bytes at once; the 16 bytes at p must be readable. False says nothing: ask quick_length.
bool plain_number16(const char *p, std::size_t len) noexcept;

} // namespace splitmere
