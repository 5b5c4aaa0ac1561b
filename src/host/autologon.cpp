/*
 * Finds the display manager under a root folder, edits its configuration so that one account is
 * logged on automatically, and can take the edit back. Text passes through split, a search for
 * section and key, and join, which keeps untouched lines byte for byte. turn_on plans the file and
 * keys, applies set_key for each and collects the changes in a Restore, which render_restore and
 * parse_restore carry to and from JSON. turn_off replays that record backwards through undo_key.
 * The file and key names in plan_for must agree with writes_file and keys_of, or parse_restore
 * refuses records that turn_on produced.
 */
#include "host/autologon.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/utf8.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace qn::host::autologon {

namespace fs = std::filesystem;

// A value outside the enumerators drops out of the switch and gives "?".
std::string_view manager_name(Manager manager) {
  switch (manager) {
    case Manager::gdm:
      return "GDM";
    case Manager::lightdm:
      return "LightDM";
    case Manager::sddm:
      return "SDDM";
  }
  return "?";
}

// Each word returned here has to be one manager_named accepts, since parse_restore reads it back
// that way.
std::string_view manager_key(Manager manager) {
  switch (manager) {
    case Manager::gdm:
      return "gdm";
    case Manager::lightdm:
      return "lightdm";
    case Manager::sddm:
      return "sddm";
  }
  return "?";
}

namespace {

std::string path_text(const fs::path& p) { return qn::utf8::lossy(p.string()); }

// Carriage return counts as blank, so headers and keys are still recognised in files with CRLF
// line ends. The stored lines themselves keep the character.
std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// ---------------------------------------------------------------------------
// A file as its lines, so that joining them gives its bytes back.

struct Lines {
  std::vector<std::string> lines;
  // Tells "a\nb" from "a\nb\n": both give the lines a and b, and only this flag differs. Empty
  // text has no lines and leaves it false.
  bool ends_with_line_end = false;
};

// Every newline closes one line, so "\n" gives a single empty line with the flag set, while "a\nb"
// ends on the unterminated b with the flag cleared again.
Lines split(std::string_view text) {
  Lines l;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      l.lines.emplace_back(text);
      l.ends_with_line_end = false;
      break;
    }
    l.lines.emplace_back(text.substr(0, nl));
    l.ends_with_line_end = true;
    text.remove_prefix(nl + 1);
  }
  return l;
}

std::string join(const Lines& l) {
  std::string out;
  for (std::size_t i = 0; i < l.lines.size(); ++i) {
    out += l.lines[i];
    // Newlines go between lines, and after the last one only when the flag says so. With no lines
    // the result is empty whatever the flag holds, which turn_off relies on to recognise a file it
    // can delete.
    if (i + 1 < l.lines.size() || l.ends_with_line_end) out += '\n';
  }
  return out;
}

// The section a header line opens, if it is one.
std::optional<std::string_view> header_of(std::string_view line) {
  line = trim(line);
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return std::nullopt;
  // The name between the brackets is not trimmed, so "[ daemon ]" does not match the section
  // daemon. Comparison is also case-sensitive.
  return line.substr(1, line.size() - 2);
}

// The key an active line sets, if it sets one (comments start with # or ;).
std::optional<std::string_view> key_of(std::string_view line) {
  line = trim(line);
  if (line.empty() || line.front() == '#' || line.front() == ';' || line.front() == '[') return std::nullopt;
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  // Blanks around the key are dropped, so "User = x" and "User=x" both set User. A line without an
  // equals sign sets nothing.
  return trim(line.substr(0, eq));
}

// Where a section lies: its header's index and the end of its body.
struct Span {
  // Body lines are those from header + 1 up to but not including end. When end equals header + 1
  // the body is empty, not even holding a blank line.
  std::size_t header;
  std::size_t end;
};

