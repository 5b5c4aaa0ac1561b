// The whole program under interruption and odd input: `journey run` with a
// real Chromium stopped by a stop signal (Ctrl-C, SIGTERM, a closed
// terminal's SIGHUP, Ctrl-\'s SIGQUIT), a normal end, and inputs
// without end. Nothing the agent started may outlive it: no process, no
// profile folder. Each agent runs with its own temp folder (TMPDIR), so the
// processes and folders of this test are told apart from everyone else's by
// that path alone.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/http_server.hpp"
#include "support/proc.hpp"
#include "support/root_chromium.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qn::testing::eventually;
using qn::testing::processes_mentioning;
using qn::testing::TempDir;
using qn::testing::read_text_file;

std::vector<fs::path> profile_folders(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().rfind("quarnel-chromium-", 0) == 0) out.push_back(entry.path());
  }
  return out;
}

// Everything in the agent's temp folder (TMPDIR): its profile folders and
// what Chromium makes there (the folder of its singleton socket).
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) out.push_back(entry.path().filename().string());
  return out;
}

// One agent process in its own process group, with its own temp folder: the
// product, or the agent over the model desktop (QN_MODEL_AGENT_EXE, with the
// fixture in QUARNEL_DESKTOP_FIXTURE).
class Agent {
 public:
  Agent(const std::vector<std::string>& args, const fs::path& tmp, const std::vector<std::string>& more_env = {},
        const fs::path& program = QN_AGENT_EXE)
      : tmp_(tmp), child_(options(program, args, home_.path(), tmp, more_env)) {}
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  // A test that failed half-way still leaves nothing: the agent's group and
  // every process that names this test's temp folder are killed.
  ~Agent() {
    child_.kill();
    qn::testing::kill_processes_mentioning(tmp_.string());
  }

  pid_t pid() const { return child_.pid(); }

  // Waits for the end, at most `limit`: the wait status, or nothing.
  std::optional<int> wait(std::chrono::milliseconds limit) { return child_.wait(limit); }

  std::string out() const { return child_.out(); }
  std::string err() const { return child_.err(); }

 private:
  static qn::testing::ChildOptions options(const fs::path& program, const std::vector<std::string>& args,
                                           const fs::path& home, const fs::path& tmp,
                                           const std::vector<std::string>& more_env) {
    qn::testing::ChildOptions o;
    o.argv = {program.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home.string(), "TMPDIR=" + tmp.string()};
    env.insert(env.end(), more_env.begin(), more_env.end());
    o.env = std::move(env);
    return o;
  }

  TempDir home_;
  fs::path tmp_;
  qn::testing::ChildProcess child_;
};

std::vector<std::string> sandbox_args() {
  if (::geteuid() == 0) return {"--no-sandbox"};
  return {};
}

std::string journey_doc(const std::string& script, const std::string& start_url,
                        const std::string& timeout = "30s") {
  return "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\n"
         "metadata = { name = \"hygiene\", owner = \"e2e\" }\n"
         "[spec]\ninterval = \"5m\"\ntimeout = \"" + timeout + "\"\nselector = { matchLabels = { env = \"e2e\" } }\n"
         "script = '''\n" + script + "\n'''\n"
         "[spec.browser]\nstartUrl = \"" + start_url + "\"\nallowHosts = [\"127.0.0.1\"]\n";
}

// ---------------------------------------------------------------------------

