// logind over the system bus with sd-bus: ListSessions, GetSession and the
// properties of each session object.
#include "platform/logind.hpp"

#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include "core/utf8.hpp"

namespace qn::platform::logind {

namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
// How long one call waits for logind (sd-bus would wait 25 s).
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

// Owns one connection. Copying is barred because two owners would release it twice; the release
// accepts null, so a Bus that was never opened can be destroyed too.
struct Bus {
  sd_bus* bus = nullptr;
  Bus() = default;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ~Bus() { sd_bus_flush_close_unref(bus); }
};

// Owns a reply. Strings read from it point into its memory, so whatever must outlive it has to be
// copied first.
struct Message {
  sd_bus_message* m = nullptr;
  Message() = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message() { sd_bus_message_unref(m); }
};

// Holds the error a call may fill in and frees its texts at the end of the scope; it starts out
// empty, as sd-bus requires of the one it is given.
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&e); }
};

// sd-bus returns failures as negative errno values, so the sign is turned: -2 is looked up as 2.
std::string errno_text(int negative) { return std::strerror(-negative); }

// The text of a failed call: the bus's error message, else the system's.
std::string call_error(const BusError& error, int r) {
  if (error.e.message != nullptr && *error.e.message != '\0') return utf8::lossy(error.e.message);
  if (error.e.name != nullptr) return utf8::lossy(error.e.name);
  return errno_text(r);
}

// Puts the parts in one line: "listing sessions" and "Access denied" give "logind: listing
// sessions: Access denied".
Error failed(std::string_view what, std::string why) { return make_error(fmt::format("logind: {}: {}", what, why)); }

Result<void> open(Bus& b) {
  // DBUS_SYSTEM_BUS_ADDRESS, else the standard socket.
  const int r = sd_bus_open_system(&b.bus);
  if (r < 0) return failed("the system bus cannot be reached", errno_text(r));
  // The limit belongs to the connection, so it holds for each method call made on it afterwards.
  sd_bus_set_method_call_timeout(b.bus, kCallTimeoutUsec);
  return {};
}

// The result is a copy, which stays valid after the message that held `s` is freed.
std::string text_of(const char* s) { return s == nullptr ? std::string() : utf8::lossy(s); }

// Reads the variant the message stands at into `out` when its type is
// `want`, else skips it. r < 0 on a broken message.
int read_string(sd_bus_message* m, const char* contents, std::string& out) {
  // This and the readers below must consume the whole variant in either case, or the next read
  // would start in the wrong place. A property of an unexpected type leaves `out` at its default
  // and is not an error.
  if (std::strcmp(contents, "s") != 0) return sd_bus_message_skip(m, "v");
  const char* s = nullptr;
  const int r = sd_bus_message_read(m, "v", "s", &s);
  if (r >= 0) out = text_of(s);
  return r;
}

int read_bool(sd_bus_message* m, const char* contents, bool& out) {
  if (std::strcmp(contents, "b") != 0) return sd_bus_message_skip(m, "v");
  // sd-bus stores a D-Bus boolean in an int; handing it the address of a bool would write past it.
  int b = 0;
  const int r = sd_bus_message_read(m, "v", "b", &b);
  if (r >= 0) out = b != 0;
  return r;
}

int read_u32(sd_bus_message* m, const char* contents, std::uint32_t& out) {
  if (std::strcmp(contents, "u") != 0) return sd_bus_message_skip(m, "v");
  std::uint32_t u = 0;
  const int r = sd_bus_message_read(m, "v", "u", &u);
  if (r >= 0) out = u;
  return r;
}

int read_u64(sd_bus_message* m, const char* contents, std::uint64_t& out) {
  // "t" is D-Bus's unsigned 64-bit integer, as "u" is the 32-bit one.
  if (std::strcmp(contents, "t") != 0) return sd_bus_message_skip(m, "v");
  std::uint64_t u = 0;
  const int r = sd_bus_message_read(m, "v", "t", &u);
  if (r >= 0) out = u;
  return r;
}

// User is (uo): the user's id and object.
int read_user(sd_bus_message* m, const char* contents, std::uint32_t& out) {
  if (std::strcmp(contents, "(uo)") != 0) return sd_bus_message_skip(m, "v");
  std::uint32_t uid = 0;
  // The object path isn't used, but the signature names both fields, so sd-bus needs a place for
  // each.
  const char* path = nullptr;
  const int r = sd_bus_message_read(m, "v", "(uo)", &uid, &path);
  if (r >= 0) out = uid;
  return r;
}