// Takes the first section of that name; its body runs to the next header of any name or to the end
// of the file.
std::optional<Span> find_section(const Lines& l, std::string_view section) {
  for (std::size_t i = 0; i < l.lines.size(); ++i) {
    if (header_of(l.lines[i]) != section) continue;
    std::size_t end = i + 1;
    while (end < l.lines.size() && !header_of(l.lines[end])) ++end;
    return Span{i, end};
  }
  return std::nullopt;
}

// The last line of the section that sets the key.
std::optional<std::size_t> find_key(const Lines& l, Span span, std::string_view key) {
  std::optional<std::size_t> found;
  for (std::size_t i = span.header + 1; i < span.end; ++i) {
    // The search goes on after a match so that the last setting is found, the one that set_key
    // replaces and key_value reports.
    if (key_of(l.lines[i]) == key) found = i;
  }
  return found;
}

}  // namespace

// The change describes the text as it was just before this one edit. When several keys are set in
// turn, the changes must therefore be undone in the opposite order.
Edited set_key(std::string_view text, std::string_view section, std::string_view key, std::string_view value) {
  Lines l = split(text);
  Edited e;
  e.change.section = std::string(section);
  e.change.key = std::string(key);
  const std::string line = fmt::format("{}={}", key, value);
  if (auto span = find_section(l, section)) {
    if (auto at = find_key(l, *span, key)) {
      // The whole old line is kept, with its spacing and any trailing carriage return, so undoing
      // can restore it exactly.
      e.change.previous = l.lines[*at];
      l.lines[*at] = line;
    } else {
      // After the section's last line that is not blank, so that the blank
      // lines before the next section stay there.
      std::size_t after = span->end;
      while (after > span->header + 1 && trim(l.lines[after - 1]).empty()) --after;
      // For "[A]", "x=1", a blank line and "[B]", the body of A ends at index 3; stepping back
      // over the blank gives 2, so the new line lands right after x=1.
      l.lines.insert(l.lines.begin() + static_cast<std::ptrdiff_t>(after), line);
    }
  } else {
    e.change.added_section = true;
    // Worked out before the lines are added, as it describes the old ending. An empty file had no
    // line to finish, so it stays false there.
    e.change.added_line_end = !l.lines.empty() && !l.ends_with_line_end;
    l.lines.push_back(fmt::format("[{}]", section));
    l.lines.push_back(line);
    l.ends_with_line_end = true;
  }
  e.text = join(l);
  return e;
}

// Works on the text as it is now, which others may have edited since set_key ran. It looks the
// section and key up again instead of relying on stored positions.
std::string undo_key(std::string_view text, const KeyChange& change) {
  Lines l = split(text);
  auto span = find_section(l, change.section);
  // If the section has gone, nothing is put back, not even a recorded previous line.
  if (!span) return std::string(text);
  const auto at = find_key(l, *span, change.key);
  if (change.previous) {
    if (at) {
      l.lines[*at] = *change.previous;
    } else {
      // The key's line was removed in the meantime; its old text returns directly below the
      // header, as its former position is not recorded.
      l.lines.insert(l.lines.begin() + static_cast<std::ptrdiff_t>(span->header + 1), *change.previous);
    }
  } else if (at) {
    l.lines.erase(l.lines.begin() + static_cast<std::ptrdiff_t>(*at));
    // The span has to shrink with the erased line, or the check below for an empty body would miss
    // it.
    --span->end;
  }
  // The header goes only when the change added it and no line is left beneath it, so a comment
  // someone added there keeps it. For "a=1" without a line end, set_key gives a=1, [S], K=v;
  // undoing removes K=v, then [S], and clears the final line end, giving "a=1" again.
  if (change.added_section && span->end == span->header + 1) {
    // Must be tested before the header is erased, because the erase changes the number of lines.
    // If another section follows, the line end is kept.
    const bool was_last = span->end == l.lines.size();
    l.lines.erase(l.lines.begin() + static_cast<std::ptrdiff_t>(span->header));
    if (was_last && change.added_line_end) l.ends_with_line_end = false;
  }
  return join(l);
}

