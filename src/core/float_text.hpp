#pragma once
// Texts of 64-bit floats built from the shortest decimal digit string that
// reads back as the same value.
#include <string>

namespace qn {

// Plain decimal form, never an exponent, no point for whole numbers:
// 1.0 -> "1", 1.5 -> "1.5", 0.25 -> "0.25", 1e21 -> "1000000000000000000000",
// 1e-7 -> "0.0000001", -0.0 -> "-0". Infinities and NaN: "inf", "-inf", "NaN".
std::string float_text(double value);

// As float_text, with ".0" appended when the text has no point:
// 2.0 -> "2.0", 1.5 -> "1.5", -0.0 -> "-0.0", 1e21 -> "1000000000000000000000.0".
std::string float_text_point(double value);

// Exponent form for magnitudes of at least 1e16 or below 1e-4 (zero excepted):
// the first digit, a point and the further digits only when there are any,
// "e" and the exponent without plus sign or leading zeros (1e16, 1.5e-5,
// 1.2345678901234568e17); otherwise float_text_point (0.0001, 3.0,
// 1000000000000000.0). Infinities and NaN as for float_text.
std::string float_text_general(double value);

}  // namespace qn
