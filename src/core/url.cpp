/*
 * Turns text into a URL record and the record back into text, following the browser where it
 * matters for comparing hosts. Input is decoded to code points and cleaned, then run() drives the
 * state functions, which move a shared pointer, collect text in shared buffers and fill in the
 * record. Hosts take a separate path through parse_host(), which decodes, maps to ASCII and
 * settles on an IPv6, IPv4, domain, opaque or empty host. A fault in a state ends the parse with
 * its message. href() writes the finished parts back in order, adding the separators that the
 * record leaves out.
 */
#include "core/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/lossy_utf8.hpp"
#include "core/utf8.hpp"

namespace qn::url {
namespace {

// One past the last Unicode code point, 0x10FFFF, so no decoded character can be mistaken for the
// end of the input.
constexpr char32_t kEof = 0x110000;

bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char32_t c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked is_hex() first: whatever is not a digit or a lower-case letter is
// computed as if it were "A" to "F".
int hex_value(char32_t c) {
  if (is_digit(c)) return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return static_cast<int>(c - 'A' + 10);
}
// Works without the locale, and leaves the bytes of multi-byte UTF-8 characters as they are.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) utf8::append(out, c);
  return out;
}

std::u32string decode_lossy(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  qn::detail::for_each_char_lossy(s, [&](char32_t cp, std::string_view) { out.push_back(cp); });
  return out;
}

// Percent-encode sets, as predicates over one byte of a code point's UTF-8.
enum class EncodeSet { C0, Fragment, SpecialQuery, Path, Userinfo };

// Controls, DEL and bytes from 0x80 up are escaped in every set, which is all that C0 asks for. No
// set contains "%", so escapes already present in the input pass through unchanged and are not
// escaped twice.
bool in_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  auto any_of = [b](std::string_view chars) { return chars.find(static_cast<char>(b)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Fragment:
      return any_of(" \"<>`");
    case EncodeSet::SpecialQuery:
      return any_of(" \"#<>'");
    case EncodeSet::Path:
      // The browser also escapes "^" and "|" in paths.
      return any_of(" \"#<>?`{}^|");
    case EncodeSet::Userinfo:
      // ... and an apostrophe in userinfo.
      return any_of(" \"#<>?`{}/:;=@[\\]^|'");
  }
  return true;
}

void percent_encode_byte(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

// The set is tested on each UTF-8 byte, not on the code point, so U+00E9 becomes "%C3%A9".
void append_encoded(std::string& out, char32_t c, EncodeSet set) {
  std::string bytes;
  utf8::append(bytes, c);
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (in_set(b, set))
      percent_encode_byte(out, b);
    else
      out.push_back(ch);
  }
}

// Makes a single pass: "%2541" yields "%41", which is not decoded again here. The result may hold
// any byte, including NUL and ill-formed UTF-8, so callers have to cope with that.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Both digits must lie inside the input. A cut-off "%4" or a malformed "%zz" is copied
    // literally, one byte at a time.
    if (in[i] == '%' && i + 2 < in.size() && is_hex(static_cast<unsigned char>(in[i + 1])) &&
        is_hex(static_cast<unsigned char>(in[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(in[i + 2]))));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// "%" is absent on purpose of the opaque hosts, which keep their escapes; domains add it in
// forbidden_domain_byte().
bool forbidden_host_byte(unsigned char b) {
  switch (b) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Runs on names that are already decoded, so a "%" found here is one that did not form an escape,
// or one that decoding produced.
bool forbidden_domain_byte(unsigned char b) {
  return forbidden_host_byte(b) || b <= 0x1F || b == '%' || b == 0x7F;
}

// The number of an IPv4 part, saturated well above 2^32 so that no input
// overflows; none when the part is not a number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // The prefix picks the base: "0x1f" is hex, "017" is octal and gives 15. A lone "0" is too short
  // for the octal branch and is read as decimal.
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" gets here with nothing left, and it counts as zero.
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  // The largest step is 2^40 * 16 + 15, which fits in 64 bits. A capped value still exceeds every
  // limit the callers compare with, the highest being 2^32, so it is refused and does not wrap
  // round to a small number.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    unsigned d;
    if (radix == 16) {
      if (!is_hex(c)) return std::nullopt;
      d = static_cast<unsigned>(hex_value(c));
    } else {
      if (!is_digit(c)) return std::nullopt;
      d = c - '0';
      // An octal part with an 8 or a 9 is no number at all; it does not fall back to decimal.
      if (d >= radix) return std::nullopt;
    }
    value = std::min(kCap, value * radix + d);
  }
  return value;
}

// The result has at least one part even for an empty string, so callers use back() without a
// check. A trailing dot gives an empty last part: "1.2." splits into "1", "2" and "". The parts
// are views into `s`.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// Decides whether a domain has to be read as IPv4, with one trailing dot ignored. A last part made
// only of digits counts even if parse_ipv4_number() refuses it: a name ending in ".09" is then an
// invalid address, not a domain.
bool ends_in_number(std::string_view ascii) {
  auto parts = split_dots(ascii);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(static_cast<unsigned char>(c)); }))
    return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view ascii) {
  auto parts = split_dots(ascii);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // More than four parts fail here, which also keeps the shift for the limit below at 8 bits or
  // more.
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills all the bytes that the earlier ones leave over. For "1.2" there are two
  // numbers, so the limit is 2^24 and the sum is (1 << 24) + 2, that is 1.0.0.2. A single number
  // may use all 32 bits.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// Fills the pieces from the left and remembers in `compress` the index just after a "::". That
// index counts the "::" itself as one piece, so it stands for at least one zero piece.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char32_t { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  if (at(p) == ':') {
    // A leading colon is allowed only as half of "::".
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the number of zeros in each undecided.
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      unsigned seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> v4;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          unsigned number = at(p) - '0';
          if (!v4)
            v4 = number;
          else if (*v4 == 0)
            return std::nullopt;
          else
            v4 = *v4 * 10 + number;
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the end promises a piece that never comes, as in "1:".
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // The pieces read after "::" move to the right end, last one first, and zeros take their
    // place. For "1::2" address[2] is 2, compress is 2 and piece is 3, so one swap puts the 2 into
    // address[7].
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight pieces must be written out.
    return std::nullopt;
  }
  return address;
}

