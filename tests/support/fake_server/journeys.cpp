/*
 * Builds one configuration from several journey files in a single pass, gathering problems instead
 * of stopping at the first. The loader yields a plan (name, script, hash, secret values) and,
 * through a callback, the parsed document; each journey is assembled from both. Two maps remember
 * which file or journey first claimed a name, so a clash message can point back to it. The
 * configuration is serialized only if no problem was recorded, so a partly filled one never leaves
 * the function.
 */
#include "support/fake_server/journeys.hpp"

#include <fmt/format.h>

#include <map>
#include <set>

#include "agent/local.hpp"
#include "core/duration.hpp"
#include "core/utf8.hpp"
#include "server/records.hpp"
#include "spec/objects.hpp"

namespace qn::testing {

namespace {

// The version the fake server gives every secret it hands out.
constexpr std::string_view kSecretVersion = "@v1";

// An absent viewport leaves its key out instead of writing null.
nlohmann::json browser_value(const spec::Browser& b) {
  nlohmann::json o = nlohmann::json::object();
  o["startUrl"] = b.start_url;
  o["allowHosts"] = b.allow_hosts;
  if (b.viewport) o["viewport"] = {{"width", b.viewport->width}, {"height", b.viewport->height}};
  return o;
}

}  // namespace

Result<std::string> config_from_journey_files(const JourneyFilesOptions& options, const agent::EnvGetter& env) {
  std::vector<std::string> problems;
  // Checked once here, so a bad override gives one message and not one per file; the loop still
  // runs to collect the files' own problems.
  if (options.interval && !duration::parse(*options.interval)) {
    problems.push_back(fmt::format("--interval: invalid duration \"{}\"", utf8::lossy(*options.interval)));
  }
  server::HelperConfig config;
  config.abi = 1;
  config.revision = 1;
  std::map<std::string, std::string> journey_of_secret;  // secret name -> the first journey that named it
  std::map<std::string, std::string> file_of_journey;    // journey name -> its file
  for (const auto& file : options.journeys) {
    const std::string shown = utf8::lossy(file.string());
    // Declared inside the loop so that one file's document cannot carry over to the next.
    std::optional<spec::Journey> document;
    auto loaded = agent::local::load_journey(file, options.secrets, env,
                                             [&document](const spec::Journey& j) { document = j; });
    if (!loaded) {
      for (const auto& m : loaded.error().messages) problems.push_back(fmt::format("{}: {}", shown, m));
      continue;
    }
    const run::JourneyPlan& plan = loaded->plan;
    // emplace keeps the first file on a duplicate name, so `at` still holds the earlier path for
    // the message.
    if (const auto [at, fresh] = file_of_journey.emplace(plan.name, shown); !fresh) {
      problems.push_back(fmt::format("{}: journey {} is also in {}", shown, plan.name, at->second));
      continue;
    }
    server::HelperJourney j;
    j.name = plan.name;
    j.interval = options.interval.value_or(document->interval);
    j.timeout = document->timeout;
    if (document->browser) j.browser = browser_value(*document->browser);
    if (document->desktop) j.desktop = nlohmann::json{{"app", document->desktop->app}};
    j.evidence = document->evidence;
    j.script = plan.script;
    j.script_hash = plan.script_hash;
    for (const auto& [own, ref] : document->secrets) {
      j.secrets.emplace(own, ref.secret_ref + std::string(kSecretVersion));
      const std::string& value = plan.secrets.values.at(own);
      // Journeys may share a secret if their values agree. The key has no version: "DB@v1" in the
      // journey matches "DB" here.
      const auto [held, fresh] = config.secrets.emplace(ref.secret_ref, value);
      if (fresh) {
        journey_of_secret.emplace(ref.secret_ref, plan.name);
      } else if (held->second != value) {
        problems.push_back(fmt::format("{}: secret {} ({} of journey {}) has another value for journey {}", shown,
                                       ref.secret_ref, own, plan.name, journey_of_secret[ref.secret_ref]));
      }
    }
    config.journeys.push_back(std::move(j));
  }
  if (!problems.empty()) {
    std::string text;
    for (const auto& p : problems) text += (text.empty() ? "" : "\n") + p;
    return make_error(std::move(text));
  }
  auto o = server::to_stored_value(config);
  auto secrets = nlohmann::ordered_json::object();
  for (const auto& [name, value] : config.secrets) secrets[name] = value;
  o["secrets"] = std::move(secrets);
  // Invalid UTF-8 is replaced with U+FFFD; the default handler would throw.
  return Result<std::string>(boost::system::in_place_value, o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace qn::testing
