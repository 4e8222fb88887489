#pragma once

// Numbers in the JSON text: writing doubles in the format of a default output
// stream, and reading JSON numbers. Neither depends on the process locale.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace mapping {
namespace number {

// Room that formatDouble needs at most ("-1.23457e-308" is 13 characters).
constexpr std::size_t kMaxDoubleText = 32;

namespace detail {

// The powers of ten that a double holds exactly.
inline constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                         1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kMaxExactPow10 = 22;

inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// a * 10^k with one rounding, for |k| <= 22.
inline double scaleByPow10(double a, int k)
{
    return k >= 0 ? a * kExactPow10[k] : a / kExactPow10[-k];
}

inline char* writeUint(char* p, std::uint32_t v)
{
    char buf[10];
    char* q = buf + sizeof buf;
    while (v >= 100) {
        const std::uint32_t pair = v % 100;
        v /= 100;
        q -= 2;
        std::memcpy(q, kDigitPairs + 2 * pair, 2);
    }
    if (v >= 10) {
        q -= 2;
        std::memcpy(q, kDigitPairs + 2 * v, 2);
    } else {
        *--q = static_cast<char>('0' + v);
    }
    const std::size_t n = static_cast<std::size_t>(buf + sizeof buf - q);
    std::memcpy(p, q, n);
    return p + n;
}

// The six digits of `digits` (100000 to 999999) with decimal exponent exp10,
// laid out by the %g rules. Writes at most 16 bytes past p.
inline char* writeSixDigits(char* p, bool negative, std::uint32_t digits, int exp10)
{
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "digits are packed little-endian");
    // The six characters packed into the low bytes of a word, first digit lowest.
    char text[8] = {};
    const std::uint32_t high = digits / 10000, rest = digits % 10000;
    std::memcpy(text, kDigitPairs + 2 * high, 2);
    std::memcpy(text + 2, kDigitPairs + 2 * (rest / 100), 2);
    std::memcpy(text + 4, kDigitPairs + 2 * (rest % 100), 2);
    std::uint64_t packed;
    std::memcpy(&packed, text, sizeof packed);
    // Significant digits: up to the last that is not '0' (the first never is).
    const std::uint64_t nonZero = packed ^ 0x303030303030ull;
    const int count = (63 - __builtin_clzll(nonZero)) / 8 + 1;

    if (negative)
        *p++ = '-';
    // The digits with a point after the first `before` of them.
    auto withPoint = [&](int before) {
        const std::uint64_t lowMask = (std::uint64_t{1} << (8 * before)) - 1;
        const std::uint64_t word =
            (packed & lowMask) | (std::uint64_t{'.'} << (8 * before)) | ((packed & ~lowMask) << 8);
        std::memcpy(p, &word, sizeof word);
        p += count > before ? count + 1 : before;
    };
    if (exp10 < -4 || exp10 >= 6) {
        withPoint(1);
        *p++ = 'e';
        *p++ = exp10 < 0 ? '-' : '+';
        const unsigned e = static_cast<unsigned>(exp10 < 0 ? -exp10 : exp10);
        if (e >= 100)
            *p++ = static_cast<char>('0' + e / 100);
        std::memcpy(p, kDigitPairs + 2 * (e % 100), 2);
        return p + 2;
    }
    if (exp10 >= 0) {
        withPoint(exp10 + 1);
        return p;
    }
    std::memcpy(p, "0.000000", 8);
    p += 1 - exp10;  // "0." and the zeros after it
    std::memcpy(p, &packed, sizeof packed);
    return p + count;
}

// The exact conversion, for what the fast path leaves out.
inline char* formatDoubleExact(double d, char* p)
{
    return std::to_chars(p, p + kMaxDoubleText, d, std::chars_format::general, 6).ptr;
}

}  // namespace detail

