/*
 * Collects what a run does as steps, output text and evidence under byte limits, and turns a
 * report into JSON text, a JSON value or a folder of files. The member lists of the records are
 * written once as templates, and both JSON forms are fed from them, so they carry the same
 * members. Steps and evidence refer to each other by zero-based index, so neither list may be
 * reordered. Secrets are masked before a text is cut or reshaped. The last functions serve single
 * operations: they resolve an argument, record a failure and bound a wait.
 */
#include "script/report.hpp"

#include "core/json_string.hpp"
#include "core/lossy_utf8.hpp"
#include "core/quoted.hpp"
#include "core/time_text.hpp"
#include "core/utf8.hpp"
#include "script/run_control.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace qn {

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
  // Indexes into the report's evidence list, not step numbers.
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
  // Left out entirely when absent, unlike the optional members above, which are written as null.
  if (r.request) s.text("request", uuid_text(*r.request));
}

// A JSON writer for records with declared member order, in either layout.
class Writer {
 public:
  Writer(std::string& out, JsonLayout layout) : out_(out), pretty_(layout == JsonLayout::pretty) {}

  // One record as a JSON object.
  template <class Record>
  void record(const Record& r) {
    // Nested records come back through here: records calls record for each one, and every open
    // pushes its own counter, so depth needs no other bookkeeping.
    open('{');
    members(*this, r);
    close('}');
  }

  void text(std::string_view k, std::string_view s) {
    key(k);
    // Only consumes the flag that key set, so that no comma or line break lands between the key
    // and its value.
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
    // No comma is needed here: the open of each record calls element, which writes the separator.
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
    // Key and value both call element, but only the key counts as an element of the object.
    if (pending_value_) {
      pending_value_ = false;
      return;
    }
    // The outermost value has no container around it, so nothing goes before it.
    if (counts_.empty()) return;
    // The first element finds 0 and writes no comma, the second finds 1 and does. In the pretty
    // layout each open container adds two spaces, so a member of a record inside a list inside the
    // report is indented by 6.
    if (counts_.back()++ > 0) out_.push_back(',');
    if (pretty_) {
      out_.push_back('\n');
      out_.append(2 * counts_.size(), ' ');
    }
  }

  void open(char c) {
    // Must run before the push, because it counts the new container as an element of its parent.
    element();
    out_.push_back(c);
    counts_.push_back(0);
  }

  void close(char c) {
    const bool empty = counts_.back() == 0;
    // Popped before the indentation is computed, so the closing bracket lines up with the line
    // that opened it. An empty container stays on one line, as in "steps": [].
    counts_.pop_back();
    if (pretty_ && !empty) {
      out_.push_back('\n');
      out_.append(2 * counts_.size(), ' ');
    }
    out_.push_back(c);
  }

  std::string& out_;
  bool pretty_;
  // True between a key and its value.
  bool pending_value_ = false;
  // Elements written so far in each open container, the innermost last; its size is the nesting
  // depth.
  std::vector<std::size_t> counts_;
};

// The value form of a record: a JSON object with the same members.
class ValueBuilder {
 public:
  template <class Record>
  static nlohmann::json of(const Record& r) {
    ValueBuilder b;
    members(b, r);
    // The explicit move is needed because a member of a local object is not moved implicitly on
    // return.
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
  // Starts as an object, not null. The library's default object sorts its members by name, so the
  // declared order holds only in the Writer's text.
  nlohmann::json v_ = nlohmann::json::object();
};

}  // namespace

void EvidenceItem::write_json(std::string& out, JsonLayout layout) const { Writer(out, layout).record(*this); }

nlohmann::json EvidenceItem::to_value() const { return ValueBuilder::of(*this); }

void StepReport::write_json(std::string& out, JsonLayout layout) const { Writer(out, layout).record(*this); }

nlohmann::json StepReport::to_value() const { return ValueBuilder::of(*this); }

