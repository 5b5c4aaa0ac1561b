#pragma once
// The login manager of a Linux computer (systemd-logind, org.freedesktop.login1
// on the system bus): the sessions it keeps and what it knows of each. The
// system bus is DBUS_SYSTEM_BUS_ADDRESS when set, else the standard socket.
// Each call opens its own connection, so any thread may call; a call waits
// at most a few seconds for logind.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qn::platform::logind {

// One session as logind describes it.
struct Session {
  std::string id;            // logind's own id: "2", "c1"
  std::uint32_t uid = 0;     // the user's id
  std::string user;          // the user's name
  std::string type;          // "x11", "wayland", "mir", "tty", "unspecified"
  std::string session_class;  // "user", "greeter", "lock-screen", "background"
  std::string display;       // the X display of an X11 session (":0"); empty otherwise
  std::string state;         // "online", "active", "closing"
  bool active = false;       // in the foreground of its seat
  bool locked = false;       // its screen locker says it is locked (LockedHint)
  bool remote = false;       // logged on from another computer
  std::uint32_t leader = 0;  // the process that opened the session
  // When the session started, in microseconds of CLOCK_MONOTONIC
  // (TimestampMonotonic); 0 when logind does not tell.
  std::uint64_t started_usec = 0;
  friend bool operator==(const Session&, const Session&) = default;
};

// Every session logind keeps, in its order. The error says why logind could
// not be asked (no system bus, logind not running, a refused call).
Result<std::vector<Session>> list_sessions();

// The session with logind's id `id`.
Result<Session> find_session(std::string_view id);

}  // namespace qn::platform::logind