TEST(RunHygiene, StopSignalsEndEveryProcessAndFolderBeforeTheExit) {
  struct Case {
    const char* name;
    int signal;  // 0: the run ends by itself
    int code;
    // Started by nohup, and sent SIGHUP before `signal`: the hang-up stays
    // ignored, and the signal after it decides the end.
    bool nohup = false;
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, 128 + SIGTERM},
      {"SIGINT (Ctrl-C)", SIGINT, 128 + SIGINT},
      {"SIGHUP (a closed terminal)", SIGHUP, 128 + SIGHUP},
      {"SIGQUIT (Ctrl-\\)", SIGQUIT, 128 + SIGQUIT},
      {"SIGHUP under nohup, then SIGTERM", SIGTERM, 128 + SIGTERM, true},
      {"a normal end", 0, 0},
  };
  qn::testing::HttpServer site;
  site.page("/", "<!doctype html><title>wait</title><h1>waiting</h1>");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path tmp = dir.passable_folder("tmp");
    // A run that waits on its page long enough to be stopped in the middle.
    const std::string script = c.signal != 0 ? "app.step('wait');\nwhile (true) app.wait(5000);"
                                             : "app.step('read');\nprint(app.readText('h1'));";
    const fs::path doc = dir.write("hygiene.toml", journey_doc(script, site.url("/")));
    std::vector<std::string> args = {"journey", "run", doc.string()};
    for (auto& a : sandbox_args()) args.push_back(a);
    if (c.nohup) args.insert(args.begin(), QN_AGENT_EXE);
    if (c.signal == 0) {
      // What agents that are gone left in the temporary folder: a profile
      // folder with its agent's id in its free lock, and one holding only its
      // empty lock (its agent stopped as it made it). The run's browser
      // start removes both.
      dir.write("tmp/quarnel-chromium-0123456789/quarnel-owner.lock", "4242\n");
      dir.write("tmp/quarnel-chromium-9876543210/quarnel-owner.lock", "");
    }
    const std::size_t pages_before = site.count("/");
    Agent agent(args, tmp, {}, c.nohup ? fs::path("/usr/bin/nohup") : fs::path(QN_AGENT_EXE));

    if (c.signal != 0) {
      // Stopped in the middle: Chromium runs and has loaded the page.
      ASSERT_TRUE(eventually([&] { return site.count("/") > pages_before; }, 60s)) << agent.err();
      ASSERT_FALSE(processes_mentioning(tmp.string()).empty());
      ASSERT_EQ(profile_folders(tmp).size(), 1u);
      const auto sent = Clock::now();
      if (c.nohup) {
        ASSERT_EQ(::kill(agent.pid(), SIGHUP), 0);
      }
      ASSERT_EQ(::kill(agent.pid(), c.signal), 0);
      const auto status = agent.wait(10s);
      ASSERT_TRUE(status.has_value()) << "the agent did not end after the signal";
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
      RecordProperty("exit_ms_sig" + std::to_string(c.signal), static_cast<int>(took.count()));
      ASSERT_TRUE(WIFEXITED(*status)) << *status;
      EXPECT_EQ(WEXITSTATUS(*status), c.code);
      // The bound of the cleanup (2 s for folders) plus room for a busy machine.
      EXPECT_LT(took, 5s);
    } else {
      const auto status = agent.wait(90s);
      ASSERT_TRUE(status.has_value());
      ASSERT_TRUE(WIFEXITED(*status));
      EXPECT_EQ(WEXITSTATUS(*status), c.code) << agent.out() << agent.err();
      EXPECT_NE(agent.out().find("--- output\nwaiting\n"), std::string::npos) << agent.out();
    }
    // Nothing left: no process naming the profile (the browser, its zygote,
    // renderers and crash handler); a killed one may take a moment to go.
    EXPECT_TRUE(eventually([&] { return processes_mentioning(tmp.string()).empty(); }, 2s));
    // The profile folder went before the exit, Chromium's singleton folder
    // in TMPDIR with it: no waiting for them here.
    EXPECT_EQ(leftovers(tmp), std::vector<std::string>{});
  }
}

// The files of a folder, each with its content.
std::map<std::string, std::string> files_in(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    out[entry.path().filename().string()] = read_text_file(entry.path());
  }
  return out;
}