// An IPv6 address as the browser reads it between the brackets: escapes
// decoded first, and a trailing IPv4 part (after the last ":") of exactly four
// numbers, each in decimal, octal or hex and at most 255.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6_address(std::string text) {
  if (text.find('.') != std::string::npos) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    auto parts = split_dots(std::string_view(text).substr(colon + 1));
    if (parts.size() != 4) return std::nullopt;
    std::uint32_t v4 = 0;
    for (auto part : parts) {
      auto n = parse_ipv4_number(part);
      if (!n || *n > 255) return std::nullopt;
      v4 = (v4 << 8) | static_cast<std::uint32_t>(*n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string tail;
    for (int shift : {28, 24, 20, 16}) tail.push_back(kHex[(v4 >> shift) & 0xF]);
    tail.push_back(':');
    for (int shift : {12, 8, 4, 0}) tail.push_back(kHex[(v4 >> shift) & 0xF]);
    text = text.substr(0, colon + 1) + tail;
  }
  return parse_ipv6(text);
}

// UTS #46 ToASCII with the URL Standard's options, in the form the browser
// gives it. An ASCII name is only lower-cased (labels that begin with "xn--"
// are kept as written, as the browser keeps them); anything else goes through
// libidn2 with non-transitional processing. Where libidn2 refuses a name that
// the browser would accept (symbols and hyphen rules of IDNA2008) the name is
// refused here too, which keeps the guard closed.
std::optional<std::string> domain_to_ascii(std::string domain, bool decode_again = true);

// The second round after a mapping produced escapes: no further decoding.
std::optional<std::string> domain_to_ascii_once(std::string domain) { return domain_to_ascii(std::move(domain), false); }

std::optional<std::string> domain_to_ascii(std::string domain, bool decode_again) {
  // Pure ASCII skips libidn2 but goes through the same lower-casing and forbidden-byte checks at
  // the end.
  const bool plain =
      std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string result;
  if (plain) {
    result = std::move(domain);
  } else if (!decode_again) {
    return std::nullopt;  // escapes that spell more than ASCII: the browser refuses them too
  } else {
    // A NUL would end the C string early; it is forbidden in any case.
    if (domain.find('\0') != std::string::npos) return std::nullopt;
    // Capital sharp s maps to sharp s in current Unicode tables, to "ss" in
    // older ones: take the current mapping, the one the browser uses.
    for (std::size_t at; (at = domain.find("\xe1\xba\x9e")) != std::string::npos;) domain.replace(at, 3, "\xc3\x9f");
    char* out = nullptr;
    int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL);
    // Takes ownership before the return code is looked at, so the buffer is freed on every way
    // out. The deleter is not called when the pointer stayed null.
    std::unique_ptr<char, decltype(&idn2_free)> guard(out, &idn2_free);
    if (rc != IDN2_OK || out == nullptr) return std::nullopt;
    result = out;
    // Mapping can turn full-width forms into escapes ("％４１" becomes "%41");
    // the browser decodes those once more and takes the name they spell.
    if (decode_again && result.find('%') != std::string::npos) {
      std::string again;
      qn::detail::for_each_char_lossy(percent_decode(result),
                                      [&](char32_t, std::string_view bytes) { again.append(bytes); });
      // The recursion goes one level deep, because the second round runs with decode_again false.
      // If decoding changed nothing, as with "%zz", control falls through and the remaining "%" is
      // refused by the loop at the end.
      if (again != result) return domain_to_ascii_once(std::move(again));
    }
  }
  for (auto& c : result) c = lower_ascii(c);
  if (result.empty()) return std::nullopt;
  // A space is a forbidden host code point: a host with one (written, escaped
  // or mapped from another space) makes the URL invalid, although the browser
  // would load it as "%20"; the guard never judges such a host.
  for (char c : result)
    if (forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  return result;
}

