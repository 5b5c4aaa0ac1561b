#include "agent/local.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "agent/file_config.hpp"
#include "core/quoted.hpp"
#include "core/utf8.hpp"
#include "page/page.hpp"
#include "platform/trusted_file.hpp"
#include "run/plan.hpp"
#include "runner/local.hpp"
#include "script/check.hpp"
#include "spec/file.hpp"
#include "spec/parse.hpp"
#include "spec/toml_read.hpp"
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

// Where a journey file stops being UTF-8: the line, the byte in that line
// (both 1-based) and its value, then what the file must be.
std::string not_utf8_message(std::string_view bytes, std::size_t at) {
  const std::string_view before = bytes.substr(0, at);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  return fmt::format("{}: line {}, byte {} (0x{:02X}); a journey file must be saved as UTF-8", kNotUtf8, line,
                     at - line_start + 1, static_cast<unsigned char>(bytes[at]));
}

// What the name of a journey file may be, after the path rule's own message,
// with the name to rename it to when changing its extension is enough.
std::string name_advice(const std::filesystem::path& file) {
  std::string out =
      "; a journey file's name ends in .toml (lower case), does not begin with a dot and holds no backslash or "
      "control character";
  const std::string name = file.filename().string();
  const std::size_t dot = name.rfind('.');
  const std::string renamed = (dot == std::string::npos || dot == 0 ? name : name.substr(0, dot)) + ".toml";
  if (renamed != name && qn::spec::file::is_valid_spec_path("journeys/" + renamed)) {
    out += fmt::format(": rename it to {}", renamed);
  }
  return out;
}

// What `journey run` says of a document of another kind than Journey.
std::string not_a_journey(qn::spec::SpecKind kind) {
  const std::string_view name = qn::spec::as_str(kind);
  const bool vowel = std::string_view("AEIOU").find(name.front()) != std::string_view::npos;
  return fmt::format("this file is {} {} document; journey run takes a Journey document (kind = \"Journey\")",
                     vowel ? "an" : "a", name);
}

// The kind a document names, when it is TOML and its kind one of the known
// texts, whatever else is wrong with it: a document of another kind is told
// so before its own rules are.
std::optional<qn::spec::SpecKind> named_kind(std::string_view text) {
  auto value = qn::spec::parse::parse_document(text);
  if (!value || !value->is_table()) return std::nullopt;
  const qn::spec::SpecValue* kind = value->as_table()->find("kind");
  if (kind == nullptr || !kind->is_string()) return std::nullopt;
  auto parsed = qn::spec::types::parse_spec_kind(*kind->as_string());
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace

// What a secrets file holds, said after each of its syntax errors: one
// written in another form (JSON, NAME=value lines) fails at its first line.
constexpr std::string_view kSecretsForm = " (a secrets file is TOML: a line name = \"value\" for each secret)";

qn::Result<qn::SecretValues> read_secrets_text(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (qn::spec::toml_scan::measure(text).max_depth > 128) return qn::make_error("nesting deeper than 128");
  auto read = qn::spec::toml_read::read(text);
  if (!read) {
    const qn::spec::toml_read::Fault& at = read.error();
    if (at.line == 0) return qn::make_error(fmt::format("TOML parse error: not valid TOML{}", kSecretsForm));
    // Every line of a secrets file may hold a secret, and the reader's
    // description may repeat what it read (a number too large, the word it
    // saw): the fault is said in our own words, with the file's form.
    return qn::make_error(fmt::format("TOML parse error at line {}, column {}: {}{}", at.line, at.column,
                                      qn::spec::parse::reason_without_text(text, at.description, at.line, at.column),
                                      kSecretsForm));
  }
  const toml::table& root = *read;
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

std::optional<std::string> secrets_file_warning(const std::filesystem::path& file) {
  const auto mode = qn::platform::readable_by_others(file);
  if (!mode) return std::nullopt;
  const std::string shown = qn::utf8::lossy(file.string());
  return fmt::format("warning: secrets file {} is readable by {} (mode {:04o}); it holds the journey's secrets, and a "
                     "file that holds a credential should give its group and others no permission: run chmod 600 {}\n",
                     shown, (*mode & 004) != 0 ? "other users" : "its group", *mode, shown);
}

std::string allow_hosts_warnings(std::string_view file_shown, const qn::spec::JourneyTarget& target) {
  std::string out;
  const qn::spec::Browser* browser = target.browser();
  if (browser == nullptr) return out;
  for (const std::string& entry : browser->allow_hosts) {
    if (auto advice = qn::page::allow_hosts_entry_advice(entry)) {
      out += qn::console_safe(
          fmt::format("warning: {}: allowHosts entry {} {}", file_shown, qn::quoted(entry), *advice));
      out += '\n';
    }
  }
  return out;
}

void throw_exception_from_error(const JourneyProblems& e, const boost::source_location&) {
  throw qn::ErrorException(e.messages.empty() ? std::string("the journey cannot be run") : e.messages.front());
}

Result<LoadedJourney, JourneyProblems> load_journey(const std::filesystem::path& file, const std::optional<std::filesystem::path>& secrets,
                        const EnvGetter& env, const std::function<void(const qn::spec::Journey&)>& on_parsed) {
  using Messages = std::vector<std::string>;
  const auto refuse = [](Messages messages) { return JourneyProblems{std::move(messages)}; };
  // The document's text.
  auto text = read_file_bytes(file, qn::spec::parse::kMaxTextBytes);
  if (!text) return refuse(Messages{text.error().message});
  if (const std::size_t valid = qn::utf8::valid_prefix(*text); valid != text->size()) {
    return refuse(Messages{not_utf8_message(*text, valid)});
  }

  // Validation under its spec path.
  auto parsed = qn::spec::file::parse_spec_file(spec_path_for(file), *text);
  if (!parsed) {
    if (const auto kind = named_kind(*text); kind && *kind != qn::spec::SpecKind::Journey) {
      return refuse(Messages{not_a_journey(*kind)});
    }
    Messages out;
    for (const qn::spec::Diagnostic& d : parsed.error()) {
      out.push_back(fmt::format("{}{}{}{}", d.line ? fmt::format("line {}: ", *d.line) : std::string(), d.message,
                                d.field ? fmt::format(" ({})", *d.field) : std::string(),
                                d.code == "spec.invalid_path" ? name_advice(file) : std::string()));
    }
    return refuse(std::move(out));
  }

  // The kind.
  const qn::spec::SpecDocument& doc = parsed->document;
  const qn::spec::Journey* journey = doc.journey();
  if (journey == nullptr) return refuse(Messages{not_a_journey(doc.kind)});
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