// `journey run --out` stopped by a stop signal at chosen moments, from the
// agent's start through the browser's launch and the steps to the run's
// end: the agent ends with 128 + the signal, and nothing of the run is
// written as its outcome. The result folder keeps what an earlier run left
// there, its result.json and evidence unchanged and nothing added, unless
// the run had ended and was being written as the stop came (then it holds
// this run's report, passed, never an error made of the stop). After the
// stop nothing more is printed, and no process, profile folder or folder of
// Chromium's is left. A moment is what the agent shows (its profile folder
// made, the page asked for, a step's line) or a time after its start; a
// library preloaded into the agent holds it there where the moment is short
// (the profile folder just made), or makes the stop's removal of the folder
// take as long as a large profile's on a slow disk, which leaves the
// command's own thread time to take its killed browser for its failure.
TEST(RunHygiene, AStopAtAnyMomentWritesNothingOfTheRunAsItsOutcome) {
  enum class At { after_ms, folder_made, page_asked, step_line };
  struct Case {
    const char* name;
    At at;
    int value;  // after_ms: milliseconds after the start; step_line: the step's number
    int signal;
    bool passes = false;  // the journey that ends by itself after its second step
    int pause_made_ms = 0;
    int pause_removed_ms = 0;
  };
  const Case cases[] = {
      {"at its start", At::after_ms, 0, SIGTERM},
      {"10 ms in", At::after_ms, 10, SIGINT},
      {"30 ms in", At::after_ms, 30, SIGTERM},
      {"48 ms in", At::after_ms, 48, SIGTERM},
      {"60 ms in", At::after_ms, 60, SIGHUP},
      {"90 ms in", At::after_ms, 90, SIGQUIT},
      {"200 ms in", At::after_ms, 200, SIGTERM},
      {"its profile folder just made", At::folder_made, 0, SIGTERM, false, 1000},
      {"its profile folder just made, Ctrl-\\", At::folder_made, 0, SIGQUIT, false, 1000},
      {"its page asked for", At::page_asked, 0, SIGINT, false, 0, 1500},
      {"its first step ended", At::step_line, 1, SIGHUP, false, 0, 1500},
      {"in its waiting step", At::step_line, 2, SIGTERM, false, 0, 1500},
      {"in its waiting step, Ctrl-C", At::step_line, 2, SIGINT, false, 0, 1500},
      {"in its waiting step, Ctrl-\\", At::step_line, 2, SIGQUIT, false, 0, 1500},
      {"its last step ended", At::step_line, 2, SIGTERM, true},
      {"its last step ended, Ctrl-C", At::step_line, 2, SIGINT, true, 0, 1500},
  };
  qn::testing::HttpServer site;
  site.page("/", "<!doctype html><title>wait</title><h1>waiting</h1>");
  // A step that passed: the run got there (a run that failed first prints
  // its steps' lines too).
  const std::regex step_line("^  [0-9][0-9] .* passed$");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path tmp = dir.passable_folder("tmp");
    // What an earlier run left in the result folder.
    const fs::path out = dir.path() / "result";
    fs::create_directory(out);
    fs::permissions(out, fs::perms(0700));
    const std::map<std::string, std::string> earlier = {{"result.json", "{\"result\": \"passed\", \"earlier\": true}\n"},
                                                        {"01-open.png", "an earlier run's screenshot"}};
    for (const auto& [name, text] : earlier) dir.write("result/" + name, text);
    const std::string script = c.passes ? "app.step('open');\nprint(app.readText('h1'));\napp.step('read');\n"
                                          "print(app.readText('h1'));"
                                        : "app.step('open');\nprint(app.readText('h1'));\napp.step('read');\n"
                                          "print(app.readText('h1'));\napp.step('wait');\n"
                                          "app.waitFor({ text: 'never there' });";
    // The longest timeout a journey run takes: the run's own end must not
    // come before the moment of the stop, however busy the machine.
    const fs::path doc = dir.write("hygiene.toml", journey_doc(script, site.url("/"), "60s"));
    qn::testing::ChildOptions options;
    options.argv = {QN_AGENT_EXE, "journey", "run", doc.string(), "--out", out.string()};
    for (auto& a : sandbox_args()) options.argv.push_back(a);
    TempDir home;
    options.env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home.path().string(),
                                           "TMPDIR=" + tmp.string(), std::string("LD_PRELOAD=") + QN_PROFILE_PAUSE,
                                           "QN_PAUSE_AFTER_PROFILE_MADE_MS=" + std::to_string(c.pause_made_ms),
                                           "QN_PAUSE_BEFORE_PROFILE_REMOVED_MS=" + std::to_string(c.pause_removed_ms)};
    options.output_pipe = true;
    const std::size_t pages_before = site.count("/");
    const auto started = Clock::now();
    std::vector<std::string> lines;
    {
      qn::testing::ChildProcess agent(options);
      struct Cleanup {
        const fs::path& tmp;
        ~Cleanup() { qn::testing::kill_processes_mentioning(tmp.string()); }
      } cleanup{tmp};
      switch (c.at) {
        case At::after_ms:
          std::this_thread::sleep_until(started + std::chrono::milliseconds(c.value));
          break;
        case At::folder_made:
          ASSERT_TRUE(eventually([&] { return !profile_folders(tmp).empty(); }, 60s)) << agent.err();
          break;
        case At::page_asked:
          ASSERT_TRUE(eventually([&] { return site.count("/") > pages_before; }, 60s)) << agent.err();
          break;
        case At::step_line: {
          int steps = 0;
          while (steps < c.value) {
            auto line = agent.read_line(60s);
            ASSERT_TRUE(line) << "no step line; error output: " << agent.err();
            lines.push_back(*line);
            if (std::regex_match(*line, step_line)) ++steps;
          }
          break;
        }
      }
      agent.signal(c.signal);
      const auto status = agent.wait(30s);
      ASSERT_TRUE(status.has_value()) << "the agent did not end after the signal";
      // A signal that comes before the agent catches it (before it has begun
      // its command, and so anything to leave) ends it as the signal's
      // default does; a shell shows the same 128 + the signal then.
      if (!WIFEXITED(*status)) {
        ASSERT_TRUE(WIFSIGNALED(*status)) << *status;
        EXPECT_EQ(WTERMSIG(*status), c.signal);
      }
      const int code = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
      while (auto line = agent.read_line(2s)) lines.push_back(*line);
      std::string shown;
      for (const auto& line : lines) shown += line + "\n";
      // Stopped, or (only when it came as the run was ending) the run's own end.
      if (!(c.passes && code == 0)) {
        EXPECT_EQ(code, 128 + c.signal) << shown << agent.err();
      }

      const auto now = files_in(out);
      if (now != earlier) {
        // Only a run that had ended by itself writes, and then its own report.
        EXPECT_TRUE(c.passes) << "the folder was written after the stop: " << read_text_file(out / "result.json");
        const auto report = nlohmann::json::parse(read_text_file(out / "result.json"), nullptr, false);
        EXPECT_EQ(report.is_object() ? report.value("result", "") : "", "passed") << read_text_file(out / "result.json");
      } else {
        EXPECT_NE(code, 0) << "the run ended by itself without writing its folder";
        EXPECT_EQ(shown.find("evidence: "), std::string::npos) << shown;
      }
      // A run that had not ended: nothing was printed of its end (one that had
      // may have printed its report before the stop came).
      if (!c.passes) {
        EXPECT_EQ(shown.find("hygiene: "), std::string::npos) << shown;
      }
      // No step line says what the stop made of the run.
      EXPECT_EQ(shown.find("  error"), std::string::npos) << shown;
    }
    EXPECT_TRUE(eventually([&] { return processes_mentioning(tmp.string()).empty(); }, 5s));
    EXPECT_EQ(leftovers(tmp), std::vector<std::string>{});
    RecordProperty(std::string("stop_ms_") + std::to_string(&c - cases),
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()));
  }
}

