// The strict JSON reader on arbitrary text. It must never crash or throw; on
// valid UTF-8 of modest nesting it must accept exactly the texts the general
// JSON reader accepts, with the same value; what it reads must read back the
// same after writing; and every error it gives carries a place inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/strict_json.hpp"
#include "core/utf8.hpp"

namespace {

using qn::strict_json::Json;
using qn::strict_json::Reader;

qn::Result<Json, qn::strict_json::ReadError> read_whole(std::string_view text) {
  Reader reader(text);
  auto value = reader.value();
  if (!value) return value.error();
  if (auto end = reader.end(); !end) return end.error();
  return value;
}

// The line and column of an error must lie within the text.
void check_place(std::string_view text, const qn::strict_json::ReadError& error) {
  if (error.line == 0) std::abort();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < text.size() && line < error.line; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  if (line != error.line) std::abort();
  if (line_start + error.column > text.size() + 1) std::abort();
}

bool modest_nesting(std::string_view text) {
  std::size_t open = 0;
  for (char c : text) open += (c == '[' || c == '{');
  return open < 100;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ours = read_whole(text);
  if (!ours) {
    check_place(text, ours.error());
    (void)ours.error().text();
  } else {
    // Written and read again: the same value.
    const std::string written = ours->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    auto again = read_whole(written);
    if (!again || *again != *ours) std::abort();
  }

  // Skipping a value without building it accepts exactly what reading
  // accepts, nesting limit aside.
  {
    Reader skipper(text);
    const bool skipped = skipper.skip_any() && skipper.end();
    if (modest_nesting(text) && skipped != static_cast<bool>(ours)) std::abort();
  }

  // The general reader skips a byte order mark, takes a NUL byte for the end
  // of the text and knows no nesting limit; it refuses invalid UTF-8 that
  // ours decodes lossily.
  const bool bom = text.substr(0, 3) == "\xEF\xBB\xBF";
  const bool nul = text.find('\0') != std::string_view::npos;
  if (!bom && !nul && modest_nesting(text) && qn::utf8::is_valid(text)) {
    auto theirs = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (theirs.is_discarded() != !ours) std::abort();
    if (ours && *ours != theirs) std::abort();
  }
  return 0;
}
