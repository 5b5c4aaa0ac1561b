// The whole program with its real desktop worker process over the model
// desktop (the test program quarnel-agent-model-desktop): `desktop apps`,
// `desktop inspect` and a desktop `journey run`.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/async_test_support.hpp"
#include "desktop/client.hpp"
#include "desktop_backend/x11.hpp"
#include "platform/process.hpp"
#include "support/child_process.hpp"
#include "support/desktop_agent.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using qn::testing::TempDir;
using qn::testing::read_text_file;

// The agent in a clean environment; nothing of its process group (the worker
// runs in it) may be left when it ends.
qn::testing::ChildOutcome run_program(const fs::path& program, const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& env) {
  qn::testing::AgentRun run;
  run.args = args;
  run.env = env;
  run.limits.expect_group_gone = true;
  return qn::testing::run_program_clean(program, run);
}
// The product, with its desktop module where root may load it.
qn::testing::ChildOutcome run_agent(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  return run_program(qn::testing::DesktopAgent::get().program(), args, env);
}
// The whole agent over the model desktop of the fixture in QUARNEL_DESKTOP_FIXTURE.
qn::testing::ChildOutcome run_model_agent(const std::vector<std::string>& args,
                                          const std::map<std::string, std::string>& env) {
  return run_program(QN_MODEL_AGENT_EXE, args, env);
}

// A desktop with the app "Pay": a box, a button that removes a notice, and
// words on screen.
struct Desk {
  TempDir dir;
  fs::path fixture;
  // One JSON object a line, written by the model desktop in the other process and read back by
  // events().
  fs::path trace;

  // Each top-level key in `more` is added to the fixture or replaces the default of the same name
  // whole; nothing is merged below that level.
  explicit Desk(const Json& more = Json::object()) {
    trace = dir.path() / "trace.jsonl";
    // Invoking Go removes the control whose automationId is "notice", which is how the journey
    // test can tell that its click took effect. The box starts empty and the checkbox off.
    const Json controls = Json::array({
        {{"role", "edit"}, {"name", "Amount"}, {"automationId", "amount"}, {"value", ""}, {"rect", {110, 110, 100, 20}}},
        {{"role", "button"}, {"name", "Go"}, {"automationId", "go"}, {"rect", {110, 140, 60, 20}}, {"on_invoke", Json::array({{{"remove", "notice"}}})}},
        {{"role", "text"}, {"name", "Unpaid"}, {"automationId", "notice"}, {"rect", {110, 170, 60, 20}}},
        {{"role", "checkbox"}, {"name", "Receipt"}, {"automationId", "receipt"}, {"toggle", "off"}, {"rect", {110, 200, 60, 20}}},
    });
    // Rectangles are x, y, width, height: this window gives a 400 by 300 screenshot. The two words
    // share y = 300, and the first ends at x = 340, just before the second starts at 345, so they
    // read as "Total 42".
    const Json window = {{"title", "Pay"},
                         {"rect", {100, 100, 400, 300}},
                         {"appear_ms", 400},
                         {"colour", {1, 2, 3}},
                         {"words", Json::array({{{"text", "Total"}, {"rect", {300, 300, 40, 12}}}, {{"text", "42"}, {"rect", {345, 300, 20, 12}}}})},
                         {"tree", {{"role", "window"}, {"children", controls}}}};
    // Both programs exist as files with shortcuts, so both are listed, but only Pay has an entry
    // under "apps" with a window to open. Json::array is spelt out because braces around a single
    // element may be taken for a copy of that element and not for a list.
    Json f = {{"trace", trace.string()},
                    {"shortcuts", Json::array({{{"name", "Pay"}, {"target", "C:\\Apps\\pay.exe"}},
                                               {{"name", "Notes"}, {"target", "C:\\Apps\\notes.exe"}}})},
                    {"files", {"C:\\Apps\\pay.exe", "C:\\Apps\\notes.exe"}},
                    {"apps", Json::array({{{"path", "C:\\Apps\\pay.exe"}, {"windows", Json::array({window})}}})}};
    for (auto& [k, v] : more.items()) f[k] = v;
    fixture = dir.write("desk.json", f.dump());
  }
  // The fixture's path is set last, so it wins over an entry of the same name in `more`.
  std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) const {
    more["QUARNEL_DESKTOP_FIXTURE"] = fixture.string();
    return more;
  }
  // Reads the whole trace afresh on each call, in the order written. A half-written line would
  // make the parser throw, so call it once the program that writes the trace has ended.
  std::vector<Json> events(std::string_view kind) const {
    std::vector<Json> out;
    std::istringstream in(read_text_file(trace));
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line);
      if (j["event"] == kind) out.push_back(j);
    }
    return out;
  }
};