// Writes d as a default std::ostream writes it: the C library's %g with six
// significant digits (trailing zeros and a trailing point removed, exponent
// form below 1e-4 and from 1e6 on, nan and inf as such). Needs kMaxDoubleText
// bytes of room; returns the end of the text.
//
// The fast path scales |d| into [1e5, 1e6) with one rounding and rounds to an
// integer; the scaling error is below 1e-10, so whenever the fraction is
// farther than 1e-9 from one half the six digits are those of the exact value.
// Values near a tie (exact ties among them) and magnitudes outside the exact
// powers of ten go to the exact conversion.
inline char* formatDouble(double d, char* p)
{
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    const bool negative = (bits >> 63) != 0;
    const int biasedExponent = static_cast<int>((bits >> 52) & 0x7ff);
    if ((bits << 1) == 0) {
        if (negative)
            *p++ = '-';
        *p++ = '0';
        return p;
    }
    if (biasedExponent == 0x7ff || biasedExponent == 0)
        return detail::formatDoubleExact(d, p);  // nan, inf, subnormal
    const double a = std::fabs(d);
    if (a < 1e6) {
        const auto whole = static_cast<std::uint32_t>(a);
        if (static_cast<double>(whole) == a) {
            if (negative)
                *p++ = '-';
            return detail::writeUint(p, whole);
        }
    }
    // floor(log10(a)) is this estimate or one more: floor(e2 * log10(2)), with
    // log10(2) as 78913 / 2^18, rounded towards minus infinity on both sides.
    const int e2 = biasedExponent - 1023;
    int exp10 = e2 >= 0 ? (e2 * 78913) >> 18 : -((-e2 * 78913 + (1 << 18) - 1) >> 18);
    if (exp10 < 5 - detail::kMaxExactPow10 + 1 || exp10 > 5 + detail::kMaxExactPow10 - 1)
        return detail::formatDoubleExact(d, p);
    double t = detail::scaleByPow10(a, 5 - exp10);
    if (t >= 999999.5) {
        // Rounds up to a seventh digit: one more decade, unless too near to tell.
        if (t - 999999.5 < 1e-9)
            return detail::formatDoubleExact(d, p);
        ++exp10;
        t = detail::scaleByPow10(a, 5 - exp10);
    }
    const auto whole = static_cast<std::uint32_t>(t);
    const double fraction = t - static_cast<double>(whole);
    if (std::fabs(fraction - 0.5) < 1e-9)
        return detail::formatDoubleExact(d, p);
    std::uint32_t digits = whole + (fraction > 0.5 ? 1 : 0);
    if (digits >= 1000000) {
        digits = 100000;
        ++exp10;
    }
    return detail::writeSixDigits(p, negative, digits, exp10);
}

// A JSON number as read: an integer (no fraction, no exponent) or a
// floating-point number.
struct Number {
    bool isFloat = false;
    std::int64_t i = 0;
    double d = 0.0;
};

namespace detail {
// The number start..end whose digits stand in [wholeStart, wholeEnd) and [fractionStart,
// fractionEnd), with the written exponent exp10, when the short exact conversion does not
// apply. Out of range is decided from the exact decimal exponent of the first significant
// digit: too large is false, too small reads as zero of its sign.
inline bool parseLongFloat(const char* start, const char* wholeStart, const char* wholeEnd,
                           const char* fractionStart, const char* fractionEnd, const char* end,
                           std::int64_t exp10, double& out)
{
    const bool negative = *start == '-';
    const char* first = wholeStart;
    while (first < fractionEnd && (*first == '0' || *first == '.'))
        ++first;
    if (first == fractionEnd) {  // every digit is zero
        out = negative ? -0.0 : 0.0;
        return true;
    }
    // first digit * 10^lead is the value's magnitude, to within a factor of ten.
    const std::int64_t lead =
        (first < wholeEnd ? wholeEnd - first - 1 : -(first - fractionStart) - 1) + exp10;
    if (lead > 308)  // at least 1e309
        return false;
    if (lead < -324) {  // below 1e-324, less than half the smallest subnormal
        out = negative ? -0.0 : 0.0;
        return true;
    }
    // std::from_chars stops counting exponent digits at some point; a written exponent this
    // large (only with millions of digits) goes over as the significant digits and the
    // exponent of the first of them. 780 digits decide the rounding of any double; a digit 1
    // after them stands for whatever nonzero digits follow.
    constexpr std::int64_t kLongExponent = 1000000;
    constexpr int kKeptDigits = 780;
    char shortText[kKeptDigits + 32];
    const char* textEnd = end;
    if (exp10 > kLongExponent || exp10 < -kLongExponent) {
        char* q = shortText;
        if (negative)
            *q++ = '-';
        int kept = 0;
        const char* r = first;
        for (; r < fractionEnd && kept < kKeptDigits; ++r) {
            if (*r != '.') {
                *q++ = *r;
                ++kept;
            }
        }
        for (; r < fractionEnd; ++r) {
            if (*r != '.' && *r != '0') {
                *q++ = '1';
                ++kept;
                break;
            }
        }
        *q++ = 'e';
        q = std::to_chars(q, shortText + sizeof shortText, lead - (kept - 1)).ptr;
        start = shortText;
        textEnd = q;
    }
    const auto res = std::from_chars(start, textEnd, out);
    if (res.ec == std::errc::result_out_of_range && res.ptr == textEnd) {
        // Near the ends of the range: the side follows from the exponent.
        if (lead >= 0)
            return false;
        out = negative ? -0.0 : 0.0;
        return true;
    }
    return res.ec == std::errc() && res.ptr == textEnd;
}

}  // namespace detail

