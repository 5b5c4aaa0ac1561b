// Trial runs of whole journeys for exploration, and the JSON value of their
// reports with the evidence inline.
#include <fmt/format.h>

#include <map>

#include "core/base64.hpp"
#include "core/utf8.hpp"
#include "explore/explore.hpp"

namespace qn::explore {
namespace {

using nlohmann::json;

// The view borrows the vector's storage without copying, so it is valid only while that vector is
// alive and unchanged.
std::string_view bytes_view(const std::vector<std::uint8_t>& data) {
  return std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
}

// The bytes of a snapshot item as a JSON document, or a discarded value.
json parse_document(const std::vector<std::uint8_t>& data) {
  // The false argument turns off parse exceptions: malformed bytes give a discarded value, which
  // the caller has to test with is_discarded() before use.
  return json::parse(bytes_view(data), nullptr, false);
}

}  // namespace

// Drops every screenshot but the last and renumbers what the steps refer to. With evidence
// screenshot, snapshot, screenshot, items 1 and 2 stay and become 0 and 1, so a step listing 0, 1,
// 2 ends up listing 0, 1.
void thin_evidence(run::RunReport& report) {
  std::optional<std::size_t> last_screenshot;
  for (std::size_t i = 0; i < report.evidence.size(); ++i)
    if (report.evidence[i].kind == run::EvidenceKind::screenshot) last_screenshot = i;
  if (!last_screenshot) return;

  std::map<std::uint64_t, std::uint64_t> new_index;
  std::vector<run::EvidenceItem> kept;
  for (std::size_t i = 0; i < report.evidence.size(); ++i) {
    if (report.evidence[i].kind == run::EvidenceKind::screenshot && i != *last_screenshot) continue;
    new_index[i] = kept.size();
    kept.push_back(std::move(report.evidence[i]));
  }
  report.evidence = std::move(kept);
  for (auto& step : report.steps) {
    std::vector<std::uint64_t> list;
    for (auto index : step.evidence) {
      // An index absent from the map belonged to a dropped screenshot, or to no item at all, and
      // leaves the step's list.
      auto it = new_index.find(index);
      if (it != new_index.end()) list.push_back(it->second);
    }
    step.evidence = std::move(list);
  }
}

void mask_report(run::RunReport& report, const SecretValues& values) { report.mask_secrets(values); }

// The plan is taken by reference and read again after the await for its secret values, so the
// caller must keep it alive until the coroutine finishes. The engine is moved into the run.
boost::asio::awaitable<run::RunReport> trial_run(runner::RunEngine engine, const run::JourneyPlan& plan,
                                                 runner::Timings timings, Clock* clock) {
  run::RunOptions options = run_options(true);
  run::RunReport report = co_await runner::run(std::move(engine), plan, options, timings, clock);
  mask_report(report, plan.secrets.values);
  thin_evidence(report);
  co_return report;
}

// Snapshots that parse as JSON also get a readable "text" next to the base64 data; screenshots and
// malformed snapshots carry the data alone.
json evidence_value(const run::EvidenceItem& item) {
  json out = json::object();
  out["part"] = item.part;
  out["step"] = item.step;
  out["kind"] = item.kind == run::EvidenceKind::snapshot ? "snapshot" : "screenshot";
  out["media_type"] = item.media_type;
  out["data"] = base64_encode(bytes_view(item.data));
  if (item.kind == run::EvidenceKind::snapshot) {
    json document = parse_document(item.data);
    if (!document.is_discarded()) {
      std::string url;
      std::string title;
      json tree = nullptr;
      // A document that is not an object, or lacks a field, still gets a text: the url and title
      // stay empty and the tree null.
      if (document.is_object()) {
        if (auto it = document.find("url"); it != document.end() && it->is_string()) url = it->get<std::string>();
        if (auto it = document.find("title"); it != document.end() && it->is_string())
          title = it->get<std::string>();
        if (auto it = document.find("tree"); it != document.end()) tree = *it;
      }
      // Dumping the title as JSON adds the quotes and escapes line breaks, so a title cannot spill
      // over into the tree's lines.
      const std::string quoted_title = json(title).dump(-1, ' ', false, json::error_handler_t::replace);
      out["text"] = fmt::format("page: {} {}\n{}", utf8::lossy(url), quoted_title, surface::render_snapshot(tree));
    }
  }
  return out;
}

json run_report_value(const run::RunReport& report) {
  json value = report.to_value();
  json evidence = json::array();
  for (const auto& item : report.evidence) evidence.push_back(evidence_value(item));
  // Assignment replaces whatever to_value() may have put under this key with the full items.
  value["evidence"] = std::move(evidence);
  return value;
}

}  // namespace qn::explore
