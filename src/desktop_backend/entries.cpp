/*
 * Turns the .desktop files below the data folders into a list of programs ready to start.
 * data_dirs gives the folders in order of importance, read_entries walks them and keeps one parsed
 * entry per id, and startable_apps drops what cannot be started and resolves the rest to a program
 * path with arguments. Text is decoded in two layers whose order matters: parse_entry undoes the
 * string escapes, then parse_exec the quoting and field codes. An entry that cannot be read or
 * parsed is left out without failing the others.
 */
#include "desktop_backend/entries.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/trim.hpp"
#include "platform/own_folder.hpp"

namespace qn::desktop_backend {

namespace fs = std::filesystem;

namespace {

// Spaces and tabs around a line, a key and a value are not part of them; at
// the end, so is the carriage return of a CRLF line end.
std::string_view trim_blank(std::string_view s) { return qn::ascii::trim_end(qn::ascii::trim_start(s, " \t"), " \t\r"); }

// Just the exact word counts: "True", "1" and a missing key (read as an empty string) are all
// false.
bool is_true(std::string_view v) { return v == "true"; }

// stat follows links, so a link to a program counts. The regular-file test is needed because
// folders carry the execute bit too.
bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string unescape_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A backslash that ends the value has nothing to escape and is kept.
    if (v[i] != '\\' || i + 1 >= v.size()) {
      out += v[i];
      continue;
    }
    const char n = v[++i];
    switch (n) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      // Exec text goes through two layers: \\$ in the file becomes \$ here, and inside quotes
      // parse_exec then makes it $.
      case '\\': out += '\\'; break;
      default:
        // Not a string escape: the backslash stays for the Exec quoting rules.
        out += '\\';
        out += n;
    }
  }
  return out;
}

std::optional<DesktopEntry> parse_entry(std::string_view text) {
  DesktopEntry e;
  bool in_group = false, seen_group = false;
  std::map<std::string, std::string, std::less<>> keys;
  std::size_t pos = 0;
  // A last line without a newline sets pos to size + 1, which ends the loop; a text that ends in a
  // newline gives one more empty line, which is skipped.
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    line = trim_blank(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (in_group) break;  // the next group: the entry's own group is over
      in_group = line == "[Desktop Entry]";
      seen_group = seen_group || in_group;
      continue;
    }
    if (!in_group) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim_blank(line.substr(0, eq));
    const std::string_view value = trim_blank(line.substr(eq + 1));
    keys.emplace(std::string(key), std::string(value));  // the first occurrence counts
  }
  // A group without keys still gives an entry, with empty fields; startable_apps drops it for its
  // type.
  if (!seen_group) return std::nullopt;
  auto get = [&](std::string_view k) {
    auto it = keys.find(k);
    return it == keys.end() ? std::string() : it->second;
  };
  e.type = get("Type");
  e.name = unescape_value(get("Name"));
  e.exec = unescape_value(get("Exec"));
  e.try_exec = unescape_value(get("TryExec"));
  e.path = unescape_value(get("Path"));
  e.icon = unescape_value(get("Icon"));
  e.hidden = is_true(get("Hidden"));
  e.no_display = is_true(get("NoDisplay"));
  e.terminal = is_true(get("Terminal"));
  return e;
}