// The properties of one session object (Properties.GetAll).
Result<Session> session_at(sd_bus* bus, const char* path) {
  BusError error;
  Message reply;
  // GetAll fetches all properties in one round trip, as an array of entries that pair a name with
  // a variant. kSession is its argument, the interface whose properties are wanted.
  int r = sd_bus_call_method(bus, kService, path, "org.freedesktop.DBus.Properties", "GetAll", &error.e, &reply.m,
                             "s", kSession);
  if (r < 0) return failed(fmt::format("reading session {}", text_of(path)), call_error(error, r));
  // Properties the reply doesn't hold keep the defaults of Session.
  Session s;
  r = sd_bus_message_enter_container(reply.m, 'a', "{sv}");
  // `r` drives the loop: above 0 an entry was entered, 0 means the array is at its end, and below
  // 0 is an error, which also covers a failure to enter the array.
  while (r >= 0 && (r = sd_bus_message_enter_container(reply.m, 'e', "sv")) > 0) {
    const char* name = nullptr;
    r = sd_bus_message_read(reply.m, "s", &name);
    if (r < 0) break;
    char type = 0;
    const char* contents = nullptr;
    // Peeking does not move the read position. For a variant holding a string, `type` is 'v' and
    // `contents` is "s", which tells the readers whether they can take the value.
    r = sd_bus_message_peek_type(reply.m, &type, &contents);
    if (r < 0) break;
    if (type != 'v' || contents == nullptr) {
      // A reply of the wrong shape is reported like sd-bus's own errors, through the check after
      // the loop.
      r = -EBADMSG;
      break;
    }
    const std::string_view n = name == nullptr ? "" : name;
    if (n == "Id") {
      r = read_string(reply.m, contents, s.id);
    } else if (n == "Name") {
      r = read_string(reply.m, contents, s.user);
    } else if (n == "User") {
      r = read_user(reply.m, contents, s.uid);
    } else if (n == "Type") {
      r = read_string(reply.m, contents, s.type);
    } else if (n == "Class") {
      r = read_string(reply.m, contents, s.session_class);
    } else if (n == "Display") {
      r = read_string(reply.m, contents, s.display);
    } else if (n == "State") {
      r = read_string(reply.m, contents, s.state);
    } else if (n == "Active") {
      r = read_bool(reply.m, contents, s.active);
    } else if (n == "LockedHint") {
      r = read_bool(reply.m, contents, s.locked);
    } else if (n == "Remote") {
      r = read_bool(reply.m, contents, s.remote);
    } else if (n == "Leader") {
      r = read_u32(reply.m, contents, s.leader);
    } else if (n == "TimestampMonotonic") {
      r = read_u64(reply.m, contents, s.started_usec);
    } else {
      // Unknown properties are skipped, not ignored: leaving an entry fails while part of it is
      // unread.
      r = sd_bus_message_skip(reply.m, "v");
    }
    if (r < 0) break;
    r = sd_bus_message_exit_container(reply.m);
  }
  // Only a loop that ended normally leaves the array; after an error `r` must keep its first cause
  // for the message below.
  if (r >= 0) r = sd_bus_message_exit_container(reply.m);
  if (r < 0) return failed(fmt::format("reading session {}", text_of(path)), errno_text(r));
  return s;
}

}  // namespace

// Works in two passes over one connection: it collects the object paths from the list, then asks
// for each session's properties. An error in the list itself fails the call, unlike an error in a
// single session.
Result<std::vector<Session>> list_sessions() {
  Bus b;
  if (auto opened = open(b); !opened) return opened.error();
  BusError error;
  Message reply;
  int r = sd_bus_call_method(b.bus, kService, kManagerPath, kManager, "ListSessions", &error.e, &reply.m, "");
  if (r < 0) return failed("listing sessions", call_error(error, r));
  // Strings of its own, since the paths read below point into the reply.
  std::vector<std::string> paths;
  r = sd_bus_message_enter_container(reply.m, 'a', "(susso)");
  if (r >= 0) {
    const char* id = nullptr;
    std::uint32_t uid = 0;
    const char* user = nullptr;
    const char* seat = nullptr;
    const char* path = nullptr;
    // Each element holds id, uid, user, seat and object path, but only the path is kept, as
    // session_at reads the rest afresh. The read returns 0 at the end of the array.
    while ((r = sd_bus_message_read(reply.m, "(susso)", &id, &uid, &user, &seat, &path)) > 0) {
      paths.emplace_back(path == nullptr ? "" : path);
    }
  }
  if (r >= 0) r = sd_bus_message_exit_container(reply.m);
  if (r < 0) return failed("listing sessions", errno_text(r));
  std::vector<Session> out;
  for (const auto& path : paths) {
    // A session that ended since the list was made is left out.
    auto s = session_at(b.bus, path.c_str());
    if (s) out.push_back(std::move(*s));
  }
  return out;
}

Result<Session> find_session(std::string_view id) {
  Bus b;
  if (auto opened = open(b); !opened) return opened.error();
  BusError error;
  Message reply;
  // sd-bus takes a C string, and a string_view need not end in NUL.
  const std::string name(id);
  int r = sd_bus_call_method(b.bus, kService, kManagerPath, kManager, "GetSession", &error.e, &reply.m, "s",
                             name.c_str());
  if (r < 0) return failed(fmt::format("session {}", utf8::lossy(name)), call_error(error, r));
  const char* path = nullptr;
  r = sd_bus_message_read(reply.m, "o", &path);
  if (r < 0) return failed(fmt::format("session {}", utf8::lossy(name)), errno_text(r));
  // `path` still points into `reply`, which lives until this call has returned.
  return session_at(b.bus, path);
}

}  // namespace qn::platform::logind
