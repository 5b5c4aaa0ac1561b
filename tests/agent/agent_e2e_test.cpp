// The whole program: quarnel-agent run as a process with its arguments and
// environment, its exit code and both of its streams checked.
#include "support/child_process.hpp"
#include "support/chromium_account.hpp"
#include "support/desktop_agent.hpp"
#include "support/temp_dir.hpp"
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/http_server.hpp"
#include "support/open_watch.hpp"
#include "support/proc.hpp"
#include "support/root_chromium.hpp"
#include "support/root_program_dir.hpp"
#include "support/test_account.hpp"

namespace {

namespace fs = std::filesystem;

using qn::testing::TempDir;
using qn::testing::read_text_file;
using Outcome = qn::testing::ChildOutcome;
using qn::testing::ChromiumAccountCase;

// Runs the agent with `args` in a clean environment (PATH, HOME and `env`)
// and waits for it (at most `limit`; then it is killed and the test fails).
// With `stop_when`, the agent is sent SIGTERM once its standard output holds
// that text (for commands that serve until they are stopped).
Outcome run_agent(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                  std::chrono::seconds limit = std::chrono::seconds(90), const std::string& stop_when = "") {
  qn::testing::AgentRun run;
  run.args = args;
  run.env = env;
  run.limits.limit = limit;
  run.limits.stop_when = stop_when;
  return qn::testing::run_agent(run);
}

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += a + " ";
  return s;
}

// ---------------------------------------------------------------------------
// Commands, exit codes, usage errors

TEST(AgentProgram, ExitCodesAndStreams) {
  TempDir dir;
  const fs::path good = dir.write("agent.toml", "server_url = \"https://q.example\"\n");
  // The one way the runner service ends by itself: its server client cannot be built.
  const fs::path certless = dir.write("certless.toml", "server_url = \"https://q.example\"\nclient_cert = \"" +
                                                           good.string() + "\"\n");
  const fs::path bad = dir.write("bad.toml", "concurrency = \"2\"\n");
  const fs::path missing = dir.path() / "missing.toml";
  const fs::path unconfigured =
      dir.write("unconfigured.toml", "state_dir = \"" + (dir.path() / "state").string() + "\"\n");
  const fs::path desk = dir.write("desk.toml",
                                  "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\nmetadata = { name = \"desk\", owner = \"e2e\" }\n"
                                  "[spec]\ninterval = \"5m\"\ntimeout = \"10s\"\nselector = { matchLabels = { os = \"w\" } }\n"
                                  "desktop.app = \"Notepad\"\nscript = \"app.step('a');\"\n");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string out_has;  // "" : nothing on standard output
    std::string err_has;  // "" : nothing on standard error
  };
  const std::vector<Case> cases = {
      {{}, {}, 2, "", "Usage: quarnel-agent [OPTIONS] [SUBCOMMAND]"},
      {{"--help"}, {}, 0, "Usage: quarnel-agent [OPTIONS] [SUBCOMMAND]", ""},
      {{"journey"}, {}, 2, "", "Usage: quarnel-agent journey"},
      {{"desktop"}, {}, 2, "", "Usage: quarnel-agent desktop"},
      {{"run", "--version"}, {}, 2, "", "error: "},
      {{"run", "--concurrency", "4294967296"}, {}, 2, "", "--concurrency"},
      {{"run"}, {{"QUARNEL_NO_SANDBOX", "1"}}, 2, "", "QUARNEL_NO_SANDBOX"},
      {{"run", "--state-dir", ""}, {}, 2, "", "--state-dir"},
      {{"journey", "run"}, {}, 2, "", "FILE"},
      {{"desktop", "inspect"}, {}, 2, "", "APP"},
      {{"install"}, {{"QUARNEL_SERVER_URL", "https://q.example"}}, 2, "", "--server-url"},
      {{"explore", "--server-url", "https://q.example"}, {}, 2, "", "--pair"},
      // No session at all is taken: the command starts (and here finds no Chromium).
      {{"explore", "--server-url", "https://q.example", "--pair", "qpc_x", "--sessions", "0", "--chromium",
        (dir.path() / "no-chromium").string()},
       {}, 1, "", "error: chromium not found"},
      {{"run", "--config", missing.string()}, {}, 1, "",
       "error: " + missing.string() + ": No such file or directory (os error 2)\n"},
      {{"run", "--config", bad.string()}, {}, 1, "", "error: " + bad.string() + ": TOML parse error at line 1, column 15\n"},
      {{"run"}, {{"QUARNEL_AGENT_CONFIG", good.string()}, {"QUARNEL_SERVER_URL", "http://q.example"}}, 1, "",
       "error: server_url must use https"},
      {{"run", "--config", good.string(), "--concurrency", "0"}, {}, 1, "", "error: concurrency must be at least 1\n"},
      {{"run", "--config", certless.string()}, {{"NO_COLOR", "1"}}, 1, "",
       "error: mTLS needs both client_cert and client_key\n"},
      {{"run", "--config", certless.string()}, {{"SPDLOG_LEVEL", "off"}}, 1, "",
       "error: mTLS needs both client_cert and client_key\n"},
      // Refused before anything starts or reaches the network.
      {{"explore"}, {{"QUARNEL_SERVER_URL", "http://q.example"}, {"QUARNEL_PAIRING_CODE", "qpc_x"}}, 1, "",
       "error: server_url must use https unless the server is on this computer"},
      {{"desktop", "apps"}, {}, 2, "", "error: desktop worker: "},
      {{"desktop", "inspect", "Notepad"}, {}, 1, "", "desktop automation is not available on this system"},
      {{"journey", "run", desk.string()}, {}, 2, "",
       "error: desktop: desktop worker: desktop automation is not available on this system (no DISPLAY"},
      // explore --desktop says why the worker cannot run, before pairing
      // (Chromium starts first, so it is let run as root).
      {{"explore", "--server-url", "https://q.example", "--pair", "qpc_x", "--desktop", "--no-sandbox"}, {}, 1,
       "desktop automation is not available on this system",
       "error: desktop: desktop worker: desktop automation is not available on this system (no DISPLAY"},
      {{"desktop-worker"}, {{"SPDLOG_LEVEL", "trace"}}, 1, "",
       "desktop worker: desktop automation is not available on this system"},
      // install's checks come before any change, so these change nothing on
      // any machine: not root, or (as root) a refused address.
      {{"install", "--server-url", "ftp://q.example"}, {}, 1, "",
       ::geteuid() == 0 ? "error: --server-url must be an http(s) URL\n"
                        : "error: run install as root\n"},
      {{"install", "--server-url", "https://q.example", "--autologon"}, {}, 1, "",
       ::geteuid() == 0 ? "error: --autologon logs on the --desktop-user\n"
                        : "error: run install as root\n"},
      {{"service", "--config", unconfigured.string()}, {}, 1, "",
       "config: server_url is not set (config file, --server-url or QUARNEL_SERVER_URL)\n"},
  };
  // The desktop rows load the desktop module, which root loads only where
  // nobody else may change it; every row runs that program, so that each
  // says its own refusal wherever the checkout is.
  QN_SKIP_WITHOUT_DESKTOP_AGENT();
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    qn::testing::AgentRun run;
    run.args = c.args;
    run.env = c.env;
    run.limits.limit = std::chrono::seconds(90);
    run.program = qn::testing::DesktopAgent::get().program();
    Outcome r = qn::testing::run_agent(run);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    if (c.out_has.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    }
    if (c.err_has.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
  }
}