// The browser writes an asterisk of a domain as an escape.
std::string escape_domain(std::string_view ascii) {
  // Has to come after the checks of domain_to_ascii(), which would refuse the "%" written here.
  std::string out;
  out.reserve(ascii.size());
  for (char c : ascii) {
    if (c == '*')
      out += "%2A";
    else
      out.push_back(c);
  }
  return out;
}

// Accepts both "C:" and "C|", the forms found in input. Finished paths hold only the colon form,
// which is what the normalized test looks for.
bool is_windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
// The two characters must be the whole rest or be followed by a separator: "C:/x" qualifies, "C:x"
// does not.
bool starts_with_windows_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char32_t c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}
// Escaped dots count as dots, in either case of the hex digit. Path segments keep the escapes of
// the input, so "%2E." arrives here as written and must still climb one level.
bool is_single_dot(std::string_view s) { return s == "." || iequals_ascii(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.") || iequals_ascii(s, "%2e%2e");
}

// The state decides how the code point at the pointer is read; step() maps each value to its
// function, so a new value needs a case there too.
enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
  SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
  PathStart, Path, OpaquePath, Query, Fragment
};

// The browser's URL parser: a state machine over the input's code points,
// one member function a state.
class Parser {
 public:
  // The base is borrowed, not copied, and must live until run() returns. Null means that there is
  // none.
  Parser(std::u32string in, const Url* base) : in_(std::move(in)), base_(base) {}

  // Calls step() once for each pointer position and once more at the end, where the state sees
  // kEof. A state that steps the pointer back has the same code point read again by the next
  // state. This works at the end too: the pointer drops below n, the loop goes on, and the new
  // state gets kEof. The record is moved out, so a parser serves for one run.
  Result<Url> run() {
    const auto n = static_cast<std::ptrdiff_t>(in_.size());
    for (;;) {
      if (auto err = step()) return make_error(*err);
      if (ptr_ >= n) break;
      ++ptr_;
    }
    return std::move(url_);
  }

 private:
  // The pointer may be out of range on either side, which reads as kEof.
  char32_t c() const {
    return ptr_ >= 0 && ptr_ < static_cast<std::ptrdiff_t>(in_.size()) ? in_[static_cast<std::size_t>(ptr_)] : kEof;
  }
  // What follows the current code point, for looking ahead. At the end of the input the start
  // would be size + 1, hence the test before substr(), which would throw.
  std::u32string_view remaining() const {
    auto from = static_cast<std::size_t>(ptr_ + 1);
    return from <= in_.size() ? std::u32string_view(in_).substr(from) : std::u32string_view{};
  }
  // Like remaining(), but with the current code point included.
  std::u32string_view from_pointer() const {
    auto from = static_cast<std::size_t>(std::max<std::ptrdiff_t>(ptr_, 0));
    return from <= in_.size() ? std::u32string_view(in_).substr(from) : std::u32string_view{};
  }
  bool special() const { return is_special_scheme(url_.scheme); }

  // An error text that ends the parse, or none.
  using Fault = std::optional<std::string>;

  void shorten_path() {
    if (url_.scheme == "file" && url_.path.size() == 1 && is_normalized_windows_drive_letter(url_.path[0])) return;
    if (!url_.path.empty()) url_.path.pop_back();
  }

  void begin_query() {
    // An empty string differs from none: a bare "?" at the end is kept and written again by
    // href(). The fragment works the same way.
    url_.query = std::string();
    state_ = State::Query;
  }
  void begin_fragment() {
    url_.fragment = std::string();
    state_ = State::Fragment;
  }
  void copy_base_authority() {
    // Needs a base. The relative states that call this are entered only when there is one.
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }
  // The end of an authority, a host or a port.
  bool ends_authority(char32_t ch) const {
    // A backslash ends the authority only for special schemes; in others it is an ordinary
    // character that goes into the buffer.
    return ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\');
  }

