/*
 * Converts between bytes and base64 text, three bytes to four characters. One alphabet string
 * serves both directions: the encoder indexes it, and the decoder reads a reverse table built from
 * it at compile time. Decoding checks the text as it goes and returns either the complete bytes or
 * an error.
 */
#include "core/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace qn {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet stay at -1, "=" among them, so the decoder detects both kinds of
// fault with one sign test.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Written through a pointer: images of megabytes pass here.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
    o += 4;
  }
  const std::size_t rest = bytes.size() - i;
  // The missing low bytes count as zero. For the single byte 0x4D, v is 0x4D0000, giving indexes
  // 19 and 16: "TQ==".
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{p[i]} << 16;
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = '=';
    o[3] = '=';
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return make_error(fmt::format("base64: invalid length {}", text.size()));
  }
  // Only the last two places count as padding; any earlier "=" stays within data_len and is
  // refused in the loop.
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  }
  const std::size_t data_len = text.size() - padding;
  std::string out(text.size() / 4 * 3, '\0');
  char* o = out.data();
  const char* in = text.data();
  const std::int8_t* table = kTable.data();
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    const int v = table[c];
    if (v < 0) {
      if (c == '=') return make_error(fmt::format("base64: misplaced padding at offset {}", i));
      return make_error(fmt::format("base64: invalid character at offset {}", i));
    }
    // Bits already written are never masked off; they shift out at the top, and the 0xFF below
    // drops what remains of them.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The buffer was sized as if there were no padding: "TQ==" reserves three bytes but yields one.
  out.resize(static_cast<std::size_t>(o - out.data()));
  // Bits left over from the last character must be zero in canonical text.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "TR==" ends here: 17 leaves 0001 in its four unused bits.
    return make_error("base64: invalid trailing bits");
  }
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

}  // namespace qn