TEST(AgentProgram, UninstallChangesNothingWithoutRightsOrServiceManager) {
  // Run only where it cannot touch this machine: without root, or as root
  // where systemd does not run.
  if (::geteuid() == 0 && fs::exists("/run/systemd/system")) GTEST_SKIP() << "systemd runs here";
  Outcome r = run_agent({"uninstall", "--purge"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, ::geteuid() == 0
                       ? "error: IO error in systemd call: systemd is not running on this system (no /run/systemd/system)\n"
                       : "error: run uninstall as root\n");
}

TEST(AgentProgram, VersionLine) {
  Outcome r = run_agent({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("quarnel-agent 1\\.0\\.0-rc\\.2 \\(([0-9a-f]{12}|unknown)\\)\n")))
      << r.out;
  EXPECT_EQ(r.err, "");
}

// As root, from a shell that kept a user's environment: the client
// certificate, its key and the CA that her variables name are judged, all
// of them, before any is opened, so once one is refused none was opened.
// A root file that passes is opened only when every other passes too (the
// last row, whose key is not the certificate's, shows the opens are seen).
TEST(AgentProgram, AsRootRunJudgesEveryTlsFileBeforeOpeningAny) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root to make";
  constexpr std::uint32_t kHer = 3210987;  // a user id no account has
  TempDir dir;
  const fs::path config = dir.write("agent.toml", "server_url = \"https://q.example\"\n");
  auto file = [&](const std::string& name, unsigned mode, bool hers) {
    const fs::path f = dir.write(name, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    if (hers) {
      EXPECT_EQ(::chown(f.c_str(), kHer, kHer), 0) << f;
    }
    fs::permissions(f, static_cast<fs::perms>(mode));
    return f;
  };
  const fs::path cert = file("cert.pem", 0644, false);
  const fs::path key = file("key.pem", 0600, false);
  const fs::path her_cert = file("her-cert.pem", 0644, true);
  const fs::path her_key = file("her-key.pem", 0600, true);
  const fs::path her_ca = file("her-ca.pem", 0644, true);
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string err;  // the start of the error line
    std::set<fs::path> opened;
  };
  const std::string hers = " belongs to another user (mode ";
  const std::vector<Case> cases = {
      {"her certificate and key",
       {{"QUARNEL_CLIENT_CERT", her_cert.string()}, {"QUARNEL_CLIENT_KEY", her_key.string()}},
       "error: client certificate " + her_cert.string() + hers, {}},
      {"her key", {{"QUARNEL_CLIENT_CERT", cert.string()}, {"QUARNEL_CLIENT_KEY", her_key.string()}},
       "error: client key " + her_key.string() + hers, {}},
      {"her CA",
       {{"QUARNEL_CLIENT_CERT", cert.string()}, {"QUARNEL_CLIENT_KEY", key.string()},
        {"QUARNEL_CA_CERT", her_ca.string()}},
       "error: CA certificate " + her_ca.string() + hers, {}},
      {"root's own", {{"QUARNEL_CLIENT_CERT", cert.string()}, {"QUARNEL_CLIENT_KEY", key.string()}},
       "error: builder error: unexpected error: ", {cert, key}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qn::testing::OpenWatch watch;
    for (const fs::path& f : {cert, key, her_cert, her_key, her_ca}) ASSERT_TRUE(watch.watch(f)) << f;
    std::map<std::string, std::string> env = c.env;
    env["QUARNEL_AGENT_CONFIG"] = config.string();
    Outcome r = run_agent({"run"}, env);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(watch.opened(), c.opened);
  }
}

// The desktop's libraries are loaded by a desktop worker only, from the
// desktop's module beside the program, and libcurl by the server client when
// it first calls: the program itself starts without them (the dynamic loader
// lists what it would load and stops).
TEST(AgentProgram, StartsWithoutTheDesktopsLibrariesOrLibcurl) {
  Outcome r = run_agent({"--version"}, {{"LD_TRACE_LOADED_OBJECTS", "1"}});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("libc.so"), std::string::npos) << r.out;
  for (const char* desktop : {"libgtk-3.so", "libtesseract.so", "libatspi.so", "libX11.so", "libayatana", "libcurl.so"})
    EXPECT_EQ(r.out.find(desktop), std::string::npos) << desktop << " in\n" << r.out;
  EXPECT_TRUE(fs::is_regular_file(fs::path(QN_AGENT_EXE).parent_path() / "quarnel-desktop-x11.so"));
}

