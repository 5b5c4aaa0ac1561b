#pragma once
// URL parsing by the rules of the WHATWG URL Standard: the state machine of
// the basic URL parser (special schemes, backslashes, tab and newline
// stripping, userinfo, relative references against a base), the host parser
// (IPv4 in decimal, hex, octal and shorthand forms, IPv6 with compression,
// percent-decoding, IDNA with UTS #46 non-transitional mapping through
// libidn2, opaque hosts), default ports and the serializer.
//
// The host guard of the page driver depends on this agreeing with the
// browser's own parser: every host decision is taken on the host this parser
// gives, so any input may be given to it and no input makes it fail open.
// Input that is not valid UTF-8 is decoded lossily (U+FFFD).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qn::url {

enum class HostKind { Domain, IPv4, IPv6, Opaque, Empty };

// A parsed host. `text` is the serialized host: a domain in its ASCII form,
// an IPv4 address as four dotted decimals, an IPv6 address in its compressed
// form inside square brackets, an opaque host percent-encoded, or "".
struct Host {
  HostKind kind = HostKind::Empty;
  std::string text;
  friend bool operator==(const Host&, const Host&) = default;
};

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<Host> host;
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  bool opaque_path = false;
  std::string opaque;              // the path when opaque_path
  std::vector<std::string> path;   // the segments otherwise
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const noexcept;
  // The serialization ("href").
  std::string href() const;
  // The host as serialized, or "" when there is none.
  std::string hostname() const;
  // The path as serialized ("pathname").
  std::string pathname() const;
};

// Parses an absolute URL.
Result<Url> parse(std::string_view input);
// Parses `input` relative to `base` (itself a parsed URL).
Result<Url> parse(std::string_view input, const Url& base);

// The host parser alone. `special` selects the domain road (percent-decoding,
// IDNA, IPv4); otherwise the input is an opaque host.
Result<Host> parse_host(std::string_view input, bool special);

bool is_special_scheme(std::string_view scheme) noexcept;
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;

std::string serialize_ipv4(std::uint32_t address);
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);

// The Unicode form of one host label in its ASCII form ("xn--mnchen-3ya"
// gives "münchen"); none when it is not a valid "xn--" label.
std::optional<std::string> label_to_unicode(std::string_view ace_label);

}  // namespace qn::url