// Makes the report of a run that ended in an error without any recorded step: zero duration, no
// steps and no evidence. Each call draws a new run id, so two calls for one plan give two distinct
// reports.
RunReport RunReport::error(const JourneyPlan& plan, std::string message) {
  RunReport r;
  r.run_id = uuid_v7_bytes();
  r.journey = plan.name;
  r.revision = plan.revision;
  r.script_hash = plan.script_hash;
  r.started_at = std::chrono::system_clock::now();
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

// Appends the reports as one compact JSON list, "[]" for none. The commas are written here because
// each report gets a Writer of its own, which sees itself as outermost and writes no separator.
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

void RunReport::mask_secrets(const SecretValues& values) {
  using nlohmann::json;
  if (values.empty() && !any_protected()) return;
  auto mask = [&values](std::optional<std::string>& text) {
    if (text) *text = qn::mask_secrets(values, *text);
  };
  mask(message);
  mask(output);
  for (auto& step : steps) {
    step.name = qn::mask_secrets(values, step.name);
    mask(step.error);
  }
  for (auto& item : evidence) {
    item.part = qn::mask_secrets(values, item.part);
    // Other evidence keeps its bytes; only its part name is masked.
    if (item.kind != EvidenceKind::snapshot) continue;
    const std::string_view bytes(reinterpret_cast<const char*>(item.data.data()), item.data.size());
    // A snapshot document is masked as a tree, where every value is whole
    // and unescaped; anything else as text.
    json document = json::parse(bytes, nullptr, false);
    if (!document.is_discarded()) {
      // When mask_json returns false the bytes stay exactly as they came; otherwise the whole
      // document is laid out anew with two-space indentation.
      if (!qn::mask_json(values, document)) continue;
      // With the replace handler, invalid UTF-8 becomes U+FFFD where the default handler would
      // throw.
      const std::string text = document.dump(2, ' ', false, json::error_handler_t::replace);
      item.data.assign(text.begin(), text.end());
      continue;
    }
    // The repaired text replaces the bytes even when it held no secret.
    const std::string masked = qn::mask_secrets(values, utf8::lossy(bytes));
    item.data.assign(masked.begin(), masked.end());
  }
}

// ---------------------------------------------------------------------------

RunRecorder::RunRecorder(std::shared_ptr<RunControl> control_, const JourneyPlan& plan_, const RunOptions& options_,
                         UuidBytes run_id_, Clock::time_point run_started_)
    : run_started(run_started_),
      step_started(run_started_),
      control(std::move(control_)),
      plan(&plan_),
      options(&options_),
      run_id(run_id_) {}

// Appends a new step and makes it the open one. The step before is left as it is, so its duration
// and result have to be set elsewhere.
void RunRecorder::begin_step(std::string name) {
  const auto now = Clock::now();
  StepReport step;
  step.name = std::move(name);
  // A negative difference cast to an unsigned count would become huge, so the offset then keeps
  // its default.
  if (now > run_started)
    step.offset_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - run_started).count());
  steps.push_back(std::move(step));
  step_started = now;
  step_open = true;
  screenshot_count = 0;
}

// Guarantees a step to attach things to. After a step was closed, the last one is opened again
// with its start time and screenshot count unchanged; only a run without steps gets one named
// "start".
void RunRecorder::ensure_step() {
  if (step_open) return;
  if (!steps.empty()) {
    step_open = true;
    return;
  }
  begin_step("start");
}

void RunRecorder::append_output(std::string_view raw) {
  if (output_truncated) return;
  // Masked before the cut below, which could otherwise leave part of a secret that the mask no
  // longer recognises.
  const std::string masked = qn::mask_secrets(plan->secrets.values, raw);
  const std::string_view text = masked;
  const std::uint64_t cap = options->output_cap;
  // The strict comparison keeps a byte for the line break. With a cap of 100 and 60 bytes held, a
  // text of 39 fits and fills it exactly; one of 40 is cut.
  if (output.size() + text.size() < cap) {
    output.append(text);
    output.push_back('\n');
    return;
  }
  const std::uint64_t used = output.size() + kOutputTruncated.size();
  // Clamped at 0, since the unsigned subtraction would wrap. With a cap of 100, 70 bytes held and
  // a marker of 20, 10 bytes of the text remain.
  const std::uint64_t room = cap > used ? cap - used : 0;
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, text.size()));
  // Cut on a character boundary: the text's end, or a byte that is not a
  // UTF-8 continuation byte.
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  output.append(text.substr(0, n));
  output.append(kOutputTruncated);
  // From here on every further text is dropped, so the marker stays at the end.
  output_truncated = true;
}

