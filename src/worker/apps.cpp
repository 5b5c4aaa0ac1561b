/*
 * Turns what the desktop reports as startable programs into a list of named entries and finds one
 * by a query. Data runs one way: gather collects candidates from three sources and checks
 * executables with keep_candidate, build_list merges and names them, list_apps keeps the result in
 * w.apps, and find_app searches a copy. The rank set while gathering later decides which candidate
 * titles a merged entry and which entry keeps a plain short name. The cached list and its build
 * time are shared state, guarded by w.apps.mu.
 */
#include "worker/apps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/lossy_utf8.hpp"
#include "core/unicode_props.hpp"

namespace qn::worker::apps {

namespace {

bool has_non_white(std::string_view s) { return !text::trim(s).empty(); }

std::string strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// The file name of a path (after the last separator of either kind).
std::string file_name(std::string_view path) {
  const auto sep = path.find_last_of("\\/");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

std::string file_stem(std::string_view path) {
  std::string name = file_name(path);
  const auto dot = name.rfind('.');
  // A dot at position 0 does not start an extension: "app.v2.exe" gives "app.v2", while ".exe"
  // stays ".exe".
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

}  // namespace

// A run of other characters between letters or digits becomes one dash, with none left at either
// end: "Notepad++ (x64)" gives "notepad-x64". A text without a letter or digit gives an empty
// string, which callers must handle.
std::string slug(std::string_view t) {
  std::string out;
  qn::detail::for_each_char_lossy(text::lower(t), [&](char32_t cp, std::string_view bytes) {
    const bool alnum = (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
                       (cp >= 0x80 && (unicode::is_alphabetic(cp) || unicode::is_numeric(cp)));
    if (alnum) {
      out.append(bytes);
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  });
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::vector<std::string> split_arguments(std::string_view args) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const std::size_t n = args.size();
  for (;;) {
    while (i < n && (args[i] == ' ' || args[i] == '\t')) ++i;
    if (i >= n) break;
    std::string cur;
    bool quoted = false;
    while (i < n) {
      const char c = args[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t k = 0;
        while (i < n && args[i] == '\\') {
          ++k;
          ++i;
        }
        // Backslashes are special just before a quote: each pair gives one, and an odd one left
        // over makes the quote literal. After an even number the quote stays unread, and the next
        // round takes it as a delimiter.
        if (i < n && args[i] == '"') {
          cur.append(k / 2, '\\');
          if (k % 2 == 1) {
            cur += '"';
            ++i;
          }
        } else {
          cur.append(k, '\\');
        }
        continue;
      }
      if (c == '"') {
        // A doubled quote inside a quoted part is one literal quote and leaves the part open, so
        // "a""b" reads as a"b.
        if (quoted && i + 1 < n && args[i + 1] == '"') {
          cur += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      cur += c;
      ++i;
    }
    // A bare pair of quotes also gets here and gives an empty argument rather than none; an
    // unclosed quote takes the rest of the text.
    out.push_back(std::move(cur));
  }
  return out;
}

void keep_candidate(backend::AppSources& d, std::uint8_t rank, std::string_view name, std::string_view raw_target,
                    std::string_view arguments, std::optional<std::string> working_dir, std::vector<Candidate>& out) {
  const std::string target = d.expand_env(strip_quotes(text::trim(raw_target)));
  if (!d.is_executable_file(target)) return;
  const std::string lname = text::lower(name);
  // Matched anywhere in the name, so "Foo Repair Tool" is dropped as well as "Uninstall Foo". The
  // file name is tested below for programs whose title does not tell.
  for (std::string_view bad : {"uninstall", "uninstaller", "deinstall", "repair"}) {
    if (lname.find(bad) != std::string::npos) return;
  }
  const std::string fname = text::lower(file_name(target));
  if (fname.size() >= 5 && (fname.starts_with("unins") || fname.starts_with("setup"))) return;
  // A working directory that does not exist is dropped, but the app is kept without one.
  if (working_dir) {
    working_dir = d.expand_env(*working_dir);
    if (!d.is_directory(*working_dir)) working_dir.reset();
  }
  Candidate c;
  c.name = has_non_white(name) ? std::string(name) : file_stem(target);
  c.target = target;
  c.arguments = std::string(arguments);
  c.working_dir = std::move(working_dir);
  c.rank = rank;
  out.push_back(std::move(c));
}

std::vector<Candidate> gather(backend::AppSources& d) {
  std::vector<Candidate> out;
  for (const auto& s : d.shortcuts()) {
    if (s.target.empty()) continue;
    std::optional<std::string> wd;
    if (!s.working_dir.empty()) wd = s.working_dir;
    const std::size_t before = out.size();
    keep_candidate(d, s.listed ? 0 : 1, s.name, s.target, s.arguments, wd, out);
    // keep_candidate may have rejected the shortcut; without the size check its argument list
    // would land on the candidate before it.
    if (out.size() > before && s.argument_list) out.back().argument_list = s.argument_list;
  }
  for (const auto& r : d.registered_apps()) {
    std::string name = text::trim(r.description);
    if (name.empty()) {
      name = r.key;
      while (name.ends_with(".exe")) name.resize(name.size() - 4);
      while (name.ends_with(".EXE")) name.resize(name.size() - 4);
    }
    keep_candidate(d, 1, name, r.value, "", std::nullopt, out);
  }
  for (const auto& p : d.packaged_apps()) {
    if (p.parsing_name.find('!') == std::string::npos || p.parsing_name.find('\\') != std::string::npos) continue;
    Candidate c;
    c.name = p.display_name;
    c.app_id = p.parsing_name;
    c.rank = 0;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<AppEntry> build_list(std::vector<Candidate> candidates) {
  // The order decides merges: the first candidate for a key supplies title, name and launch, and
  // later ones add aliases. Rank 0 beats rank 1; within a rank "Edge" beats "Edge Browser" for
  // being shorter.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
    return text::lower(a.name) < text::lower(b.name);
  });
  struct Stored {
    AppEntry entry;
    std::uint8_t rank;
  };
  // Keyed by lower-cased target and arguments, so one program with two sets of arguments gives two
  // entries.
  std::map<std::string, Stored> merged;
  for (const auto& c : candidates) {
    const std::string title = text::trim(c.name);
    if (title.empty()) continue;
    AppEntry e;
    e.title = title;
    std::string display;
    if (c.target) {
      const std::string alias = slug(file_stem(*c.target));
      std::vector<std::string> args;
      if (c.argument_list) {
        args = *c.argument_list;
      } else if (c.arguments && has_non_white(*c.arguments)) {
        args = split_arguments(*c.arguments);
      }
      // Added before the display text is built, so the flag is part of the merge key: a shortcut
      // with the flag and one without it become one entry.
      if (alias == "code" && std::find(args.begin(), args.end(), "--force-renderer-accessibility") == args.end()) {
        args.emplace_back("--force-renderer-accessibility");
      }
      display = *c.target;
      for (const auto& a : args) display += " " + a;
      e.kind = "exe";
      e.aliases = {alias};
      e.launch = ExeLaunch{*c.target, args, c.working_dir};
    } else {
      if (!c.app_id) continue;
      display = *c.app_id;
      e.kind = "packaged";
      e.launch = PackagedLaunch{*c.app_id};
    }
    e.target = display;
    e.aliases.push_back(title);
    const std::string key = text::lower(display);
    auto it = merged.find(key);
    // Runs before the empty-name test below, so a title that yields no short name can still serve
    // as an alias here.
    if (it != merged.end()) {
      auto& al = it->second.entry.aliases;
      al.insert(al.end(), e.aliases.begin(), e.aliases.end());
      continue;
    }
    e.name = slug(title);
    if (e.name.empty()) continue;
    merged.emplace(key, Stored{std::move(e), c.rank});
  }

  std::vector<Stored> list;
  for (auto& [k, s] : merged) list.push_back(std::move(s));
  // Gives the plain name to the lower rank: two entries named "notepad" with ranks 0 and 1 become
  // "notepad" and "notepad-2". The target settles ties, so the numbering does not hang on the
  // order of the sources.
  std::stable_sort(list.begin(), list.end(), [](const Stored& a, const Stored& b) {
    if (a.entry.name != b.entry.name) return a.entry.name < b.entry.name;
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.entry.target < b.entry.target;
  });
  std::map<std::string, int> seen;
  std::vector<AppEntry> out;
  for (auto& s : list) {
    const int n = ++seen[s.entry.name];
    if (n > 1) s.entry.name += fmt::format("-{}", n);
    auto& al = s.entry.aliases;
    // An alias is empty when the file stem has no letter or digit; left in, it would match an
    // empty query in find_app.
    al.erase(std::remove(al.begin(), al.end(), std::string()), al.end());
    std::sort(al.begin(), al.end());
    al.erase(std::unique(al.begin(), al.end()), al.end());
    out.push_back(std::move(s.entry));
  }
  std::stable_sort(out.begin(), out.end(), [](const AppEntry& a, const AppEntry& b) {
    const std::string la = text::lower(a.title), lb = text::lower(b.title);
    if (la != lb) return la < lb;
    return a.name < b.name;
  });
  return out;
}

std::vector<AppEntry> list_apps(Worker& w) {
  // Held through a rebuild too, so callers that arrive meanwhile wait and then reuse the new list
  // instead of gathering again.
  std::lock_guard lock(w.apps.mu);
  const auto now = w.clock().now();
  if (w.apps.list) {
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - w.apps.built);
    // Both sides are cut to whole seconds: with 60000 ms the list is reused at 59.9 s (59 < 60)
    // and rebuilt at 60 s.
    if (age < std::chrono::duration_cast<std::chrono::seconds>(w.timings.app_cache)) return *w.apps.list;
  }
  w.apps.list = build_list(gather(w.desk.apps));
  w.apps.built = now;
  return *w.apps.list;
}

Result<AppEntry, Failure> find_app(Worker& w, std::string_view query) {
  const auto list = list_apps(w);
  const std::string q = text::trim(query);
  // A short name wins outright, so another entry with the same title or alias cannot make the
  // query ambiguous.
  for (const auto& e : list) {
    if (text::iequal_ascii(e.name, q)) return e;
  }
  std::vector<const AppEntry*> matches;
  for (const auto& e : list) {
    bool hit = text::iequal_ascii(e.title, q);
    for (const auto& a : e.aliases) hit = hit || text::iequal_ascii(a, q);
    if (hit) matches.push_back(&e);
  }
  if (matches.size() == 1) return *matches.front();
  if (matches.empty()) {
    return Failure::fail(fmt::format("no app {} on this runner (quarnel-agent desktop apps lists them)", text::quote(q)));
  }
  // Entries for one program with different arguments share its file's alias, so that alias can
  // match several; the message gives the short names to choose from.
  std::string names;
  for (const auto* m : matches) {
    if (!names.empty()) names += ", ";
    names += m->name;
  }
  return Failure::fail(fmt::format("{} names several apps: {}", text::quote(q), names));
}

}  // namespace qn::worker::apps
