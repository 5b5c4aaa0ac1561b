#include "run/report.hpp"

#include "core/clock.hpp"
#include "core/json_string.hpp"
#include "core/lossy_utf8.hpp"
#include "core/time_text.hpp"
#include "core/utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace qn::run {

std::string_view as_str(EvidenceKind k) noexcept {
  switch (k) {
    case EvidenceKind::screenshot: return "screenshot";
    case EvidenceKind::snapshot: return "snapshot";
  }
  return "screenshot";
}

namespace {

// The text of a value: repaired like the JSON text, so the value can always
// be dumped.
nlohmann::json text_value(std::string_view s) {
  return utf8::is_valid(s) ? nlohmann::json(std::string(s)) : nlohmann::json(utf8::lossy(s));
}

// The members of each record in their order, written to either sink: the
// Writer of the JSON text or the ValueBuilder of the value form. A sink has
// text, number, optional_text, optional_number, numbers and records.
template <class Sink>
void members(Sink& s, const EvidenceItem& item) {
  s.text("part", item.part);
  s.number("step", item.step);
  s.text("kind", as_str(item.kind));
  s.text("media_type", item.media_type);
}

template <class Sink>
void members(Sink& s, const StepReport& step) {
  s.text("name", step.name);
  s.number("offset_ms", step.offset_ms);
  s.number("duration_ms", step.duration_ms);
  s.text("result", as_str(step.result));
  s.optional_text("error", step.error);
  s.optional_number("line", step.line);
  s.numbers("evidence", step.evidence);
}

template <class Sink>
void members(Sink& s, const RunReport& r) {
  s.text("run_id", uuid_text(r.run_id));
  s.text("journey", r.journey);
  s.number("revision", r.revision);
  s.text("script_hash", r.script_hash);
  s.text("started_at", rfc3339_utc(r.started_at));
  s.number("duration_ms", r.duration_ms);
  s.text("result", as_str(r.result));
  s.optional_text("message", r.message);
  s.records("steps", r.steps);
  s.optional_text("output", r.output);
  s.number("skipped_since_last", r.skipped_since_last);
  s.records("evidence", r.evidence);
  if (r.request) s.text("request", uuid_text(*r.request));
}

// A JSON writer for records with declared member order, in either layout.
class Writer {
 public:
  Writer(std::string& out, JsonLayout layout) : out_(out), pretty_(layout == JsonLayout::pretty) {}

  // One record as a JSON object.
  template <class Record>
  void record(const Record& r) {
    open('{');
    members(*this, r);
    close('}');
  }

  void text(std::string_view k, std::string_view s) {
    key(k);
    element();
    append_json_string(out_, s);
  }
  void optional_text(std::string_view k, const std::optional<std::string>& s) {
    if (s) {
      text(k, *s);
    } else {
      raw(k, "null");
    }
  }
  template <class Int>
  void number(std::string_view k, Int v) {
    raw(k, fmt::format("{}", v));
  }
  template <class Int>
  void optional_number(std::string_view k, const std::optional<Int>& v) {
    if (v) {
      number(k, *v);
    } else {
      raw(k, "null");
    }
  }
  void numbers(std::string_view k, const std::vector<std::uint64_t>& list) {
    key(k);
    open('[');
    for (auto v : list) {
      element();
      out_ += fmt::format("{}", v);
    }
    close(']');
  }
  template <class Record>
  void records(std::string_view k, const std::vector<Record>& list) {
    key(k);
    open('[');
    for (const auto& r : list) record(r);
    close(']');
  }

 private:
  // Starts a member of the current object; its value follows.
  void key(std::string_view k) {
    element();
    append_json_string(out_, k);
    out_ += pretty_ ? ": " : ":";
    pending_value_ = true;
  }

  // A member whose value is written as it is.
  void raw(std::string_view k, std::string_view value) {
    key(k);
    element();
    out_ += value;
  }

  // Before a value or key: the separator and indentation, unless the value
  // belongs to the key just written.
  void element() {
    if (pending_value_) {
      pending_value_ = false;
      return;
    }
    if (counts_.empty()) return;
    if (counts_.back()++ > 0) out_.push_back(',');
    if (pretty_) {
      out_.push_back('\n');
      out_.append(2 * counts_.size(), ' ');
    }
  }

  void open(char c) {
    element();
    out_.push_back(c);
    counts_.push_back(0);
  }

  void close(char c) {
    const bool empty = counts_.back() == 0;
    counts_.pop_back();
    if (pretty_ && !empty) {
      out_.push_back('\n');
      out_.append(2 * counts_.size(), ' ');
    }
    out_.push_back(c);
  }

