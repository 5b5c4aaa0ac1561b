// `desktop apps` and `desktop inspect` against a scripted worker process.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>

#include "agent/desktop_cmd.hpp"
#include "agent/journey_run.hpp"
#include "core/async_test_support.hpp"
#include "core/base64.hpp"
#include "desktop/client.hpp"
#include "surface/surface.hpp"
#include "platform/process.hpp"
#include "support/test_account.hpp"

namespace {

namespace fs = std::filesystem;
namespace client = qn::desktop::client;
using qn::async::testing::run_main;

// Captures what a command prints on its two streams.
struct Captured {
  // Both streams are unnamed temporary files, so the command writes through real FILE handles and
  // nothing is left on disk once they are closed. The struct owns them: pass it by reference, as a
  // copy would close the same two streams again.
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ~Captured() {
    std::fclose(out);
    std::fclose(err);
  }
  qn::agent::Console console() const { return qn::agent::Console{out, err}; }
  // Gives the whole text written so far and leaves the position at its end, so a test may ask for
  // the same stream more than once. The flush and the rewind are also what C needs between writing
  // to a stream and reading from it.
  static std::string read(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buf[4096];
    // Appending by the count read, not as a C string, keeps NUL bytes that a command might print.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    return text;
  }
  std::string out_text() const { return read(out); }
  std::string err_text() const { return read(err); }
};

// The worker's script for one test; the worker is this test's fixture program.
class Script {
 public:
  // The script reaches the worker through the environment, which is the whole process's: build the
  // Script before running a command, and let one end before the next begins. With SIGPIPE ignored,
  // writing to a worker that has already exited fails with an error instead of killing the test
  // program.
  explicit Script(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {
    qn::platform::ignore_sigpipe();
    // The scripted worker needs no display, and the test's caller's DISPLAY
    // would decide where root starts a worker: there is none.
    if (const char* display = std::getenv("DISPLAY")) display_ = display;
    ::unsetenv("DISPLAY");
    // The process id keeps parallel test programs apart and the counter keeps apart the scripts of
    // one program: process 812 gets qn-inspect-812-0, then qn-inspect-812-1.
    dir_ = fs::temp_directory_path() / ("qn-inspect-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    // Owner-only whatever the umask: a screenshot is written only in a
    // folder no one else may write.
    fs::permissions(dir_, fs::perms(0700));
    // The log's path joins the map before the loop, so it is exported here and unset by the
    // destructor along with the test's own variables.
    vars_["QUARNEL_IW_LOG"] = (dir_ / "ops.log").string();
    for (const auto& [k, v] : vars_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~Script() {
    for (const auto& [k, v] : vars_) ::unsetenv(k.c_str());
    // An empty optional means that DISPLAY was not set before, and it then stays unset.
    if (display_) ::setenv("DISPLAY", display_->c_str(), 1);
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  // The worker the commands start: the fixture program, unless the test
  // names another.
  qn::agent::desktop::LocalWorker worker() const { return qn::agent::desktop::LocalWorker{program_}; }
  void set_program(fs::path program) { program_ = std::move(program); }
  // The operations the worker received. Each is logged before it is
  // answered, so once the command has returned the log is complete.
  std::vector<std::string> ops() const {
    // A log that does not exist gives an empty list. The "end" line is left out, so a comparison
    // does not depend on whether it has been written yet.
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "ops.log");
    for (std::string l; std::getline(in, l);) {
      if (l != "end") lines.push_back(l);
    }
    return lines;
  }

 private:
  static inline int counter_ = 0;
  std::map<std::string, std::string> vars_;
  std::optional<std::string> display_;
  fs::path dir_;
  fs::path program_ = QN_INSPECT_WORKER;
};

// Runs the command to its end on an event loop. The coroutine works on this function's locals by
// reference, so the code is read only after run_main returns; starting at -1 keeps a command that
// never finished from passing for a success.
int run_apps(bool json, const Captured& cap, const Script& script) {
  int code = -1;
  run_main([&]() -> boost::asio::awaitable<void> {
    code = co_await qn::agent::desktop::apps(qn::agent::DesktopAppsArgs{json}, cap.console(), script.worker());
  });
  return code;
}

// As run_apps, for one app; without a screenshot path no picture is asked for.
int run_inspect(const std::string& app, std::optional<fs::path> screenshot, const Captured& cap, const Script& script) {
  int code = -1;
  run_main([&]() -> boost::asio::awaitable<void> {
    qn::agent::DesktopInspectArgs args{app, screenshot};
    code = co_await qn::agent::desktop::inspect(std::move(args), cap.console(), script.worker());
  });
  return code;
}

TEST(DesktopApps, TableAndJson) {
  {
    Script script({});
    Captured cap;
    EXPECT_EQ(run_apps(false, cap, script), 0);
    // Columns are as wide as their longest cell plus two spaces: "calculator" has 10 letters, so
    // KIND starts after 12 characters, and "packaged" has 8, so TITLE starts 10 further on. The
    // last column is not padded.
    EXPECT_EQ(cap.out_text(),
              "NAME        KIND      TITLE\n"
              "notepad     exe       Notepad\n"
              "calculator  packaged  Calculator\n");
    EXPECT_EQ(cap.err_text(), "");
    EXPECT_EQ(script.ops(), (std::vector<std::string>{"hello", "apps"}));
  }
  {
    Script script({});
    Captured cap;
    EXPECT_EQ(run_apps(true, cap, script), 0);
    // The literal is raw, so the two backslashes in the target are JSON's escape for one, followed
    // by the letter n. The comparison also pins the order of the keys, the indent of two and the
    // final newline.
    EXPECT_EQ(cap.out_text(), R"([
  {
    "name": "notepad",
    "title": "Notepad",
    "aliases": [
      "np"
    ],
    "kind": "exe",
    "target": "C:\\n.exe"
  },
  {
    "name": "calculator",
    "title": "Calculator",
    "aliases": [],
    "kind": "packaged",
    "target": "calc!App"
  }
]
)");
  }
  {
    // Finding no apps is a success, and the output is still a JSON array that a script can parse.
    Script script(std::map<std::string, std::string>{{"QUARNEL_IW_APPS", "[]"}});
    Captured cap;
    EXPECT_EQ(run_apps(true, cap, script), 0);
    EXPECT_EQ(cap.out_text(), "[]\n");
  }
}

// Unless another is named, a desktop command's worker is this executable.
TEST(DesktopApps, TheWorkerIsThisProgramByDefault) {
  EXPECT_EQ(qn::agent::desktop::LocalWorker{}.program, fs::read_symlink("/proc/self/exe"));
}

// A failed listing exits with 2, whether the worker reports the failure, answers in a wrong shape
// or cannot be started, and it leaves standard output empty.
TEST(DesktopApps, FailuresExitWithTwo) {
  struct Case {
    std::map<std::string, std::string> vars;
    bool missing_program;
    std::string err_prefix;
  };
  const std::vector<Case> cases = {
      {{{"QUARNEL_IW_APPS", "fail"}}, false, "error: app discovery failed\n"},
      // The worker's text (which may carry an app's) stays one line.
      {{{"QUARNEL_IW_APPS", "forge"}}, false, "error: app discovery failed\\r\\nerror: forged\\u{1b}[2J\n"},
      {{{"QUARNEL_IW_APPS", "{\"name\":1}"}}, false, "error: desktop worker: unexpected answer: "},
      {{}, true, "error: desktop worker: starting /nonexistent/worker: No such file or directory"},
  };
  for (const Case& c : cases) {
    Script script(c.vars);
    if (c.missing_program) script.set_program("/nonexistent/worker");
    Captured cap;
    EXPECT_EQ(run_apps(false, cap, script), 2) << c.err_prefix;
    EXPECT_EQ(cap.out_text(), "");
    const std::string err = cap.err_text();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // what follows the prefix is left open.
    EXPECT_EQ(err.rfind(c.err_prefix, 0), 0u) << err;
    // The one newline is the command's own. In the forged case the worker's CR, LF and ESC are
    // printed as visible escapes; passed on raw, they would start a second "error:" line and clear
    // the terminal.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST(DesktopInspect, WindowSnapshotScreenshotAndClose) {
  Script script({});
  Captured cap;
  const fs::path shot = script.dir() / "shot.png";
  EXPECT_EQ(run_inspect("Demo App", shot, cap, script), 0);
  // This tree must match the one the fixture worker sends, since the expected output is rendered
  // from it.
  const auto tree = nlohmann::json::parse(R"({"role":"application","name":"Demo","children":[
    {"role":"window","name":"Demo - Main","children":[
      {"role":"button","name":"Save"},
      {"role":"edit","name":"Title","value":"draft","focused":true}]}]})");
  EXPECT_EQ(cap.out_text(), qn::surface::render_snapshot(tree));
  // Guards against the comparison above holding because both renderings lack the content.
  EXPECT_NE(cap.out_text().find("Save"), std::string::npos);
  // The window and screenshot lines go to standard error, so standard output carries the snapshot
  // alone.
  EXPECT_EQ(cap.err_text(),
            "Demo - Main (C:\\Demo\\demo.exe, pid 4242)\nscreenshot: " + shot.string() + " (640\u00d7480)\n");
  std::ifstream in(shot, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, *qn::base64_decode("iVBORw0KGgpQTkc="));
  struct stat st {};
  ASSERT_EQ(::lstat(shot.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the picture is the command's user's alone";
  EXPECT_EQ(script.ops(),
            (std::vector<std::string>{"hello", "open Demo App inspect", "snapshot", "screenshot png", "close"}));
}

TEST(DesktopInspect, EveryFailureAfterTheOpenStillClosesTheApp) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    bool screenshot_in_missing_folder;
    std::string err_tail;  // the error line
    std::vector<std::string> ops;
  };
  // The log shows how far each run got. A failed snapshot ends the run before a screenshot is
  // requested, while a missing folder shows up only after the worker has been asked for the
  // picture.
  const std::vector<std::string> after_snapshot = {"hello", "open Demo inspect", "snapshot", "close"};
  const std::vector<std::string> after_shot = {"hello", "open Demo inspect", "snapshot", "screenshot png", "close"};
  const std::vector<Case> cases = {
      {"snapshot fails", {{"QUARNEL_IW_SNAPSHOT", "fail"}}, false, "error: the window went away\n", after_snapshot},
      {"snapshot of another shape", {{"QUARNEL_IW_SNAPSHOT", "shape"}}, false, "error: desktop worker: unexpected answer: ",
       after_snapshot},
      {"screenshot fails", {{"QUARNEL_IW_SHOT", "fail"}}, false, "error: capture failed\n", after_shot},
      {"screenshot data not base64", {{"QUARNEL_IW_SHOT", "badbase64"}}, false, "error: ", after_shot},
      {"screenshot folder missing", {}, true, ": No such file or directory (os error 2)\n", after_shot},
      {"close fails", {{"QUARNEL_IW_CLOSE", "fail"}}, false, "error: close failed\n", after_shot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script(c.vars);
    Captured cap;
    const fs::path shot = c.screenshot_in_missing_folder ? script.dir() / "no-such-folder" / "s.png"
                                                         : script.dir() / "s.png";
    // Once the worker has started, a failure exits with 1, not the 2 of a failed listing.
    EXPECT_EQ(run_inspect("Demo", shot, cap, script), 1);
    const std::string err = cap.err_text();
    EXPECT_EQ(err.rfind("Demo - Main (C:\\Demo\\demo.exe, pid 4242)\n", 0), 0u) << err;
    // Takes the last line: the search starts before the final newline. For "a\nb\n", of size 4, it
    // starts at 2, finds the newline at 1 and leaves "b\n"; with a single line npos + 1 wraps to 0
    // and the whole text is kept.
    const std::string last = err.substr(err.rfind('\n', err.size() - 2) + 1);
    EXPECT_EQ(last.rfind("error: ", 0), 0u) << err;
    EXPECT_NE(last.find(c.err_tail), std::string::npos) << err;
    EXPECT_EQ(script.ops(), c.ops);
  }
}

// The screenshot as root where another user may put things (a sticky
// folder such as /tmp): her link is not followed to root's file, her file
// is neither emptied nor handed the picture, and the app is still closed.
TEST(DesktopInspect, TheScreenshotNeverGoesWhereAnotherUserPoints) {
  if (::geteuid() != 0) GTEST_SKIP() << "a link and a file of another account need root to make";
  qn::testing::TestAccount other("qntinspshot");
  ASSERT_TRUE(other) << other.error();
  const std::string who = "uid " + std::to_string(other.uid()) + " (" + other.name() + ")";
  struct Case {
    std::string name;
    std::function<void(const fs::path& shot, const fs::path& secret, uid_t them)> put;
    std::function<std::string(const fs::path& shot)> error;  // "": written
  };
  // Each case plants something at the screenshot's path and gives the exact error expected; an
  // empty one means the picture is written. An ASSERT inside these functions leaves the function,
  // not the test.
  const std::vector<Case> cases = {
      {"a new file", [](const fs::path&, const fs::path&, uid_t) {}, [](const fs::path&) { return ""; }},
      {"her link to root's file",
       [](const fs::path& shot, const fs::path& secret, uid_t them) {
         fs::create_symlink(secret, shot);
         // lchown changes the link itself; chown would follow it and give her root's secret file.
         ASSERT_EQ(::lchown(shot.c_str(), them, them), 0);
       },
       [](const fs::path& shot) {
         return "error: screenshot " + shot.string() + " is a symbolic link, which the agent does not follow; remove "
                "it (rm " + shot.string() + ") or name another file\n";
       }},
      {"her file",
       [](const fs::path& shot, const fs::path&, uid_t them) {
         // The temporary stream is closed at the end of the statement, so the text is in the file
         // before its owner changes.
         std::ofstream(shot) << "hers";
         ASSERT_EQ(::chown(shot.c_str(), them, them), 0);
       },
       [&who](const fs::path& shot) {
         return "error: screenshot " + shot.string() + " is owned by " + who +
                ", not by this user (0), and is left as it is; name another file\n";
       }},
  };
  const ::mode_t umask_was = ::umask(0);  // a plain creat would give 0666
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script({});
    const fs::path sticky = script.dir() / "sticky";
    fs::create_directory(sticky);
    // With mode 01777 anyone may add entries, but a user cannot remove another's. Setting it
    // separately is needed for the sticky bit, which create_directory does not give.
    fs::permissions(sticky, fs::perms(01777));
    const fs::path secret = script.dir() / "secret";
    std::ofstream(secret) << "root's own";
    const fs::path shot = sticky / "s.png";
    c.put(shot, secret, other.uid());
    Captured cap;
    const std::string want = c.error(shot);
    EXPECT_EQ(run_inspect("Demo", shot, cap, script), want.empty() ? 0 : 1);
    const std::string err = cap.err_text();
    std::ifstream in(secret);
    // Checked in all cases; for the link it shows that nothing was written through to the target.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root's own");
    struct stat st {};
    if (want.empty()) {
      // The text after the first newline skips the window line, so the rest must match in full.
      EXPECT_EQ(err.substr(err.find('\n') + 1), "screenshot: " + shot.string() + " (640\u00d7480)\n");
      ASSERT_EQ(::lstat(shot.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(st.st_uid, 0u);
    } else {
      EXPECT_EQ(err.substr(err.find('\n') + 1), want);
      // lstat looks at the link itself; stat would report root as the owner of its target.
      ASSERT_EQ(::lstat(shot.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, other.uid()) << "what she put there is still hers";
      // A link has no text of its own to compare, and its target was checked above.
      if (S_ISREG(st.st_mode)) {
        std::ifstream hers(shot);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(hers), {}), "hers");
      }
    }
    EXPECT_EQ(script.ops(),
              (std::vector<std::string>{"hello", "open Demo inspect", "snapshot", "screenshot png", "close"}));
  }
  ::umask(umask_was);
}

TEST(DesktopInspect, AnAppThatDoesNotOpenIsNotClosed) {
  Script script(std::map<std::string, std::string>{{"QUARNEL_IW_OPEN", "fail"}});
  Captured cap;
  EXPECT_EQ(run_inspect("Nope", std::nullopt, cap, script), 1);
  EXPECT_EQ(cap.err_text(), "error: no app Nope (try `quarnel-agent desktop apps`)\n");
  EXPECT_EQ(cap.out_text(), "");
  // No close follows, because the failed open left nothing to close.
  EXPECT_EQ(script.ops(), (std::vector<std::string>{"hello", "open Nope inspect"}));
}

}  // namespace

namespace {

TEST(DesktopJourneyRun, RunsThroughTheWorkerAndNamesTheApp) {
  Script script({});
  const fs::path doc = script.dir() / "desk.toml";
  // The doubled backslash reaches the TOML file as its newline escape, so the script has two
  // lines: a step, then a print.
  std::ofstream(doc) << "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\n"
                        "metadata = { name = \"desk\", owner = \"e2e\" }\n"
                        "[spec]\ninterval = \"5m\"\ntimeout = \"1500ms\"\nselector = { matchLabels = { os = \"windows\" } }\n"
                        "desktop.app = \"Demo\"\nscript = \"app.step('look');\\nprint('looked');\"\n";
  Captured cap;
  int code = -1;
  run_main([&]() -> boost::asio::awaitable<void> {
    qn::agent::JourneyRunArgs args;
    args.file = doc;
    // Browser options play no part in a desktop journey.
    args.headed = true;
    args.no_sandbox = true;
    // This path does not exist, so a run that tried to start this browser would fail.
    args.chromium = "/nonexistent/chromium";
    code = co_await qn::agent::journey_run(std::move(args), cap.console(), script.worker());
  });
  EXPECT_EQ(code, 0) << cap.out_text() << cap.err_text();
  const std::string out = cap.out_text();
  EXPECT_EQ(out.rfind("  01 look ", 0), 0u) << out;
  EXPECT_NE(out.find("\ndesk: passed in "), std::string::npos) << out;
  // The timeout is shown in whole seconds, cut and not rounded: 1500 ms becomes 1s. The time taken
  // varies, so the text on either side of it is matched separately.
  EXPECT_NE(out.find(" ms (desktop, Demo, timeout 1s)\n--- output"), std::string::npos) << out;
  EXPECT_NE(out.find("--- output\nlooked\n"), std::string::npos) << out;
  EXPECT_EQ(cap.err_text(), "");
  const auto ops = script.ops();
  // Only the first two operations are pinned, and the size is asserted first because indexing a
  // shorter list would be undefined.
  ASSERT_GE(ops.size(), 2u);
  EXPECT_EQ(ops[0], "hello");
  EXPECT_EQ(ops[1].rfind("open Demo ", 0), 0u) << ops[1];
}

TEST(DesktopJourneyRun, AWorkerThatDoesNotStartExitsWithTwo) {
  Script script({});
  script.set_program("/nonexistent/worker");
  const fs::path doc = script.dir() / "desk.toml";
  std::ofstream(doc) << "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\n"
                        "metadata = { name = \"desk\", owner = \"e2e\" }\n"
                        "[spec]\ninterval = \"5m\"\ntimeout = \"10s\"\nselector = { matchLabels = { os = \"windows\" } }\n"
                        "desktop.app = \"Demo\"\nscript = \"app.step('look');\"\n";
  Captured cap;
  int code = -1;
  run_main([&]() -> boost::asio::awaitable<void> {
    qn::agent::JourneyRunArgs args;
    args.file = doc;
    code = co_await qn::agent::journey_run(std::move(args), cap.console(), script.worker());
  });
  EXPECT_EQ(code, 2);
  EXPECT_EQ(cap.out_text(), "");
  // The journey puts "desktop: " before the worker's own message. With no worker there is no
  // report, so standard output stays empty.
  EXPECT_EQ(cap.err_text().rfind("error: desktop: desktop worker: starting /nonexistent/worker: ", 0), 0u)
      << cap.err_text();
}

}  // namespace