// Reads one JSON number starting at p. Integers must lie in the signed 64-bit
// range, other numbers in the range of double; a number too small for a double
// reads as zero of its sign. Returns the end of the number, or nullptr when
// the text is not a JSON number or lies out of range.
//
// Short mantissas with small exponents are converted exactly by one
// multiplication or division (both operands exact, so one rounding); the rest
// goes to std::from_chars, with overflow and underflow decided here from the
// exact exponent whatever the number of digits. None of it follows the locale.
inline const char* parseNumber(const char* p, const char* end, Number& out)
{
    auto isDigit = [](char c) { return static_cast<unsigned char>(c - '0') < 10; };
    const char* const start = p;
    const bool negative = p < end && *p == '-';
    if (negative)
        ++p;
    if (p == end || !isDigit(*p))
        return nullptr;
    // The digits of the whole part and the fraction, as one integer. It wraps
    // past 19 digits, and is only used when there are no more.
    std::uint64_t mantissa = 0;
    auto takeDigits = [&] {
        for (unsigned digit; p < end && (digit = static_cast<unsigned char>(*p - '0')) < 10; ++p)
            mantissa = mantissa * 10 + digit;
    };
    // A leading zero stands alone: what follows it is not part of the number.
    const char* const wholeStart = p;
    if (*p == '0')
        ++p;
    else
        takeDigits();
    const char* const wholeEnd = p;
    const char* fractionStart = p;
    const char* fractionEnd = p;
    bool isFloat = false;
    if (p < end && *p == '.') {
        isFloat = true;
        fractionStart = ++p;
        if (p == end || !isDigit(*p))
            return nullptr;
        takeDigits();
        fractionEnd = p;
    }
    // The exponent as written. It saturates only where no digit count that fits in memory
    // could bring the value back into the range of a double.
    constexpr std::int64_t kExponentCap = 100000000000000000;  // 10^17
    std::int64_t exp10 = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
        isFloat = true;
        ++p;
        bool expNegative = false;
        if (p < end && (*p == '+' || *p == '-')) {
            expNegative = *p == '-';
            ++p;
        }
        if (p == end || !isDigit(*p))
            return nullptr;
        while (p < end && isDigit(*p)) {
            if (exp10 < kExponentCap)
                exp10 = exp10 * 10 + (*p - '0');
            ++p;
        }
        if (expNegative)
            exp10 = -exp10;
    }

    // Any 19 digits fit an unsigned 64-bit integer.
    constexpr std::ptrdiff_t kMaxDigits = 19;
    const std::ptrdiff_t wholeDigits = wholeEnd - wholeStart;
    const std::ptrdiff_t fractionDigits = fractionEnd - fractionStart;
    out.isFloat = isFloat;
    if (!isFloat) {
        if (wholeDigits > kMaxDigits)
            return nullptr;
        const std::uint64_t magnitude = mantissa;
        constexpr std::uint64_t kMagnitudeOfMin = std::uint64_t{1} << 63;
        if (negative) {
            if (magnitude > kMagnitudeOfMin)
                return nullptr;
            out.i = magnitude == kMagnitudeOfMin ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
        } else {
            if (magnitude >= kMagnitudeOfMin)
                return nullptr;
            out.i = static_cast<std::int64_t>(magnitude);
        }
        return p;
    }
    if (wholeDigits + fractionDigits <= kMaxDigits) {
        const std::int64_t scale = exp10 - fractionDigits;
        if (mantissa <= (std::uint64_t{1} << 53) && scale >= -detail::kMaxExactPow10 &&
            scale <= detail::kMaxExactPow10) {
            const double v = detail::scaleByPow10(static_cast<double>(mantissa), static_cast<int>(scale));
            out.d = negative ? -v : v;
            return p;
        }
    }
    return detail::parseLongFloat(start, wholeStart, wholeEnd, fractionStart, fractionEnd, p, exp10, out.d)
               ? p
               : nullptr;
}

}  // namespace number
}  // namespace mapping
