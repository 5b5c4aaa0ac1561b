#pragma once
// The agent's log lines kept in memory for a test: an spdlog sink of the
// test's own, installed as the log's output with a filter in the directive
// syntax of SPDLOG_LEVEL (an invalid one lets everything through). The output
// it replaced is put back when the capture ends, so captures nest.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace qn::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string_view directives = "trace");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string text() const;
  // The lines written so far, without their line feeds.
  std::vector<std::string> lines() const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::optional<log::Output> previous_;
};

}  // namespace qn::testing
