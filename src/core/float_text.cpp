/*
 * Writes doubles as decimal text from their shortest round-trip digits. shortest_digits takes the
 * scientific form of std::to_chars apart into a digit string and an exponent, and the plain and
 * exponent layouts are both built from that pair. NaN and the infinities are answered by special
 * beforehand, because they have no such digits.
 */
#include "core/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace qn {
namespace {

// The shortest round-trip digits of |value| (no leading or trailing zeros
// except for zero itself, "0") and the decimal exponent of the first digit.
struct Digits {
  std::string digits;
  int exponent = 0;
};

// Needs a finite value without a sign, since a minus would end up among the digits. 1500 is
// written "1.5e+03" and gives the digits "15" and exponent 3.
Digits shortest_digits(double magnitude) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  // "d[.ddd]e[+-]XX"
  const auto e = text.find('e');
  Digits d;
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  std::string_view exp = text.substr(e + 1);
  bool negative = false;
  if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) {
    negative = exp.front() == '-';
    // from_chars does not accept a leading plus, so the sign is taken off first.
    exp.remove_prefix(1);
  }
  int value = 0;
  std::from_chars(exp.data(), exp.data() + exp.size(), value);
  d.exponent = negative ? -value : value;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

bool special(double value, std::string& out) {
  if (std::isnan(value)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out = value < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

std::string plain(double value) {
  std::string out;
  if (special(value, out)) return out;
  // signbit rather than a comparison with zero, so that -0.0 keeps its minus.
  if (std::signbit(value)) out.push_back('-');
  const Digits d = shortest_digits(std::fabs(value));
  const int n = static_cast<int>(d.digits.size());
  // 1500 has digits "15" and point 4, so two zeros follow; 12.5 has "125" and point 2, so the
  // point falls inside; 0.025 has "25" and point -1, so one zero goes between "0." and the digits.
  const int point = d.exponent + 1;  // digits before the point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += d.digits;
  } else if (point >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(point));
  }
  return out;
}

bool needs_point(const std::string& text) {
  return text.find_first_of(".eE") == std::string::npos && text != "inf" && text != "-inf" &&
         text != "NaN";
}

}  // namespace

std::string float_text(double value) { return plain(value); }

std::string float_text_point(double value) {
  std::string out = plain(value);
  if (needs_point(out)) out += ".0";
  return out;
}

std::string float_text_general(double value) {
  std::string out;
  if (special(value, out)) return out;
  const double magnitude = std::fabs(value);
  // Zero is below 1e-4 too, and is kept out so that it reads "0.0" and not "0e0".
  if (magnitude >= 1e16 || (magnitude != 0 && magnitude < 1e-4)) {
    if (std::signbit(value)) out.push_back('-');
    const Digits d = shortest_digits(magnitude);
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    out.push_back('e');
    out += std::to_string(d.exponent);
    return out;
  }
  return float_text_point(value);
}

}  // namespace qn