  // The buffer read as userinfo: before the first ":" the user name, after it
  // the password; an "@" seen before stays part of them.
  void take_userinfo() {
    // An earlier "@" turned out to belong to the userinfo, so it is put back as an escape. With
    // "a@b@host" the first call stores "a", the second turns "b" into "%40b", and the user name
    // ends up as "a%40b".
    if (at_sign_seen_) buf_.insert(0, U"%40");
    at_sign_seen_ = true;
    for (char32_t cp : buf_) {
      // The flag outlives the call, so only the first colon of the whole userinfo separates. Later
      // ones are password text and are stored as "%3A".
      if (cp == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      append_encoded(password_token_seen_ ? url_.password : url_.username, cp, EncodeSet::Userinfo);
    }
    buf_.clear();
  }

  // The buffer read as the host.
  Fault take_host(bool special_host) {
    // On a fault the buffer and the record stay as they were, which does not matter because run()
    // drops both.
    auto host = parse_host(to_utf8(buf_), special_host);
    if (!host) return host.error().message;
    url_.host = std::move(*host);
    buf_.clear();
    return std::nullopt;
  }

  // The buffer read as the port (none when it is the scheme's default).
  Fault take_port() {
    // A colon with no digits after it is allowed and leaves the port unset.
    if (buf_.empty()) return std::nullopt;
    std::uint32_t port = 0;
    for (char32_t d : buf_) {
      port = port * 10 + (d - '0');
      // Checked after every digit, so the value before a multiplication is at most 65535 and the
      // 32-bit sum cannot overflow, however long the input is. Leading zeros do no harm: "0080"
      // gives 80.
      if (port > 65535) return std::string("invalid port");
    }
    auto def = default_port(url_.scheme);
    if (def && *def == port)
      url_.port.reset();
    else
      url_.port = static_cast<std::uint16_t>(port);
    buf_.clear();
    return std::nullopt;
  }

  // The path buffer ended by `slash` (or by "?", "#" or the end): dot
  // segments applied, a drive letter of a file URL normalised.
  void take_path_segment(bool slash) {
    if (is_double_dot(path_buf_)) {
      shorten_path();
      // A dot segment at the very end leaves an empty segment, which becomes the trailing slash:
      // "/a/b/.." gives "/a/", not "/a". When a slash follows, the next segment supplies it, so
      // "/a/./b" adds nothing for the dot.
      if (!slash) url_.path.emplace_back();
    } else if (is_single_dot(path_buf_) && !slash) {
      url_.path.emplace_back();
    } else if (!is_single_dot(path_buf_)) {
      // Only the first segment can be a drive letter. "C|" is stored as "C:", so both spellings
      // give the same path and shorten_path() recognises it.
      if (url_.scheme == "file" && url_.path.empty() && path_buf_.size() == 2 &&
          is_alpha(static_cast<unsigned char>(path_buf_[0])) && (path_buf_[1] == ':' || path_buf_[1] == '|'))
        path_buf_[1] = ':';
      url_.path.push_back(path_buf_);
    }
    path_buf_.clear();
  }

  // One run of the state machine: the state's function for the code point
  // at the pointer.
  Fault step() {
    const char32_t ch = c();
    switch (state_) {
      case State::SchemeStart: return scheme_start_state(ch);
      case State::Scheme: return scheme_state(ch);
      case State::NoScheme: return no_scheme_state(ch);
      case State::SpecialRelativeOrAuthority: return special_relative_or_authority_state(ch);
      case State::PathOrAuthority: return path_or_authority_state(ch);
      case State::Relative: return relative_state(ch);
      case State::RelativeSlash: return relative_slash_state(ch);
      case State::SpecialAuthoritySlashes: return special_authority_slashes_state(ch);
      case State::SpecialAuthorityIgnoreSlashes: return special_authority_ignore_slashes_state(ch);
      case State::Authority: return authority_state(ch);
      case State::Host: return host_state(ch);
      case State::Port: return port_state(ch);
      case State::File: return file_state(ch);
      case State::FileSlash: return file_slash_state(ch);
      case State::FileHost: return file_host_state(ch);
      case State::PathStart: return path_start_state(ch);
      case State::Path: return path_state(ch);
      case State::OpaquePath: return opaque_path_state(ch);
      case State::Query: return query_state(ch);
      case State::Fragment: return fragment_state(ch);
    }
    return std::nullopt;
  }

  // Only a letter can start a scheme. For anything else the pointer steps back, to -1 at the first
  // character, and the advance in run() brings it to the same one again.
  Fault scheme_start_state(char32_t ch) {
    if (is_alpha(ch)) {
      buf_.push_back(static_cast<char32_t>(lower_ascii(static_cast<char>(ch))));
      state_ = State::Scheme;
    } else {
      state_ = State::NoScheme;
      --ptr_;
    }
    return std::nullopt;
  }

  Fault scheme_state(char32_t ch) {
    if (is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.') {
      // The branch admits ASCII only, so narrowing to char loses nothing. Schemes are stored in
      // lower case, which the exact comparisons of is_special_scheme() rely on.
      buf_.push_back(static_cast<char32_t>(lower_ascii(static_cast<char>(ch))));
    } else if (ch == ':') {
      url_.scheme = to_utf8(buf_);
      buf_.clear();
      // "file" is tested first because it is a special scheme too and would otherwise be caught by
      // the next branches.
      if (url_.scheme == "file") {
        state_ = State::File;
      } else if (special() && base_ && base_->scheme == url_.scheme) {
        state_ = State::SpecialRelativeOrAuthority;
      } else if (special()) {
        state_ = State::SpecialAuthoritySlashes;
      } else if (!remaining().empty() && remaining()[0] == '/') {
        state_ = State::PathOrAuthority;
        // Skips the slash just looked at, so the next state sees what comes after it: for
        // "foo:/bar" that is the "b".
        ++ptr_;
      } else {
        // No slash after the colon, as in "mailto:x": the rest is one opaque string without
        // segments.
        url_.opaque_path = true;
        url_.opaque.clear();
        state_ = State::OpaquePath;
      }
    } else {
      buf_.clear();
      state_ = State::NoScheme;
      // This was no scheme after all, so reading starts over. The advance in run() takes -1 to the
      // first character, also when the end of the input brought us here, as with a plain "foo".
      ptr_ = -1;
    }
    return std::nullopt;
  }

  Fault no_scheme_state(char32_t ch) {
    // A base with an opaque path has no segments to resolve against, so it accepts nothing but a
    // fragment.
    if (!base_ || (base_->opaque_path && ch != '#')) return std::string("relative URL without a base");
    if (base_->opaque_path && ch == '#') {
      url_.scheme = base_->scheme;
      url_.opaque_path = true;
      url_.opaque = base_->opaque;
      url_.query = base_->query;
      begin_fragment();
    } else if (base_->scheme != "file") {
      state_ = State::Relative;
      --ptr_;
    } else {
      state_ = State::File;
      --ptr_;
    }
    return std::nullopt;
  }

  // Two slashes mean that an authority follows, and the base is not used. With fewer the input is
  // relative despite its scheme.
  Fault special_relative_or_authority_state(char32_t ch) {
    if (ch == '/' && !remaining().empty() && remaining()[0] == '/') {
      state_ = State::SpecialAuthorityIgnoreSlashes;
      ++ptr_;
    } else {
      state_ = State::Relative;
      --ptr_;
    }
    return std::nullopt;
  }

  // One slash has been consumed already. A second one opens an authority; otherwise this is the
  // first character of the path.
  Fault path_or_authority_state(char32_t ch) {
    if (ch == '/') {
      state_ = State::Authority;
    } else {
      state_ = State::Path;
      --ptr_;
    }
    return std::nullopt;
  }

  Fault relative_state(char32_t ch) {
    // The scheme must be set first, because special() below reads it.
    url_.scheme = base_->scheme;
    if (ch == '/') {
      state_ = State::RelativeSlash;
    } else if (special() && ch == '\\') {
      state_ = State::RelativeSlash;
    } else {
      copy_base_authority();
      // An empty reference stops here and yields the base without its fragment. "?" and "#"
      // replace their own part and keep the path before them.
      url_.path = base_->path;
      url_.query = base_->query;
      if (ch == '?') {
        begin_query();
      } else if (ch == '#') {
        begin_fragment();
      } else if (ch != kEof) {
        // A new path drops the base's query and last segment: "c" against "/a/b?q" gives "/a/c".
        url_.query.reset();
        shorten_path();
        state_ = State::Path;
        --ptr_;
      }
    }
    return std::nullopt;
  }

  Fault relative_slash_state(char32_t ch) {
    if (special() && (ch == '/' || ch == '\\')) {
      state_ = State::SpecialAuthorityIgnoreSlashes;
    } else if (ch == '/') {
      state_ = State::Authority;
    } else {
      // One slash only: the authority of the base stays, but its path is not copied, so the
      // input's path replaces it whole.
      copy_base_authority();
      state_ = State::Path;
      --ptr_;
    }
    return std::nullopt;
  }

  // Both branches lead to the same state, so missing slashes are tolerated: "http:a" still names
  // the host "a". They differ only in whether the two slashes are consumed here.
  Fault special_authority_slashes_state(char32_t ch) {
    if (ch == '/' && !remaining().empty() && remaining()[0] == '/') {
      state_ = State::SpecialAuthorityIgnoreSlashes;
      ++ptr_;
    } else {
      state_ = State::SpecialAuthorityIgnoreSlashes;
      --ptr_;
    }
    return std::nullopt;
  }

  // Skips any number of slashes and backslashes, so extra ones do not produce an empty host.
  Fault special_authority_ignore_slashes_state(char32_t ch) {
    if (ch != '/' && ch != '\\') {
      state_ = State::Authority;
      --ptr_;
    }
    return std::nullopt;
  }

  // Whether text is userinfo or host is known only when "@" or the end of the authority turns up,
  // so it is buffered until then.
  Fault authority_state(char32_t ch) {
    if (ch == '@') {
      take_userinfo();
    } else if (ends_authority(ch)) {
      if (at_sign_seen_ && buf_.empty()) return std::string("missing host");
      // Goes back to read the buffered text again as the host. With "ab" in the buffer and the
      // pointer on the slash after it, the pointer moves back by 3, and the advance in run() puts
      // it on the "a". Emptying the buffer first would lose that distance.
      ptr_ -= static_cast<std::ptrdiff_t>(buf_.size()) + 1;
      buf_.clear();
      state_ = State::Host;
    } else {
      buf_.push_back(ch);
    }
    return std::nullopt;
  }

  Fault host_state(char32_t ch) {
    // Inside brackets a colon belongs to an IPv6 address and does not start a port.
    if (ch == ':' && !inside_brackets_) {
      if (buf_.empty()) return std::string("missing host");
      if (auto fault = take_host(special())) return fault;
      state_ = State::Port;
    } else if (ends_authority(ch)) {
      --ptr_;
      // Special schemes need a host. Others may leave it empty, and parse_host() then returns an
      // empty host.
      if (special() && buf_.empty()) return std::string("missing host");
      if (auto fault = take_host(special())) return fault;
      state_ = State::PathStart;
    } else {
      if (ch == '[') inside_brackets_ = true;
      if (ch == ']') inside_brackets_ = false;
      buf_.push_back(ch);
    }
    return std::nullopt;
  }

  // Only digits reach the buffer, which the subtraction in take_port() depends on. A port cut
  // short by any other character is a fault and is not ignored.
  Fault port_state(char32_t ch) {
    if (is_digit(ch)) {
      buf_.push_back(ch);
    } else if (ends_authority(ch)) {
      if (auto fault = take_port()) return fault;
      state_ = State::PathStart;
      --ptr_;
    } else {
      return std::string("invalid port");
    }
    return std::nullopt;
  }

  Fault file_state(char32_t ch) {
    url_.scheme = "file";
    // A file URL has an empty host, not none, so href() writes the two slashes. A file base or a
    // host state may replace it below.
    url_.host = Host{HostKind::Empty, ""};
    if (ch == '/' || ch == '\\') {
      state_ = State::FileSlash;
    } else if (base_ && base_->scheme == "file") {
      url_.host = base_->host;
      url_.path = base_->path;
      url_.query = base_->query;
      if (ch == '?') {
        begin_query();
      } else if (ch == '#') {
        begin_fragment();
      } else if (ch != kEof) {
        url_.query.reset();
        // A reference that brings its own drive letter, such as "D:/x", starts from an empty path
        // and does not inherit the base's folders.
        if (!starts_with_windows_drive_letter(from_pointer()))
          shorten_path();
        else
          url_.path.clear();
        state_ = State::Path;
        --ptr_;
      }
    } else {
      state_ = State::Path;
      --ptr_;
    }
    return std::nullopt;
  }

  Fault file_slash_state(char32_t ch) {
    if (ch == '/' || ch == '\\') {
      state_ = State::FileHost;
    } else {
      if (base_ && base_->scheme == "file") {
        url_.host = base_->host;
        // A path from the root stays on the base's drive: "/b" against "C:/a" gives "C:/b", unless
        // the input names a drive itself.
        if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path.empty() &&
            is_normalized_windows_drive_letter(base_->path[0]))
          url_.path.push_back(base_->path[0]);
      }
      state_ = State::Path;
      --ptr_;
    }
    return std::nullopt;
  }

