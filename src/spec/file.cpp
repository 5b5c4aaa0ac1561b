/*
 * Checks a spec file and turns it into a SpecFile with the parsed document and its canonical text.
 * parse_spec_file works in stages: a bad path, syntax or schema ends it with a single finding,
 * while the rule checks that follow gather theirs in one list, so that one call reports them
 * together. These checks share a Findings collector, which stamps the file on each finding, and a
 * visitor picks them by the kind of spec. The path, slug and label tests are plain predicates
 * without state.
 */
#include "spec/file.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "core/duration.hpp"
#include "core/lossy_utf8.hpp"
#include "core/quoted.hpp"
#include "core/unicode_props.hpp"
#include "core/utf8.hpp"
#include "spec/canonical.hpp"
#include "spec/parse.hpp"

namespace qn::spec {

// Boost.System calls this, found by argument-dependent lookup, when value() is asked of a result
// that holds Diagnostics instead. Only the first finding's message goes into the exception; the
// fallback text covers an empty list, where front() would be undefined.
void throw_exception_from_error(const Diagnostics& d, const boost::source_location&) {
  throw ErrorException(d.empty() ? std::string("invalid spec file") : d.front().message);
}

namespace file {
namespace {

bool is_lower_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_name_char(char c) { return is_lower_digit(c) || c == '_'; }
bool is_id_char(char c) { return is_name_char(c) || c == '-'; }
bool is_secret_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

template <class Pred>
bool one_or_more(std::string_view s, Pred p) {
  // all_of holds for an empty text, so emptiness is tested on its own.
  return !s.empty() && std::all_of(s.begin(), s.end(), p);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Collects the findings of the checks, each with the file set.
struct Findings {
  // A view, so the path's owner must outlive this object; each finding gets a copy of its own.
  std::string_view path;
  Diagnostics list;

  void add(std::string code, std::string message, std::optional<std::string> field = std::nullopt) {
    Diagnostic d(std::move(code), std::move(message));
    d.file = std::string(path);
    d.field = std::move(field);
    list.push_back(std::move(d));
  }
};

// The first segments an agent kind's instance keys may have, and the one name allowed right after
// settings.
struct Sections {
  std::vector<std::string_view> names;
  std::string_view settings;  // second segment of settings keys
};

Sections sections_of(AgentKind kind) {
  switch (kind) {
    case AgentKind::Telegraf:
      return {{"inputs", "outputs", "processors", "aggregators", "secretstores", "settings"}, "agent"};
    case AgentKind::ElasticAgent: return {{"inputs", "settings"}, "agent"};
    case AgentKind::Vector: return {{"sources", "transforms", "sinks", "enrichment_tables", "settings"}, "global"};
    // With no sections, check_instance_key refuses every instance key of this kind.
    case AgentKind::QuarnelAgent: return {{}, ""};
  }
  return {{}, ""};
}

// Splits at each dot and keeps empty parts: a..b gives a, an empty part and b, and an empty key
// gives one empty part. The result is therefore never empty and front() is defined, while
// one_or_more later rejects the empty parts. The parts are views into key.
std::vector<std::string_view> split_points(std::string_view key) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = key.find('.', start);
    out.push_back(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// An absent text passes; only a given one that does not parse is reported, with "spec." put before
// field.
void check_duration(Findings& f, const std::optional<std::string>& text, std::string_view field,
                    std::string_view what = "duration") {
  if (text && !duration::parse(*text))
    f.add("spec.invalid_duration", fmt::format("invalid {} {}", what, quoted(*text)), fmt::format("spec.{}", field));
}

// --- checks by kind

void check_layer(Findings& f, const Layer& layer) {
  check_instances(f.path, layer.agent_kind, layer.instances, f.list);
  if (layer.tags.contains("")) f.add("spec.invalid_tag", "empty tag key", "spec.tags");
}

// An elastic-agent output needs only a string type. For telegraf and vector the output may hold
// just plugin and options, and plugin must be the section, a dot and a name: outputs.file passes
// for telegraf, while outputs alone and outputs.a.b fail, the latter because a dot is no name
// character.
void check_route(Findings& f, const Route& route) {
  if (route.agent_kind == AgentKind::ElasticAgent) {
    const SpecValue* type = route.output.find("type");
    if (!type || !type->is_string())
      f.add("spec.invalid_route", "an elastic-agent route's output needs a type", "spec.output");
    return;
  }
  if (route.agent_kind != AgentKind::Telegraf && route.agent_kind != AgentKind::Vector) return;
  const std::string_view section = route.agent_kind == AgentKind::Telegraf ? "outputs" : "sinks";
  bool ok = std::all_of(route.output.begin(), route.output.end(),
                        [](const SpecEntry& e) { return e.key == "plugin" || e.key == "options"; });
  const auto plugin = route.output_plugin();
  ok = ok && plugin && starts_with(*plugin, section) && plugin->size() > section.size() &&
       (*plugin)[section.size()] == '.' &&
       one_or_more(std::string_view(*plugin).substr(section.size() + 1), is_name_char);
  if (!ok)
    f.add("spec.invalid_route",
          fmt::format("a {} route's output is {{ plugin = \"{}.<plugin>\", options = {{ \u2026 }} }}",
                      as_str(route.agent_kind), section),
          "spec.output");
}

void check_journey(Findings& f, const Journey& j) {
  const bool interval_ok = static_cast<bool>(duration::parse(j.interval));
  if (!interval_ok)
    f.add("spec.invalid_duration", fmt::format("invalid duration {}", quoted(j.interval)), "spec.interval");
  auto timeout = duration::parse(j.timeout);
  // The limit is tested only on a timeout that parsed, and 60 s itself passes.
  if (!timeout) {
    f.add("spec.invalid_duration", fmt::format("invalid duration {}", quoted(j.timeout)), "spec.timeout");
  } else if (*timeout > Duration::from_secs(60)) {
    f.add("journey.timeout", "timeout is at most 60s", "spec.timeout");
  }
  if (j.script.size() > 262'144) f.add("journey.script_size", "script is larger than 256 KiB", "spec.script");
  // Equal has_value() means both targets or neither. Past this test exactly one is set, so the
  // last branch may read browser without a check of its own.
  if (j.browser.has_value() == j.desktop.has_value()) {
    f.add("journey.target", "a journey has either browser or desktop", "spec");
  } else if (j.desktop) {
    if (unicode::trim_white(j.desktop->app).empty())
      f.add("journey.app", "desktop.app names the app to start", "spec.desktop.app");
  } else if (!starts_with(j.browser->start_url, "https://") && !starts_with(j.browser->start_url, "http://")) {
    f.add("journey.start_url", "startUrl must be an http(s) URL", "spec.browser.startUrl");
  }
  for (const auto& [name, ref] : j.secrets) {
    const std::string field = fmt::format("spec.secrets.{}", name);
    if (!one_or_more(name, is_secret_char))
      f.add("journey.secret_name", fmt::format("secret name {} must match [A-Za-z0-9_]+", quoted(name)), field);
    if (!one_or_more(ref.secret_ref, is_secret_char))
      f.add("journey.secret_name", fmt::format("secretRef {} is not a Secret name", quoted(ref.secret_ref)), field);
  }
}

void check_rollout(Findings& f, const RolloutPolicy& p) {
  if (p.stages.empty()) f.add("rollout.no_stages", "a RolloutPolicy needs at least one stage", "spec.stages");
  for (const auto& stage : p.stages)
    if (stage.bake_time && !duration::parse(*stage.bake_time))
      f.add("spec.invalid_duration", fmt::format("invalid bakeTime {}", quoted(*stage.bake_time)));
  // The negated form also refuses NaN, for which both comparisons are false. An absent ratio
  // passes.
  for (const auto& ratio : {p.guardrails.min_in_sync_ratio, p.guardrails.max_health_regression,
                            p.guardrails.max_not_reporting})
    if (ratio && !(*ratio >= 0.0 && *ratio <= 1.0))
      f.add("rollout.guardrail_range", "guardrails are ratios between 0 and 1", "spec.guardrails");
}

void check_render_level(Findings& f, const std::optional<std::uint32_t>& level) {
  if (level && *level == 0) f.add("settings.render_level", "renderLevel starts at 1", "spec.renderLevel");
}

void check_heartbeat(Findings& f, const std::optional<Heartbeat>& h) {
  if (h) check_duration(f, h->interval, "heartbeat.interval");
}

// std::visit needs a call operator for every record type of the variant, so a type added there
// must get one here too, even if it is empty like the one for AssistantSettings.
void check_settings(Findings& f, const Settings& s) {
  struct V {
    Findings& f;
    void operator()(const TelegrafSettings& t) const {
      check_duration(f, t.watch_interval, "watchInterval");
      check_heartbeat(f, t.heartbeat);
      check_render_level(f, t.render_level);
    }
    void operator()(const ElasticSettings& e) const {
      check_duration(f, e.poll_timeout, "pollTimeout");
      check_render_level(f, e.render_level);
    }
    void operator()(const VectorSettings& v) const {
      check_duration(f, v.poll_interval, "pollInterval");
      check_heartbeat(f, v.heartbeat);
      check_render_level(f, v.render_level);
    }
    void operator()(const JourneySettings& j) const { check_render_level(f, j.render_level); }
    void operator()(const RetentionSettings& r) const {
      check_duration(f, r.status_events, "statusEvents");
      check_duration(f, r.agent_logs, "agentLogs");
      check_duration(f, r.secret_deliveries, "secretDeliveries");
      check_duration(f, r.artifacts_unreferenced, "artifactsUnreferenced");
      check_duration(f, r.silent_agents, "silentAgents");
      if (r.silent_agents) {
        auto d = duration::parse(*r.silent_agents);
        // A text that does not parse was already reported above, so this test stays quiet then.
        // 86'400 s is 24 * 3600 s, and exactly that passes.
        if (d && *d < Duration::from_secs(86'400))
          f.add("settings.silent_agents", fmt::format("silentAgents {} is shorter than 1d", quoted(*r.silent_agents)),
                "spec.silentAgents");
      }
    }
    void operator()(const AssistantSettings&) const {}
  };
  std::visit(V{f}, s.record);
}

// The loop runs even when the count is wrong, so two invalid labels give three findings: one for
// the count and one for each label.
void check_placement(Findings& f, const Placement& p) {
  if (p.label.size() != 1) f.add("placement.label", "label sets exactly one key", "spec.label");
  for (const auto& [key, value] : p.label)
    if (!selector::is_label_key(key) || !is_label_value(value))
      f.add("placement.label", fmt::format("invalid label {}", quoted(key)), "spec.label");
  check_duration(f, p.grace, "grace", "grace");
  if (p.spread && !selector::is_label_key(*p.spread))
    f.add("placement.spread", fmt::format("invalid spread key {}", quoted(*p.spread)), "spec.spread");
}

void check_kind(Findings& f, const Spec& spec) {
  struct V {
    Findings& f;
    void operator()(const Layer& l) const { check_layer(f, l); }
    void operator()(const Bundle& b) const { check_instances(f.path, b.agent_kind, b.instances, f.list); }
    void operator()(const Route& r) const { check_route(f, r); }
    void operator()(const Secret&) const {}
    void operator()(const Journey& j) const { check_journey(f, j); }
    void operator()(const RolloutPolicy& p) const { check_rollout(f, p); }
    void operator()(const ApprovalPolicy&) const {}
    void operator()(const Settings& s) const { check_settings(f, s); }
    void operator()(const Placement& p) const { check_placement(f, p); }
  };
  std::visit(V{f}, spec.body);
}

// The outcome of a stage that cannot go on: a list with one finding. The line is given only for a
// syntax error.
Diagnostics single(std::string_view path, std::string code, std::string message,
                   std::optional<std::uint32_t> line = std::nullopt) {
  Diagnostic d(std::move(code), std::move(message));
  d.file = std::string(path);
  d.line = line;
  return Diagnostics{std::move(d)};
}

}  // namespace

// The closing slash is part of the prefix, so that layers2/a.toml does not count as lying under
// layers/.
std::string_view kind_directory(SpecKind kind) noexcept {
  switch (kind) {
    case SpecKind::Layer: return "layers/";
    case SpecKind::Bundle: return "bundles/";
    case SpecKind::Route: return "routes/";
    case SpecKind::Secret: return "secrets/";
    case SpecKind::Journey: return "journeys/";
    case SpecKind::RolloutPolicy: return "policies/rollout/";
    case SpecKind::ApprovalPolicy: return "policies/approval/";
    case SpecKind::Settings: return "settings/";
    case SpecKind::Placement: return "placements/";
  }
  return "";
}

// Accepts a relative path of at most 1024 bytes that ends in .toml. No segment may be empty or
// begin with a dot, which rules out a//b.toml, ../b.toml and .toml itself. The lower bound of 5
// keeps size() - 5 from wrapping around.
bool is_valid_spec_path(std::string_view path) noexcept {
  if (path.size() < 5 || path.size() > 1024) return false;
  if (path.substr(path.size() - 5) != ".toml") return false;
  if (path.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                    : slash - start);
    if (seg.empty() || seg.front() == '.') return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Validity is tested before the walk, so that the walk sees only well-formed text and has just
  // control characters and backslashes to look for.
  if (!utf8::is_valid(path)) return false;
  bool ok = true;
  detail::for_each_char_lossy(path, [&](char32_t c, std::string_view) {
    if (c < 0x20 || c == U'\\' || (c >= 0x7F && c <= 0x9F)) ok = false;
  });
  return ok;
}

// Dashes are allowed anywhere but in front, so a- passes and -a does not. Upper-case letters and
// underscores are refused.
bool is_team_slug(std::string_view owner) noexcept {
  if (owner.empty() || owner.size() > 63 || !is_lower_digit(owner.front())) return false;
  return std::all_of(owner.begin(), owner.end(), [](char c) { return is_lower_digit(c) || c == '-'; });
}

// The limit counts decoded characters, not bytes, so 256 two-byte characters pass although they
// take 512 bytes. An empty value passes too.
bool is_label_value(std::string_view value) noexcept {
  std::size_t chars = 0;
  bool ok = true;
  detail::for_each_char_lossy(value, [&](char32_t c, std::string_view) {
    ++chars;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) ok = false;
  });
  return ok && chars <= 256;
}

// Tests the first segment against the agent kind's sections, then the rest by the rule for that
// section and kind. Telegraf takes inputs.cpu and inputs.cpu.web-1 but not inputs.my-cpu, as a
// plugin name has no dash. For elastic-agent inputs.web-1 passes, since there the second segment
// is an id.
Result<void> check_instance_key(AgentKind kind, std::string_view key) {
  const Sections sections = sections_of(kind);
  const auto segs = split_points(key);
  const std::string_view first = segs.front();
  if (std::find(sections.names.begin(), sections.names.end(), first) == sections.names.end()) {
    std::string list;
    for (std::size_t i = 0; i < sections.names.size(); ++i) {
      if (i) list += ", ";
      list += sections.names[i];
    }
    return make_error(fmt::format("instance key {}: section must be one of {}", quoted(key), list));
  }
  // Handled before the rules by kind, because settings keys may go deeper than three segments:
  // settings.agent.a.b passes for telegraf, while vector wants global in place of agent.
  if (first == "settings") {
    bool ok = segs.size() >= 2 && segs[1] == sections.settings;
    for (std::size_t i = 2; ok && i < segs.size(); ++i) ok = one_or_more(segs[i], is_name_char);
    if (!ok)
      return make_error(
          fmt::format("instance key {}: settings keys are settings.{}[.<part>]", quoted(key), sections.settings));
    return {};
  }
  if (kind == AgentKind::ElasticAgent) {
    if (segs.size() != 2 || !one_or_more(segs[1], is_id_char))
      return make_error(fmt::format("instance key {}: elastic-agent inputs are inputs.<id>", quoted(key)));
    return {};
  }
  const bool ok = (segs.size() == 2 || segs.size() == 3) && one_or_more(segs[1], is_name_char) &&
                  (segs.size() == 2 || one_or_more(segs[2], is_id_char));
  if (!ok) return make_error(fmt::format("instance key {} must be <section>.<plugin>[.<name>]", quoted(key)));
  return {};
}

// Gathers its findings in a collector of its own and appends them to out, so what the caller
// already found is kept and stays in front.
void check_instances(std::string_view path, AgentKind kind, const Instances& instances, Diagnostics& out) {
  Findings f{path, {}};
  for (const auto& [key, inst] : instances) {
    const std::string field = fmt::format("spec.instances.{}", quoted(key));
    if (auto r = check_instance_key(kind, key); !r) f.add("spec.instance_key", r.error().message, field);
    if (inst.raw && starts_with(key, "settings.")) f.add("spec.raw_settings", "settings instances cannot be raw", field);
    // Only instances that are to be present are looked at. A missing type is accepted here; one
    // that is not a string is reported.
    if (kind == AgentKind::ElasticAgent && starts_with(key, "inputs.") && inst.ensure == Ensure::Present) {
      const SpecValue* type = inst.options.find("type");
      if (type && !type->is_string()) f.add("elastic.input_type", "options.type must be a string", field);
    }
  }
  for (auto& d : f.list) out.push_back(std::move(d));
}

boost::system::result<SpecFile, Diagnostics> parse_spec_file(std::string_view path, std::string_view text) {
  if (!is_valid_spec_path(path))
    return single(path, "spec.invalid_path", fmt::format("invalid spec path {}", quoted(path)));
  auto value = parse::parse_document(text);
  if (!value) return single(path, "spec.syntax", value.error().message, value.error().line);
  auto document = objects::read_document(*value);
  if (!document) return single(path, "spec.schema", document.error().message);
  const SpecDocument& doc = *document;

  // From here on a finding no longer ends the call, so a bad name, owner, directory, label and
  // body are reported in one go.
  Findings f{path, {}};
  if (!types::is_valid_name(doc.kind, doc.metadata.name))
    f.add("spec.invalid_name", fmt::format("invalid {} name {}", as_str(doc.kind), quoted(doc.metadata.name)),
          "metadata.name");
  if (!is_team_slug(doc.metadata.owner))
    f.add("spec.invalid_owner", fmt::format("owner {} is not a team slug", quoted(doc.metadata.owner)),
          "metadata.owner");
  if (!starts_with(path, kind_directory(doc.kind)))
    f.add("spec.wrong_directory", fmt::format("a {} must live under {}", as_str(doc.kind), kind_directory(doc.kind)));
  for (const auto& [key, value] : doc.metadata.labels)
    if (!selector::is_label_key(key) || !is_label_value(value))
      f.add("spec.invalid_label", fmt::format("invalid label {}", quoted(key)), "metadata.labels");
  check_kind(f, doc.spec);
  if (!f.list.empty()) {
    // Findings with equal messages keep the order in which the checks made them, so the same input
    // gives the same list.
    std::stable_sort(f.list.begin(), f.list.end(),
                     [](const Diagnostic& a, const Diagnostic& b) { return a.message < b.message; });
    return std::move(f.list);
  }

  // The text is rendered from the typed document, while the comments are collected from the source
  // text and matched to it by path. This must happen before the return, which moves out the
  // document that doc refers to.
  const SpecValue tree = objects::document_to_value(doc);
  const canonical::SourceComments comments = canonical::collect_comments(text);
  std::string canonical = canonical::render_document(tree, doc.kind, comments);
  return SpecFile{std::string(path), std::move(*document), std::move(canonical)};
}

}  // namespace file
}  // namespace qn::spec