std::optional<std::string> key_value(std::string_view text, std::string_view section, std::string_view key) {
  const Lines l = split(text);
  auto span = find_section(l, section);
  if (!span) return std::nullopt;
  auto at = find_key(l, *span, key);
  if (!at) return std::nullopt;
  const std::string_view line = l.lines[*at];
  // The equals sign is sure to be found, since key_of required one. A line such as "User=" yields
  // an empty string, which still counts as set.
  return std::string(trim(line.substr(line.find('=') + 1)));
}

// ---------------------------------------------------------------------------
// Which display manager

namespace {

// Accepts both program or unit names and the words of manager_key; "gdm3" is another name for gdm.
std::optional<Manager> manager_named(std::string_view name) {
  if (name == "gdm" || name == "gdm3") return Manager::gdm;
  if (name == "lightdm") return Manager::lightdm;
  if (name == "sddm") return Manager::sddm;
  return std::nullopt;
}

bool is_there(const fs::path& p) {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link counts as present even if its target does
  // not exist.
  return ::lstat(p.c_str(), &st) == 0;
}

// A file's bytes; none when it does not exist.
Result<std::optional<std::string>> read_text(const fs::path& p) {
  // O_NOCTTY keeps a path that leads to a terminal from becoming the process's controlling
  // terminal.
  const platform::UniqueFd fd = platform::open_fd(AT_FDCWD, p.c_str(), O_RDONLY | O_NOCTTY);
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return qn::make_error(fmt::format("{}: {}", path_text(p), platform::os_error_text(errno)));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read interrupted by a signal is tried again instead of failing the whole file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      return qn::make_error(fmt::format("{}: {}", path_text(p), platform::os_error_text(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

qn::Error unsupported(std::string_view what) {
  return qn::make_error(fmt::format("autologon: {} (autologon supports {})", what, kSupported));
}

}  // namespace

// Tries three sources in order and stops at the first that names a manager. A source naming one
// that is not supported ends the search with an error, so a later, weaker hint cannot override it.
Result<Manager> detect(const fs::path& root) {
  // The unit the system starts as its display manager.
  std::error_code ec;
  // Only the link's target text is read, so the unit need not exist under root. A missing entry or
  // one that is not a link sets ec and leads on to the next source.
  const fs::path unit = fs::read_symlink(root / "etc/systemd/system/display-manager.service", ec);
  if (!ec) {
    std::string name = unit.filename().string();
    if (name.size() > 8 && name.ends_with(".service")) {
      // ".service" has 8 characters: "gdm3.service" is cut to "gdm3", which manager_named maps to
      // gdm.
      if (auto m = manager_named(std::string_view(name).substr(0, name.size() - 8))) return *m;
    }
    return unsupported(
        fmt::format("display-manager.service starts {}, a display manager it cannot set up", qn::utf8::lossy(name)));
  }
  // Debian's record of the display manager chosen.
  auto chosen = read_text(root / "etc/X11/default-display-manager");
  // A file that is missing or cannot be read is passed over here, as is one whose first line
  // yields no program name.
  if (chosen && *chosen) {
    const std::string_view first_line = trim(std::string_view(**chosen).substr(0, (*chosen)->find('\n')));
    // Only the last path component counts, so "/usr/sbin/gdm3" gives "gdm3".
    const std::string program = fs::path(std::string(first_line)).filename().string();
    if (!program.empty()) {
      if (auto m = manager_named(program)) return *m;
      return unsupported(fmt::format("the display manager {} cannot be set up", qn::utf8::lossy(program)));
    }
  }
  // The one whose configuration is there.
  std::vector<Manager> present;
  if (is_there(root / "etc/gdm3/daemon.conf") || is_there(root / "etc/gdm/custom.conf")) present.push_back(Manager::gdm);
  if (is_there(root / "etc/lightdm/lightdm.conf") || is_there(root / "etc/lightdm/lightdm.conf.d")) {
    present.push_back(Manager::lightdm);
  }
  if (is_there(root / "etc/sddm.conf") || is_there(root / "etc/sddm.conf.d")) present.push_back(Manager::sddm);
  // Configuration files may remain from managers not in use, so their presence decides only when
  // it points to a single manager.
  if (present.size() == 1) return present.front();
  if (present.empty()) return unsupported("no display manager found");
  std::string names;
  for (std::size_t i = 0; i < present.size(); ++i) {
    // Builds a readable list: two names are joined as "GDM and SDDM", three as "GDM, LightDM and
    // SDDM".
    names += (i == 0 ? "" : i + 1 == present.size() ? " and " : ", ");
    names += manager_name(present[i]);
  }
  return unsupported(fmt::format("{} are all configured and no display-manager.service says which one runs", names));
}

// ---------------------------------------------------------------------------
// The restore record

std::string render_restore(const Restore& restore) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const FileChange& f : restore.files) {
    nlohmann::ordered_json keys = nlohmann::ordered_json::array();
    for (const KeyChange& k : f.keys) {
      nlohmann::ordered_json key = {{"section", k.section}, {"key", k.key}};
      // A line of someone else's file may hold any bytes.
      key["previous"] = k.previous ? nlohmann::ordered_json(qn::base64_encode(*k.previous)) : nlohmann::ordered_json();
      key["added_section"] = k.added_section;
      key["added_line_end"] = k.added_line_end;
      keys.push_back(std::move(key));
    }
    files.push_back({{"path", f.path}, {"created", f.created}, {"folder_created", f.folder_created}, {"keys", keys}});
  }
  nlohmann::ordered_json doc = {{"manager", manager_key(restore.manager)}, {"files", files}};
  // Bytes that are not valid UTF-8, as in a path, are replaced here instead of making dump throw.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

namespace {

struct KeyName {
  std::string_view section;
  std::string_view key;
};

// The keys autologon sets for each manager.
std::vector<KeyName> keys_of(Manager manager) {
  switch (manager) {
    case Manager::gdm:
      return {{"daemon", "AutomaticLoginEnable"}, {"daemon", "AutomaticLogin"}};
    case Manager::lightdm:
      return {{"Seat:*", "autologin-user"}};
    case Manager::sddm:
      return {{"Autologin", "User"}};
  }
  return {};
}

// Whether `path` (under the root) is a file autologon writes for `manager`:
// GDM's file, or LightDM's and SDDM's main file or one in their drop-in
// folder.
bool writes_file(Manager manager, std::string_view path) {
  const auto in_folder = [&](std::string_view folder) {
    if (!path.starts_with(folder) || path.size() <= folder.size() || path[folder.size()] != '/') return false;
    const std::string_view name = path.substr(folder.size() + 1);
    // The name must lie directly in the folder, not be hidden and end in .conf. Names from
    // deciding_file satisfy this: they sort at or after "90-", and a leading dot sorts before "9".
    return name.find('/') == std::string_view::npos && !name.starts_with('.') && name.ends_with(".conf");
  };
  switch (manager) {
    case Manager::gdm:
      return path == "etc/gdm3/daemon.conf" || path == "etc/gdm/custom.conf";
    case Manager::lightdm:
      return path == "etc/lightdm/lightdm.conf" || in_folder("etc/lightdm/lightdm.conf.d");
    case Manager::sddm:
      return path == "etc/sddm.conf" || in_folder("etc/sddm.conf.d");
  }
  return false;
}

// Whether a restored line is one line that sets `name` in its section: all
// that undoing a change may put back.
bool sets_key(const KeyName& name, std::string_view line) {
  // A line break would let one recorded entry put several lines into the file.
  if (line.find('\n') != std::string_view::npos) return false;
  // Placing the line in a small file of its own and asking key_value applies the same rules as
  // real edits: a comment, a header or a different key gives no value and is refused.
  const std::string text = fmt::format("[{}]\n{}\n", name.section, line);
  return key_value(text, name.section, name.key).has_value();
}

}  // namespace

// Checks every entry before returning, so one bad entry rejects the whole record and turn_off
// never receives part of it. Missing members and wrong types throw inside the JSON library and
// become an error in the catch below.
Result<Restore> parse_restore(std::string_view text) {
  try {
    const auto doc = nlohmann::json::parse(text);
    Restore r;
    // The manager has to be known first, because the allowed files and keys depend on it.
    const auto manager = manager_named(doc.at("manager").get<std::string>());
    if (!manager) return qn::make_error("unknown display manager");
    r.manager = *manager;
    for (const auto& f : doc.at("files")) {
      FileChange fc;
      fc.path = f.at("path").get<std::string>();
      const fs::path rel(fc.path);
      // The path is later appended to the root. An absolute one would replace the root altogether,
      // and ".." could climb out of it.
      if (fc.path.empty() || rel.is_absolute() ||
          std::any_of(rel.begin(), rel.end(), [](const fs::path& part) { return part == ".."; })) {
        return qn::make_error(fmt::format("{}: not a path under the root", qn::utf8::lossy(fc.path)));
      }
      // Undoing gives back only what autologon changes: a file of the
      // manager's that autologon writes, a key it sets, a line setting it.
      if (!writes_file(r.manager, fc.path)) {
        return qn::make_error(fmt::format("{}: not a file autologon writes for {}", qn::utf8::lossy(fc.path),
                                          manager_name(r.manager)));
      }
      fc.created = f.at("created").get<bool>();
      fc.folder_created = f.at("folder_created").get<bool>();
      for (const auto& k : f.at("keys")) {
        KeyChange kc;
        kc.section = k.at("section").get<std::string>();
        kc.key = k.at("key").get<std::string>();
        if (!k.at("previous").is_null()) {
          auto line = qn::base64_decode(k.at("previous").get<std::string>());
          if (!line) return qn::make_error("a previous line is not base64");
          kc.previous = std::move(*line);
        }
        const auto keys = keys_of(r.manager);
        const auto name = std::find_if(keys.begin(), keys.end(), [&](const KeyName& n) {
          return n.section == kc.section && n.key == kc.key;
        });
        if (name == keys.end()) {
          return qn::make_error(fmt::format("[{}] {}: not a key autologon sets for {}", qn::utf8::lossy(kc.section),
                                            qn::utf8::lossy(kc.key), manager_name(r.manager)));
        }
        if (kc.previous && !sets_key(*name, *kc.previous)) {
          return qn::make_error(fmt::format("a previous line of [{}] {} does not set that key", kc.section, kc.key));
        }
        kc.added_section = k.at("added_section").get<bool>();
        kc.added_line_end = k.at("added_line_end").get<bool>();
        fc.keys.push_back(std::move(kc));
      }
      r.files.push_back(std::move(fc));
    }
    return r;
  } catch (const nlohmann::json::exception& e) {
    return qn::make_error(fmt::format("not a restore record: {}", e.what()));
  }
}

// ---------------------------------------------------------------------------
// Turning it on and off

bool fits_config(std::string_view account) {
  if (account.empty()) return false;
  return std::none_of(account.begin(), account.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // Refuses bytes up to 0x20, which covers control characters and space, as well as 0x7f and the
    // listed syntax characters. The cast to unsigned matters: bytes from 0x80 up, as in UTF-8
    // names, would be negative in a signed char and be refused as well.
    return b <= 0x20 || b == 0x7f || std::string_view("#;=[]\\\"'").find(c) != std::string_view::npos;
  });
}

namespace {

struct Key {
  std::string_view section;
  std::string_view key;
  std::string value;
};

// Where a manager's login is set, and with what.
struct Plan {
  std::string file;  // relative to the root
  std::vector<Key> keys;
};

// The "90-" prefix makes this file sort after lower-numbered drop-ins. deciding_file compares
// other names with this one to find those read later.
inline constexpr std::string_view kDropIn = "90-quarnel-autologon.conf";

// A manager that reads drop-ins in `folder` in name order and then its main
// file, the later file winning: ours, unless a file read after it sets the
// key itself, which then is the one changed.
Result<std::string> deciding_file(const fs::path& root, const std::string& folder, const std::string& main,
                                  std::string_view section, std::string_view key) {
  std::vector<std::string> later;
  std::error_code ec;
  // A missing folder sets ec, so the loop does not run and only the main file is examined.
  for (fs::directory_iterator it(root / folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // With "50-a.conf" and "95-b.conf" present, only the second is collected, as the first sorts
    // before the drop-in and cannot override it.
    if (name.ends_with(".conf") && name > kDropIn) later.push_back(folder + "/" + name);
  }
  std::sort(later.begin(), later.end());
  // Added after sorting because the main file is read last, whatever its name.
  later.push_back(main);
  std::string decides = folder + "/" + std::string(kDropIn);
  for (const std::string& file : later) {
    auto text = read_text(root / file);
    if (!text) return text.error();
    // Later matches overwrite earlier ones, leaving the last file that sets the key. If none does,
    // the answer is the drop-in, which need not exist yet.
    if (*text && key_value(**text, section, key)) decides = file;
  }
  return Result<std::string>(boost::system::in_place_value, std::move(decides));
}

Result<Plan> plan_for(const fs::path& root, Manager manager, std::string_view account) {
  Plan p;
  switch (manager) {
    case Manager::gdm: {
      // Debian's GDM reads /etc/gdm3/daemon.conf; others /etc/gdm/custom.conf.
      p.file = "etc/gdm3/daemon.conf";
      // Switches to custom.conf only when daemon.conf is absent and either custom.conf exists or
      // etc/gdm is the only one of the two folders. With neither folder present daemon.conf stays
      // the choice and turn_on creates its folder.
      if (!is_there(root / p.file) && (is_there(root / "etc/gdm/custom.conf") ||
                                     (!is_there(root / "etc/gdm3") && is_there(root / "etc/gdm")))) {
        p.file = "etc/gdm/custom.conf";
      }
      p.keys = {{"daemon", "AutomaticLoginEnable", "true"}, {"daemon", "AutomaticLogin", std::string(account)}};
      break;
    }
    case Manager::lightdm: {
      auto file = deciding_file(root, "etc/lightdm/lightdm.conf.d", "etc/lightdm/lightdm.conf", "Seat:*",
                                "autologin-user");
      if (!file) return file.error();
      p.file = std::move(*file);
      p.keys = {{"Seat:*", "autologin-user", std::string(account)}};
      break;
    }
    case Manager::sddm: {
      auto file = deciding_file(root, "etc/sddm.conf.d", "etc/sddm.conf", "Autologin", "User");
      if (!file) return file.error();
      p.file = std::move(*file);
      p.keys = {{"Autologin", "User", std::string(account)}};
      break;
    }
  }
  return p;
}

Result<void> write_config(const Writer& writer, const fs::path& path, std::string_view text) {
  platform::WriteOptions options;
  // Others may read the file but only its owner may write it.
  options.mode = 0644;
  options.owner = writer.owner;
  return platform::write_atomic(path, text, options);
}

// The folder a file of the manager's goes in, made like the managers' own.
Result<void> make_folder(const Writer& writer, const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return qn::make_error(fmt::format("{}: {}", path_text(dir), ec.message()));
  // Set explicitly because the mode create_directories gives is narrowed by the process's umask.
  // Only the last folder of the path gets this mode and owner.
  if (::chmod(dir.c_str(), 0755) != 0) {
    return qn::make_error(fmt::format("{}: {}", path_text(dir), platform::os_error_text(errno)));
  }
  if (writer.owner && ::lchown(dir.c_str(), writer.owner->uid, writer.owner->gid) != 0) {
    return qn::make_error(fmt::format("{}: {}", path_text(dir), platform::os_error_text(errno)));
  }
  return {};
}

}  // namespace

// All edits are made on text in memory and written in a single step, so the file never holds one
// key without the other. The returned Restore is the only record of the old state, and turn_off
// needs it.
Result<Restore> turn_on(const Writer& writer, Manager manager, std::string_view account) {
  // Checked before any file is touched: a line break or syntax character in the account could
  // change the meaning of the line that set_key builds.
  if (!fits_config(account)) {
    return qn::make_error(
        fmt::format("autologon: {:?} cannot be written in {}'s configuration", qn::utf8::lossy(account),
                    manager_name(manager)));
  }
  auto plan = plan_for(writer.root, manager, account);
  if (!plan) return plan.error();
  const fs::path path = writer.root / plan->file;
  auto before = read_text(path);
  if (!before) return qn::make_error(fmt::format("autologon: {}", before.error().message));

  FileChange change;
  change.path = plan->file;
  // A missing file and an empty one both start from empty text, but only the missing one may be
  // deleted when undoing.
  change.created = !before->has_value();
  std::string text = before->value_or("");
  for (const Key& k : plan->keys) {
    // Each key is applied to the result of the one before. In a new GDM file the first key adds
    // [daemon] and records that; the second finds the section there and records only its own line.
    Edited e = set_key(text, k.section, k.key, k.value);
    text = std::move(e.text);
    change.keys.push_back(std::move(e.change));
  }
  if (change.created && !is_there(path.parent_path())) {
    if (auto r = make_folder(writer, path.parent_path()); !r) return qn::make_error(fmt::format("autologon: {}", r.error().message));
    change.folder_created = true;
  }
  if (auto r = write_config(writer, path, text); !r) {
    // Takes back the folder just made; rmdir does nothing to a folder that has entries.
    if (change.folder_created) ::rmdir(path.parent_path().c_str());
    return qn::make_error(fmt::format("autologon: {}", r.error().message));
  }
  Restore restore;
  restore.manager = manager;
  restore.files.push_back(std::move(change));
  return restore;
}

// Can be run again after a failure part way: keys already removed or put back leave the text as it
// is, and such files are not rewritten.
Result<void> turn_off(const Writer& writer, const Restore& restore) {
  for (auto f = restore.files.rbegin(); f != restore.files.rend(); ++f) {
    const fs::path path = writer.root / f->path;
    auto now = read_text(path);
    if (!now) return qn::make_error(fmt::format("autologon: {}", now.error().message));
    // Gone since: nothing of ours is left in it.
    if (!*now) continue;
    std::string text = **now;
    // Reverse order is needed for added sections. In a new GDM file AutomaticLogin goes first,
    // then AutomaticLoginEnable, whose change added [daemon] and now finds it empty. The other way
    // round, the header would stay behind.
    for (auto k = f->keys.rbegin(); k != f->keys.rend(); ++k) text = undo_key(text, *k);
    // Deletes the file only if it was made by turn_on and nothing else is left in it; lines added
    // by others keep it.
    if (f->created && text.empty()) {
      // A file that vanished after it was read counts as removed.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return qn::make_error(fmt::format("autologon: {}: {}", path_text(path), platform::os_error_text(errno)));
      }
      // Only when empty: what others put there since stays.
      if (f->folder_created) ::rmdir(path.parent_path().c_str());
      continue;
    }
    // Nothing to undo, so the file is not replaced.
    if (text == **now) continue;
    if (auto r = write_config(writer, path, text); !r) return qn::make_error(fmt::format("autologon: {}", r.error().message));
  }
  return {};
}

fs::path login_file(const Writer& writer, const Restore& restore) {
  // A record without files gives an empty path, not the root.
  if (restore.files.empty()) return {};
  return writer.root / restore.files.back().path;
}

}  // namespace qn::host::autologon