// Adds one item to the step with index `step`. False means it would pass the cap, and then nothing
// has changed, not even the earlier screenshots.
bool RunRecorder::add_evidence(std::uint64_t step, std::string part, EvidenceKind kind, std::string media_type,
                               std::vector<std::uint8_t> data) {
  const bool replaces = options->last_screenshot_only && kind == EvidenceKind::screenshot;
  std::uint64_t released = 0;
  if (replaces) {
    for (const auto& e : evidence)
      if (e.kind == EvidenceKind::screenshot) released += e.data.size();
  }
  // With 900 bytes held, 600 of them screenshots, a replacing screenshot of 500 gives 900 - 600 +
  // 500 = 800. Subtracting first cannot wrap, as the released bytes are part of those held.
  const std::uint64_t total = evidence_bytes - released + data.size();
  const std::uint64_t cap = options->full_evidence ? options->full_evidence_cap : options->evidence_cap;
  if (total > cap) return false;
  // Done only after the cap test. Swapping with an empty vector gives the memory back, which clear
  // would not do.
  if (replaces) {
    // The items stay (the steps name them) without their bytes.
    for (auto& e : evidence)
      if (e.kind == EvidenceKind::screenshot) std::vector<std::uint8_t>().swap(e.data);
  }
  evidence_bytes = total;
  // Taken before the push, so the index is that of the item appended next.
  steps.at(step).evidence.push_back(evidence.size());
  evidence.push_back(EvidenceItem{std::move(part), step, kind, std::move(media_type), std::move(data)});
  return true;
}

// Only computes a name and does not reserve it: two calls without an add_evidence between them
// give the same one. With full evidence, step 0 "Log in", label "Home Page" and extension "png"
// give "01-log-in-home-page.png", then "01-log-in-home-page-2.png".
std::string RunRecorder::evidence_part(std::uint64_t step, std::optional<std::string_view> label,
                                       std::string_view ext) const {
  if (!options->full_evidence) return fmt::format("{}-{}", uuid_text(run_id), evidence.size());
  const SecretValues& secrets = plan->secrets.values;
  // Masking has to come before slug, which changes case and punctuation, so that a secret would no
  // longer match.
  std::string part = fmt::format("{:02}-{}", step + 1, runner::slug(qn::mask_secrets(secrets, steps.at(step).name)));
  if (label) {
    part += '-';
    part += runner::slug(qn::mask_secrets(secrets, *label));
  }
  auto taken = [this](const std::string& name) {
    return std::any_of(evidence.begin(), evidence.end(), [&name](const EvidenceItem& e) { return e.part == name; });
  };
  std::string name = fmt::format("{}.{}", part, ext);
  for (std::uint64_t n = 2; taken(name); ++n) name = fmt::format("{}-{}.{}", part, n, ext);
  return name;
}

// ---------------------------------------------------------------------------

namespace runner {

// Gives 1 to 48 characters of a-z, 0-9 and single inner "-". "Pay & Go!" first becomes "pay-go-"
// and then "pay-go".
std::string slug(std::string_view text) {
  std::string s;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') {
      s.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      s.push_back(static_cast<char>(c));
    } else if (s.empty() || s.back() != '-') {
      // Every other character, non-ASCII ones whole, becomes one "-": the
      // bytes of a multi-byte character fall into the same run.
      s.push_back('-');
    }
  }
  auto trim_end = [&s] {
    while (!s.empty() && s.back() == '-') s.pop_back();
  };
  const auto first = s.find_first_not_of('-');
  s.erase(0, first == std::string::npos ? s.size() : first);
  trim_end();
  // The cut can fall right after a "-", so the end is trimmed a second time.
  if (s.size() > 48) s.resize(48);
  trim_end();
  // Reached when the text has no ASCII letter or digit.
  if (s.empty()) s = "step";
  return s;
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; without it the literal would end there.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  const std::filesystem::path p{std::string(name)};
  return !p.has_root_name() && !p.has_root_directory() && p.has_filename() && p.filename() == p;
}

