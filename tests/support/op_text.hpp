#pragma once
// The outcome of a journey operation as one comparable text: "ok",
// "failed: <text>", "error: <text>" or "aborted".
#include <string>

#include "run/outcome.hpp"

namespace qn::testing {

inline std::string op_text(const run::OpError& e) {
  switch (e.kind) {
    case run::OpError::Kind::Failed: return "failed: " + e.text;
    case run::OpError::Kind::Error: return "error: " + e.text;
    case run::OpError::Kind::Aborted: return "aborted";
  }
  return "?";
}

template <class T>
std::string op_text(const Result<T, run::OpError>& r) {
  return r ? std::string("ok") : op_text(r.error());
}

}  // namespace qn::testing
