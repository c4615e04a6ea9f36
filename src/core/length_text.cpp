#include "length_text.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "branch_length.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace splitmere {

namespace {

// Powers of ten that doubles hold exactly.
constexpr std::array<double, 23> EXACT_POW10 = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The value of the 8 bytes at p when all are digits (the first the most significant), by
// arithmetic on them as one word.
bool eight_digits(const char *p, std::uint64_t &value) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    // Each byte 0x30..0x39: its high nibble 3, and adding 6 does not carry into it.
    if (((v & 0xF0F0F0F0F0F0F0F0u) | (((v + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u) >> 4)) !=
        0x3333333333333333u)
        return false;
    if constexpr (std::endian::native != std::endian::little)
        v = __builtin_bswap64(v);
    v -= 0x3030303030303030u;
    v = v * 10 + (v >> 8); // pairs of digits in every other byte
    v = (((v & 0x000000FF000000FFu) * (100 + (1000000ull << 32))) +
         (((v >> 16) & 0x000000FF000000FFu) * (1 + (10000ull << 32)))) >>
        32;
    value = v;
    return true;
}

} // namespace

Quick quick_length(std::string_view s, double &value) noexcept {
    const char *p = s.data(), *const e = p + s.size();
    bool negative = false;
    if (p != e && (*p == '+' || *p == '-'))
        negative = *p++ == '-';
    if (p != e && static_cast<unsigned char>(*p - '0') >= 10 && *p != '.')
        return Quick::Ask; // inf, nan or a word
    // Digits eight at a time while they last, then one by one. Past 19 digits the mantissa
    // wraps, unread: such a number is asked of convert_length below.
    std::uint64_t mantissa = 0;
    // The digits from p on into the mantissa; their count (counted once, from the pointer).
    auto digit_run = [&mantissa, e](const char *&q) {
        const char *const from = q;
        for (std::uint64_t eight = 0; e - q >= 8 && eight_digits(q, eight); q += 8)
            mantissa = mantissa * 100000000u + eight;
        for (; q != e && static_cast<unsigned char>(*q - '0') < 10; ++q)
            mantissa = mantissa * 10 + static_cast<unsigned>(*q - '0');
        return static_cast<int>(q - from);
    };
    int digits = digit_run(p), frac = 0;
    if (p != e && *p == '.') {
        ++p;
        frac = digit_run(p);
        digits += frac;
    }
    if (digits == 0)
        return Quick::Bad;
    int exponent = 0;
    if (p != e && (*p == 'e' || *p == 'E')) {
        ++p;
        bool exp_negative = false;
        if (p != e && (*p == '+' || *p == '-'))
            exp_negative = *p++ == '-';
        const char *const from = p;
        for (; p != e && static_cast<unsigned char>(*p - '0') < 10; ++p)
            if (p - from < 4)
                exponent = exponent * 10 + (*p - '0');
        if (p == from)
            return Quick::Bad;
        if (p - from > 3)
            return Quick::Ask;
        if (exp_negative)
            exponent = -exponent;
    }
    if (p != e)
        return Quick::Bad;
    const int power = exponent - frac;
    if (digits > 19 || mantissa > (std::uint64_t{1} << 53) || power < -22 || power > 22)
        return Quick::Ask;
    const auto m = static_cast<double>(mantissa);
    const double v = power >= 0 ? m * EXACT_POW10[static_cast<std::size_t>(power)]
                                : m / EXACT_POW10[static_cast<std::size_t>(-power)];
    value = negative ? -v : v;
    return Quick::Value;
}

bool length_value(std::string_view s, double &value) {
    const Quick quick = quick_length(s, value);
    const char *reason = nullptr;
    return quick == Quick::Value || (quick == Quick::Ask && convert_length(s, value, reason));
}

bool plain_number16(const char *p, std::size_t len) noexcept {
#if defined(__SSE2__)
    if (len == 0 || len > 16)
        return false;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    const auto all = static_cast<std::uint32_t>((std::uint64_t{1} << len) - 1);
    auto mask = [all](__m128i m) { return static_cast<std::uint32_t>(_mm_movemask_epi8(m)) & all; };
    const std::uint32_t digit = mask(_mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d));
    const std::uint32_t point = mask(_mm_cmpeq_epi8(v, _mm_set1_epi8('.')));
    const std::uint32_t sign = mask(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('+')),
                                                 _mm_cmpeq_epi8(v, _mm_set1_epi8('-'))));
    const std::uint32_t exp = mask(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('e')),
                                                _mm_cmpeq_epi8(v, _mm_set1_epi8('E'))));
    // The part before the exponent (all of it without one): an optional sign first, digits and
    // at most one point, at least one digit.
    const std::uint32_t head = exp == 0 ? all : (exp & (0u - exp)) - 1;
    if ((digit & head) == 0 || std::popcount(point & head) > 1 ||
        ((digit | point | (sign & 1u)) & head) != head)
        return false;
    if (exp == 0)
        return true;
    // One 'e', then an optional sign and at least one digit, nothing else.
    const std::uint32_t e_bit = head + 1;
    const std::uint32_t tail = all & ~(head | e_bit);
    if (std::popcount(exp) != 1 || tail == 0)
        return false;
    const std::uint32_t tail_digits = digit & tail & ~(sign & (e_bit << 1));
    return ((digit | (sign & (e_bit << 1))) & tail) == tail && tail_digits != 0;
#else
    (void)p;
    (void)len;
    return false;
#endif
}

} // namespace splitmere
