#pragma once
// Loading a journey document for a local run: the file is validated as if it
// lay at journeys/<its file name> under a spec root, its script is checked,
// and each secret it declares is taken from the --secrets file or from
// QUARNEL_SECRET_<NAME>. The result is the run plan, or every message that
// tells the user what is wrong.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/cli.hpp"
#include "script/report.hpp"

namespace agent::local {

// "journeys/{file name}", or "journeys/journey.toml" when the path has no
// file name or the name is not valid UTF-8.
std::string spec_path_for(const std::filesystem::path& file);

// "QUARNEL_SECRET_" and the name with a-z turned upper case (nothing else changes).
std::string secret_variable(std::string_view name);

// Reads a secrets file's text: a table of name = "string" pairs only. The
// error is the TOML reader's text.
qn::Result<qn::SecretValues> read_secrets_text(std::string_view text);

using LoadResult = std::variant<qn::JourneyPlan, std::vector<std::string>>;

// Reads `file` (and `secrets` when the journey declares any secret) and the
// environment through `env`; writes nothing.
LoadResult load_journey(const std::filesystem::path& file, const std::optional<std::filesystem::path>& secrets,
                        const EnvGetter& env = process_env);

}  // namespace agent::local