  Fault file_host_state(char32_t ch) {
    if (ch == kEof || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
      --ptr_;
      if (is_windows_drive_letter(buf_)) {
        // "C:" in the place of the host is really the start of the path. It moves to the path
        // buffer, and the path state ends it as the first segment when it reads the separator
        // again. The host stays empty.
        path_buf_ = to_utf8(buf_);
        buf_.clear();
        state_ = State::Path;
      } else if (buf_.empty()) {
        url_.host = Host{HostKind::Empty, ""};
        state_ = State::PathStart;
      } else {
        // Passes true because "file" is special, so the name goes through the same domain and IPv4
        // rules as a web host.
        if (auto fault = take_host(true)) return fault;
        state_ = State::PathStart;
      }
    } else {
      buf_.push_back(ch);
    }
    return std::nullopt;
  }

  Fault path_start_state(char32_t ch) {
    if (special()) {
      // Special URLs go through the path state even at the end of the input, where the empty
      // buffer becomes one empty segment. That is how a missing path turns into "/". Other schemes
      // keep an empty path.
      state_ = State::Path;
      if (ch != '/' && ch != '\\') --ptr_;
    } else if (ch == '?') {
      begin_query();
    } else if (ch == '#') {
      begin_fragment();
    } else if (ch != kEof) {
      state_ = State::Path;
      // The leading slash is consumed, since segments are stored without it and pathname() puts it
      // back.
      if (ch != '/') --ptr_;
    }
    return std::nullopt;
  }