// The process group of the Chromium this test's agent started (its processes
// name the test's temp folder), or 0.
pid_t browser_group(const fs::path& tmp) {
  for (pid_t p : processes_mentioning(tmp.string())) {
    const pid_t group = ::getpgid(p);
    if (group > 0 && group != ::getpgrp()) return group;
  }
  return 0;
}

std::string journey_doc_with_timeout(const std::string& script, const std::string& start_url,
                                     const std::string& timeout) {
  std::string doc = journey_doc(script, start_url);
  const std::string fixed = "timeout = \"30s\"";
  doc.replace(doc.find(fixed), fixed.size(), "timeout = \"" + timeout + "\"");
  return doc;
}

TEST(RunHygiene, AFrozenBrowserDoesNotHoldTheEndPastTheDeadline) {
  qn::testing::HttpServer site;
  site.page("/", "<!doctype html><title>frozen</title><h1>frozen</h1>");
  TempDir dir;
  const fs::path tmp = dir.passable_folder("tmp");
  // Evidence for every step (--out), so that the end has captures to make.
  const fs::path doc = dir.write(
      "frozen.toml", journey_doc_with_timeout("app.step('one');\nwhile (true) app.click('h1');", site.url("/"), "20s"));
  std::vector<std::string> args = {"journey", "run", doc.string(), "--out", (dir.path() / "result").string()};
  for (auto& a : sandbox_args()) args.push_back(a);
  Agent agent(args, tmp);
  // The profile folder is made before Chromium starts, so before the run's
  // deadline is set: times from here overstate the time after the deadline.
  ASSERT_TRUE(eventually([&] { return !profile_folders(tmp).empty(); }, 60s)) << agent.err();
  const auto started = Clock::now();
  ASSERT_TRUE(eventually([&] { return site.count("/") > 0; }, 60s)) << agent.err();
  const pid_t group = browser_group(tmp);
  ASSERT_GT(group, 0);
  // The whole browser stops answering: browser process, renderers, GPU.
  ASSERT_EQ(::kill(-group, SIGSTOP), 0);
  const auto status = agent.wait(60s);
  const auto ended = Clock::now();
  ::kill(-group, SIGCONT);  // nothing of it should be left, but never leave a stopped group
  ASSERT_TRUE(status.has_value()) << "the agent did not end";
  // The deadline is 20 s after the run's start, which comes after Chromium's
  // launch: this bound also holds the launch.
  const auto after_deadline = std::chrono::duration_cast<std::chrono::milliseconds>(ended - started) - 20s;
  RecordProperty("end_after_deadline_ms_at_most", static_cast<int>(after_deadline.count()));
  // The run's own length as the report gives it (to the end of its steps and
  // captures, before the page and browser are closed).
  std::smatch m;
  const std::string out = agent.out();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("(^|\n)hygiene: failed in ([0-9]+) ms"))) << out;
  const auto run_ms = std::chrono::milliseconds(std::stoll(m[2].str()));
  RecordProperty("run_ms_in_report", static_cast<int>(run_ms.count()));
  EXPECT_LT(run_ms, 20s + 8s) << out;  // the run's captures after its deadline
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1) << agent.out() << agent.err();
  EXPECT_NE(agent.out().find("timeout: the run did not finish within 20s"), std::string::npos) << agent.out();
  // Captures after the deadline are bounded (2 s, a 2 s probe of the
  // browser, then the rest skipped and the browser killed without waits);
  // before, each capture and the close waited their full limits (over 35 s
  // after the deadline). The whole-process figure also holds Chromium's
  // launch, which takes seconds on a busy machine.
  EXPECT_LT(after_deadline, 30s) << agent.out() << agent.err();
  EXPECT_TRUE(eventually([&] { return processes_mentioning(tmp.string()).empty(); }, 2s));
  EXPECT_EQ(leftovers(tmp), std::vector<std::string>{});
}

