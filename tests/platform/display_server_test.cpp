// Whether an X display is root's own, from the sockets the X library would
// reach: the listener under the display's abstract name, which it tries
// first, and the socket file of the same name. Each case holds a display
// number of its own (its lock file, made only when missing, as an X server
// claims one) and makes the sockets of the case itself: root's in this
// process, another user's (a throw-away account) in a child process running
// as her. Judging a display connects to nothing: root's listeners have no
// connection waiting afterwards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/display_server.hpp"
#include "support/test_account.hpp"

namespace {

using qn::platform::ForeignDisplay;
using Kind = ForeignDisplay::Kind;

// A display number held for one case: its lock file, and no socket file.
class DisplayNumber {
 public:
  DisplayNumber() {
    for (int n = 700; n < 1000; ++n) {
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
      if (fd < 0) continue;
      ::close(fd);
      struct stat st {};
      if (::lstat(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), &st) == 0) {
        ::unlink(lock.c_str());
        continue;
      }
      number_ = n;
      lock_ = lock;
      break;
    }
  }
  ~DisplayNumber() {
    if (number_ >= 0) ::unlink(file().c_str());
    if (!lock_.empty()) ::unlink(lock_.c_str());
  }
  DisplayNumber(const DisplayNumber&) = delete;
  DisplayNumber& operator=(const DisplayNumber&) = delete;

  bool ok() const { return number_ >= 0; }
  int number() const { return number_; }
  std::string file() const { return "/tmp/.X11-unix/X" + std::to_string(number_); }

 private:
  int number_ = -1;
  std::string lock_;
};

// The socket address of `name`: abstract (its bytes after a NUL) or a file.
socklen_t address_of(const std::string& name, bool abstract, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (abstract) {
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  }
  std::memcpy(addr.sun_path, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
}

// A stream socket bound to `name`, listening when asked; -1 on failure.
int bound_socket(const std::string& name, bool abstract, bool listening) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  const socklen_t len = address_of(name, abstract, addr);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || (listening && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket of another user's: made in a child process that runs as her and
// holds it until the object goes.
class HerSocket {
 public:
  HerSocket(uid_t uid, gid_t gid, const std::string& name, bool abstract, bool listening) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        ::_exit(1);
      }
      if (bound_socket(name, abstract, listening) < 0) ::_exit(1);
      (void)!::write(ready[1], "k", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ok_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~HerSocket() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  HerSocket(const HerSocket&) = delete;
  HerSocket& operator=(const HerSocket&) = delete;
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

// Whether a connection waits on the listener `fd`.
bool connection_waits(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

TEST(DisplayServer, OnlyASocketOfRootsUnderTheAbstractNameMakesADisplayRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "sockets of root's and of another user need root to make";
  qn::testing::TestAccount her("qntdispsrv");
  ASSERT_TRUE(her) << her.error();
  // Where X servers make their socket files; they make it so when missing.
  if (!std::filesystem::exists("/tmp/.X11-unix")) {
    ASSERT_EQ(::mkdir("/tmp/.X11-unix", 01777), 0);
    ASSERT_EQ(::chmod("/tmp/.X11-unix", 01777), 0);
  }

  enum class Name { free, roots, hers, hers_not_listening };
  enum class File { none, roots, hers };
  struct Case {
    const char* name;
    Name abstract;
    File file;
    std::optional<Kind> want;  // none: root's
  };
  const std::vector<Case> cases = {
      {"root's listener", Name::roots, File::none, std::nullopt},
      {"root's listener and root's file", Name::roots, File::roots, std::nullopt},
      {"her listener", Name::hers, File::none, Kind::other_user},
      {"her listener, though the file is root's", Name::hers, File::roots, Kind::other_user},
      {"her socket holds the name without listening, the file is root's", Name::hers_not_listening, File::roots,
       Kind::other_user},
      {"root's listener, her file", Name::roots, File::hers, Kind::other_user},
      {"the name is free, the file is root's", Name::free, File::roots, Kind::free_name},
      {"nothing", Name::free, File::none, Kind::unserved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DisplayNumber number;
    ASSERT_TRUE(number.ok()) << "no free display number from 700 on";
    const std::string path = number.file();
    std::vector<int> roots_listeners;
    std::optional<HerSocket> her_name;
    std::optional<HerSocket> her_file;
    if (c.abstract == Name::roots) roots_listeners.push_back(bound_socket(path, true, true));
    if (c.abstract == Name::hers || c.abstract == Name::hers_not_listening) {
      her_name.emplace(her.uid(), her.gid(), path, true, c.abstract == Name::hers);
      ASSERT_TRUE(her_name->ok());
    }
    if (c.file == File::roots) roots_listeners.push_back(bound_socket(path, false, true));
    if (c.file == File::hers) {
      her_file.emplace(her.uid(), her.gid(), path, false, true);
      ASSERT_TRUE(her_file->ok());
    }
    for (int fd : roots_listeners) ASSERT_GE(fd, 0) << std::strerror(errno);

    const std::string display = ":" + std::to_string(number.number());
    const std::vector<std::string> forms = {display, "unix" + display, display + ".0", "unix" + display + ".1"};
    for (const auto& form : forms) {
      SCOPED_TRACE(form);
      const auto foreign = qn::platform::foreign_display(form);
      if (!c.want) {
        EXPECT_FALSE(foreign) << foreign->text;
        continue;
      }
      ASSERT_TRUE(foreign);
      EXPECT_EQ(foreign->kind, *c.want) << foreign->text;
      EXPECT_NE(foreign->text.find("display " + form), std::string::npos) << foreign->text;
      if (c.want == Kind::other_user) {
        ASSERT_TRUE(foreign->server);
        EXPECT_EQ(foreign->server->uid, her.uid());
        EXPECT_EQ(foreign->server->user, her.name());
        EXPECT_EQ(foreign->server->shown(), her.name());
      } else {
        EXPECT_FALSE(foreign->server);
      }
    }
    if (c.abstract == Name::hers) {
      EXPECT_EQ(qn::platform::foreign_display(display)->text,
                "display " + display + " is served by " + her.name() + " (uid " + std::to_string(her.uid()) + ")");
    }
    // Nothing connected to judge it.
    for (int fd : roots_listeners) {
      EXPECT_FALSE(connection_waits(fd));
      ::close(fd);
    }
  }
}

// A display reached over TCP, on another host or this one, is never root's:
// whoever takes its port serves it. Nor is a text that names no display.
TEST(DisplayServer, ADisplayOverTheNetworkIsNeverRoots) {
  struct Case {
    const char* display;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:0", "display 127.0.0.1:0 is reached over the network, where any user may serve it"},
      {"localhost:0", "display localhost:0 is reached over the network, where any user may serve it"},
      {"localhost:10.0", "display localhost:10.0 is reached over the network, where any user may serve it"},
      {"example.net:0", "display example.net:0 is reached over the network, where any user may serve it"},
      {"tcp/localhost:0", "display tcp/localhost:0 is reached over the network, where any user may serve it"},
      {"::1:0", "display ::1:0 is reached over the network, where any user may serve it"},
      {":x", "DISPLAY :x names no X display"},
      {"unix:", "DISPLAY unix: names no X display"},
      {"0", "DISPLAY 0 names no X display"},
      {"", "DISPLAY  names no X display"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    const auto foreign = qn::platform::foreign_display(c.display);
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->kind, Kind::network);
    EXPECT_EQ(foreign->text, c.text);
    EXPECT_FALSE(foreign->server);
  }
}

}  // namespace