  Fault path_state(char32_t ch) {
    // For special schemes a backslash separates segments; in others it is kept as text.
    const bool slash = ch == '/' || (special() && ch == '\\');
    if (ch == kEof || slash || ch == '?' || ch == '#') {
      take_path_segment(slash);
      if (ch == '?') {
        begin_query();
      } else if (ch == '#') {
        begin_fragment();
      }
    } else {
      append_encoded(path_buf_, ch, EncodeSet::Path);
    }
    return std::nullopt;
  }

  Fault opaque_path_state(char32_t ch) {
    if (ch == '?') {
      begin_query();
    } else if (ch == '#') {
      begin_fragment();
    } else if (ch != kEof) {
      // Encoded with the C0 set, so spaces and quotes stay readable in an opaque path.
      append_encoded(url_.opaque, ch, EncodeSet::C0);
    }
    return std::nullopt;
  }

  Fault query_state(char32_t ch) {
    // A further "?" is ordinary query text; only "#" or the end closes the query. The buffered
    // code points are encoded at that moment.
    if (ch == '#' || ch == kEof) {
      // The browser escapes an apostrophe in the query of every scheme.
      for (char32_t cp : buf_) append_encoded(*url_.query, cp, EncodeSet::SpecialQuery);
      buf_.clear();
      if (ch == '#') {
        begin_fragment();
      }
    } else {
      buf_.push_back(ch);
    }
    return std::nullopt;
  }