TEST(DesktopCommands, AppsThroughTheRealWorker) {
  Desk desk;
  auto r = run_model_agent({"desktop", "apps"}, desk.env());
  EXPECT_EQ(r.code, 0) << r.err;
  // The names are the shortcuts' titles in lower case, and they come sorted: the fixture has Pay
  // first, the list has notes first.
  EXPECT_EQ(r.out,
            "NAME   KIND      TITLE\n"
            "notes  exe       Notes\n"
            "pay    exe       Pay\n");
  r = run_model_agent({"desktop", "apps", "--json"}, desk.env());
  EXPECT_EQ(r.code, 0) << r.err;
  const Json list = Json::parse(r.out);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1], (Json{{"name", "pay"}, {"title", "Pay"}, {"aliases", {"Pay", "pay"}}, {"kind", "exe"}, {"target", "C:\\Apps\\pay.exe"}}));
  // Comparing parsed JSON ignores the order of keys and the layout, so this looks at the raw text:
  // two-space indentation, "name" as the first key, and notes as the first app.
  EXPECT_EQ(r.out.substr(0, 20), "[\n  {\n    \"name\": \"n");
}

TEST(DesktopCommands, InspectOpensSnapsAndClosesTheApp) {
  Desk desk;
  const fs::path shot = desk.dir.path() / "pay.png";
  auto r = run_model_agent({"desktop", "inspect", "Pay", "--screenshot", shot.string()}, desk.env());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Amount"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Receipt"), std::string::npos) << r.out;
  // The control tree goes to stdout, while the line about the app and the one about the screenshot
  // go to stderr, so the tree can be piped on its own.
  EXPECT_NE(r.err.find("Pay (C:\\Apps\\pay.exe, pid 4000)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("screenshot: " + shot.string() + " (400\u00d7300)"), std::string::npos) << r.err;
  // These eight bytes are the signature every PNG file starts with.
  EXPECT_EQ(read_text_file(shot).substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(desk.events("post_close").size(), 1u);  // closed at the end

  r = run_model_agent({"desktop", "inspect", "calc"}, desk.env());
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("error: no app \"calc\" on this runner"), std::string::npos) << r.err;
}

TEST(DesktopJourney, RunsEndToEndAndKeepsSecretsFromTheApp) {
  Desk desk;
  // The raw string ends at the first closing parenthesis followed directly by a double quote, so
  // the journey's text must not contain that pair.
  const fs::path doc = desk.dir.write("pay.toml", R"(apiVersion = "v1alpha1"
kind = "Journey"
metadata = { name = "pay", owner = "e2e" }
[spec]
interval = "5m"
timeout = "30s"
selector = { matchLabels = { os = "w" } }
desktop.app = "pay"
script = """
app.step("fill");
app.fill({ automationId: "amount" }, app.secret("card"));
app.click({ role: "button", name: "Go" });
app.click({ role: "checkbox", name: "Receipt" });
app.step("check");
app.assert(app.find({ automationId: "notice" }) === null, "the notice should be gone");
print(app.readText());
app.press("Control+s");
"""
[spec.secrets]
card = { secretRef = "CARD" }
)");
  auto r = run_model_agent({"journey", "run", doc.string()}, desk.env({{"QUARNEL_SECRET_CARD", "4111-1111"}}));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Total 42"), std::string::npos) << r.out;
  // Looks for the first four digits only, so that a secret cut short in the output is caught as
  // well.
  EXPECT_EQ(r.out.find("4111"), std::string::npos);
  EXPECT_EQ(r.err.find("4111"), std::string::npos);
  const auto launches = desk.events("launch");
  ASSERT_EQ(launches.size(), 1u);
  // The launch event lists the names of the variables the app was given. The agent itself needs
  // this one to resolve the CARD reference, but it must not be passed on to the app.
  for (const auto& name : launches[0]["env"]) EXPECT_NE(name, "QUARNEL_SECRET_CARD");
  // Each way of acting leaves its own event: fill sets the value without typing, the button is
  // invoked and the checkbox toggled. The two key_down events are therefore Control and s from the
  // press at the end.
  EXPECT_EQ(desk.events("set_value").size(), 1u);
  EXPECT_EQ(desk.events("invoke").size(), 1u);
  EXPECT_EQ(desk.events("toggle").size(), 1u);
  EXPECT_EQ(desk.events("key_down").size(), 2u);
  EXPECT_EQ(desk.events("post_close").size(), 1u);
}

TEST(DesktopCommands, WithoutADesktopTheWorkerSaysSo) {
  QN_SKIP_WITHOUT_DESKTOP_AGENT();
  auto r = run_agent({"desktop-worker"}, {});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "desktop worker: " + std::string(qn::desktop_backend::kNoDesktopHere) + "\n");
  // The product has no switch to the model desktop.
  Desk desk;
  // The product gets the same fixture variable the model program obeys and still has to give the
  // same answer as without it.
  r = run_agent({"desktop-worker"}, desk.env());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "desktop worker: " + std::string(qn::desktop_backend::kNoDesktopHere) + "\n");
  TempDir dir;
  r = run_model_agent({"desktop-worker"}, {{"QUARNEL_DESKTOP_FIXTURE", (dir.path() / "missing.json").string()}});
  EXPECT_EQ(r.code, 1);
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(r.err.rfind("desktop worker: cannot read the desktop fixture", 0), 0u) << r.err;
}

