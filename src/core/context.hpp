#pragma once
// Error texts are built with their context in front ("browser: {}"); a text
// handed on from a lower layer may already carry it.
#include <string>
#include <string_view>

namespace qn {

// `text` with its context in front ("browser: {}"), once: a text that
// already starts with "CONTEXT: " is returned as it is.
inline std::string in_context(std::string_view context, std::string text) {
  if (text.size() >= context.size() + 2 && text.compare(0, context.size(), context) == 0 &&
      text.compare(context.size(), 2, ": ") == 0)
    return text;
  std::string out;
  out.reserve(context.size() + 2 + text.size());
  out.append(context).append(": ").append(text);
  return out;
}

}  // namespace qn