  Fault fragment_state(char32_t ch) {
    // A second "#" is kept as it is, since the fragment set does not contain it and nothing
    // follows a fragment.
    if (ch != kEof) append_encoded(*url_.fragment, ch, EncodeSet::Fragment);
    return std::nullopt;
  }

  std::u32string in_;
  // Not owned, and null when there is no base.
  const Url* base_;
  Url url_;
  State state_ = State::SchemeStart;
  // Signed, because states set it to -1 to have the first character read next.
  std::ptrdiff_t ptr_ = 0;
  // Raw code points of the part being read: scheme, userinfo or host, port, query. Each state that
  // hands over to another must leave it empty, or the old text would run into the next part.
  std::u32string buf_;
  // The current path segment, already percent-encoded, unlike buf_.
  std::string path_buf_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  // Set at the first colon of the userinfo and not reset, so it also holds for text after a
  // further "@".
  bool password_token_seen_ = false;
};

std::u32string prepare_input(std::string_view input) {
  std::u32string in = decode_lossy(input);
  // Leading and trailing C0 controls and spaces go, then every tab and newline.
  std::size_t b = 0, e = in.size();
  while (b < e && in[b] <= 0x20) ++b;
  while (e > b && in[e - 1] <= 0x20) --e;
  // Spaces inside the text stay and are escaped or refused later. Tabs and line breaks vanish
  // everywhere, even within the scheme or host, so a name split by a tab is read as one word.
  std::u32string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (in[i] != '\t' && in[i] != '\n' && in[i] != '\r') out.push_back(in[i]);
  return out;
}

}  // namespace