// Each turn of the outer loop reads one argument. Quoted and plain pieces that touch are joined,
// so a"b c"d gives the single argument ab cd. The flags tell, once the argument is complete,
// whether an empty one was written on purpose or is only what a vanished field code left behind.
boost::system::result<std::vector<std::string>, std::string> parse_exec(std::string_view exec,
                                                                        const DesktopEntry& entry) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const std::size_t n = exec.size();
  for (;;) {
    while (i < n && (exec[i] == ' ' || exec[i] == '\t' || exec[i] == '\n')) ++i;
    if (i >= n) break;
    std::string arg;
    bool had_quote = false;
    bool had_code = false;           // a field code stood in this argument
    bool only_code = true;           // nothing but field codes so far
    std::vector<std::string> extra;  // %i gives two arguments
    while (i < n && exec[i] != ' ' && exec[i] != '\t' && exec[i] != '\n') {
      const char c = exec[i];
      if (c == '"') {
        had_quote = true;
        only_code = false;
        ++i;
        bool closed = false;
        while (i < n) {
          if (exec[i] == '"') {
            closed = true;
            ++i;
            break;
          }
          // Inside quotes a backslash escapes only these four characters and otherwise stands for
          // itself. Field codes are not expanded here either: a quoted %f stays as two characters.
          if (exec[i] == '\\' && i + 1 < n &&
              (exec[i + 1] == '"' || exec[i + 1] == '`' || exec[i + 1] == '$' || exec[i + 1] == '\\')) {
            arg += exec[i + 1];
            i += 2;
            continue;
          }
          arg += exec[i++];
        }
        if (!closed) return std::string("unclosed quote in the Exec line");
        continue;
      }
      if (c == '%') {
        if (i + 1 >= n) return std::string("a lone % at the end of the Exec line");
        const char code = exec[i + 1];
        i += 2;
        switch (code) {
          case '%':
            arg += '%';
            only_code = false;
            break;
          case 'f': case 'F': case 'u': case 'U':
          case 'd': case 'D': case 'n': case 'N': case 'v': case 'm':
            had_code = true;  // no files or URLs: nothing
            break;
          case 'c':
            had_code = true;
            // Added after the line was split, so a name with a space in it stays one argument.
            arg += entry.name;
            only_code = false;
            break;
          case 'k':
            had_code = true;
            arg += entry.file;
            only_code = false;
            break;
          case 'i':
            had_code = true;
            if (!entry.icon.empty()) {
              extra = {"--icon", entry.icon};
            }
            break;
          default:
            return std::string("unknown field code %") + code + " in the Exec line";
        }
        continue;
      }
      only_code = false;
      arg += c;
      ++i;
    }
    // The icon pair is given only for a %i that stands alone; in x%i the icon is dropped and x
    // remains.
    if (!extra.empty() && only_code && arg.empty()) {
      out.insert(out.end(), extra.begin(), extra.end());
      continue;
    }
    // An argument that was nothing but field codes without a value goes away;
    // "" written out stays an (empty) argument.
    if (had_code && only_code && arg.empty() && !had_quote) continue;
    out.push_back(std::move(arg));
  }
  // Callers take the first element as the program, so success must mean a non-empty vector. A line
  // of nothing but %f ends here as well.
  if (out.empty()) return std::string("the Exec line names no program");
  return out;
}

