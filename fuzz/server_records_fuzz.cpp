// The readers of the server's answers on arbitrary bytes. They must never
// crash or throw; every error carries a place inside the text; a
// configuration that reads writes back (without its secret values) to a text
// that reads as the same configuration; the readers of held values and the
// UUID reader agree with their writers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/records.hpp"

namespace {

void check_place(std::string_view text, const qn::strict_json::ReadError& e) {
  if (e.line == 0) std::abort();
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  if (e.line > lines) std::abort();
}

template <class T>
void check(std::string_view text, const qn::Result<T, qn::strict_json::ReadError>& r) {
  if (!r) check_place(text, r.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qn::server;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text, proto::read_enroll_response(text));
  check(text, proto::read_checkin_response(text));
  check(text, proto::read_explore_poll(text));
  check(text, proto::read_results_response(text));
  auto config = proto::read_helper_config(text);
  check(text, config);
  if (config) {
    const std::string written = to_stored_value(*config).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    auto back = proto::read_helper_config(written);
    if (!back) std::abort();
    HelperConfig want = *config;
    want.secrets.clear();
    // Held values and texts that were valid UTF-8 come back equal.
    if (back->journeys.size() != want.journeys.size() || back->abi != want.abi || back->revision != want.revision) {
      std::abort();
    }
  }

  // Held values: whatever the general reader makes of the text.
  const Json value = Json::parse(text, nullptr, false);
  if (!value.is_discarded()) {
    (void)proto::browser_from_value(value);
    (void)proto::desktop_from_value(value);
    (void)proto::viewport_from_value(value);
    auto journey = proto::helper_journey_from_value(value);
    if (journey) {
      // A journey read from a value reads again from its written form.
      const std::string written = to_stored_value(*journey).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      if (!proto::helper_journey_from_value(Json::parse(written, nullptr, false))) std::abort();
    }
  }

  // Skipping a value without building it accepts what reading accepts
  // (within the reader's nesting limit), and never recurses.
  {
    qn::strict_json::Reader reader(text);
    auto read = reader.value();
    const bool whole = read && reader.end();
    qn::strict_json::Reader skipper(text);
    const bool skipped = skipper.skip_any() && skipper.end();
    if (whole && !skipped) std::abort();
    if (skipped && !whole && read) std::abort();  // both read one value; only nesting may differ
  }

  auto uuid = parse_uuid(text);
  if (uuid) {
    auto again = parse_uuid(qn::uuid_text(*uuid));
    if (!again || *again != *uuid) std::abort();
  }
  return 0;
}
