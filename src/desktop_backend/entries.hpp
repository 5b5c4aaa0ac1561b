#pragma once
// The apps of a freedesktop desktop: the desktop entries
// (applications/*.desktop under the XDG data folders), read by the
// desktop-entry rules: the [Desktop Entry] group, string escapes, shadowing of
// one desktop-file id by the folder of higher importance, and the Exec line
// with its quoting and field codes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

namespace qn::desktop_backend {

struct DesktopEntry {
  std::string id;    // the desktop-file id ("org.gtk.WidgetFactory3.desktop")
  std::string file;  // the file it was read from
  std::string type;
  std::string name;
  std::string exec;
  std::string try_exec;
  std::string path;  // the working folder
  std::string icon;
  bool hidden = false;
  bool no_display = false;
  bool terminal = false;
};

// The value of a string key with its escapes undone (\s \n \t \r \\).
std::string unescape_value(std::string_view v);

// The [Desktop Entry] group of a file's text; nullopt when the text has none.
// Only the keys above are read (a key's first occurrence counts; localised
// keys like Name[de] are left aside).
std::optional<DesktopEntry> parse_entry(std::string_view text);

// The argument vector of an entry's Exec line (its value already unescaped):
// quoting undone, field codes expanded for a start without files or URLs
// (%f %F %u %U and the deprecated codes vanish, %i gives "--icon" and the
// icon, %c the name, %k the entry's file, %% a percent sign). An error for
// an unclosed quote, an unknown field code or an empty line.
boost::system::result<std::vector<std::string>, std::string> parse_exec(std::string_view exec,
                                                                        const DesktopEntry& entry);

// The data folders in the order of importance: XDG_DATA_HOME (else
// ~/.local/share), then XDG_DATA_DIRS (else /usr/local/share:/usr/share).
// Relative entries of the variables are ignored, as the rules demand.
std::vector<std::string> data_dirs(const std::optional<std::string>& data_home,
                                   const std::optional<std::string>& data_dirs_var,
                                   const std::optional<std::string>& home);

// The absolute path of a program: itself when it holds a slash, else the
// first executable file of that name in the PATH folders.
std::optional<std::string> find_program(std::string_view program, std::string_view path_var);

// A folder whose desktop entries were not read, and why.
struct SkippedFolder {
  std::string folder;
  std::string why;
};

// Every desktop entry of the applications/ folders below `dirs`, one per
// desktop-file id (the first folder that has the id wins, also when its
// entry is hidden), sorted by id. Unreadable files are skipped.
//
// With `roots_only` (the worker runs as root, and starts the program an
// entry names with the entry's arguments), an entry is read only from where
// nobody but root may have put or changed it: the applications/ folder and
// each folder below it pass platform::check_root_folder, and the entry file
// platform::check_root_file. A folder that does not is not read, nor is a
// file that does not; each such folder is named once in `skipped` (when
// given) with why.
std::vector<DesktopEntry> read_entries(const std::vector<std::string>& dirs, bool roots_only = false,
                                       std::vector<SkippedFolder>* skipped = nullptr);

// An app the desktop can start: an application entry that is not Hidden and
// not a terminal program, whose TryExec program exists and whose Exec line
// reads. NoDisplay entries are kept (they start like any other) but are not
// `listed`.
struct StartableApp {
  std::string name;
  bool listed = true;
  std::string program;  // absolute path of the program, links resolved
  std::vector<std::string> args;
  std::string working_dir;
  std::string entry_file;
};
std::vector<StartableApp> startable_apps(const std::vector<DesktopEntry>& entries, std::string_view path_var);

}  // namespace qn::desktop_backend