std::vector<std::string> data_dirs(const std::optional<std::string>& data_home,
                                   const std::optional<std::string>& data_dirs_var,
                                   const std::optional<std::string>& home) {
  std::vector<std::string> out;
  // An unset, empty or relative data_home falls back to home; if that is no absolute path either,
  // the list starts with the system folders.
  if (data_home && !data_home->empty() && data_home->front() == '/') {
    out.push_back(*data_home);
  } else if (home && !home->empty() && home->front() == '/') {
    out.push_back(*home + "/.local/share");
  }
  // The default stands in only for an unset or empty variable, not for one whose folders are all
  // dropped below.
  const std::string dirs = data_dirs_var && !data_dirs_var->empty() ? *data_dirs_var : "/usr/local/share:/usr/share";
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = dirs.find(':', start);
    std::string d = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // A repeated folder keeps its first, more important place: /a:b:/a gives just /a.
    if (!d.empty() && d.front() == '/' && std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

std::optional<std::string> find_program(std::string_view program, std::string_view path_var) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) {
    // A relative path such as bin/app is refused, since what it names would depend on the
    // process's current folder.
    if (program.front() != '/') return std::nullopt;
    std::string p(program);
    return executable_file(p) ? std::optional<std::string>(p) : std::nullopt;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path_var.find(':', start);
    std::string_view d = path_var.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // Empty and relative PATH pieces are passed over for the same reason.
    if (!d.empty() && d.front() == '/') {
      std::string p = std::string(d) + "/" + std::string(program);
      if (executable_file(p)) return p;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

std::vector<DesktopEntry> read_entries(const std::vector<std::string>& dirs, bool roots_only,
                                       std::vector<SkippedFolder>* skipped) {
  constexpr std::string_view kWhy = "root reads desktop entries only where nobody else may change them";
  auto skip = [&](const fs::path& folder, std::string why) {
    if (skipped == nullptr) return;
    const std::string name = folder.string();
    // A folder is named once, with the first reason found.
    for (const auto& s : *skipped) {
      if (s.folder == name) return;
    }
    skipped->push_back(SkippedFolder{name, std::move(why)});
  };
  // The map's order is what makes the result sorted by id.
  std::map<std::string, DesktopEntry> by_id;
  for (const auto& dir : dirs) {
    const fs::path apps = fs::path(dir) / "applications";
    std::error_code ec;
    if (!fs::is_directory(apps, ec)) continue;
    if (roots_only) {
      if (auto trusted = platform::check_root_folder(apps, "the folder of desktop entries", kWhy); !trusted) {
        skip(apps, trusted.error().text());
        continue;
      }
    }
    std::vector<std::pair<std::string, fs::path>> found;
    fs::recursive_directory_iterator it(apps, fs::directory_options::skip_permission_denied, ec), end;
    // A failing step ends the walk of this folder; what was found before it is still read.
    for (; !ec && it != end; it.increment(ec)) {
      // depth() is 0 directly in applications/, so files up to eight folders down are read.
      if (it.depth() > 8) {
        it.disable_recursion_pending();
        continue;
      }
      const fs::path& p = it->path();
      std::error_code sec;
      // Linked folders need no check here, because the iterator does not descend into them.
      if (roots_only && it->is_directory(sec) && !it->is_symlink(sec)) {
        // A folder below it: root's alone too, or none of its entries is read.
        if (auto trusted = platform::check_root_folder(p, "the folder of desktop entries", kWhy); !trusted) {
          // Must be called before the next increment, which would otherwise enter the folder.
          it.disable_recursion_pending();
          skip(p, trusted.error().text());
        }
        continue;
      }
      if (p.extension() != ".desktop") continue;
      std::error_code fec;
      if (!fs::is_regular_file(p, fec)) continue;
      // Its place below the folder as found, not where a link leads.
      std::string id = p.lexically_relative(apps).generic_string();
      if (id.empty() || id.starts_with("..")) continue;
      // sub/app.desktop gets the id sub-app.desktop, the same as a file of that name directly in
      // the folder; the first one read is kept.
      std::replace(id.begin(), id.end(), '/', '-');
      found.emplace_back(std::move(id), p);
    }
    for (auto& [id, p] : found) {
      if (by_id.count(id)) continue;  // a folder of higher importance has it
      if (roots_only) {
        // The file itself (and where a link leads) is root's alone too.
        if (auto trusted = platform::check_root_file(p, "the desktop entry", kWhy); !trusted) {
          // The report names the file's folder, though only this file is left out and its
          // neighbours are still checked one by one.
          skip(p.parent_path(), trusted.error().text());
          continue;
        }
      }
      std::ifstream in(p, std::ios::binary);
      if (!in) continue;
      std::ostringstream text;
      text << in.rdbuf();
      auto e = parse_entry(text.str());
      if (!e) continue;
      // parse_entry sees only text, so the id and the file are filled in here; parse_exec needs
      // the file for %k.
      e->id = id;
      e->file = p.string();
      // Only an entry that parsed takes the id, so a less important folder can still supply it
      // after a failure. A hidden entry takes it too, and so shadows the ones below.
      by_id.emplace(id, std::move(*e));
    }
  }
  std::vector<DesktopEntry> out;
  for (auto& [id, e] : by_id) out.push_back(std::move(e));
  return out;
}

std::vector<StartableApp> startable_apps(const std::vector<DesktopEntry>& entries, std::string_view path_var) {
  std::vector<StartableApp> out;
  for (const auto& e : entries) {
    // Hidden entries are dropped only now, after they have done their shadowing in read_entries.
    if (e.type != "Application" || e.hidden || e.terminal) continue;
    if (e.exec.empty() || e.name.empty()) continue;
    if (!e.try_exec.empty() && !find_program(e.try_exec, path_var)) continue;
    auto argv = parse_exec(e.exec, e);
    if (!argv) continue;
    auto program = find_program(argv->front(), path_var);
    if (!program) continue;
    std::error_code ec;
    // If the links cannot be resolved, the path as found is used.
    const fs::path real = fs::canonical(*program, ec);
    StartableApp a;
    a.name = e.name;
    a.listed = !e.no_display;
    a.program = ec ? *program : real.string();
    // The first word is left out, as program already holds it in resolved form.
    a.args.assign(argv->begin() + 1, argv->end());
    a.working_dir = e.path;
    a.entry_file = e.file;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace qn::desktop_backend
