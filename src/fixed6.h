// "%f" of a double, fixed notation with six decimals, exactly as the C
// library writes it with a "." decimal mark and rounding to nearest, for
// magnitudes below 2^64; larger ones, infinities and NaNs are left to the
// C library.
//
// Why the text is exact:
// - "%f" rounds the double's exact binary value to six decimals, half to
//   even. A double is +-m * 2^e with an integer m below 2^53, so its whole
//   part and its fraction are exact binary numbers too.
// - The route in doubles (magnitudes below 2^32 - 1, the usual readings):
//   the whole part fits 32 bits with room for the carry of a rounding, and
//   the fraction (magnitude - whole) is exact, as a difference of doubles
//   within a factor of two of each other is
//   (Sterbenz), or as the magnitude itself is where the whole part is 0. Only the product
//   fraction * 10^6 is rounded, once, erring by at most half an ulp of a
//   number below 10^6 < 2^20: 2^-34. Wherever the exact product lies
//   farther than 2^-32 from a half millionth, the rounded one falls on the
//   same side of it, and the six decimals come out right; nearer, the
//   route declines and the route in integers decides.
// - The route in integers (every magnitude below 2^64): with the value
//   m * 2^-s, its fraction is f / 2^s for f = m mod 2^s, and f * 10^6 / 2^s
//   in integers gives the millionths as the quotient and decides the
//   rounding by the remainder against half of 2^s, ties to even. Below
//   2^-21 a value is less than half a millionth and its text is a signed
//   zero, so s stays at 73 or below and f * 10^6 fits 128 bits, held as two
//   64-bit halves (32-bit ARM has no wider integers).
// - A rounding up to 10^6 millionths carries into the whole part.
// tests/fixed6_exactness.cpp compares both routes with the C library.
#pragma once

namespace tavoshm {

// IEEE-754 double: a sign bit, 11 exponent bits biased by 1023, and 52
// stored mantissa bits below an implicit leading 1.
namespace ieee754 {
inline constexpr int mantissa_bits = 52;
inline constexpr int exponent_bias = 1023;
inline constexpr unsigned exponent_mask = 0x7FF;
inline constexpr int sign_bit = 63;
}  // namespace ieee754

// The route in doubles takes magnitudes below this: whole parts of 32 bits
// with room for a carry.
inline constexpr double by_doubles_limit = 4294967295.0;  // 2^32 - 1

// "%f" of `value` for magnitudes below 2^64: writes at most 28 bytes (no
// comma, no terminator) and returns the text's end, or null for larger
// magnitudes, infinities and NaNs. Takes fixed6_by_doubles where that
// answers and fixed6_exact elsewhere.
char* fixed6(double value, char* out);

// The route in doubles, for magnitudes below by_doubles_limit. Null for
// larger magnitudes, and where fraction * 10^6 lies within 2^-32 of a half.
char* fixed6_by_doubles(double value, char* out);

// The route in integers on the exact binary value, for every magnitude
// below 2^64; null elsewhere.
char* fixed6_exact(double value, char* out);

}  // namespace tavoshm