  std::string& out_;
  bool pretty_;
  bool pending_value_ = false;
  std::vector<std::size_t> counts_;
};

// The value form of a record: a JSON object with the same members.
class ValueBuilder {
 public:
  template <class Record>
  static nlohmann::json of(const Record& r) {
    ValueBuilder b;
    members(b, r);
    return std::move(b.v_);
  }

  void text(const char* k, std::string_view s) { v_[k] = text_value(s); }
  void optional_text(const char* k, const std::optional<std::string>& s) {
    v_[k] = s ? text_value(*s) : nlohmann::json(nullptr);
  }
  template <class Int>
  void number(const char* k, Int v) {
    v_[k] = v;
  }
  template <class Int>
  void optional_number(const char* k, const std::optional<Int>& v) {
    v_[k] = v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  }
  void numbers(const char* k, const std::vector<std::uint64_t>& list) { v_[k] = list; }
  template <class Record>
  void records(const char* k, const std::vector<Record>& list) {
    auto out = nlohmann::json::array();
    for (const auto& r : list) out.push_back(of(r));
    v_[k] = std::move(out);
  }

 private:
  nlohmann::json v_ = nlohmann::json::object();
};

}  // namespace

void EvidenceItem::write_json(std::string& out, JsonLayout layout) const { Writer(out, layout).record(*this); }

nlohmann::json EvidenceItem::to_value() const { return ValueBuilder::of(*this); }

void StepReport::write_json(std::string& out, JsonLayout layout) const { Writer(out, layout).record(*this); }

nlohmann::json StepReport::to_value() const { return ValueBuilder::of(*this); }

RunReport RunReport::error(const JourneyPlan& plan, std::string message) {
  RunReport r;
  r.run_id = uuid_v7_bytes();
  r.journey = plan.name;
  r.revision = plan.revision;
  r.script_hash = plan.script_hash;
  r.started_at = system_clock()->wall();
  r.duration_ms = 0;
  r.result = RunResult::error;
  r.message = std::move(message);
  return r;
}

RunReport RunReport::error_from_str(const JourneyPlan& plan, std::string_view message) {
  return error(plan, std::string(message));
}

void RunReport::write_json(std::string& out, JsonLayout layout) const { Writer(out, layout).record(*this); }

std::string RunReport::to_json(JsonLayout layout) const {
  std::string out;
  write_json(out, layout);
  return out;
}

nlohmann::json RunReport::to_value() const { return ValueBuilder::of(*this); }

void write_json_list(std::string& out, std::span<const RunReport> reports) {
  out.push_back('[');
  bool first = true;
  for (const auto& r : reports) {
    if (!first) out.push_back(',');
    first = false;
    r.write_json(out, JsonLayout::compact);
  }
  out.push_back(']');
}

namespace {

// A part name is a file name: its secrets are masked as slugs (before the
// extension), so that it keeps to the characters a file name may hold.
std::string mask_part(const SecretValues& values, const std::string& part) {
  const auto dot = part.find('.');
  if (dot == std::string::npos) return qn::mask_slug(values, part);
  return qn::mask_slug(values, std::string_view(part).substr(0, dot)) + part.substr(dot);
}

}  // namespace

void StepReport::mask_secrets(const SecretValues& values) {
  if (values.empty() && !any_protected()) return;
  name = qn::mask_secrets(values, name);
  if (error) *error = qn::mask_secrets(values, *error);
}

void RunReport::mask_secrets(const SecretValues& values) {
  using nlohmann::json;
  if (values.empty() && !any_protected()) return;
  auto mask = [&values](std::optional<std::string>& text) {
    if (text) *text = qn::mask_secrets(values, *text);
  };
  mask(message);
  mask(output);
  for (auto& step : steps) step.mask_secrets(values);
  for (auto& item : evidence) {
    item.part = mask_part(values, item.part);
    if (item.kind != EvidenceKind::snapshot) continue;
    const std::string_view bytes(reinterpret_cast<const char*>(item.data.data()), item.data.size());
    // A snapshot document is masked as a tree, where every value is whole
    // and unescaped; anything else as text.
    json document = json::parse(bytes, nullptr, false);
    if (!document.is_discarded()) {
      if (!qn::mask_json(values, document)) continue;
      const std::string text = document.dump(2, ' ', false, json::error_handler_t::replace);
      item.data.assign(text.begin(), text.end());
      continue;
    }
    const std::string masked = qn::mask_secrets(values, utf8::lossy(bytes));
    item.data.assign(masked.begin(), masked.end());
  }
}

}  // namespace qn::run
