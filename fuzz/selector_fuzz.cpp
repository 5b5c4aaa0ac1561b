// Fuzzes the element selector parser over any JSON value, and the text form
// of every selector it accepts.
#include "core/utf8.hpp"
#include "api/selector.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  auto selector = qn::api::parse_selector(value);
  if (selector) {
    const auto description = qn::api::describe_selector(*selector);
    if (description.size() < 4 || description.front() != '{' || description.back() != '}') std::abort();
    if (!qn::utf8::is_valid(description)) std::abort();
  } else if (selector.error().text().empty()) {
    std::abort();
  }
  return 0;
}
