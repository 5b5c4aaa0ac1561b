/*
 * Collects log payloads in one string through a sink that the constructor installs as the log's
 * output and the destructor swaps out again. Logging, reading and clearing share the sink's mutex,
 * so they may happen on different threads.
 */
#include "support/log_capture.hpp"

#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

namespace qn::testing {

// Keeps every line it is given.
class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
  }

 protected:
  // base_sink calls this with mutex_ held, so it must not lock again. The payload is added as it
  // comes, without a line feed.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    text_.append(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

LogCapture::LogCapture(std::string_view directives) : sink_(std::make_shared<Sink>()) {
  auto filter = log::Filter::parse(directives);
  if (!filter) filter = log::Filter::parse("trace");
  previous_ = log::exchange_output(log::Output{sink_, std::move(*filter), false});
}

LogCapture::~LogCapture() { log::exchange_output(std::move(previous_)); }

std::string LogCapture::text() const { return sink_->text(); }

std::vector<std::string> LogCapture::lines() const {
  const std::string all = text();
  std::vector<std::string> out;
  std::size_t start = 0;
  // "a\n\nb\n" gives "a", "" and "b": a final line feed adds no empty line.
  while (start < all.size()) {
    auto nl = all.find('\n', start);
    if (nl == std::string::npos) nl = all.size();
    out.emplace_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace qn::testing