TEST(RunHygiene, AKilledRendererFailsTheRunAtOnce) {
  qn::testing::HttpServer site;
  site.page("/", "<!doctype html><title>crash</title><h1>crash</h1>");
  TempDir dir;
  const fs::path tmp = dir.passable_folder("tmp");
  // The run waits for an element that never comes, far longer than the test.
  const fs::path doc = dir.write(
      "crash.toml", journey_doc("app.step('wait');\napp.waitFor('#never', { timeout: 20000 });\n"
                                "app.waitFor('#never', { timeout: 20000 });",
                                site.url("/")));
  std::vector<std::string> args = {"journey", "run", doc.string()};
  for (auto& a : sandbox_args()) args.push_back(a);
  Agent agent(args, tmp);
  ASSERT_TRUE(eventually([&] { return site.count("/") > 0; }, 60s)) << agent.err();
  // The renderers of this test's browser, and nothing else.
  std::vector<pid_t> renderers;
  ASSERT_TRUE(eventually(
      [&] {
        renderers.clear();
        for (pid_t p : processes_mentioning(tmp.string())) {
          if (qn::testing::read_proc_file(fs::path("/proc") / std::to_string(p) / "cmdline").find("--type=renderer") != std::string::npos) {
            renderers.push_back(p);
          }
        }
        return !renderers.empty();
      },
      10s));
  const auto killed = Clock::now();
  for (pid_t p : renderers) ::kill(p, SIGKILL);
  const auto status = agent.wait(40s);
  ASSERT_TRUE(status.has_value());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
  RecordProperty("end_after_renderer_kill_ms", static_cast<int>(took.count()));
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_NE(WEXITSTATUS(*status), 0);
  EXPECT_NE(agent.out().find("the page crashed"), std::string::npos) << agent.out() << agent.err();
  // The deadline is 30 s away and each wait 20 s long: the crash ends the run
  // (with room for a busy machine to close the browser).
  EXPECT_LT(took, 15s) << agent.out();
  EXPECT_TRUE(eventually([&] { return processes_mentioning(tmp.string()).empty(); }, 2s));
  EXPECT_EQ(leftovers(tmp), std::vector<std::string>{});
}

TEST(RunHygiene, PageTextWithLoneSurrogatesIsReadLossily) {
  qn::testing::HttpServer site;
  // The title and the heading hold lone surrogates, which the browser sends
  // as "\udc00" escapes.
  site.page("/", "<!doctype html><title>t</title><h1 id=h></h1>"
                 "<script>document.title = 't\\udc00'; h.textContent = 'x\\ud800y';</script>");
  TempDir dir;
  const fs::path tmp = dir.passable_folder("tmp");
  const fs::path out = dir.path() / "result";
  const fs::path doc = dir.write(
      "lone.toml", journey_doc("app.step('a');\nprint(app.readText('h1'));\napp.step('b');\napp.step('c');",
                               site.url("/")));
  std::vector<std::string> args = {"journey", "run", doc.string(), "--out", out.string()};
  for (auto& a : sandbox_args()) args.push_back(a);
  Agent agent(args, tmp);
  const auto status = agent.wait(90s);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << agent.out() << agent.err();
  EXPECT_NE(agent.out().find("--- output\nx\xEF\xBF\xBDy\n"), std::string::npos) << agent.out();
  // Every step has its snapshot, with the title read as U+FFFD.
  std::size_t snapshots = 0;
  for (const auto& entry : fs::directory_iterator(out)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 14 && name.compare(name.size() - 14, 14, ".snapshot.json") == 0) {
      ++snapshots;
      EXPECT_NE(read_text_file(entry.path()).find("t\xEF\xBF\xBD"), std::string::npos) << name;
    }
  }
  EXPECT_EQ(snapshots, 3u);
}

TEST(RunHygiene, InputsWithoutEndAreRefusedAtOnce) {
  TempDir dir;
  const fs::path tmp = dir.passable_folder("tmp");
  const fs::path with_secret = dir.write(
      "secret.toml", journey_doc("app.step('a');", "http://127.0.0.1:1/") + "[spec.secrets]\npw = { secretRef = \"PW\" }\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"journey", "run", "/dev/zero"}, "/dev/zero: file is more than 1048576 bytes, the limit is 1048576\n"},
      {{"journey", "run", with_secret.string(), "--secrets", "/dev/zero"},
       with_secret.string() + ": /dev/zero: file is more than 1048576 bytes, the limit is 1048576\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[2]);
    Agent agent(c.args, tmp);
    const auto status = agent.wait(30s);
    ASSERT_TRUE(status.has_value()) << "the agent kept reading";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 3);
    EXPECT_EQ(agent.out(), "");
    EXPECT_EQ(agent.err(), c.err);
  }
}

// ---------------------------------------------------------------------------
// `explore`: paired with a one-time code, serving the assistant until stopped.

std::string uuid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

std::string request_json(int id, int session, const std::string& op, nlohmann::json body = nullptr) {
  nlohmann::json r = {{"id", uuid(id)}, {"session", uuid(session)}, {"op", op}};
  if (!body.is_null()) r["body"] = std::move(body);
  return r.dump();
}

// The answer value to request `id`, waiting for it.
nlohmann::json answer_to(const qn::testing::FakeServer& server, int id) {
  auto body = server.wait_for_explore_answer(uuid(id), 60s);
  if (!body) return nullptr;
  return nlohmann::json::parse(*body)["answer"];
}

std::vector<qn::testing::FakeRequest> requests_to(const qn::testing::FakeServer& server, const std::string& path) {
  std::vector<qn::testing::FakeRequest> out;
  for (auto& r : server.requests())
    if (r.path == path) out.push_back(r);
  return out;
}