// The agent's own worker client against the real worker process: the
// greeting, operations and their failures, and the tray's stop-sharing line.
TEST(ClientAndWorker, TheAgentsClientDrivesTheRealWorker) {
  // tray_choices becomes a top-level key of the fixture, and the wait for stop sharing near the
  // end depends on it. The worker finds the fixture through this process's environment, so the
  // variable is set before the worker starts and removed after the run.
  Desk desk(Json{{"tray_choices", {1002}}});
  ::setenv("QUARNEL_DESKTOP_FIXTURE", desk.fixture.c_str(), 1);
  namespace client = qn::desktop::client;
  namespace op = qn::desktop::op;
  qn::async::testing::run_main([&]() -> boost::asio::awaitable<void> {
    auto started = co_await client::start_worker(QN_MODEL_AGENT_EXE, true);
    // The ASSERT macros contain a plain return, which a coroutine does not allow, so a failed
    // start is reported by hand and left with co_return.
    if (!started) {
      ADD_FAILURE() << client::fmt_worker_error(started.error());
      co_return;
    }
    client::DesktopClientPtr c = *started;
    auto hello = co_await client::call_hello(c);
    EXPECT_TRUE(hello && hello->protocol == 1u && hello->tray == std::optional<bool>(true));
    auto opened = co_await client::request(c, op::Open("pay", std::string("journey pay")));
    EXPECT_TRUE(opened && (*opened)["title"] == "Pay");
    qn::desktop::Query q;
    q.automation_id = "go";
    auto found = co_await client::request(c, op::Find(q));
    // The click that follows uses this id, so it relies on the find having come first on the same
    // worker.
    EXPECT_TRUE(found && (*found)["id"] == 1);
    auto clicked = co_await client::request(c, op::Click{1, 1});
    EXPECT_TRUE(clicked && *clicked == (Json{{"method", "invoke"}}));
    auto unknown = co_await client::request(c, op::Open("nope"));
    EXPECT_FALSE(unknown);
    if (!unknown) {
      // An app that is not there counts as the journey's failure, not as a breakdown of the
      // worker, which goes on answering.
      EXPECT_TRUE(unknown.error().fails_journey());
      EXPECT_EQ(unknown.error().operation_text(), "no app \"nope\" on this runner (quarnel-agent desktop apps lists them)");
    }
    // the person at the desktop chose "Stop sharing this desktop"
    EXPECT_TRUE(co_await qn::async::testing::eventually([&] { return client::stop_sharing_requested(*c); },
                                                        std::chrono::milliseconds(10000)));
    // Neither the failed open nor the wish to stop sharing ends the worker; the client only takes
    // note of the latter.
    EXPECT_TRUE(client::worker_alive(*c));
  });
  ::unsetenv("QUARNEL_DESKTOP_FIXTURE");
}

