#pragma once
// The TOML reader of every file a user writes for the agent: agent.toml,
// journey documents and secrets files are read as TOML 1.1.
//
// toml++ takes the forms TOML 1.1 adds to 1.0 (\xHH and \e escapes, inline
// tables over several lines with a trailing comma, times without seconds)
// only in its pre-release mode, which also takes forms that 1.1 does not
// have: bare keys with "+" or characters beyond ASCII, hexadecimal
// floating-point numbers. read() refuses those as TOML errors.
//
// The library is compiled into qn_spec (toml_read.cpp) from the package's
// headers, in that mode. Every translation unit that includes it must see
// the same settings: they are set here, and toml++ is included through this
// header only, never directly.
#ifdef TOMLPLUSPLUS_H
#error "toml++ is included through spec/toml_read.hpp only, which gives it its settings"
#endif
#if defined(TOML_HEADER_ONLY) || defined(TOML_ENABLE_UNRELEASED_FEATURES) || defined(TOML_SHARED_LIB)
#error "toml++ takes its settings from spec/toml_read.hpp alone"
#endif
#define TOML_HEADER_ONLY 0
#define TOML_ENABLE_UNRELEASED_FEATURES 1

// toml++ checks what its parser assumes with assert(), and tells the
// compiler to assume it where NDEBUG is set; one of those does not hold for
// every text (a table header whose key begins with a character no key
// begins with), where the parser goes on to report the fault itself. A text
// must never stop the program or be assumed away: the checks are left out
// whatever the build.
#pragma push_macro("NDEBUG")
#undef NDEBUG
#ifdef TOML_ASSERT
#undef TOML_ASSERT
#endif
#define TOML_ASSERT(expr) static_assert(true)
#include <toml++/toml.h>
#pragma pop_macro("NDEBUG")

#include <boost/system/result.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace qn::spec::toml_read {

// Why a text is not TOML 1.1.
struct Fault {
  // "Error while parsing {what}: {fault}", in the TOML reader's words (or
  // ours, worded alike, for a form the reader takes that 1.1 does not have);
  // for a failure of no syntax (memory), what the library said.
  std::string description;
  std::size_t line = 0;    // 1-based; 0 when the failure has no place
  std::size_t column = 0;  // 1-based, in characters
};

// Reads `text` (a leading byte order mark is skipped) as a TOML 1.1
// document. Of several faults the first in the text is reported.
boost::system::result<toml::table, Fault> read(std::string_view text);

}  // namespace qn::spec::toml_read