// A model desktop for the desktop worker: one app, "Pay", with a box, a
// button and a text.
fs::path desk_fixture(TempDir& dir, const nlohmann::json& more = nlohmann::json::object()) {
  const nlohmann::json window = {
      {"title", "Pay"},
      {"rect", {100, 100, 400, 300}},
      {"tree",
       {{"role", "window"},
        {"children", nlohmann::json::array({
                         {{"role", "edit"}, {"name", "Amount"}, {"automationId", "amount"}, {"value", ""}, {"rect", {110, 110, 100, 20}}},
                         {{"role", "button"}, {"name", "Go"}, {"automationId", "go"}, {"rect", {110, 140, 60, 20}}},
                         {{"role", "text"}, {"name", "Unpaid"}, {"automationId", "notice"}, {"rect", {110, 170, 60, 20}}},
                     })}}}};
  nlohmann::json f = {{"shortcuts", nlohmann::json::array({{{"name", "Pay"}, {"target", "C:\\Apps\\pay.exe"}}})},
                      {"files", {"C:\\Apps\\pay.exe"}},
                      {"apps", nlohmann::json::array({{{"path", "C:\\Apps\\pay.exe"}, {"windows", nlohmann::json::array({window})}}})}};
  for (auto& [k, v] : more.items()) f[k] = v;
  return dir.write("desk.json", f.dump());
}

TEST(ExploreCommand, ServesPagesAndAppsUntilCtrlCThenUnpairsAndLeavesNothing) {
  struct Case {
    const char* name;
    bool desktop;
  };
  qn::testing::HttpServer site;
  site.page("/a", "<!doctype html><title>A page</title><h1>Hello</h1>");
  for (const Case c : {Case{"pages", false}, Case{"pages and apps", true}}) {
    SCOPED_TRACE(c.name);
    qn::testing::FakeServer server;
    server.add_pairing_code("qpc_e2e-pairing-code");
    server.set_explore_long_poll(1s);
    TempDir dir;
    const fs::path tmp = dir.passable_folder("tmp");
    std::vector<std::string> args = {"explore", "--pair", "qpc_e2e-pairing-code", "--server-url", server.url(),
                                     "--sessions", "2"};
    std::vector<std::string> env;
    if (c.desktop) {
      args.push_back("--desktop");
      env.push_back("QUARNEL_DESKTOP_FIXTURE=" + desk_fixture(dir).string());
    }
    for (auto& a : sandbox_args()) args.push_back(a);
    Agent agent(args, tmp, env, c.desktop ? QN_MODEL_AGENT_EXE : QN_AGENT_EXE);
    const std::string paired = std::string("Paired: this computer is your exploration runner (2 sessions at once, ") +
                               (c.desktop ? "pages and apps" : "pages") + ").\n";
    ASSERT_TRUE(eventually([&] { return agent.out().find("Stop with Ctrl-C.\n") != std::string::npos; }, 90s))
        << agent.out() << agent.err();
    EXPECT_EQ(qn::testing::without_run_as_lines(agent.out()).rfind(paired, 0), 0u) << agent.out();
    // Paired with the code; the enrollment names a desktop only with --desktop.
    auto enrolls = requests_to(server, "/agent/v1/helper/enroll");
    ASSERT_EQ(enrolls.size(), 1u);
    EXPECT_EQ(enrolls[0].header("authorization"), "Bearer qpc_e2e-pairing-code");
    EXPECT_EQ(nlohmann::json::parse(enrolls[0].body).contains("desktop"), c.desktop);

    // A page session: open, a script, close.
    server.queue_explore_request(request_json(1, 10, "open", {{"start_url", site.url("/a")}, {"allow_hosts", nlohmann::json::array()}}));
    auto opened = answer_to(server, 1);
    EXPECT_EQ(opened["title"], "A page") << opened.dump();
    server.queue_explore_request(request_json(2, 10, "do", {{"script", "print(app.readText('h1'));"}}));
    EXPECT_EQ(answer_to(server, 2)["output"], "Hello\n");
    // An app session through the desktop worker (without --desktop: refused,
    // by the allow-list, which then holds no app, before the desktop).
    server.queue_explore_request(request_json(3, 11, "open", {{"start_url", ""}, {"app", "Pay"}}));
    auto app = answer_to(server, 3);
    if (c.desktop) {
      EXPECT_EQ(app["app"], "Pay") << app.dump();
      EXPECT_EQ(app["result"], "passed") << app.dump();
    } else {
      EXPECT_EQ(app, (nlohmann::json{{"error", "desktop_apps of this runner does not list Pay"}}));
    }
    server.queue_explore_request(request_json(4, 10, "close"));
    EXPECT_EQ(answer_to(server, 4), nlohmann::json::object());
    // The check-in tells the session limit and a health from the engines.
    ASSERT_TRUE(eventually([&] { return !requests_to(server, "/agent/v1/helper/checkin").empty(); }, 30s));
    auto checkin = nlohmann::json::parse(requests_to(server, "/agent/v1/helper/checkin")[0].body);
    EXPECT_EQ(checkin["explore"], (nlohmann::json{{"sessions", 2}}));
    EXPECT_EQ(checkin["health"], "healthy") << checkin.dump();
    EXPECT_EQ(checkin.contains("desktop"), c.desktop);
    // The runner token lives in memory only: nothing was written anywhere.
    const auto token = server.issued_tokens().at(0);
    EXPECT_EQ(agent.out().find(token), std::string::npos);
    EXPECT_EQ(agent.err().find(token), std::string::npos);

    ASSERT_EQ(::kill(agent.pid(), SIGINT), 0);
    const auto status = agent.wait(60s);
    ASSERT_TRUE(status.has_value()) << "the agent did not end after Ctrl-C";
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0) << agent.out() << agent.err();
    const std::string unpairing = "Unpairing\xE2\x80\xA6\n";
    const std::string out = agent.out();
    EXPECT_EQ(out.substr(out.size() - std::min(out.size(), unpairing.size())), unpairing) << out;
    EXPECT_EQ(requests_to(server, "/agent/v1/helper/unpair").size(), 1u);
    EXPECT_FALSE(server.token_valid(token));
    // No browser, worker or profile folder is left.
    EXPECT_TRUE(eventually([&] { return processes_mentioning(tmp.string()).empty(); }, 5s));
    EXPECT_EQ(leftovers(tmp), std::vector<std::string>{});
    EXPECT_TRUE(eventually([&] { return processes_mentioning(dir.path().string() + "/desk.json").empty(); }, 5s));
  }
}

