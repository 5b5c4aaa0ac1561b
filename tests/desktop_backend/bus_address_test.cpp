// The bus addresses a worker running as root accepts: a socket of root's or
// of the display's owner, named by one plain "unix:path=" address, and
// nothing that makes a library run a program, dial out or look elsewhere.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include "desktop_backend/bus_address.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qn::desktop_backend::BusSources;
using qn::desktop_backend::checked_bus_address;
using qn::desktop_backend::choose_accessibility_bus;
using qn::desktop_backend::check_buses_for_root;
using qn::testing::ScopedEnv;

// Checks which D-Bus addresses are accepted, in three layers: a single address against a list of
// allowed owners, the choice among several sources for the accessibility bus, and the bus
// variables left in the environment. The fixture puts real listening sockets with different
// owners, a symbolic link and a plain file into a temporary folder, and the tests build their
// addresses from those paths. Giving sockets to other users takes root, so without it the tests
// are skipped.
constexpr uid_t kHer = 4242;
// Left out of owners_, so a socket with this owner must be refused. The number is repeated in an
// expected message of the first test, and the two must change together.
constexpr uid_t kOther = 4343;

// A listening unix socket at `path`, owned by `owner` (root only changes it).
int make_socket(const fs::path& path, uid_t owner) {
  // The caller owns the returned descriptor and has to close it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy is bounded by sun_path (108 bytes on Linux, ending zero included), so the folder's
  // path has to be short enough for the whole name to fit.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // bind creates the socket file, which must exist before its owner can be changed below. EXPECT
  // is used since ASSERT cannot return from a function that gives back a value.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  EXPECT_EQ(::listen(fd, 1), 0);
  if (owner != ::geteuid()) {
    // A group of -1 leaves the group as it is.
    EXPECT_EQ(::lchown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
  }
  return fd;
}

class BusAddress : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running, but TearDown still runs and then finds the
    // descriptors at -1.
    if (::geteuid() != 0) GTEST_SKIP() << "the sockets of other users are made by root";
    root_socket_ = make_socket(dir_.path() / "root.sock", 0);
    her_socket_ = make_socket(dir_.path() / "her.sock", kHer);
    other_socket_ = make_socket(dir_.path() / "other.sock", kOther);
    // The link leads to a socket that would pass under its own name, so its refusal shows that
    // links are not followed.
    fs::create_symlink(dir_.path() / "her.sock", dir_.path() / "link.sock");
    std::ofstream(dir_.path() / "file") << "x";
  }
  void TearDown() override {
    for (int fd : {root_socket_, her_socket_, other_socket_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  std::string at(const std::string& name) const { return (dir_.path() / name).string(); }

  qn::testing::TempDir dir_;
  // -1 marks a socket that was not made, which TearDown passes over.
  int root_socket_ = -1, her_socket_ = -1, other_socket_ = -1;
  const std::vector<uid_t> owners_{0, kHer};
};

TEST_F(BusAddress, OnlyAPlainSocketOfRootOrTheDisplaysOwnerIsUsed) {
  struct Case {
    std::string address;
    std::string refused;  // empty: accepted as it is
  };
  // 32 hexadecimal digits in mixed case, the form that is accepted; "guid=xyz" in the table is
  // not.
  const std::string guid = ",guid=0123456789abcdef0123456789ABCDEF";
  // The refusals are compared word for word, so each row pins the rule that caught the address and
  // not just that it failed. Two rows begin with root's good socket and still fail, one for a
  // second address after ";" and one for a second path= key: a good start does not carry the rest.
  const std::vector<Case> cases = {
      {"unix:path=" + at("root.sock"), ""},
      {"unix:path=" + at("her.sock") + guid, ""},
      {"unix:path=" + at("other.sock"), "its socket belongs to user id 4343"},
      {"unix:path=" + at("link.sock"), "its path is not a socket"},
      {"unix:path=" + at("file"), "its path is not a socket"},
      {"unix:path=" + at("missing.sock"), "there is no socket at its path"},
      {"unix:path=relative/bus", "its path is not absolute"},
      // Programs run, ports dialled, other places looked in.
      {"unixexec:path=/bin/sh,argv1=-c,argv2=touch%20/tmp/x", "unixexec: addresses are not used"},
      {"tcp:host=127.0.0.1,port=4000", "tcp: addresses are not used"},
      {"nonce-tcp:host=127.0.0.1,port=4000,noncefile=/tmp/n", "nonce-tcp: addresses are not used"},
      {"autolaunch:", "autolaunch: addresses are not used"},
      {"launchd:env=X", "launchd: addresses are not used"},
      {"systemd:", "systemd: addresses are not used"},
      {"unix:abstract=/tmp/dbus-x", "unix: addresses with abstract= are not used"},
      {"unix:tmpdir=/tmp", "unix: addresses with tmpdir= are not used"},
      {"unix:runtime=yes", "unix: addresses with runtime= are not used"},
      {"unix:path=" + at("root.sock") + ";unixexec:path=/bin/sh", "lists of addresses are not used"},
      {"unix:path=" + at("root.sock") + ",path=" + at("other.sock"), "unix: addresses with path= are not used"},
      {"unix:path=" + at("root.sock") + ",guid=xyz", "not a bus address"},
      {"unix:path=%2", "not a bus address"},
      {"unix:path=/tmp/a b", "not a bus address"},
      {"unix:", "unix: addresses without a path are not used"},
      {"disabled:", "disabled: addresses are not used"},
      {"", "not a bus address"},
  };
  for (const auto& k : cases) {
    auto checked = checked_bus_address(k.address, owners_);
    if (k.refused.empty()) {
      // ASSERT ends the test here, because the next line reads the value, which is there only on
      // success.
      ASSERT_TRUE(checked) << k.address << ": " << checked.error().why;
      // The address comes back unchanged, with its guid part if it had one.
      EXPECT_EQ(*checked, k.address);
    } else {
      ASSERT_FALSE(checked) << k.address;
      EXPECT_EQ(checked.error().why, k.refused) << k.address;
    }
  }
  // An escaped path is the socket's own.
  std::string escaped = "unix:path=" + at("root.sock");
  // The last dot is the one before "sock", so the address ends in "root%2esock". It passes only if
  // %2e is decoded to a dot before the socket is looked up.
  escaped.replace(escaped.rfind('.'), 1, "%2e");
  EXPECT_TRUE(checked_bus_address(escaped, owners_));
}

TEST_F(BusAddress, TheAccessibilityBusIsTheFirstSourceThatPasses) {
  const std::string root_bus = "unix:path=" + at("root.sock");
  const std::string her_bus = "unix:path=" + at("her.sock");
  const std::string exec = "unixexec:path=/bin/sh";
  struct Case {
    std::string name;
    BusSources sources;
    std::string chosen;   // empty: none
    std::string refused;  // the reason when none
  };
  // The sources stand in the order they are tried: the variable, the display's property, the
  // session bus's answer. Rows with two different good buses prove that order. When none passes,
  // the reasons are joined with "; " in the same order, and a source that is absent adds nothing
  // to the text.
  const std::vector<Case> cases = {
      {"the variable first", {root_bus, her_bus, her_bus}, root_bus, ""},
      {"the display's property over the session bus", {std::nullopt, her_bus, root_bus}, her_bus, ""},
      {"a property that runs a program is passed over", {std::nullopt, exec, root_bus}, root_bus, ""},
      {"an empty variable counts as none", {std::string(), her_bus, std::nullopt}, her_bus, ""},
      {"no source passes",
       {std::nullopt, exec, "tcp:host=localhost,port=1"},
       "",
       "the display's AT_SPI_BUS refused: unixexec: addresses are not used; the session bus's answer refused: "
       "tcp: addresses are not used"},
      {"nothing at all", {}, "", "no address of it was found"},
  };
  for (const auto& k : cases) {
    auto chosen = choose_accessibility_bus(k.sources, owners_);
    if (!k.chosen.empty()) {
      ASSERT_TRUE(chosen) << k.name << ": " << chosen.error().why;
      EXPECT_EQ(*chosen, k.chosen) << k.name;
    } else {
      ASSERT_FALSE(chosen) << k.name;
      EXPECT_EQ(chosen.error().why, k.refused) << k.name;
    }
  }
}

// The bus variables a worker running as root keeps (its environment is
// root's own besides, platform::root_desktop_environment): the session bus
// only when it passes (else one that reaches nothing, so no library looks
// on the display for one), the system bus only when it passes.
TEST_F(BusAddress, TheBusesOfARootWorker) {
  const std::string root_bus = "unix:path=" + at("root.sock");
  const std::string exec = "unixexec:path=/bin/sh";
  struct Case {
    std::string name;
    // None means the variable is not set while the check runs.
    std::optional<std::string> session, runtime, system;
    std::string session_after;                // the variable afterwards
    std::optional<std::string> system_after;  // none: unset
  };
  // In the third row the runtime folder exists but holds no socket named "bus" yet, so the result
  // is "disabled:". The socket is made after the loop for that reason; made earlier, it would
  // change this row.
  const std::vector<Case> cases = {
      {"buses that pass", root_bus, std::nullopt, root_bus, root_bus, root_bus},
      {"buses that run programs", exec, std::nullopt, exec, "disabled:", std::nullopt},
      {"the runtime folder's bus", std::nullopt, dir_.path().string(), std::nullopt, "disabled:", std::nullopt},
      {"no session bus at all", std::nullopt, std::nullopt, "tcp:host=127.0.0.1,port=1", "disabled:", std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", k.session ? k.session->c_str() : nullptr);
    ScopedEnv runtime("XDG_RUNTIME_DIR", k.runtime ? k.runtime->c_str() : nullptr);
    ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", k.system ? k.system->c_str() : nullptr);
    const auto chosen = check_buses_for_root(owners_);
    // value_or makes an empty result compare equal to "disabled:", the value the variable itself
    // must hold when no bus passed.
    EXPECT_EQ(chosen.value_or("disabled:"), k.session_after);
    // Relies on the variable being set after the call, since a std::string cannot be built from a
    // null pointer.
    EXPECT_EQ(std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")), k.session_after);
    const char* system_after = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // A null pointer becomes nullopt, which keeps an unset variable apart from one set to an empty
    // text.
    EXPECT_EQ(system_after ? std::optional<std::string>(system_after) : std::nullopt, k.system_after);
  }
  // The runtime folder's bus socket, where libdbus looks without the variable.
  ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", nullptr);
  // The same folder as in the third row, now with a bus socket of root's in it: its address is
  // built from the folder and has to pass the owner check too.
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir_.path().c_str());
  const int bus = make_socket(dir_.path() / "bus", 0);
  EXPECT_EQ(check_buses_for_root(owners_), "unix:path=" + (dir_.path() / "bus").string());
  ::close(bus);
}

}  // namespace
