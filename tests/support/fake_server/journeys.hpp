#pragma once
// The configuration the fake server hands out for journey documents: each
// file is loaded as `journey run` loads it (the agent's own loader: the
// document validated, its script checked, each secret it declares taken
// from the secrets file by the journey's name for it, else from
// QUARNEL_SECRET_<NAME>), and becomes a journey of the configuration as the
// server sends it: the document's name, interval, timeout, target,
// evidence and script with its SHA-256, and its secrets as references to
// the Secret each names ("DEMO_SHOP_PASSWORD@v1"), whose values the
// configuration carries under that name.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/cli.hpp"
#include "core/error.hpp"

namespace qn::testing {

struct JourneyFilesOptions {
  std::vector<std::filesystem::path> journeys;
  std::optional<std::filesystem::path> secrets;
  // Every journey's interval instead of its own (a duration text).
  std::optional<std::string> interval;
};

// The configuration's JSON text (revision 1), or every message that says why
// it cannot be made, one a line, each after the file it is about ("FILE:
// ..."). A secret's value never shows in a message.
Result<std::string> config_from_journey_files(const JourneyFilesOptions& options,
                                              const agent::EnvGetter& env = agent::process_env);

}  // namespace qn::testing
