#include "agent/local.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>

#include "agent/file_config.hpp"
#include "core/utf8.hpp"
#include "run/plan.hpp"
#include "runner/local.hpp"
#include "script/check.hpp"
#include "spec/file.hpp"
#include "spec/parse.hpp"
#include "spec/toml_scan.hpp"

namespace qn::agent::local {

std::string spec_path_for(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  if (name.empty() || name == "." || name == ".." || !qn::utf8::is_valid(name)) return "journeys/journey.toml";
  return "journeys/" + name;
}

std::string secret_variable(std::string_view name) {
  std::string out = "QUARNEL_SECRET_";
  for (char c : name) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

namespace {

// The TOML reader's description of a fault, without anything it quotes or
// "saw" in the text: a secrets file's error never shows a part of a value.
std::string description_without_text(std::string_view d) {
  std::size_t end = d.find_first_of("'\"`");
  if (const auto saw = d.find("saw"); saw < end) end = saw;
  d = d.substr(0, std::min(end, d.size()));
  while (!d.empty() && (d.back() == ' ' || d.back() == ',' || d.back() == ':' || d.back() == ';' || d.back() == '('))
    d.remove_suffix(1);
  std::string out;
  for (char c : d) out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  return out.empty() ? std::string("not valid TOML") : out;
}

}  // namespace

qn::Result<qn::SecretValues> read_secrets_text(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (auto scanned = qn::spec::toml_scan::scan(text, false); scanned && scanned->max_depth > 128) {
    return qn::make_error("nesting deeper than 128");
  }
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return qn::make_error(fmt::format("TOML parse error at line {}, column {}: {}", e.source().begin.line,
                                      e.source().begin.column, description_without_text(e.description())));
  } catch (const std::exception&) {
    return qn::make_error("TOML parse error: not valid TOML");
  }
  qn::SecretValues values;
  // The first offending key in document order is the one reported.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (auto&& [k, v] : root) entries.emplace_back(&k, &v);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  for (const auto& [key, node] : entries) {
    const auto* s = node->as_string();
    if (s == nullptr) {
      const auto& at = node->source().begin;
      // The value itself is not shown: it may be a secret written wrongly.
      return qn::make_error(fmt::format("TOML parse error at line {}, column {}: invalid type for `{}`, expected a string",
                                        at.line, at.column, key->str()));
    }
    values.emplace(std::string(key->str()), s->get());
  }
  return values;
}

void throw_exception_from_error(const JourneyProblems& e, const boost::source_location&) {
  throw qn::ErrorException(e.messages.empty() ? std::string("the journey cannot be run") : e.messages.front());
}

Result<LoadedJourney, JourneyProblems> load_journey(const std::filesystem::path& file, const std::optional<std::filesystem::path>& secrets,
                        const EnvGetter& env, const std::function<void(const qn::spec::Journey&)>& on_parsed) {
  using Messages = std::vector<std::string>;
  const auto refuse = [](Messages messages) { return JourneyProblems{std::move(messages)}; };
  // The document's text.
  auto text = read_file_utf8(file, qn::spec::parse::kMaxTextBytes);
  if (!text) return refuse(Messages{text.error().message});

  // Validation under its spec path.
  auto parsed = qn::spec::file::parse_spec_file(spec_path_for(file), *text);
  if (!parsed) {
    Messages out;
    for (const qn::spec::Diagnostic& d : parsed.error()) {
      out.push_back(fmt::format("{}{}{}", d.line ? fmt::format("line {}: ", *d.line) : std::string(), d.message,
                                d.field ? fmt::format(" ({})", *d.field) : std::string()));
    }
    return refuse(std::move(out));
  }

  // The kind.
  const qn::spec::SpecDocument& doc = parsed->document;
  const qn::spec::Journey* journey = doc.journey();
  if (journey == nullptr) return refuse(Messages{fmt::format("is a {}, not a Journey", qn::spec::as_str(doc.kind))});
  if (on_parsed) on_parsed(*journey);

  // The script, checked once: the runner takes this check as it is.
  qn::script::ScriptCheck check = qn::script::check::inspect(journey->script);
  if (!check.passed()) {
    Messages out;
    for (const std::string& p : check.problems) out.push_back("spec.script " + p);
    return refuse(std::move(out));
  }

  // The secrets, only when the journey declares any.
  qn::run::JourneySecrets resolved;
  if (!journey->secrets.empty()) {
    qn::SecretValues from_file;
    if (secrets) {
      const std::string shown = qn::utf8::lossy(secrets->string());
      auto secrets_text = read_file_utf8(*secrets, qn::spec::parse::kMaxTextBytes);
      if (!secrets_text) return refuse(Messages{fmt::format("{}: {}", shown, secrets_text.error().message)});
      auto table = read_secrets_text(*secrets_text);
      if (!table) return refuse(Messages{fmt::format("{}: {}", shown, table.error().message)});
      from_file = std::move(*table);
    }
    Messages missing;
    for (const auto& [name, ref] : journey->secrets) {
      if (auto it = from_file.find(name); it != from_file.end()) {
        resolved.values.emplace(name, it->second);
        continue;
      }
      const std::string variable = secret_variable(name);
      if (auto value = env(variable); value && qn::utf8::is_valid(*value)) {
        resolved.values.emplace(name, *value);
        continue;
      }
      missing.push_back(fmt::format("secret {}: not in --secrets and {} is not set", name, variable));
    }
    if (!missing.empty()) return refuse(std::move(missing));
  }

  // The plan.
  auto plan = qn::runner::plan_from_spec(doc.metadata.name, *journey, std::move(resolved));
  if (!plan) return refuse(Messages{plan.error().message});
  return LoadedJourney{std::move(*plan), std::move(check)};
}

}  // namespace qn::agent::local