TEST(AgentProgram, HelpShowsVariablesButNeverSecrets) {
  const std::map<std::string, std::string> env = {{"QUARNEL_ENROLLMENT_TOKEN", "qet_do-not-print-me"},
                                                  {"QUARNEL_PAIRING_CODE", "qpc_do-not-print-me"},
                                                  {"QUARNEL_STATE_DIR", "/srv/shown-state"}};
  for (const auto& args : std::vector<std::vector<std::string>>{{"run", "--help"}, {"explore", "--help"},
                                                                {"help", "run"}, {"help", "explore"}}) {
    Outcome r = run_agent(args, env);
    EXPECT_EQ(r.code, 0) << joined(args);
    EXPECT_EQ(r.out.find("do-not-print-me"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  Outcome run = run_agent({"run", "--help"}, env);
  EXPECT_NE(run.out.find("QUARNEL_ENROLLMENT_TOKEN"), std::string::npos);
  EXPECT_NE(run.out.find("QUARNEL_STATE_DIR=/srv/shown-state"), std::string::npos) << run.out;
}

// Every local user can read a process's command line (/proc/<pid>/cmdline).
// Once the agent has read the enrollment token or the pairing code there, in
// either form ("--opt value", "--opt=value"), the value is gone from it; the
// option's name stays. It is read while the agent runs: `run` after its
// first log line (it keeps trying to enroll), `explore` once it has started
// its browser (a stand-in that never answers, so the command waits there).
TEST(AgentProgram, TheTokenAndThePairingCodeLeaveTheCommandLineOnceRead) {
  TempDir dir;
  // The stand-in browser may run as another account: it can reach its script
  // and leave its mark.
  const fs::path marks = dir.path() / "marks";
  fs::create_directories(marks);
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(marks, fs::perms::all);
  const fs::path started = marks / "started";
  // As root the browser must lie where root alone may write.
  qn::testing::RootProgramDir programs;
  if (::geteuid() == 0 && !programs.why_not().empty()) GTEST_SKIP() << programs.why_not();
  const std::string script = "#!/bin/sh\n: > '" + started.string() + "'\nwhile :; do sleep 1; done\n";
  const fs::path browser = ::geteuid() == 0 ? programs.program("browser", script) : dir.write("browser", script);
  fs::permissions(browser, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  const std::string server = "http://127.0.0.1:1";
  const std::string state = (dir.path() / "state").string();
  const std::string token = "qet_hidden-from-the-command-line";
  const std::string code = "qpc_hidden-from-the-command-line";
  struct Case {
    std::vector<std::string> args;
    std::string option;
    std::string value;
    bool waits_for_browser;  // else for the first line of output
  };
  const std::vector<Case> cases = {
      {{"run", "--server-url", server, "--state-dir", state, "--chromium", "/nonexistent", "--enrollment-token", token},
       "--enrollment-token", token, false},
      {{"run", "--enrollment-token=" + token, "--server-url", server, "--state-dir", state, "--chromium",
        "/nonexistent"},
       "--enrollment-token=", token, false},
      {{"explore", "--pair", code, "--server-url", server, "--chromium", browser.string()}, "--pair", code, true},
      {{"explore", "--server-url", server, "--chromium", browser.string(), "--pair=" + code}, "--pair=", code, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    std::error_code ignored;
    fs::remove(started, ignored);
    TempDir home("qn-home");
    qn::testing::ChildOptions options;
    options.argv = {QN_AGENT_EXE};
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    // As root without Chromium's account, the browser starts only when asked
    // to run as root.
    if (c.waits_for_browser && ::geteuid() == 0) options.argv.push_back("--no-sandbox");
    options.env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home.path().string()};
    options.output_pipe = true;
    options.merge_error = true;
    qn::testing::ChildProcess agent(options);
    if (c.waits_for_browser) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!fs::exists(started) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(fs::exists(started)) << "the browser was not started";
    } else {
      ASSERT_TRUE(agent.read_line(std::chrono::seconds(30))) << "no output";
    }
    const std::string cmdline =
        qn::testing::read_proc_file("/proc/" + std::to_string(agent.pid()) + "/cmdline");
    ASSERT_FALSE(agent.wait(std::chrono::milliseconds(0))) << "the agent ended";
    std::string shown = cmdline;
    std::replace(shown.begin(), shown.end(), '\0', ' ');
    EXPECT_EQ(cmdline.find(c.value), std::string::npos) << shown;
    EXPECT_NE(cmdline.find(c.option), std::string::npos) << shown;
    EXPECT_NE(cmdline.find(std::string(c.value.size(), 'x')), std::string::npos) << shown;
    agent.signal(SIGTERM);
    EXPECT_TRUE(agent.wait(std::chrono::seconds(20)));
  }
}

// Nor are they there while the process's libraries are set up (their
// constructors may start threads, and every thread shows the command line
// too): a library preloaded into the agent reads the process's command line
// and each of its threads' as its constructor runs. A usage error after the
// secret ends each run at once.
TEST(AgentProgram, TheTokenAndThePairingCodeAreGoneBeforeAnyLibraryIsSetUp) {
  TempDir dir;
  const fs::path seen = dir.path() / "seen";
  const std::string token = "qet_gone-before-the-libraries";
  const std::string code = "qpc_gone-before-the-libraries";
  struct Case {
    std::vector<std::string> args;
    std::string value;
  };
  const std::vector<Case> cases = {
      {{"run", "--enrollment-token", token, "--concurrency", "two"}, token},
      {{"run", "--enrollment-token=" + token, "--concurrency", "two"}, token},
      {{"explore", "--pair", code, "--sessions", "two"}, code},
      {{"explore", "--sessions", "two", "--pair=" + code}, code},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Outcome r = run_agent(c.args, {{"LD_PRELOAD", QN_CMDLINE_PROBE}, {"QN_CMDLINE_PROBE", seen.string()}});
    EXPECT_EQ(r.code, 2) << r.err;
    const std::string lines = read_text_file(seen);
    fs::remove(seen);
    // The process's own file and at least its first thread's.
    EXPECT_GE(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
    EXPECT_NE(lines.find("/proc/self/cmdline\t"), std::string::npos) << lines;
    EXPECT_NE(lines.find("/proc/self/task/"), std::string::npos) << lines;
    EXPECT_EQ(lines.find(c.value), std::string::npos) << lines;
    EXPECT_NE(lines.find(std::string(c.value.size(), 'x')), std::string::npos) << lines;
  }
}

TEST(AgentProgram, ConsoleLoggingFollowsTheFilterAndNoColor) {
  // `run` serves until it is stopped; without an identity or an enrollment
  // token it logs an error and waits, which is the line looked for here.
  TempDir dir;
  const fs::path config = dir.write("agent.toml", "server_url = \"http://127.0.0.1:1\"\nstate_dir = \"" +
                                                       (dir.path() / "state").string() + "\"\n");
  const std::string line = "not enrolled and no enrollment token configured";
  const auto limit = std::chrono::seconds(60);
  Outcome plain = run_agent({"run", "--config", config.string()}, {{"NO_COLOR", "1"}}, limit, line);
  EXPECT_NE(plain.out.find("ERROR"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos) << plain.out;
  Outcome coloured = run_agent({"run", "--config", config.string()}, {{"NO_COLOR", ""}}, limit, line);
  EXPECT_NE(coloured.out.find(line), std::string::npos) << coloured.out;
  EXPECT_NE(coloured.out.find('\x1b'), std::string::npos) << coloured.out;
  // An unreadable filter falls back to the command's default, which shows it.
  Outcome fallback = run_agent({"run", "--config", config.string()}, {{"SPDLOG_LEVEL", "loud"}}, limit, line);
  EXPECT_NE(fallback.out.find(line), std::string::npos) << fallback.out;
}

// ---------------------------------------------------------------------------
// journey run

std::vector<std::string> sandbox_args() {
  if (::geteuid() == 0) return {"--no-sandbox"};
  return {};
}

// A journey document; its 60 s (the most `journey run` allows) is a budget
// for a loaded machine, which no test here reaches.
std::string journey_doc(const std::string& name, const std::string& script, const std::string& start_url,
                        const std::string& extra = "") {
  return "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\n"
         "metadata = { name = \"" + name + "\", owner = \"e2e\" }\n"
         "[spec]\ninterval = \"5m\"\ntimeout = \"60s\"\nselector = { matchLabels = { env = \"e2e\" } }\n"
         "script = '''\n" + script + "\n'''\n"
         "[spec.browser]\nstartUrl = \"" + start_url + "\"\nallowHosts = [\"127.0.0.1\"]\n" + extra;
}

TEST(JourneyRunProgram, DocumentsAndSecretsThatAreRefusedExitWithThree) {
  TempDir dir;
  const std::string secrets_decl = "[spec.secrets]\nb = { secretRef = \"B\" }\na = { secretRef = \"A\" }\n";
  dir.write("sub/secrets.toml", journey_doc("s", "app.step('x');", "http://127.0.0.1:1/", secrets_decl));
  dir.write("sub/problems.toml",
            "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\nmetadata = { name = \"Bad Name\", owner = \"e2e\" }\n"
            "[spec]\ninterval = \"0s\"\ntimeout = \"5m\"\nselector = {}\nscript = \"app.step('a')\"\n"
            "[spec.browser]\nstartUrl = \"http://127.0.0.1:1/\"\n");
  dir.write("sub/script.toml", journey_doc("s", "eval('1');\nawait app.step('x');", "http://127.0.0.1:1/"));
  // Another kind, with the faults it has both as a journey's file and as
  // a document of its own kind; and a kind in the wrong case.
  dir.write("sub/secret.toml", "apiVersion = \"v1alpha1\"\nkind = \"Secret\"\n"
                               "metadata = { name = \"shop-password\", owner = \"e2e\" }\n[spec]\nvalue = \"x\"\n");
  std::string lower = journey_doc("s", "app.step('x');", "http://127.0.0.1:1/");
  lower.replace(lower.find("\"Journey\""), 9, "\"journey\"");
  dir.write("sub/lower.toml", lower);
  struct Case {
    std::string file;  // as typed, relative to the folder the agent runs in
    std::map<std::string, std::string> env;
    std::size_t lines;  // 0: at least one
    std::string first_line_has;
  };
  const std::vector<Case> cases = {
      {"sub/none.toml", {}, 1, "No such file or directory (os error 2)"},
      {"sub/secrets.toml", {}, 2, "secret a: not in --secrets and QUARNEL_SECRET_A is not set"},
      {"sub/secrets.toml", {{"QUARNEL_SECRET_A", "x"}}, 1, "secret b: not in --secrets and QUARNEL_SECRET_B"},
      {"sub/problems.toml", {}, 0, ""},
      {"sub/script.toml", {}, 2, "spec.script line "},
      {"sub/secret.toml", {}, 1,
       ": this file is a Secret document; journey run takes a Journey document (kind = \"Journey\")"},
      {"sub/lower.toml", {}, 1,
       ": unknown kind \"journey\": a document's kind is one of Journey, Secret, RolloutPolicy, ApprovalPolicy, "
       "Placement, Settings, Layer, Bundle, Route; did you mean \"Journey\"?"},
  };
  // Chromium starts while a browser journey's script is checked and its
  // secrets read: a refused one leaves no process and no profile folder.
  const fs::path temp = dir.path() / "tmp";
  fs::create_directories(temp);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The agent runs with the folder as its working directory so FILE is typed relatively.
    std::vector<std::string> args = {"journey", "run", (dir.path() / c.file).string()};
    for (const auto& extra : sandbox_args()) args.push_back(extra);
    std::map<std::string, std::string> env = c.env;
    env["TMPDIR"] = temp.string();
    Outcome r = run_agent(args, env);
    r.out = qn::testing::without_run_as_lines(r.out);  // Chromium may have begun to start
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    std::vector<std::string> lines;
    std::stringstream ss(r.err);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    if (c.lines > 0) {
      EXPECT_EQ(lines.size(), c.lines) << r.err;
    } else {
      EXPECT_GE(lines.size(), 2u) << r.err;
    }
    for (const auto& l : lines) EXPECT_EQ(l.rfind((dir.path() / c.file).string() + ": ", 0), 0u) << l;
    if (!lines.empty()) { EXPECT_NE(lines[0].find(c.first_line_has), std::string::npos) << lines[0]; }
    EXPECT_TRUE(fs::is_empty(temp));
    EXPECT_TRUE(qn::testing::processes_mentioning(temp.string()).empty());
  }
}

TEST(JourneyRunProgram, ChromiumThatCannotBeFoundExitsWithTwo) {
  TempDir dir;
  const fs::path doc = dir.write("j.toml", journey_doc("j", "app.step('x');", "http://127.0.0.1:1/"));
  Outcome r = run_agent({"journey", "run", doc.string(), "--chromium", (dir.path() / "no-chromium").string()});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: chromium not found (set QUARNEL_CHROMIUM or the chromium path in the config)\n");
}

// A refusal of the document may come while the browser's launch, started as
// soon as the document was parsed, still decides on a thread of the blocking
// pool who runs Chromium (as root: whether the program is one only root may
// change, a walk up its path). The launch is aborted and the process ends
// with 3; what that thread still reads must stay until the process is gone.
// The race is won or lost anew at every run, so the refusal runs many times,
// several at a time: as the test's own user (root where the tests run as
// root), and as a user of her own (whose decision walks nothing).
class RefusalWhileChromiumIsDecided : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(JourneyRunProgram, RefusalWhileChromiumIsDecided, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("AsAUser") : std::string("AsItself"); });

TEST_P(RefusalWhileChromiumIsDecided, EveryRunExitsWithThree) {
  const bool as_user = GetParam();
  std::optional<qn::testing::TestAccount> account;
  if (as_user) {
    if (::geteuid() != 0) GTEST_SKIP() << "running the agent as another user needs root";
    account.emplace("qntrefusal");
    ASSERT_TRUE(account->made()) << account->error();
  }
  TempDir dir;
  const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(dir.path(), readable);
  // The script holds a NUL byte: refused by the script's check, after the
  // launch has begun.
  const fs::path doc = dir.write(
      "nul.toml",
      "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\nmetadata = { name = \"n\", owner = \"e2e\" }\n"
      "[spec]\ninterval = \"5m\"\ntimeout = \"60s\"\nselector = { matchLabels = { env = \"e2e\" } }\n"
      "script = \"app.step('x');\\u0000\"\n"
      "[spec.browser]\nstartUrl = \"http://127.0.0.1:1/\"\nallowHosts = [\"127.0.0.1\"]\n");
  fs::permissions(doc, readable);
  // A program that the decision accepts, so that as root it walks the whole
  // way; it is never started.
  qn::testing::RootProgramDir programs;
  if (::geteuid() == 0 && !programs.why_not().empty()) GTEST_SKIP() << programs.why_not();
  const std::string stand_in = "#!/bin/sh\nexit 1\n";
  const fs::path chromium = ::geteuid() == 0 ? programs.program("chromium", stand_in) : dir.write("chromium", stand_in);
  fs::permissions(chromium, readable);
  const fs::path temp = dir.path() / "tmp";
  const fs::path home = dir.path() / "home";
  for (const fs::path& own : {temp, home}) {
    fs::create_directories(own);
    if (account) {
      ASSERT_EQ(::chown(own.c_str(), account->uid(), account->gid()), 0);
    }
  }

  qn::testing::ChildOptions options;
  if (account) {
    options.argv = {"/usr/bin/setpriv", "--reuid", std::to_string(account->uid()), "--regid",
                    std::to_string(account->gid()), "--clear-groups", "--"};
  }
  for (const std::string& arg : {std::string(QN_AGENT_EXE), std::string("journey"), std::string("run"), doc.string(),
                                std::string("--chromium"), chromium.string()}) {
    options.argv.push_back(arg);
  }
  for (const auto& extra : sandbox_args()) options.argv.push_back(extra);
  options.env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home.string(),
                                         "TMPDIR=" + temp.string()};
  const std::string refusal = doc.string() + ": spec.script syntax error: script contains a NUL byte\n";

  constexpr int kRuns = 300;
  constexpr int kAtOnce = 4;
  std::atomic<int> next{0};
  std::mutex mu;
  int threes = 0;
  std::vector<std::string> others;  // how the other runs ended (the first few)
  int other_count = 0;
  std::vector<std::thread> runners;
  for (int i = 0; i < kAtOnce; ++i) {
    runners.emplace_back([&] {
      while (next.fetch_add(1) < kRuns) {
        qn::testing::RunLimits limits;
        limits.limit = std::chrono::seconds(60);
        // Standard output may hold what the launch logged before its abort.
        const Outcome r = qn::testing::run_child(options, limits);
        std::lock_guard lock(mu);
        if (r.code == 3 && r.err == refusal) {
          ++threes;
          continue;
        }
        ++other_count;
        if (others.size() < 5) others.push_back("exit " + std::to_string(r.code) + "; out: " + r.out + "; err: " + r.err);
      }
    });
  }
  for (auto& t : runners) t.join();
  std::string shown;
  for (const auto& o : others) shown += o + "\n";
  EXPECT_EQ(threes, kRuns) << other_count << " of " << kRuns << " runs ended otherwise, as:\n" << shown;
}

// --headed without a display: one line says so and what to set, in place of
// Chromium's own lines on its way out.
TEST(JourneyRunProgram, HeadedWithoutADisplaySaysWhatToSet) {
  TempDir dir;
  const fs::path doc = dir.write("j.toml", journey_doc("j", "app.step('x');", "http://127.0.0.1:1/"));
  std::vector<std::string> args = {"journey", "run", doc.string(), "--headed"};
  // As root a window is shown only without the sandbox.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  // run_agent's environment names no display.
  Outcome r = run_agent(args);
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_EQ(r.err,
            "error: chromium has no display to show its window on: set DISPLAY to the X display of your desktop (for "
            "example DISPLAY=:0, as echo $DISPLAY shows in a terminal of that desktop), or run without --headed\n");
}

// The example site, served by the test.
struct ExampleSite {
  qn::testing::HttpServer server;
  ExampleSite() {
    const fs::path site = fs::path(QN_SOURCE_DIR) / "examples" / "site";
    for (const char* page : {"index.html", "account.html"}) server.page(std::string("/") + page, read_text_file(site / page));
  }
  // The example journey with its start address moved to this server.
  std::string example_journey() const {
    std::string doc = read_text_file(fs::path(QN_SOURCE_DIR) / "examples" / "login.journey.toml");
    const std::string fixed = "http://127.0.0.1:8765/";
    const auto at = doc.find(fixed);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) doc.replace(at, fixed.size(), server.url("/"));
    return doc;
  }
};

// The example journey passes with its evidence, in each case of Chromium's
// account. As root with --no-sandbox: without the account Chromium runs as
// root without its sandbox, and one warning says so; with the account (as
// install leaves it) Chromium runs as the account with its sandbox, the
// option is ignored, and no warning is printed.
class ExampleJourneyRun : public ::testing::TestWithParam<ChromiumAccountCase> {};

INSTANTIATE_TEST_SUITE_P(JourneyRunProgram, ExampleJourneyRun,
                         ::testing::Values(ChromiumAccountCase::absent, ChromiumAccountCase::present),
                         [](const auto& info) { return qn::testing::case_suffix(info.param); });

TEST_P(ExampleJourneyRun, TheExampleJourneyPassesWithItsEvidence) {
  const ChromiumAccountCase which = GetParam();
  qn::testing::ChromiumAccountView accounts(which, "qntexample");
  if (!accounts.skip_reason().empty()) GTEST_SKIP() << accounts.skip_reason();
  ASSERT_TRUE(accounts.ready()) << accounts.error();
  ExampleSite site;
  TempDir dir;
  const fs::path doc = dir.write("login.journey.toml", site.example_journey());
  const fs::path out = dir.path() / "result";
  // An owner-only copy of the example's secrets: one others may read is
  // warned about on standard error.
  const fs::path secrets = dir.write(
      "secrets.toml", qn::testing::read_text_file(fs::path(QN_SOURCE_DIR) / "examples" / "secrets.toml"));
  fs::permissions(secrets, fs::perms(0600));
  qn::testing::AgentRun run;
  run.args = {"journey", "run", doc.string(), "--secrets", secrets.string(), "--out", out.string()};
  for (auto& a : sandbox_args()) run.args.push_back(a);
  // The browser's lines of information shown too: one says who runs Chromium.
  run.env["SPDLOG_LEVEL"] = "warn,browser=info";
  run.etc_layer = accounts.etc_layer();
  Outcome r = qn::testing::run_agent(run);
  const std::string shown = r.out;
  std::size_t warnings = 0;
  std::size_t notes = 0;
  r.out = qn::testing::without_run_as_lines(r.out, &warnings, &notes);
  const bool as_account = ::geteuid() == 0 && which == ChromiumAccountCase::present;
  EXPECT_EQ(warnings, ::geteuid() == 0 && !as_account ? 1u : 0u) << shown;
  EXPECT_EQ(notes, as_account ? 1u : 0u) << shown;
  if (as_account) {
    EXPECT_NE(shown.find("no_sandbox is ignored: chromium runs as quarnel-chromium with its sandbox\n"),
              std::string::npos)
        << shown;
  }
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  // The step lines, then the summary.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("^  01 open sign-in page {16} +[0-9]+ ms  passed\n"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  03 account page {21} +[0-9]+ ms  passed\n"
                                                  "demo-login: passed in [0-9]+ ms \\(Chromium, timeout 30s\\)\n")))
      << r.out;
  EXPECT_NE(r.out.find("--- output\ngreeting: Welcome, demo\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.size() > 0 && r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1) == "evidence: " + out.string() + "\n")
      << r.out;

  // The folder: result.json and one file per evidence item, each named in the report.
  const auto report = nlohmann::json::parse(read_text_file(out / "result.json"));
  EXPECT_EQ(report["result"], "passed");
  EXPECT_EQ(report["journey"], "demo-login");
  ASSERT_EQ(report["steps"].size(), 3u);
  EXPECT_EQ(report["steps"][1]["name"], "sign in");
  std::set<std::string> parts;
  for (const auto& e : report["evidence"]) parts.insert(e["part"].get<std::string>());
  EXPECT_GE(parts.size(), 3u);  // full evidence: every step
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(out)) files.insert(entry.path().filename().string());
  parts.insert("result.json");
  EXPECT_EQ(files, parts);
  // The secret's value is in no file of the folder.
  for (const auto& f : files) EXPECT_EQ(read_text_file(out / f).find("correct-horse-battery"), std::string::npos) << f;
  // The folder the agent made and its files are the user's alone: the
  // screenshots show what the journey typed.
  struct ::stat st {};
  ASSERT_EQ(::lstat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const auto& f : files) {
    ASSERT_EQ(::lstat((out / f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
  }
  // The page asked for nothing but its two pages.
  for (const auto& req : site.server.requests()) {
    EXPECT_TRUE(req.target == "/index.html" || req.target == "/account.html") << req.target;
  }
}

TEST(JourneyRunProgram, FailedErroredAndStoppedRuns) {
  ExampleSite site;
  TempDir dir;
  struct Case {
    std::string name;
    std::string script;
    std::vector<std::string> extra_args;
    int code;
    std::string out_regex;
    std::string out_lacks;
    std::string doc_extra = "";
    std::string err = "";  // standard error, whole
  };
  const std::string no_step = "warning: --step \"chekout\" names no step of this journey, so all of it ran";
  const std::vector<Case> cases = {
      {"failed",
       "app.step('open');\napp.waitFor({ role: 'heading', name: 'Sign in' });\napp.step('check');\n"
       "app.assert(app.readText('h1') === 'Welcome', 'wrong heading');",
       {}, 1, "\n  02 check {27} +[0-9]+ ms  failed \\(line 4\\): [^\n]*wrong heading\n", "evidence: "},
      {"error", "app.step('open');\nnull.boom();", {}, 2, "^  01 open [^\n]* error \\(line 2\\): [^\n]*\nerror-case: error in [0-9]+ ms",
       "evidence: "},
      // A page larger than the agent opens is refused before it is opened.
      {"viewport", "app.step('open');", {}, 2,
       "^viewport-case: error in [0-9]+ ms \\(Chromium, timeout 60s\\)\nbrowser: viewport width 8000 is larger than 4096 pixels\n$",
       "  01", "viewport = { width = 8000, height = 600 }\n"},
      {"stopped", "app.step('one');\nprint('one');\napp.step('two');\nprint('two');\napp.step('three');\nprint('three');",
       {"--step", "two"}, 0, "\n  02 two [^\n]*passed\n  03 three [^\n]* not run\nstopped-case: passed in [^\n]*\nstopped after step \"two\"\n--- output\none\ntwo\n$",
       "\nthree\n"},
      // A name no step has stops nothing: the whole journey runs, and the
      // steps are named, those made at run time and those never reached too.
      {"unmatched",
       "app.step('sign in');\nfor (const n of [1, 2]) app.step('item ' + n);\nif (false) app.step('pay');\nprint('end');",
       {"--step", "chekout"}, 0, "\n  03 item 2 [^\n]*passed\n  04 pay [^\n]* not run\nunmatched-case: passed in [^\n]*\n--- output\nend\n$",
       "stopped", "", no_step + "; its steps: \"sign in\", \"item 1\", \"item 2\", \"pay\"\n"},
      {"unmatched-failed", "app.step('open');\napp.assert(app.readText('h1') === 'Nope', 'no');\napp.step('pay');", {"--step", "chekout"}, 1,
       "\n  02 pay [^\n]* not run\n", "stopped", "",
       "warning: --step \"chekout\" names no step of this run (it ended before its script did); its steps: "
       "\"open\", \"pay\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path doc =
        dir.write(c.name + ".toml", journey_doc(c.name + "-case", c.script, site.server.url("/index.html"), c.doc_extra));
    std::vector<std::string> args = {"journey", "run", doc.string()};
    for (auto& a : c.extra_args) args.push_back(a);
    for (auto& a : sandbox_args()) args.push_back(a);
    Outcome r = run_agent(args);
    r.out = qn::testing::without_run_as_lines(r.out);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(c.out_regex))) << r.out;
    EXPECT_EQ(r.out.find(c.out_lacks), std::string::npos) << r.out;
    EXPECT_EQ(r.err, c.err);
  }
}

// A result folder that cannot be written, or that is refused (a link in its
// place is never followed): "writing DIR: why", exit 2, before the run: no
// step runs and the page is never asked for.
TEST(JourneyRunProgram, AResultFolderThatCannotBeWrittenExitsWithTwoBeforeTheRun) {
  ExampleSite site;
  TempDir dir;
  const fs::path doc = dir.write("j.toml", journey_doc("blocked", "app.step('open');", site.server.url("/index.html")));
  const fs::path file = dir.write("a-file", "x");
  fs::create_directory(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "linked");
  const fs::path read_only = dir.path() / "read-only";
  fs::create_directory(read_only);
  fs::permissions(read_only, fs::perms(0500));
  struct Case {
    const char* name;
    fs::path out;
    std::string why;  // what the error says after "writing DIR: "
  };
  std::vector<Case> cases = {
      {"a folder under a file cannot be made", file / "result", ""},
      {"a link in its place", dir.path() / "linked",
       "result folder " + (dir.path() / "linked").string() + " is a symbolic link, which the agent does not follow"},
  };
  // Root may write any folder.
  if (::geteuid() != 0) {
    cases.push_back({"a folder of its own it may not write", read_only,
                     "result folder " + read_only.string() + " cannot be written by this user: Permission denied"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"journey", "run", doc.string(), "--out", c.out.string()};
    for (auto& a : sandbox_args()) args.push_back(a);
    Outcome r = run_agent(args);
    r.out = qn::testing::without_run_as_lines(r.out);
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("writing " + c.out.string() + ": " + c.why, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_TRUE(site.server.requests().empty());
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
  EXPECT_TRUE(fs::is_empty(read_only));
}

// allowHosts entries that cannot do what they seem to are warned of as the
// journey is loaded, each with what to write; the run goes on.
TEST(JourneyRunProgram, AllowHostsEntriesThatCannotMatchAreWarnedOf) {
  ExampleSite site;
  TempDir dir;
  const std::string port = std::to_string(site.server.port());
  std::string text = journey_doc("hosts", "app.step('open');", site.server.url("/index.html"));
  const std::string listed = "allowHosts = [\"127.0.0.1\"]";
  text.replace(text.find(listed), listed.size(),
               "allowHosts = [\"http://localhost:" + port + "\", \"localhost:" + port + "\", \"local host\"]");
  const fs::path doc = dir.write("hosts.toml", text);
  std::vector<std::string> args = {"journey", "run", doc.string()};
  for (auto& a : sandbox_args()) args.push_back(a);
  Outcome r = run_agent(args);
  r.out = qn::testing::without_run_as_lines(r.out);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("^  01 open [^\n]*passed\nhosts: passed in "))) << r.out;
  const std::string forms =
      " can never match a host: an entry is a host name such as example.com or a pattern such as *.example.com, "
      "without a scheme, a port or a path";
  const std::string at = "warning: " + doc.string() + ": allowHosts entry ";
  EXPECT_EQ(r.err, at + "\"http://localhost:" + port + "\"" + forms + "; write \"localhost\"\n" + at + "\"localhost:" +
                       port + "\" matches localhost on every port: ports are not matched; write \"localhost\"\n" + at +
                       "\"local host\"" + forms + "\n");
}

// A run into the folder of an earlier run in which someone put links in
// place of an evidence file and of result.json: the run's files replace the
// links, what they point to stays as it was, and the exit code is the run's.
TEST(JourneyRunProgram, LinksInAnEarlierRunsFolderAreReplacedAndTheCodeIsTheRuns) {
  ExampleSite site;
  TempDir dir;
  const fs::path doc = dir.write("j.toml", journey_doc("again", "app.step('open');", site.server.url("/index.html")));
  const fs::path out = dir.path() / "result";
  std::vector<std::string> args = {"journey", "run", doc.string(), "--out", out.string()};
  for (auto& a : sandbox_args()) args.push_back(a);
  Outcome first = run_agent(args);
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  std::string evidence;
  for (const auto& entry : fs::directory_iterator(out)) {
    if (entry.path().filename() != "result.json") evidence = entry.path().filename().string();
  }
  ASSERT_FALSE(evidence.empty());
  const fs::path outside = dir.write("someone-elses", "not the agent's");
  ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
  for (const std::string& name : {evidence, std::string("result.json")}) {
    fs::remove(out / name);
    fs::create_symlink(outside, out / name);
  }

  Outcome again = run_agent(args);
  again.out = qn::testing::without_run_as_lines(again.out);
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_NE(again.out.find("evidence: " + out.string() + "\n"), std::string::npos) << again.out;
  for (const std::string& name : {evidence, std::string("result.json")}) {
    struct ::stat st {};
    ASSERT_EQ(::lstat((out / name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  EXPECT_EQ(nlohmann::json::parse(read_text_file(out / "result.json"))["result"], "passed");
  EXPECT_EQ(read_text_file(outside), "not the agent's");
  struct ::stat st {};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(JourneyRunProgram, StepLinesComeAsStepsEndAndStayOnCtrlC) {
  ExampleSite site;
  TempDir dir;
  TempDir home("qn-home");
  // The second step's name holds the secret's value: masked on the console too.
  const fs::path doc = dir.write(
      "slow.toml", journey_doc("slow", "app.step('one');\napp.step('two hunter22');\napp.step('wait');\n"
                                       "app.waitFor({ text: 'never there' });",
                               site.server.url("/index.html"), "[spec.secrets]\npw = { secretRef = \"PW\" }\n"));
  qn::testing::ChildOptions options;
  options.argv = {QN_AGENT_EXE, "journey", "run", doc.string()};
  for (auto& a : sandbox_args()) options.argv.push_back(a);
  options.env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home.path().string(),
                                         "QUARNEL_SECRET_PW=hunter22"};
  options.output_pipe = true;
  qn::testing::ChildProcess agent(options);
  // The lines of the steps that ended come while the run waits in its third step.
  std::vector<std::string> lines;
  while (lines.size() < 2) {
    auto line = agent.read_line(std::chrono::seconds(60));
    ASSERT_TRUE(line) << "no step line; error output: " << agent.err();
    if (qn::testing::without_run_as_lines(*line + "\n").empty()) continue;  // as root, before the steps
    lines.push_back(*line);
  }
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("  01 one {29} +[0-9]+ ms  passed"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("  02 two \\S+ +[0-9]+ ms  passed"))) << lines[1];
  EXPECT_EQ(lines[1].find("hunter22"), std::string::npos) << lines[1];
  ASSERT_FALSE(agent.wait(std::chrono::milliseconds(0))) << "the run ended before its third step";
  // Ctrl-C: the agent ends at once; what was printed stays, and nothing else comes.
  agent.signal(SIGINT);
  const auto status = agent.wait(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_EQ(qn::testing::ChildProcess::exit_code(*status), 130);
  EXPECT_FALSE(agent.read_line(std::chrono::seconds(1)));
  EXPECT_EQ(agent.err(), "");
}

}  // namespace
