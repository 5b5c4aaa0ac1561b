// Sessions from logind: its facts mapped to session states, the session's
// graphical environment for a program started in it, and the login records
// where logind does not answer. logind is python3-dbusmock's, on a bus of the
// test's own.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "platform/logind.hpp"
#include "platform/session.hpp"
#include "support/child_process.hpp"
#include "support/logind_mock.hpp"
#include "support/proc.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"
#include "support/log_capture.hpp"

namespace qn::platform::session {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qn::testing::LogindMock;

// Feeds made-up facts to the session code, first as plain values and then through a mocked logind.
// The early tests give hand-built sessions, ids and path facts to the mapping functions and
// compare the results. The later ones start real processes with a known environment, name one as
// the session's leader in the mock, ask for the session's token and look at which of the leader's
// values came through. The leader must be running its program before the token is asked for, so
// wait_for_environment comes in between. The last test takes the bus away and expects the login
// records.
logind::Session x11(std::string id, bool active, bool locked) {
  logind::Session s;
  s.id = std::move(id);
  s.uid = 1000;
  s.user = "kiosk";
  s.type = "x11";
  s.session_class = "user";
  s.display = ":0";
  s.state = active ? "active" : "online";
  s.active = active;
  s.locked = locked;
  s.leader = 42;
  return s;
}

// The state follows from several facts together: a usable X11 session is Active or Disconnected by
// its active flag, while a session of another kind or one that is closing is Other, with the
// reason in detail. Being locked does not change the state.
TEST(SessionsFromLogind, FactsToStates) {
  struct Case {
    std::string what;
    logind::Session session;
    SessionState state;
    std::optional<bool> locked;
    std::string detail;
  };
  // The session is taken by value, so a row changes its own copy and the other rows still start
  // from x11().
  auto with = [](logind::Session s, auto change) {
    change(s);
    return s;
  };
  const std::string need_x11 = "; desktop journeys need an X11 session";
  const std::vector<Case> cases = {
      {"active", x11("2", true, false), SessionState::Active, false, ""},
      {"locked", x11("2", true, true), SessionState::Active, true, ""},
      {"another session has the seat", x11("2", false, false), SessionState::Disconnected, false, ""},
      {"remote, its client gone", with(x11("5", false, false), [](auto& s) { s.remote = true; }),
       SessionState::Disconnected, false, ""},
      {"no type but a display", with(x11("2", true, false), [](auto& s) { s.type = "unspecified"; }),
       SessionState::Active, false, ""},
      {"wayland", with(x11("2", true, false), [](auto& s) { s.type = "wayland"; }), SessionState::Other, false,
       "a Wayland session" + need_x11},
      {"a text console", with(x11("2", true, false),
                              [](auto& s) {
                                s.type = "tty";
                                // The display goes together with the type, as a text console has
                                // none.
                                s.display.clear();
                              }),
       SessionState::Other, false, "a text console" + need_x11},
      {"ssh", with(x11("7", true, false),
                   [](auto& s) {
                     s.type = "unspecified";
                     // Clearing the display is what makes this row differ: the same type with a
                     // display, further up, is still taken as an X11 session and is Active.
                     s.display.clear();
                   }),
       SessionState::Other, false, "a unspecified session without an X display" + need_x11},
      {"closing", with(x11("2", false, false), [](auto& s) { s.state = "closing"; }), SessionState::Other, false,
       "closing (its user has logged off)"},
  };
  // User, id, uid and leader have to come through unchanged in every row, also where the session
  // cannot be used.
  for (const auto& c : cases) {
    const UserSession s = session_from_logind(c.session);
    EXPECT_EQ(s.state, c.state) << c.what;
    EXPECT_EQ(s.locked, c.locked) << c.what;
    EXPECT_EQ(s.detail, c.detail) << c.what;
    EXPECT_EQ(s.user, "kiosk") << c.what;
    EXPECT_EQ(s.name, c.session.id) << c.what;
    EXPECT_EQ(s.uid, std::optional<std::uint32_t>(1000)) << c.what;
    EXPECT_EQ(s.leader, 42u) << c.what;
  }
}

TEST(SessionsFromLogind, SessionNumbers) {
  // A plain decimal id keeps its value, so the number a caller sees is the one logind shows.
  EXPECT_EQ(session_number("2"), 2u);
  EXPECT_EQ(session_number("4711"), 4711u);
  // Ids that are no small number get one with the top bit set, the same
  // each time and told apart from each other.
  std::set<std::uint32_t> seen;
  // 2147483648 is 0x80000000, the first value that needs the top bit itself, so it counts as no
  // small number. The empty id and -1 are no plain numbers either, and c1 and c10 check that ids
  // sharing a beginning stay apart.
  for (const char* id : {"c1", "c2", "c10", "", "2147483648", "-1"}) {
    const std::uint32_t n = session_number(id);
    EXPECT_NE(n & 0x80000000u, 0u) << id;
    EXPECT_EQ(n, session_number(id)) << id;
    seen.insert(n);
  }
  // Six ids went in, so six different numbers mean that no two of them fell together.
  EXPECT_EQ(seen.size(), 6u);
}

// Places as a fake SessionPlaces answers them: what the user finds at a
// path, and the owners of abstract sockets.
struct Places {
  // Both maps have defaults, so a table row can give the paths alone, or nothing for a machine
  // where no place exists.
  Places(std::map<std::string, PlaceFacts> paths = {}, std::map<std::string, std::uint32_t> abstract = {})
      : paths(std::move(paths)), abstract(std::move(abstract)) {}
  std::map<std::string, PlaceFacts> paths;
  std::map<std::string, std::uint32_t> abstract;
  // The two lookups capture this, so the Places object has to outlive the SessionPlaces it hands
  // out. In the test below the rows live in the table for the whole loop.
  SessionPlaces places() const {
    SessionPlaces p;
    // A path that is not in the map gives nullopt, which stands for missing as well as for out of
    // the user's reach.
    p.at = [this](const std::string& path) -> std::optional<PlaceFacts> {
      const auto it = paths.find(path);
      if (it == paths.end()) return std::nullopt;
      return it->second;
    };
    p.abstract_socket_owner = [this](const std::string& name) -> std::optional<std::uint32_t> {
      const auto it = abstract.find(name);
      if (it == abstract.end()) return std::nullopt;
      return it->second;
    };
    return p;
  }
};

constexpr auto kFolder = PlaceFacts::Kind::folder;
constexpr auto kSocket = PlaceFacts::Kind::socket;
constexpr auto kFile = PlaceFacts::Kind::file;

// A value from the leader is taken when the place it names passes the checks on kind, owner and,
// for the runtime folder, mode. Otherwise the usual place is tried under the same checks, and if
// that fails too the variable is left out. The lookups are fakes, so no row touches the real file
// system.
TEST(SessionsFromLogind, GraphicalEnvironment) {
  UserToken token;
  token.name = "kiosk";
  token.uid = 1000;
  token.home = "/home/kiosk";
  UserSession session;
  session.name = "2";
  session.display = ":0";
  struct Case {
    std::string what;
    Environment leader;
    Places places;
    Environment expected;
  };
  // The user's runtime folder, bus and files where a desktop login puts them.
  const std::map<std::string, PlaceFacts> usual = {
      {"/run/user/1000", {kFolder, 1000, 0700}},
      {"/run/user/1000/bus", {kSocket, 1000, 0666}},
      {"/run/user/1000/gdm/Xauthority", {kFile, 1000, 0600}},
      {"/home/kiosk/.Xauthority", {kFile, 1000, 0600}},
  };
  // Entries in more replace the usual ones of the same path. Giving /run/user/1000 the owner 0,
  // for example, spoils the usual runtime folder and leaves the rest of the map as it was.
  auto with = [&usual](std::map<std::string, PlaceFacts> more) {
    auto all = usual;
    for (auto& [k, v] : more) all[k] = v;
    return all;
  };
  const Environment session_ids = {{"XDG_SESSION_ID", "2"}, {"XDG_SESSION_TYPE", "x11"}};
  // The comparison goes by order too, so the expected list is built in the order of the result:
  // DISPLAY, then the places, then the session's id and type.
  auto expect = [&session_ids](Environment places) {
    Environment e = {{"DISPLAY", ":0"}};
    e.insert(e.end(), places.begin(), places.end());
    e.insert(e.end(), session_ids.begin(), session_ids.end());
    return e;
  };
  // GDM's Xauthority is expected although the home folder has a valid one as well: the one in the
  // runtime folder comes first.
  const Environment usual_env = expect({{"XDG_RUNTIME_DIR", "/run/user/1000"},
                                        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
                                        {"XAUTHORITY", "/run/user/1000/gdm/Xauthority"}});
  // Most refused rows give the bad value a place that would otherwise pass, so that one rule alone
  // decides. The relative paths b, run and xauth exist with the right owner, and so does a socket
  // named /tmp/my%2, whose escape is cut short. In the accepted list of addresses %20 is decoded
  // for the lookup of "/tmp/my bus", while the variable keeps its escaped text. When the usual
  // runtime folder fails, its bus and GDM's Xauthority fall with it, and the home's Xauthority is
  // what remains.
  const std::vector<Case> cases = {
      {"the leader tells all; its other variables stay out",
       {{"DISPLAY", ":9"},
        {"XAUTHORITY", "/run/user/1000/xauth_x"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/b"},
        {"XDG_RUNTIME_DIR", "/run/user/1000"},
        {"LANG", "de_CH.UTF-8"},
        {"LC_TIME", "C"},
        {"XDG_DATA_DIRS", "/usr/share"},
        {"LD_PRELOAD", "/tmp/evil.so"},
        {"QUARNEL_SECRET_PASSWORD", "hunter2"},
        {"PATH", "/tmp/bin"}},
       {{{"/run/user/1000", {kFolder, 1000, 0700}},
         {"/run/user/1000/xauth_x", {kFile, 1000, 0600}},
         {"/tmp/b", {kSocket, 1000, 0777}}}},
       {{"DISPLAY", ":0"},
        {"XDG_RUNTIME_DIR", "/run/user/1000"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/b"},
        {"XAUTHORITY", "/run/user/1000/xauth_x"},
        {"XDG_SESSION_ID", "2"},
        {"XDG_SESSION_TYPE", "x11"},
        {"XDG_DATA_DIRS", "/usr/share"},
        {"LANG", "de_CH.UTF-8"},
        {"LC_TIME", "C"}}},
      {"nothing from the leader: where a desktop login puts them (GDM)", {}, {usual}, usual_env},
      {"nothing from the leader, no bus, the home's Xauthority",
       {},
       {{{"/run/user/1000", {kFolder, 1000, 0700}}, {"/home/kiosk/.Xauthority", {kFile, 1000, 0600}}}},
       expect({{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"XAUTHORITY", "/home/kiosk/.Xauthority"}})},
      {"nothing there at all", {}, {}, expect({})},
      // The runtime folder: the user's own, closed to everyone else.
      {"the leader's runtime folder is another user's: the usual one",
       {{"XDG_RUNTIME_DIR", "/run/user/1001"}},
       {with({{"/run/user/1001", {kFolder, 1001, 0700}}, {"/run/user/1001/bus", {kSocket, 1001, 0666}}})},
       usual_env},
      {"the leader's runtime folder is open to others: the usual one",
       {{"XDG_RUNTIME_DIR", "/tmp/run"}},
       {with({{"/tmp/run", {kFolder, 1000, 0755}}, {"/tmp/run/bus", {kSocket, 1000, 0666}}})},
       usual_env},
      {"the leader's runtime folder is a file", {{"XDG_RUNTIME_DIR", "/tmp/run"}},
       {with({{"/tmp/run", {kFile, 1000, 0700}}})}, usual_env},
      {"a relative runtime folder", {{"XDG_RUNTIME_DIR", "run"}}, {with({{"run", {kFolder, 1000, 0700}}})},
       usual_env},
      {"the usual runtime folder open to its group: neither it nor its bus or Xauthority",
       {},
       {{{"/run/user/1000", {kFolder, 1000, 0750}},
         {"/run/user/1000/bus", {kSocket, 1000, 0666}},
         {"/run/user/1000/gdm/Xauthority", {kFile, 1000, 0600}}}},
       expect({})},
      {"the usual runtime folder is root's", {}, {with({{"/run/user/1000", {kFolder, 0, 0700}}})},
       expect({{"XAUTHORITY", "/home/kiosk/.Xauthority"}})},
      // The bus: unix sockets of the user's only.
      {"the leader's bus is another user's socket: the usual one",
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/theirs"}},
       {with({{"/tmp/theirs", {kSocket, 1001, 0777}}})},
       usual_env},
      {"the leader's bus is a file of the user's", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/mine"}},
       {with({{"/tmp/mine", {kFile, 1000, 0600}}})}, usual_env},
      {"the leader's bus is not there", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/gone"}}, {usual}, usual_env},
      {"the leader's bus is a relative path", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=b"}},
       {with({{"b", {kSocket, 1000, 0777}}})}, usual_env},
      {"the leader's bus is over tcp", {{"DBUS_SESSION_BUS_ADDRESS", "tcp:host=127.0.0.1,port=4444"}}, {usual},
       usual_env},
      {"the leader's bus is a program to run",
       {{"DBUS_SESSION_BUS_ADDRESS", "unixexec:path=/bin/sh,argv1=-c,argv2=x"}}, {usual}, usual_env},
      {"the leader's bus is a folder a server would listen in",
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:tmpdir=/tmp"}}, {usual}, usual_env},
      {"the leader's bus names a path twice",
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/mine,path=/tmp/theirs"}},
       {with({{"/tmp/mine", {kSocket, 1000, 0777}}, {"/tmp/theirs", {kSocket, 1001, 0777}}})}, usual_env},
      {"one of the leader's bus addresses is another user's",
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/mine;unix:path=/tmp/theirs"}},
       {with({{"/tmp/mine", {kSocket, 1000, 0777}}, {"/tmp/theirs", {kSocket, 1001, 0777}}})}, usual_env},
      {"the leader's bus addresses, escaped, all the user's",
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/my%20bus,guid=0f;unix:abstract=/tmp/dbus-x"}},
       {with({{"/tmp/my bus", {kSocket, 1000, 0777}}}), {{"/tmp/dbus-x", 1000}}},
       expect({{"XDG_RUNTIME_DIR", "/run/user/1000"},
               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/my%20bus,guid=0f;unix:abstract=/tmp/dbus-x"},
               {"XAUTHORITY", "/run/user/1000/gdm/Xauthority"}})},
      {"the leader's abstract bus is the user's", {{"DBUS_SESSION_BUS_ADDRESS", "unix:abstract=/tmp/dbus-x,guid=0f"}},
       {usual, {{"/tmp/dbus-x", 1000}}},
       expect({{"XDG_RUNTIME_DIR", "/run/user/1000"},
               {"DBUS_SESSION_BUS_ADDRESS", "unix:abstract=/tmp/dbus-x,guid=0f"},
               {"XAUTHORITY", "/run/user/1000/gdm/Xauthority"}})},
      {"the leader's abstract bus is another user's", {{"DBUS_SESSION_BUS_ADDRESS", "unix:abstract=/tmp/dbus-x"}},
       {usual, {{"/tmp/dbus-x", 1001}}}, usual_env},
      {"the leader's abstract bus is not listening", {{"DBUS_SESSION_BUS_ADDRESS", "unix:abstract=/tmp/dbus-y"}},
       {usual, {{"/tmp/dbus-x", 1000}}}, usual_env},
      {"a bad escape in the leader's bus", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/my%2"}},
       {with({{"/tmp/my%2", {kSocket, 1000, 0777}}})}, usual_env},
      {"the usual bus is another user's", {}, {with({{"/run/user/1000/bus", {kSocket, 1001, 0666}}})},
       expect({{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"XAUTHORITY", "/run/user/1000/gdm/Xauthority"}})},
      // The X authority file: a regular file of the user's.
      {"the leader's Xauthority is another user's: the usual one", {{"XAUTHORITY", "/home/other/.Xauthority"}},
       {with({{"/home/other/.Xauthority", {kFile, 1001, 0644}}})}, usual_env},
      {"the leader's Xauthority is out of the user's reach", {{"XAUTHORITY", "/root/xauth"}}, {usual}, usual_env},
      {"the leader's Xauthority is a folder", {{"XAUTHORITY", "/tmp/x"}},
       {with({{"/tmp/x", {kFolder, 1000, 0700}}})}, usual_env},
      {"a relative Xauthority", {{"XAUTHORITY", "xauth"}}, {with({{"xauth", {kFile, 1000, 0600}}})}, usual_env},
      {"GDM's Xauthority is another user's: the home's", {},
       {with({{"/run/user/1000/gdm/Xauthority", {kFile, 0, 0644}}})},
       expect({{"XDG_RUNTIME_DIR", "/run/user/1000"},
               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
               {"XAUTHORITY", "/home/kiosk/.Xauthority"}})},
  };
  for (const auto& c : cases) {
    // The session's own display :0 wins over the leader's :9 in the first row, and no variable
    // outside the expected list may appear, so LD_PRELOAD or PATH from a leader would fail here.
    EXPECT_EQ(graphical_environment(session, token, c.leader, c.places.places()), c.expected) << c.what;
  }
  // Without a display of its own the session takes the leader's.
  session.display.clear();
  const auto env = graphical_environment(session, token, {{"DISPLAY", ":3"}}, SessionPlaces{});
  // DISPLAY stands first in the result, so looking at the front entry is enough.
  EXPECT_EQ(env.front(), (std::pair<std::string, std::string>("DISPLAY", ":3")));
}

// The name comes from the effective uid, the same one the tests give to the mock, so that user
// name and uid of a mocked session belong together.
std::string my_name() { return ::getpwuid(::geteuid())->pw_name; }

// One user has two sessions, and the lookup by name has to choose. It is repeated after every
// change in the mock, so an answer remembered from an earlier call would show.
TEST(SessionsFromLogind, ListedFoundLockedAndRemoved) {
  LogindMock logind;
  const std::string me = my_name();
  logind.add_session("2", ::geteuid(), me, true);
  // This makes session 2 the one that can be driven; c3 is Wayland and must not be chosen while 2
  // is there.
  logind.update("2", {{"Type", std::string("x11")}, {"Display", std::string(":7")}});
  logind.add_session("c3", ::geteuid(), me, false);
  logind.update("c3", {{"Type", std::string("wayland")}});

  const auto list = session_list();
  EXPECT_EQ(list.source, SessionSource::login_manager);
  ASSERT_EQ(list.sessions.size(), 2u);
  auto found = find_user_session(me);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, 2u);
  EXPECT_EQ(found->name, "2");
  EXPECT_EQ(found->user, me);
  EXPECT_EQ(found->display, ":7");
  EXPECT_EQ(found->state, SessionState::Active);
  EXPECT_EQ(found->locked, std::optional<bool>(false));

  logind.set_locked("2", true);
  found = find_user_session(me);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->locked, std::optional<bool>(true));
  // The lookup by logind's own id has to agree with the lookup by user about the lock.
  auto one = logind::find_session("2");
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_TRUE(one->locked);

  // With the X11 session gone, only the Wayland one is left: there, but not one to drive.
  logind.remove_session("2");
  found = find_user_session(me);
  ASSERT_TRUE(found);
  // The id c3 is no number, so the expected id is the derived one with the top bit set.
  EXPECT_EQ(found->id, session_number("c3"));
  EXPECT_EQ(found->state, SessionState::Other);
  EXPECT_EQ(found->detail, "a Wayland session; desktop journeys need an X11 session");
  logind.remove_session("c3");
  // With both sessions removed, finding nothing is the right answer, not the last one known.
  EXPECT_FALSE(find_user_session(me));
  EXPECT_FALSE(logind::find_session("2"));
}

// A named variable of an environment.
std::optional<std::string> value_of(const Environment& env, const std::string& name) {
  for (const auto& [k, v] : env) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// Waits until a process runs its program with `marker` in its environment.
void wait_for_environment(pid_t pid, const std::string& marker) {
  // Between fork and exec a child still shows its parent's environment in /proc, so a look that
  // comes too early would read the wrong one. The wait lasts at most 500 times 10 ms, 5 seconds,
  // and then returns without failing; the expectations that follow have to notice.
  for (int i = 0; i < 500 && qn::testing::read_proc_file("/proc/" + std::to_string(pid) + "/environ").find(marker) ==
                                 std::string::npos;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
}

// A unix socket file at `path`, owned by `uid`.
void make_socket_file(const fs::path& path, std::uint32_t uid, std::uint32_t gid) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and one byte is held back, so the path stays terminated even if it had
  // to be cut.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // It is bind that creates the file. The file stays after the descriptor is closed, with nobody
  // listening, and the tests still expect such a bus to be taken: its file and owner count, not a
  // connection.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
}

// A listening abstract unix socket, owned by `uid`, closed when it goes.
class AbstractSocket {
 public:
  AbstractSocket(const std::string& name, std::uint32_t uid, std::uint32_t gid) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A first byte of zero marks an abstract name, so the text starts at the second byte; the zero
    // comes from clearing the address above.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // Every byte within the length belongs to an abstract name, so passing the size of the whole
    // struct would bind a name padded with zeros. With sun_path at offset 2, a name of 10 bytes
    // gives 2 + 1 + 10 = 13.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    // A socket's owner is its inode's: changing it changes what the kernel
    // tells of the socket.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), size) == 0 && ::listen(fd_, 1) == 0 &&
          (uid == ::geteuid() || ::fchown(fd_, uid, gid) == 0);
  }
  ~AbstractSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  AbstractSocket(const AbstractSocket&) = delete;
  AbstractSocket& operator=(const AbstractSocket&) = delete;
  // ASSERT cannot be used in a constructor, so a failure is kept here and the test has to ask for
  // it before it relies on the socket.
  bool ok() const { return ok_; }

 private:
  // The name exists as long as this descriptor is open; there is no file to remove afterwards.
  int fd_ = -1;
  bool ok_ = false;
};

// A user's places in a folder of the test that everyone may enter: a
// runtime folder of the user's (0700) with its bus socket, and an X
// authority file of the user's.
struct UserPlaces {
  // The order of these members matters: the paths below are built from tmp, and bus from runtime,
  // and members are initialised in the order they are declared.
  qn::testing::TempDir tmp{"qn-session-places"};
  fs::path runtime = tmp.path() / "run";
  fs::path bus = runtime / "bus";
  fs::path xauthority = tmp.path() / "xauth";
  UserPlaces(std::uint32_t uid, std::uint32_t gid) {
    // Places are looked at as the session's user, and another account could not get past a folder
    // closed to it, whoever owns the things inside.
    fs::permissions(tmp.path(), fs::perms(0755));
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms(0700));
    // Giving a file to one's own uid and gid needs no privilege, so tests that use their own
    // account run without root.
    EXPECT_EQ(::chown(runtime.c_str(), uid, gid), 0);
    make_socket_file(bus, uid, gid);
    tmp.write("xauth", "cookie");
    fs::permissions(xauthority, fs::perms(0600));
    EXPECT_EQ(::chown(xauthority.c_str(), uid, gid), 0);
  }
  // What a desktop login gives the session's first process, and what must
  // not reach a program started in the session.
  Environment leader_env() const {
    // DISPLAY=:9 serves two ends: it is the marker the tests wait for, and it differs from the
    // display the mocked session may have, which shows whose value won.
    return {{"DISPLAY", ":9"},
            {"XAUTHORITY", xauthority.string()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus.string()},
            {"XDG_RUNTIME_DIR", runtime.string()},
            {"LANG", "C.UTF-8"},
            {"QUARNEL_SECRET_A", "hunter2"},
            {"LD_PRELOAD", "/tmp/qn-evil.so"}};
  }
};

// A child's environment is passed as NAME=value strings.
std::vector<std::string> env_lines(const Environment& env) {
  std::vector<std::string> lines;
  for (const auto& [k, v] : env) lines.push_back(k + "=" + v);
  return lines;
}

// This is the clock of logind's TimestampMonotonic, in the same unit. The seconds are widened
// before they are multiplied: 12 s and 345678900 ns give 12345678.
std::uint64_t monotonic_usec() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
}

// Goes the whole way from a leader's real environment to the one a program started in the session
// would get. Leader and session belong to the account running the test, so no root is needed.
TEST(SessionsFromLogind, TokenOfASessionCarriesItsEnvironment) {
  LogindMock logind;
  const std::string me = my_name();
  const UserPlaces places(::geteuid(), ::getegid());
  // The session's first process, the user's own.
  qn::testing::ChildOptions leader_options;
  leader_options.argv = {"/bin/sleep", "60"};
  leader_options.env = env_lines(places.leader_env());
  qn::testing::ChildProcess leader(std::move(leader_options));
  // Without this wait the token could be made from the environment the child had before exec,
  // which is the test's own.
  wait_for_environment(leader.pid(), "DISPLAY=:9");
  logind.add_session("4", ::geteuid(), me, true);
  logind.update("4", {{"Type", std::string("x11")},
                      {"Display", std::string(":5")},
                      {"Leader", static_cast<std::uint32_t>(leader.pid())}});

  auto token = session_user_token(4);
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(token->uid, ::geteuid());
  EXPECT_EQ(token->name, me);
  // The full environment joins the account's variables, such as USER, with those taken from the
  // session; the checks further down look at session_env alone.
  const Environment env = user_environment(*token);
  auto value = [&](const std::string& name) { return value_of(env, name); };
  // The display logind tells, :5, has to win over the leader's :9.
  EXPECT_EQ(value("DISPLAY"), ":5");
  EXPECT_EQ(value("XAUTHORITY"), places.xauthority.string());
  EXPECT_EQ(value("DBUS_SESSION_BUS_ADDRESS"), "unix:path=" + places.bus.string());
  EXPECT_EQ(value("XDG_RUNTIME_DIR"), places.runtime.string());
  EXPECT_EQ(value("XDG_SESSION_ID"), "4");
  EXPECT_EQ(value("LANG"), "C.UTF-8");
  // The same logind for the program started there.
  EXPECT_EQ(value("DBUS_SYSTEM_BUS_ADDRESS"), logind.address());
  EXPECT_EQ(value("USER"), me);
  EXPECT_FALSE(value("QUARNEL_SECRET_A"));
  EXPECT_FALSE(value("LD_PRELOAD"));

  // A leader that has gone: nothing of it, the user's runtime folder where it is one.
  logind.update("4", {{"Leader", std::uint32_t{0}}});
  token = session_user_token(4);
  ASSERT_TRUE(token);
  EXPECT_FALSE(value_of(token->session_env, "LANG"));
  EXPECT_FALSE(value_of(token->session_env, "XAUTHORITY") == places.xauthority.string());
  const auto runtime = value_of(token->session_env, "XDG_RUNTIME_DIR");
  // Whether the machine has a usual runtime folder for this user is not known, so a missing value
  // passes, but any value has to be that folder.
  if (runtime) {
    EXPECT_EQ(*runtime, "/run/user/" + std::to_string(::geteuid()));
  }
  // An unknown session number is reported as ENOENT, which is errno 2.
  EXPECT_EQ(session_user_token(5).error().text(), "No such file or directory (os error 2)");
}

// The leader's process registered its session, so it was running when the
// session began: a process of the user's that is younger than the session
// (one that took the id of a leader that has ended), or a session whose
// start logind does not tell, gives nothing of its environment.
TEST(SessionsFromLogind, ALeaderYoungerThanItsSessionGivesNothing) {
  LogindMock logind;
  const std::string me = my_name();
  const UserPlaces places(::geteuid(), ::getegid());
  // Taken before the leader is started, so the leader's start cannot lie before this moment.
  const std::uint64_t before = monotonic_usec();
  qn::testing::ChildOptions leader_options;
  leader_options.argv = {"/bin/sleep", "60"};
  leader_options.env = env_lines(places.leader_env());
  qn::testing::ChildProcess leader(std::move(leader_options));
  wait_for_environment(leader.pid(), "DISPLAY=:9");
  logind.add_session("4", ::geteuid(), me, true);
  logind.update("4", {{"Type", std::string("x11")}, {"Leader", static_cast<std::uint32_t>(leader.pid())}});
  struct Case {
    std::string what;
    std::uint64_t session_started;
    bool taken;
  };
  // With the common 100 ticks a second a start time is rounded down by up to 10 ms, so 100 ms is
  // ample room for the leader to count as younger. The second row lies a second ahead of now, when
  // the leader is already running, and 0 stands for a start that is not told.
  const std::vector<Case> cases = {
      // A tenth of a second before: a process's start is counted in whole ticks, rounded down.
      {"the session started before its leader", before - 100'000, false},
      {"the session started a second after its leader", monotonic_usec() + 1'000'000, true},
      {"the session's start is not told", 0, false},
  };
  for (const auto& c : cases) {
    // The leader and its environment stay the same through the loop; the start time alone changes,
    // so it alone can explain a different result.
    logind.update("4", {{"TimestampMonotonic", c.session_started}});
    const auto token = session_user_token(4);
    ASSERT_TRUE(token) << c.what;
    EXPECT_EQ(value_of(token->session_env, "LANG").has_value(), c.taken) << c.what;
    // A refused value may be replaced by the usual place, so the check is that it is not the
    // leader's, not that the variable is missing.
    EXPECT_EQ(value_of(token->session_env, "XAUTHORITY") == places.xauthority.string(), c.taken) << c.what;
    EXPECT_EQ(value_of(token->session_env, "XDG_RUNTIME_DIR") == places.runtime.string(), c.taken) << c.what;
  }
}

// A process of an account other than the session's, given as the session's
// leader (its id reused, or logind's word taken for it), gives nothing of
// its environment: neither that account's bus nor its other variables.
TEST(SessionsFromLogind, ALeaderOfAnotherAccountGivesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "a process of another account needs root to start";
  qn::testing::TestAccount other("qntleadowner");
  ASSERT_TRUE(other) << "useradd failed for " << other.name();
  LogindMock logind;
  const std::string me = my_name();
  // The other account's process, with that account's places.
  const UserPlaces theirs(other.uid(), other.gid());
  auto token = user_token(other.name());
  ASSERT_TRUE(token);
  // The other account's process gets its variables through the token, so its /proc entry shows
  // them as a real leader's would.
  token->session_env = theirs.leader_env();
  auto started = spawn_as_user(*token, "/bin/sleep", {"60"});
  ASSERT_TRUE(started) << started.error().text();
  // Ends the other account's process also when an ASSERT leaves the test early. It refers to the
  // handle inside started, so it has to be declared after it and is destroyed before it.
  struct End {
    ProcessHandle& p;
    ~End() { terminate_process(std::move(p)); }
  } end{started->process};
  const auto their_pid = static_cast<pid_t>(started->process.native());
  wait_for_environment(their_pid, "DISPLAY=:9");
  // Root's process, with root's places.
  const UserPlaces mine(0, 0);
  qn::testing::ChildOptions mine_options;
  mine_options.argv = {"/bin/sleep", "60"};
  mine_options.env = env_lines(mine.leader_env());
  qn::testing::ChildProcess my_leader(std::move(mine_options));
  wait_for_environment(my_leader.pid(), "DISPLAY=:9");

  struct Case {
    std::string what;
    std::uint32_t session_uid;
    std::string session_user;
    pid_t leader;
    // Whose values would show up if this leader's environment were taken.
    const UserPlaces* leader_places;
    bool taken;
  };
  // The first row is the control: the same process that is refused for root's session is accepted
  // for its own account's.
  const std::vector<Case> cases = {
      {"the account's own process", other.uid(), other.name(), their_pid, &theirs, true},
      {"root's session led by the account's process", 0, me, their_pid, &theirs, false},
      {"the account's session led by root's process", other.uid(), other.name(), my_leader.pid(), &mine, false},
  };
  for (const auto& c : cases) {
    logind.add_session("6", c.session_uid, c.session_user, true);
    logind.update("6", {{"Type", std::string("x11")}, {"Leader", static_cast<std::uint32_t>(c.leader)}});
    const auto got = session_user_token(6);
    // Removed before the ASSERT, so that a failing row leaves no session behind and the next row
    // can add id 6 again with another uid.
    logind.remove_session("6");
    ASSERT_TRUE(got) << c.what << ": " << got.error().text();
    EXPECT_EQ(got->uid, c.session_uid) << c.what;
    const Environment& env = got->session_env;
    EXPECT_EQ(value_of(env, "LANG").has_value(), c.taken) << c.what;
    // Compared with the leader's own value, as the account may have a usual bus that rightly takes
    // its place.
    EXPECT_EQ(value_of(env, "DBUS_SESSION_BUS_ADDRESS") == "unix:path=" + c.leader_places->bus.string(), c.taken)
        << c.what;
    EXPECT_EQ(value_of(env, "XDG_RUNTIME_DIR") == c.leader_places->runtime.string(), c.taken) << c.what;
    EXPECT_EQ(value_of(env, "XAUTHORITY") == c.leader_places->xauthority.string(), c.taken) << c.what;
  }
}

// The places the leader names are looked at as the session's user: what
// only root could reach is not taken, even when it is the user's own.
TEST(SessionsFromLogind, PlacesAreLookedAtAsTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "a process of another account needs root to start";
  qn::testing::TestAccount user("qntleadplaces");
  ASSERT_TRUE(user) << "useradd failed for " << user.name();
  LogindMock logind;
  logind.add_session("7", user.uid(), user.name(), true);
  logind.update("7", {{"Type", std::string("x11")}});
  const std::uint32_t uid = user.uid();
  const std::uint32_t gid = user.gid();
  // This goes on existing through all rows, since its folder holds every path they name.
  const UserPlaces places(uid, gid);
  // A folder only root may enter, with things of the user's in it.
  const fs::path closed = places.tmp.path() / "closed";
  fs::create_directory(closed);
  // The test runs as root, so the folder is root's, and mode 0700 keeps the user out while root
  // could still go in.
  fs::permissions(closed, fs::perms(0700));
  fs::create_directory(closed / "run");
  fs::permissions(closed / "run", fs::perms(0700));
  // The things inside have the right owner and kind, so reach is the one thing that can decide
  // against them.
  ASSERT_EQ(::chown((closed / "run").c_str(), uid, gid), 0);
  make_socket_file(closed / "bus", uid, gid);
  places.tmp.write("closed/xauth", "cookie");
  ASSERT_EQ(::chown((closed / "xauth").c_str(), uid, gid), 0);
  // A bus in a folder open to all, and abstract ones of the user's and of root's.
  make_socket_file(places.tmp.path() / "open-bus", uid, gid);
  // Abstract names have no folder to keep them apart, so the process id keeps two runs at the same
  // time from clashing.
  const std::string tag = std::to_string(::getpid());
  const std::string users_abstract = "/tmp/qn-test-bus-user-" + tag;
  const std::string roots_abstract = "/tmp/qn-test-bus-root-" + tag;
  const AbstractSocket user_socket(users_abstract, uid, gid);
  const AbstractSocket root_socket(roots_abstract, 0, 0);
  // Checked before the rows, because a socket that failed to open would make an abstract bus look
  // refused for the wrong reason.
  ASSERT_TRUE(user_socket.ok());
  ASSERT_TRUE(root_socket.ok());

  struct Case {
    std::string what;
    std::string name;   // the variable
    std::string value;  // the leader's
    bool taken;
  };
  const std::vector<Case> cases = {
      {"an Xauthority of the user's where it may go", "XAUTHORITY", places.xauthority.string(), true},
      {"an Xauthority of the user's in a folder it cannot enter", "XAUTHORITY", (closed / "xauth").string(), false},
      {"a runtime folder of the user's", "XDG_RUNTIME_DIR", places.runtime.string(), true},
      {"a runtime folder of the user's in a folder it cannot enter", "XDG_RUNTIME_DIR", (closed / "run").string(),
       false},
      {"a bus of the user's in its runtime folder", "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + places.bus.string(),
       true},
      {"a bus of the user's in an open folder", "DBUS_SESSION_BUS_ADDRESS",
       "unix:path=" + (places.tmp.path() / "open-bus").string(), true},
      {"a bus of the user's in a folder it cannot enter", "DBUS_SESSION_BUS_ADDRESS",
       "unix:path=" + (closed / "bus").string(), false},
      {"an abstract bus of the user's", "DBUS_SESSION_BUS_ADDRESS", "unix:abstract=" + users_abstract + ",guid=1f",
       true},
      {"an abstract bus of root's", "DBUS_SESSION_BUS_ADDRESS", "unix:abstract=" + roots_abstract, false},
  };
  auto token = user_token(user.name());
  ASSERT_TRUE(token);
  for (const auto& c : cases) {
    // LANG is both the marker to wait for and the control: it proves that the environment was
    // read, so a missing second variable means that its place was refused.
    token->session_env = {{"LANG", "C.UTF-8"}, {c.name, c.value}};
    auto started = spawn_as_user(*token, "/bin/sleep", {"60"});
    ASSERT_TRUE(started) << c.what << ": " << started.error().text();
    const auto pid = static_cast<pid_t>(started->process.native());
    wait_for_environment(pid, "LANG=C.UTF-8");
    // A fresh process becomes the leader for each row, as the environment it shows is fixed when
    // its program starts.
    logind.update("7", {{"Leader", static_cast<std::uint32_t>(pid)}});
    const auto got = session_user_token(7);
    // The token has to be made while the process lives, since its environment is read from /proc.
    // Ending it before the ASSERT leaves no process behind when a row fails.
    terminate_process(std::move(started->process));
    ASSERT_TRUE(got) << c.what << ": " << got.error().text();
    EXPECT_EQ(value_of(got->session_env, "LANG"), "C.UTF-8") << c.what;  // the leader's environment was read
    EXPECT_EQ(value_of(got->session_env, c.name) == c.value, c.taken) << c.what;
  }
}

// No system bus at all: the login records stand in, and the log says so once.
TEST(SessionsFromLogind, LoginRecordsWhereLogindDoesNotAnswer) {
  qn::testing::TempDir dir;
  const std::string missing = "unix:path=" + (dir.path() / "no-bus").string();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", missing.c_str(), 1);
  // The capture starts before the first lookup, as the warning would come there and not again.
  qn::testing::LogCapture capture("warn");
  const auto first = session_list();
  const auto second = session_list();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  EXPECT_EQ(first.source, SessionSource::login_records);
  EXPECT_EQ(second.source, SessionSource::login_records);
  // The list may be empty on a machine where nobody is logged in; what is listed has to have a
  // user and count as Active.
  for (const auto& s : first.sessions) {
    EXPECT_FALSE(s.user.empty());
    EXPECT_EQ(s.state, SessionState::Active);
    // Login records do not tell whether a screen is locked, so the answer is unknown, not false.
    EXPECT_EQ(s.locked, std::nullopt);
  }
  // Said once a process: in a process of its own (as ctest runs each test)
  // this is the first time; after another test's lookup, not again.
  const std::string text = capture.text();
  const auto at = text.find("login records (utmpx)");
  // The warning may have been spent by an earlier test in the same process, so its absence is
  // accepted; if it is there, it has to stand once and name the cause.
  if (at != std::string::npos) {
    EXPECT_EQ(text.find("login records (utmpx)", at + 1), std::string::npos) << "said once: " << text;
    EXPECT_NE(text.find("sessions: logind: the system bus cannot be reached: "), std::string::npos) << text;
  }
  EXPECT_FALSE(logind::find_session("2"));
}

}  // namespace
}  // namespace qn::platform::session
