#pragma once
// Loading a journey document for a local run: the file is validated as if it
// lay at journeys/<its file name> under a spec root, its script is checked,
// and each secret it declares is taken from the --secrets file or from
// QUARNEL_SECRET_<NAME>. The result is the run plan with its script's check,
// or every message that tells the user what is wrong.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cli.hpp"
#include "core/error.hpp"
#include "run/plan.hpp"
#include "script/check.hpp"

namespace qn::agent::local {

// "journeys/{file name}", or "journeys/journey.toml" when the path has no
// file name or the name is not valid UTF-8.
std::string spec_path_for(const std::filesystem::path& file);

// "QUARNEL_SECRET_" and the name with a-z turned upper case (nothing else changes).
std::string secret_variable(std::string_view name);

// Reads a secrets file's text: a table of name = "string" pairs only. A
// syntax error gives its line and column and the kind of fault in our own
// words (spec::parse::reason_without_text), never the TOML reader's text,
// which may repeat a value.
qn::Result<qn::SecretValues> read_secrets_text(std::string_view text);

// The warning `journey run` prints for a secrets file that users other than
// its owner may read ("warning: secrets file {path} is readable by other
// users (mode 0644); ...: run chmod 600 {path}", with its line end); none
// when they may not, or when the file cannot be looked at.
std::optional<std::string> secrets_file_warning(const std::filesystem::path& file);

// The warnings `journey run` prints for the allowHosts entries of a browser
// journey that do not do what they seem to (page::allow_hosts_entry_advice),
// one line each: "warning: {file}: allowHosts entry "{entry}" can never match
// a host: ...; write "{host}"". Empty when there is none.
std::string allow_hosts_warnings(std::string_view file_shown, const qn::spec::JourneyTarget& target);

// A journey ready to run: its plan and the check of its script (which
// passed), handed on to the runner so that the script is checked once.
struct LoadedJourney {
  qn::run::JourneyPlan plan;
  qn::script::ScriptCheck check;
};

// Why a journey cannot be run: every message, in the order found.
struct JourneyProblems {
  std::vector<std::string> messages;
  friend bool operator==(const JourneyProblems&, const JourneyProblems&) = default;
};
[[noreturn]] void throw_exception_from_error(const JourneyProblems& e, const boost::source_location& loc);

// Reads `file` (and `secrets` when the journey declares any secret) and the
// environment through `env`; writes nothing. `on_parsed`, when given, is
// called with the journey once the document is known to be one, before its
// script is checked and its secrets read (the caller may start its engine
// meanwhile).
Result<LoadedJourney, JourneyProblems> load_journey(const std::filesystem::path& file, const std::optional<std::filesystem::path>& secrets,
                        const EnvGetter& env = process_env,
                        const std::function<void(const qn::spec::Journey&)>& on_parsed = {});

}  // namespace qn::agent::local