TEST(ExploreCommand, TheTraysStopRequestEndsSharingAndUnpairs) {
  qn::testing::FakeServer server;
  server.add_pairing_code("qpc_e2e-tray");
  TempDir dir;
  const fs::path tmp = dir.passable_folder("tmp");
  // The person at the desktop chooses "Stop sharing this desktop" as soon as the icon is up.
  const fs::path fixture = desk_fixture(dir, nlohmann::json{{"tray_choices", {1002}}});
  std::vector<std::string> args = {"explore", "--pair", "qpc_e2e-tray", "--server-url", server.url(), "--desktop"};
  for (auto& a : sandbox_args()) args.push_back(a);
  Agent agent(args, tmp, {"QUARNEL_DESKTOP_FIXTURE=" + fixture.string()}, QN_MODEL_AGENT_EXE);
  const auto status = agent.wait(120s);
  ASSERT_TRUE(status.has_value()) << agent.out() << agent.err();
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << agent.err();
  const std::string out = agent.out();
  EXPECT_NE(out.find("Stop with Ctrl-C.\nSharing stopped from the tray icon.\nUnpairing\xE2\x80\xA6\n"), std::string::npos)
      << out;
  EXPECT_EQ(requests_to(server, "/agent/v1/helper/unpair").size(), 1u);
  EXPECT_TRUE(eventually([&] { return processes_mentioning(tmp.string()).empty(); }, 5s));
  EXPECT_EQ(leftovers(tmp), std::vector<std::string>{});
}

TEST(ExploreCommand, PairingFailuresEndBeforeAnythingIsServed) {
  qn::testing::FakeServer server;
  server.push("/agent/v1/helper/enroll", qn::testing::FakeReply{403, {}, "runner limit reached"});
  TempDir dir;
  const fs::path tmp = dir.passable_folder("tmp");
  struct Case {
    std::string code;
    std::string err;
  };
  const Case cases[] = {
      {"qpc_refused", "error: HTTP 403: runner limit reached\n"},
      {"qpc_unknown", "error: the pairing code is invalid, used or expired; create a new one on the Journeys page\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    std::vector<std::string> args = {"explore", "--pair", c.code, "--server-url", server.url()};
    for (auto& a : sandbox_args()) args.push_back(a);
    Agent agent(args, tmp);
    const auto status = agent.wait(90s);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_EQ(qn::testing::without_run_as_lines(agent.out()), "");
    EXPECT_EQ(agent.err(), c.err);
    EXPECT_TRUE(eventually([&] { return processes_mentioning(tmp.string()).empty(); }, 5s));
    EXPECT_EQ(leftovers(tmp), std::vector<std::string>{});
  }
  EXPECT_TRUE(requests_to(server, "/agent/v1/helper/explore/poll").empty());
}

// A stop does not wait for a server that keeps a call open: a stop signal
// while the pairing call is unanswered ends that call and the command
// (nothing was paired, so nothing is unpaired), and an unpairing the server
// never answers is given up after a few seconds. Either way nothing the
// command started is left. The exit code is 0 after Ctrl-C or SIGTERM, 128 +
// the signal after a closed terminal's SIGHUP or Ctrl-\'s SIGQUIT.
TEST(ExploreCommand, AStopDoesNotWaitForAServerThatHoldsItsCall) {
  struct Case {
    const char* name;
    const char* held;  // the endpoint whose answer never comes
    int signal;
    const char* out;  // the end of standard output
    const char* err;  // what standard error holds
    int code;
  };
  const char* unanswered =
      "unpairing failed (the server did not answer within 5s); the server removes the runner after an hour\n";
  const Case cases[] = {
      {"Ctrl-C while pairing", "/agent/v1/helper/enroll", SIGINT, "Stopped before pairing.\n", "", 0},
      {"SIGTERM while pairing", "/agent/v1/helper/enroll", SIGTERM, "Stopped before pairing.\n", "", 0},
      {"SIGHUP while pairing", "/agent/v1/helper/enroll", SIGHUP, "Stopped before pairing.\n", "", 128 + SIGHUP},
      {"Ctrl-C, unpairing unanswered", "/agent/v1/helper/unpair", SIGINT, "Unpairing\xE2\x80\xA6\n", unanswered, 0},
      {"SIGQUIT, unpairing unanswered", "/agent/v1/helper/unpair", SIGQUIT, "Unpairing\xE2\x80\xA6\n", unanswered,
       128 + SIGQUIT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qn::testing::FakeServer server;
    server.add_pairing_code("qpc_e2e-held");
    qn::testing::FakeReply held;
    held.hold = true;
    server.push(c.held, held);
    TempDir dir;
    const fs::path tmp = dir.passable_folder("tmp");
    std::vector<std::string> args = {"explore", "--pair", "qpc_e2e-held", "--server-url", server.url()};
    for (auto& a : sandbox_args()) args.push_back(a);
    Agent agent(args, tmp);
    // The stop comes once the held call has reached the server (and, for
    // the unpairing, once the command has paired and waits for it).
    const std::string wait_for = std::string(c.held) == "/agent/v1/helper/enroll" ? "/agent/v1/helper/enroll" : "";
    if (!wait_for.empty()) {
      ASSERT_TRUE(eventually([&] { return !requests_to(server, wait_for).empty(); }, 90s)) << agent.err();
    } else {
      ASSERT_TRUE(eventually([&] { return agent.out().find("Stop with Ctrl-C.\n") != std::string::npos; }, 90s))
          << agent.out() << agent.err();
    }
    ASSERT_EQ(::kill(agent.pid(), c.signal), 0);
    // The held call would keep the command for the client's 120 s limit.
    const auto status = agent.wait(40s);
    ASSERT_TRUE(status.has_value()) << "the agent did not end after the stop\n" << agent.out() << agent.err();
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), c.code) << agent.out() << agent.err();
    const std::string out = agent.out();
    const std::string tail = c.out;
    EXPECT_EQ(out.substr(out.size() - std::min(out.size(), tail.size())), tail) << out;
    const std::string err = agent.err();
    if (*c.err == '\0') {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.err), std::string::npos) << err;
    }
    // Paired only when the pairing was answered; no call came after the stop
    // but the unpairing.
    EXPECT_EQ(out.find("Paired:") != std::string::npos, std::string(c.held) != "/agent/v1/helper/enroll") << out;
    EXPECT_EQ(requests_to(server, "/agent/v1/helper/unpair").size(),
              std::string(c.held) == "/agent/v1/helper/unpair" ? 1u : 0u);
    EXPECT_TRUE(eventually([&] { return processes_mentioning(tmp.string()).empty(); }, 5s));
    EXPECT_EQ(leftovers(tmp), std::vector<std::string>{});
    server.release_held();
  }
}