// Compares exactly, so the scheme has to be in lower case already; the parser stores it that way.
bool is_special_scheme(std::string_view scheme) noexcept {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// A port equal to this one is dropped by take_port(). "file" is special but has no default, so it
// falls through to none.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i) out.push_back('.');
  }
  return out;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    // The length starts at 1, so a single zero piece is never compressed. The strict comparison
    // keeps the first of two runs of equal length.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // After an earlier piece its ":" is already there, so one more completes the "::". At the
      // start both are needed. The pieces 1, 0, 0, 0, 0, 0, 0, 2 thus give "1:", ":" and "2",
      // which is "1::2".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    unsigned v = address[static_cast<std::size_t>(i)];
    std::string piece;
    // Runs at least once, so a zero piece outside the compressed run is written as "0". Leading
    // zeros do not appear.
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v);
    out += piece;
    if (i != 7) out.push_back(':');
  }
  return out;
}

// Brackets are looked at first, for every scheme. After that a special host is decoded and becomes
// a domain or an IPv4 address, while any other is kept as an opaque string.
Result<Host> parse_host(std::string_view raw, bool special) {
  std::string input;
  qn::detail::for_each_char_lossy(raw, [&](char32_t, std::string_view bytes) { input.append(bytes); });
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return make_error("invalid IPv6 address");
    auto v6 = parse_ipv6_address(percent_decode(std::string_view(input).substr(1, input.size() - 2)));
    if (!v6) return make_error("invalid IPv6 address");
    return Host{HostKind::IPv6, "[" + serialize_ipv6(*v6) + "]"};
  }
  if (!special) {
    // An opaque host is neither decoded nor lower-cased. Forbidden bytes are refused, and what
    // remains is escaped with the C0 set.
    for (char c : input)
      if (forbidden_host_byte(static_cast<unsigned char>(c))) return make_error("invalid host");
    std::string out;
    qn::detail::for_each_char_lossy(input, [&](char32_t cp, std::string_view) { append_encoded(out, cp, EncodeSet::C0); });
    if (out.empty()) return Host{HostKind::Empty, ""};
    return Host{HostKind::Opaque, std::move(out)};
  }
  if (input.empty()) return make_error("missing host");
  // Percent-decoded bytes that are not UTF-8 become U+FFFD, which no domain allows.
  std::string domain;
  qn::detail::for_each_char_lossy(percent_decode(input),
                                  [&](char32_t, std::string_view bytes) { domain.append(bytes); });
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return make_error("invalid domain name");
  // Tested on the finished ASCII name, so escaped or mapped digits cannot hide an address:
  // "%30x1.2" decodes to "0x1.2" and becomes 1.0.0.2. A name that ends in a number but does not
  // parse is refused, not kept as a domain.
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return make_error("invalid IPv4 address");
    return Host{HostKind::IPv4, serialize_ipv4(*v4)};
  }
  return Host{HostKind::Domain, escape_domain(*ascii)};
}

bool Url::special() const noexcept { return is_special_scheme(scheme); }

// Each segment gets a slash before it, so an empty last one shows as a trailing slash: "a" and ""
// give "/a/". An empty list gives an empty string.
std::string Url::pathname() const {
  if (opaque_path) return opaque;
  std::string out;
  for (const auto& seg : path) {
    out.push_back('/');
    out += seg;
  }
  return out;
}

// Gives an empty string both for no host and for an empty one; callers who need the difference
// must look at `host`.
std::string Url::hostname() const { return host ? host->text : std::string(); }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      // A password without a user name is written as ":" and the password, which reads back the
      // same way.
      if (!password.empty()) out += ":" + password;
      out.push_back('@');
    }
    out += host->text;
    if (port) out += ":" + std::to_string(*port);
  }
  // Without a host, a path that begins with an empty segment would start with "//" and be read
  // back as an authority. The segments "" and "x" under "foo" are therefore written "foo:/.//x",
  // and the dot segment disappears on the next parse.
  if (!host && !opaque_path && path.size() > 1 && path[0].empty()) out += "/.";
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> parse(std::string_view input) { return Parser(prepare_input(input), nullptr).run(); }

// The base is used only during the call; the result holds its own copies of what it takes over.
Result<Url> parse(std::string_view input, const Url& base) { return Parser(prepare_input(input), &base).run(); }

std::optional<std::string> label_to_unicode(std::string_view ace_label) {
  // Five bytes is "xn--" and one character more. A NUL is refused because the C string passed on
  // would end there, and only part of the label would be converted.
  if (ace_label.size() < 5 || ace_label.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string label(ace_label);
  char* out = nullptr;
  const int rc = idn2_to_unicode_8z8z(label.c_str(), &out, 0);
  // Owns the buffer from here on, so both the refusal below and the normal return free it after
  // the text is copied.
  std::unique_ptr<char, decltype(&idn2_free)> guard(out, &idn2_free);
  if (rc != IDN2_OK || out == nullptr) return std::nullopt;
  return std::string(out);
}

}  // namespace qn::url
