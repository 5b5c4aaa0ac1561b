#pragma once
// Autologon on Linux: the display manager logs the desktop user on at boot.
// GDM, LightDM and SDDM each do it from their own configuration, with no
// password (their PAM service for an automatic login asks for none), so no
// password is asked for or kept.
//
// The display manager in use is the one display-manager.service links to,
// else the one /etc/X11/default-display-manager names, else the only one
// whose configuration is present. Its automatic login is then set:
//   GDM      [daemon] AutomaticLoginEnable=true and AutomaticLogin=USER in
//            /etc/gdm3/daemon.conf (/etc/gdm/custom.conf where that is GDM's
//            file); GDM reads no drop-ins.
//   LightDM  [Seat:*] autologin-user=USER in the drop-in
//            /etc/lightdm/lightdm.conf.d/90-quarnel-autologon.conf.
//   SDDM     [Autologin] User=USER in the drop-in
//            /etc/sddm.conf.d/90-quarnel-autologon.conf.
// A main file that sets the key itself wins over every drop-in; the key is
// then changed there instead. In a file of the manager's only the keys named
// change; every other line (comments, order, blank lines) stays as it was.
//
// What was there before is kept in a Restore (stored root-only in the
// agent's state folder): the old line of each key or its absence, and the
// files and folder made. Undoing it gives back the files byte for byte when
// nobody changed them since; otherwise only the keys are put back.
//
// Every path is taken under `root` ("/" on the system; tests use a folder of
// their own). Files are written atomically, root's (the owner given) and 0644.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/write_atomic.hpp"

namespace qn::host::autologon {

enum class Manager : std::uint8_t { gdm, lightdm, sddm };

// "GDM", "LightDM", "SDDM".
std::string_view manager_name(Manager manager);
// The word stored in a Restore: "gdm", "lightdm", "sddm".
std::string_view manager_key(Manager manager);

// For messages: the display managers autologon can set up.
inline constexpr std::string_view kSupported = "GDM, LightDM and SDDM";

// The display manager in use under `root`. An unknown one, none, or several
// configured without a display-manager.service to choose, is an error naming
// the supported ones.
Result<Manager> detect(const std::filesystem::path& root);

// ---------------------------------------------------------------------------
// Key edits in an INI-style file (GLib key files, LightDM's and SDDM's
// configuration), as pure functions over the file's text.

// One key set, with what undoes it.
struct KeyChange {
  std::string section;
  std::string key;
  // The key's line as it was (without its line end); none when the key was
  // not set in the section.
  std::optional<std::string> previous;
  // The section was not there: its header was added at the end of the file.
  bool added_section = false;
  // The file did not end with a line end, and one was added before the section.
  bool added_line_end = false;
  friend bool operator==(const KeyChange&, const KeyChange&) = default;
};

struct Edited {
  std::string text;
  KeyChange change;
};

// Sets `key` to `value` in `section`: the last line that sets it there is
// replaced; without one, a line is added after the section's last line that
// is not blank;
// without the section, the header and the line are added at the end.
Edited set_key(std::string_view text, std::string_view section, std::string_view key, std::string_view value);

// Undoes one change: the key's line gets its old text back, or is removed
// (with the section's header when the change added it and nothing else is
// left in it).
std::string undo_key(std::string_view text, const KeyChange& change);

// The value of `key` in `section` (its last line there), if set.
std::optional<std::string> key_value(std::string_view text, std::string_view section, std::string_view key);

// ---------------------------------------------------------------------------
// Turning it on and off

struct FileChange {
  std::string path;  // relative to the root: "etc/gdm3/daemon.conf"
  bool created = false;
  bool folder_created = false;  // the file's folder was made for it
  std::vector<KeyChange> keys;  // in the order they were set
  friend bool operator==(const FileChange&, const FileChange&) = default;
};

struct Restore {
  Manager manager = Manager::gdm;
  std::vector<FileChange> files;
  friend bool operator==(const Restore&, const Restore&) = default;
};

std::string render_restore(const Restore& restore);
Result<Restore> parse_restore(std::string_view text);

struct Writer {
  std::filesystem::path root = "/";
  // Owner of the files written; none leaves them the writer's.
  std::optional<platform::FileOwner> owner = platform::FileOwner{0, 0};
};

// True when `account` can stand as a value in the managers' files: not
// empty, no blank, control character or character their syntax reads
// (# ; = [ ] \ and quotes).
bool fits_config(std::string_view account);

// Sets `manager`'s automatic login of `account`. An error leaves the files
// as they were, but for a file written before a later one failed, which the
// error names.
Result<Restore> turn_on(const Writer& writer, Manager manager, std::string_view account);

// Undoes a Restore, files in reverse order.
Result<void> turn_off(const Writer& writer, const Restore& restore);

// The file that holds the login (for the summary): the last of the Restore.
std::filesystem::path login_file(const Writer& writer, const Restore& restore);

}  // namespace qn::host::autologon