namespace {

// Creates or replaces the file `name` in `folder` with `size` bytes.
Result<void> write_file(const std::filesystem::path& folder, const std::string& name, const void* data,
                        std::size_t size) {
  auto failed = [&name](int e) {
    return make_error(fmt::format("{}: {}", name, std::system_category().message(e ? e : EIO)));
  };
  const std::filesystem::path path = folder / name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return failed(errno);
  errno = 0;
  // An empty item still makes an empty file; its data pointer may be null, so fwrite is not
  // called.
  const std::size_t written = size ? std::fwrite(data, 1, size, f) : 0;
  // Saved now, because fclose may change errno.
  const int write_errno = written == size ? 0 : (errno ? errno : EIO);
  errno = 0;
  // Closing flushes the buffer, so a full disk may show only here. It also runs after a failed
  // write, so the handle is released either way; the write error is then the one reported.
  const int close_errno = std::fclose(f) == 0 ? 0 : (errno ? errno : EIO);
  if (write_errno) return failed(write_errno);
  if (close_errno) return failed(close_errno);
  return {};
}

}  // namespace

// Checks every part name before the folder is created, so a bad name leaves nothing on disk. A
// later failure stops at that file and leaves those already written.
Result<void> write_result_dir(const std::filesystem::path& folder, const RunReport& report) {
  for (const auto& item : report.evidence) {
    if (!is_plain_file_name(item.part))
      return make_error(fmt::format("evidence part {} is not a plain file name", qn::quoted(item.part)));
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return make_error(ec.message());
  for (const auto& item : report.evidence) {
    if (auto r = write_file(folder, item.part, item.data.data(), item.data.size()); !r) return r;
  }
  std::string json;
  report.write_json(json, JsonLayout::pretty);
  json.push_back('\n');
  // Written last, so it is reached only once all evidence files are complete.
  return write_file(folder, "result.json", json.data(), json.size());
}

}  // namespace runner
}  // namespace qn

namespace qn::runner {

// Turns an argument into text: null gives an empty text, a string comes without quotes, and an
// object must name a secret. Anything else becomes compact JSON, so 12 gives "12" and [1,2] gives
// "[1,2]".
OpResult<std::string> text_or_secret(const RunRecorder& recorder, const nlohmann::json& value) {
  if (value.is_null()) return std::string();
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    auto it = value.find("secret");
    if (it == value.end() || !it->is_string()) return OpError::error("a text or app.secret(name) is expected");
    const auto& name = it->get_ref<const std::string&>();
    if (auto v = recorder.plan->secrets.value(name)) return std::move(*v);
    // The message carries the secret's name, never a value.
    return OpError::error(fmt::format("{} is not one of the journey's secrets", qn::quoted(name)));
  }
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qn::runner

namespace qn::runner {

std::string op_failed(RunRecorder& recorder, OpError error, std::string_view op, std::optional<std::uint32_t> line) {
  if (error.kind == OpError::Kind::Aborted) {
    // An aborted operation counts as a timeout only once the deadline has passed; otherwise the
    // run was ended some other way and no failure is recorded here.
    if (RunControl::Clock::now() >= recorder.control->deadline()) recorder.control->time_out(line);
    return "the run has ended";
  }
  const RunResult result = error.kind == OpError::Kind::Failed ? RunResult::failed : RunResult::error;
  std::string message = fmt::format("{}: {}", op, error.text);
  // The message is copied into the failure because it is also returned.
  recorder.control->set_failure(RunFailure{message, line, false, result});
  return message;
}

std::chrono::steady_clock::time_point wait_deadline(const RunRecorder& recorder, std::optional<double> timeout_ms) {
  const auto run_deadline = recorder.control->deadline();
  // A missing, infinite, NaN or negative timeout means no limit of its own. Zero is kept and gives
  // a deadline of now.
  if (!timeout_ms || !std::isfinite(*timeout_ms) || *timeout_ms < 0) return run_deadline;
  const auto now = RunControl::Clock::now();
  if (run_deadline <= now) return run_deadline;
  // Whole milliseconds, the fraction cut; compared with what is left of the
  // run before any sum is formed, so a huge timeout cannot overflow.
  const double ms = std::trunc(*timeout_ms);
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(run_deadline - now);
  // Nanoseconds divided by 1e6 are milliseconds. With 2.5 s left, a timeout of 3000.7 is cut to
  // 3000, exceeds 2500 and gives the run's deadline; 1200.9 gives now plus 1200 ms.
  if (ms >= static_cast<double>(left.count()) / 1e6) return run_deadline;
  return std::min(run_deadline, now + std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
}

}  // namespace qn::runner