// A trial run under way when the command is stopped is cut short at once:
// nothing of it is sent as its outcome, although the run would pass in the
// time the stop waits on a server that holds the unpairing.
TEST(ExploreCommand, AStopCutsATrialRunShortAndSendsNothingOfIt) {
  qn::testing::HttpServer site;
  site.page("/t", "<!doctype html><title>T</title><h1>Trial</h1>");
  qn::testing::FakeServer server;
  server.add_pairing_code("qpc_e2e-trial");
  qn::testing::FakeReply held;
  held.hold = true;
  server.push("/agent/v1/helper/unpair", held);
  TempDir dir;
  const fs::path tmp = dir.passable_folder("tmp");
  std::vector<std::string> args = {"explore", "--pair", "qpc_e2e-trial", "--server-url", server.url()};
  for (auto& a : sandbox_args()) args.push_back(a);
  Agent agent(args, tmp);
  ASSERT_TRUE(eventually([&] { return agent.out().find("Stop with Ctrl-C.\n") != std::string::npos; }, 90s))
      << agent.out() << agent.err();
  const nlohmann::json journey = {{"name", "trial"},
                                  {"interval", "5m"},
                                  {"timeout", "30s"},
                                  {"browser", {{"startUrl", site.url("/t")}, {"allowHosts", {"127.0.0.1"}}}},
                                  {"script", "app.step('wait');\napp.wait(2000);"},
                                  {"script_hash", "h"}};
  server.queue_explore_request(request_json(1, 20, "try", {{"journey", journey}}));
  // The trial run has opened its page and waits in its step.
  ASSERT_TRUE(eventually([&] { return site.count("/t") > 0; }, 60s)) << agent.err();
  ASSERT_EQ(::kill(agent.pid(), SIGINT), 0);
  const auto status = agent.wait(40s);
  ASSERT_TRUE(status.has_value()) << "the agent did not end after Ctrl-C\n" << agent.out() << agent.err();
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0) << agent.out() << agent.err();
  // The unpairing was held past the trial run's end.
  EXPECT_NE(agent.err().find("unpairing failed"), std::string::npos) << agent.err();
  const auto answer = server.wait_for_explore_answer(uuid(1), 0ms);
  EXPECT_FALSE(answer.has_value()) << answer->substr(0, 300);
  EXPECT_TRUE(eventually([&] { return processes_mentioning(tmp.string()).empty(); }, 5s));
  EXPECT_EQ(leftovers(tmp), std::vector<std::string>{});
  server.release_held();
}

}  // namespace
