#pragma once
// The apps a desktop journey can start: gathered from the start-menu
// shortcuts, the registered executables and the packaged apps, merged by
// what they start, named with unique short names, and kept for a while.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "worker/context.hpp"

namespace qn::worker::apps {

struct Candidate {
  std::string name;
  std::optional<std::string> target;
  std::optional<std::string> arguments;
  std::optional<std::vector<std::string>> argument_list;  // already split: used instead of `arguments`
  std::optional<std::string> working_dir;
  std::optional<std::string> app_id;
  std::uint8_t rank = 0;
};

// The short-name form of a text ("Microsoft Edge" -> "microsoft-edge").
std::string slug(std::string_view text);
// Splits an argument text with the usual Windows command-line rules.
std::vector<std::string> split_arguments(std::string_view args);
// Checks and normalises one executable candidate; appends it when kept.
void keep_candidate(backend::AppSources& d, std::uint8_t rank, std::string_view name, std::string_view target,
                    std::string_view arguments, std::optional<std::string> working_dir, std::vector<Candidate>& out);
// Builds the list from candidates (sort, merge, unique names, aliases, order).
std::vector<AppEntry> build_list(std::vector<Candidate> candidates);
// Gathers the candidates of every source.
std::vector<Candidate> gather(backend::AppSources& d);

// The app list, rebuilt when older than the cache time.
std::vector<AppEntry> list_apps(Worker& w);
// The app a query names: its name, else its title or an alias (ASCII case ignored).
Result<AppEntry, Failure> find_app(Worker& w, std::string_view query);

}  // namespace qn::worker::apps