// What a process of `uid` (this test's own when it is that user already) can
// open of `pid`: 1 its memory, 2 its descriptors, 4 its environment.
int what_the_same_user_opens(pid_t pid, uid_t uid, gid_t gid) {
  // The result is a sum of bits: 5 would mean memory and environment. 100 says the change of user
  // failed and -1 that the child could not be started or did not exit normally; neither can be
  // mistaken for a sum, which is 7 at most, or for the 0 the test wants.
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string mem = proc + "/mem", fd = proc + "/fd", environ = proc + "/environ";
  const pid_t child = ::fork();
  if (child == 0) {
    // The user id goes last, because without root's rights the process could no longer change its
    // groups. _exit leaves without running the exit handlers and buffers inherited from the test
    // process.
    if (::getuid() != uid && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(100);
    int opened = 0;
    if (const int f = ::open(mem.c_str(), O_RDONLY | O_CLOEXEC); f >= 0) opened |= 1;
    if (DIR* d = ::opendir(fd.c_str()); d != nullptr) opened |= 2;
    if (const int f = ::open(environ.c_str(), O_RDONLY | O_CLOEXEC); f >= 0) opened |= 4;
    ::_exit(opened);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The worker runs as the desktop's user, who may run anything else as well:
// no other process of that user reads the worker's memory, takes its
// descriptors (its pipes to the agent) or reads its environment; its /proc
// entries belong to root.
TEST(WorkerProcess, ItsOwnUserCannotReachIntoIt) {
  // Declared before the worker, so the account outlives the process that runs under it.
  std::optional<qn::testing::TestAccount> account;
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (uid == 0) {
    // As root the worker runs as an account of the test's own, as the
    // service runs it as the desktop's user.
    account.emplace("qntdumpable");
    ASSERT_TRUE(account->made()) << "useradd qntdumpable failed";
    uid = account->uid();
    gid = account->gid();
  }
  TempDir dir;
  // Under another account the worker must be able to enter this folder and read the fixture, so
  // both are opened to others for reading, and the folder for entering.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path fixture = dir.write("desk.json", R"({"env":{"USERNAME":"ada"}})");
  fs::permissions(fixture, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);

  qn::platform::ProcessOptions options;
  options.program = QN_MODEL_AGENT_EXE;
  options.args = {"desktop-worker"};
  options.env = qn::platform::Environment{{"PATH", "/usr/bin:/bin"}, {"QUARNEL_DESKTOP_FIXTURE", fixture.string()}};
  options.cwd = "/";
  options.stdin_mode = qn::platform::Stdio::pipe;
  options.stdout_mode = qn::platform::Stdio::pipe;
  options.new_process_group = true;
  if (account) options.user = qn::platform::UserIdentity{uid, gid, {}};
  auto worker = qn::platform::spawn(options);
  ASSERT_TRUE(worker) << worker.error().text();
  qn::platform::Pipe input = worker->take_stdin();
  qn::platform::Pipe output = worker->take_stdout();

  // Once it has answered, the worker is past its start.
  const std::string hello = "{\"id\":1,\"op\":\"hello\"}\n";
  ASSERT_EQ(::write(input.native_handle(), hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  std::string answer;
  // Reads a byte at a time so as to stop right at the line's end. The 30 seconds apply to each
  // byte, so a silent worker fails the test instead of hanging it.
  for (char c = 0; c != '\n';) {
    pollfd readable{output.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 30000), 1) << "the worker did not answer";
    ASSERT_EQ(::read(output.native_handle(), &c, 1), 1) << "the worker ended: " << answer;
    answer += c;
  }
  EXPECT_EQ(answer.rfind("{\"id\":1,\"ok\":", 0), 0u) << answer;

  const pid_t pid = static_cast<pid_t>(worker->pid());
  struct stat st {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &st), 0);
  // Linux gives a process's /proc entries to root when the process is not dumpable. Since the
  // worker runs as an ordinary user here, an owner of 0 cannot simply be its own user id.
  EXPECT_EQ(st.st_uid, 0u) << "the worker's /proc entries belong to its user";
  EXPECT_EQ(what_the_same_user_opens(pid, uid, gid), 0);

  // The end of its input is what tells the worker to finish. The wait then has two layers: an
  // error of the wait itself, and an empty value if the worker is still running after 30 seconds.
  input.close();
  auto ended = worker->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(ended && ended->has_value());
  EXPECT_TRUE((*ended)->success()) << (*ended)->to_string();
}

}  // namespace
