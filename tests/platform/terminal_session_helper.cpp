// A root shell's login as the process tests need it: this program makes a
// session of its own with a pseudo-terminal as its controlling terminal (on
// its standard input and error) and a session keyring holding a key, as a
// login of root's has, and then starts a program as another account the way
// the agent does. What it prints on its standard output (a pipe to the test):
//
//   keyring <serial of its own session keyring>
//   terminal <yes|no>        whether it holds the terminal itself
//   <the started program's standard output>
//
//   terminal_session_helper spawn|worker ACCOUNT KEY_DESCRIPTION PROGRAM [ARG...]
//
// "spawn": platform::spawn with the account's ids, its standard input and
// error inherited, its output on a pipe. "worker": the desktop worker's start
// (async_spawn_as_user on an io_context), three pipes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <linux/keyctl.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/session.hpp"
#include "platform/session_io.hpp"

namespace {

namespace asio = boost::asio;
namespace platform = qn::platform;

[[noreturn]] void fail(const std::string& what) {
  std::printf("error %s: %s\n", what.c_str(), std::strerror(errno));
  std::fflush(stdout);
  std::exit(2);
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s spawn|worker ACCOUNT KEY_DESCRIPTION PROGRAM [ARG...]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string account = argv[2];
  const std::string key = argv[3];
  const std::string program = argv[4];
  const std::vector<std::string> args(argv + 5, argv + argc);

  // A session with a terminal: the first terminal its leader opens becomes
  // its controlling terminal.
  if (::setsid() < 0) fail("setsid");
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) fail("pseudo-terminal");
  const char* name = ::ptsname(master);
  if (name == nullptr) fail("ptsname");
  const int terminal = ::open(name, O_RDWR);
  if (terminal < 0) fail("opening the terminal");
  (void)::ioctl(terminal, TIOCSCTTY, 0);
  if (::dup2(terminal, 0) < 0 || ::dup2(terminal, 2) < 0) fail("dup2");
  if (terminal > 2) ::close(terminal);
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty >= 0) ::close(tty);

  // A session keyring of this login with a key in it.
  const long keyring = ::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, "qnt-terminal-helper");
  if (keyring < 0) fail("joining a session keyring");
  const char secret[] = "root's own secret";
  if (::syscall(SYS_add_key, "user", key.c_str(), secret, sizeof secret - 1, KEY_SPEC_SESSION_KEYRING) < 0) {
    fail("adding a key");
  }
  std::printf("keyring %ld\nterminal %s\n", keyring, tty >= 0 ? "yes" : "no");
  std::fflush(stdout);

  const passwd* pw = ::getpwnam(account.c_str());
  if (pw == nullptr) fail("no account " + account);

  if (mode == "spawn") {
    platform::ProcessOptions options;
    options.program = program;
    options.args = args;
    options.cwd = "/";
    options.user = platform::UserIdentity{pw->pw_uid, pw->pw_gid, {pw->pw_gid}};
    options.stdin_mode = platform::Stdio::inherit;
    options.stdout_mode = platform::Stdio::pipe;
    options.stderr_mode = platform::Stdio::inherit;
    options.end_with_parent = true;
    auto child = platform::spawn(options);
    if (!child) {
      std::printf("error spawn: %s\n", child.error().text().c_str());
      return 2;
    }
    auto output = child->take_stdout();
    std::fputs(read_all(output.native_handle()).c_str(), stdout);
    (void)child->reap();
    return 0;
  }
  if (mode == "worker") {
    auto token = platform::session::user_token(account);
    if (!token) {
      std::printf("error token: %s\n", token.error().text().c_str());
      return 2;
    }
    asio::io_context io;
    std::optional<qn::Result<platform::session::UserProcess>> started;
    // Named: the coroutine reads its captures through the closure.
    auto start = [&]() -> asio::awaitable<void> {
      started.emplace(co_await platform::session::async_spawn_as_user(*token, program, args));
    };
    asio::co_spawn(io, start(), asio::detached);
    io.run();
    if (!started || !*started) {
      std::printf("error worker: %s\n", started ? (*started).error().text().c_str() : "not started");
      return 2;
    }
    auto& child = **started;
    child.stdin_pipe.close();
    std::fputs(read_all(child.stdout_pipe.native_handle()).c_str(), stdout);
    platform::session::terminate_process(std::move(child.process));
    return 0;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
