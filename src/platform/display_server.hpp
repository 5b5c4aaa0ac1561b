#pragma once
// Who serves an X display of this computer, and whether a program of root's
// may connect to it. Root's programs never connect to another user's X
// server: its settings manager names GTK modules that root's apps would
// load, and any client of it may read the keys root types. So whether a
// display is root's own is judged before any library connects to it, from
// what the kernel knows of the sockets the X library would reach.
//
// The X library (xcb, under Xlib, GTK and Chromium alike) reaches the local
// display N at the socket bound to the abstract name "/tmp/.X11-unix/XN"
// first, at the file /tmp/.X11-unix/XN only where nothing listens under that
// name, and over TCP last. Any user may bind an abstract name that nobody
// holds, and the file's folder is open to everyone: a display is root's
// only where a listening socket of root's holds the abstract name (no other
// can take it while it does) and the file, where there is one, is a socket
// of root's. Nothing connects to the display to judge it: the listener's
// maker is asked of the kernel's socket diagnostics.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qn::platform {

// The number of the X display that `display` names (DISPLAY's form
// "[host]:number[.screen]") when that display is this computer's: no host,
// or "unix". None for a display on another host (any other host name,
// "localhost" included, is reached over the network) and for a text not of
// that form. ":0", ":0.0" and "unix:0" are all display 0.
std::optional<std::uint32_t> local_display_number(std::string_view display);

// The user whose socket serves a display.
struct DisplayServer {
  std::uint32_t uid = 0;
  std::string user;  // the account's name; empty where the account database has none
  // The name, else "uid N": whom a message tells to run a command.
  std::string shown() const;
};

// Why a display is not root's own.
struct ForeignDisplay {
  enum class Kind {
    network,   // reached over the network, or not a display of this computer
    unserved,  // nothing holds its abstract name, and there is no file: nothing serves it here
    free_name, // nothing holds its abstract name, which any user may take, though its file is there
    other_user,  // a socket of another user's holds the name, or the file is another user's
    unknown,   // the kernel did not tell
  };
  Kind kind = Kind::network;
  // Who serves it, where a socket of another user's tells (other_user).
  std::optional<DisplayServer> server;
  // Why, naming the display as it was given: "display :5 is served by
  // alice (uid 1001)", "display 127.0.0.1:5 is reached over the network,
  // where any user may serve it", ...
  std::string text;
};

// Whether the X display that `display` names (DISPLAY's value) is root's
// own by the rule above: none when it is, else why not. A display of
// another host, or one reached over TCP on this one, is never root's: no
// socket there says whose it is. Blocking (the account database may be
// remote); connects to nothing.
std::optional<ForeignDisplay> foreign_display(std::string_view display);

}  // namespace qn::platform
