// The whole program as root with Chromium's account there: `journey run`,
// `run` and `explore` each run a page in Chromium, the full browser (which
// makes a singleton socket in its TMPDIR) and the headless shell alike, and
// every process of that Chromium is the account's.
//
// The agent takes its account by name (quarnel-chromium), and whether this
// machine has one must not matter, nor may other tests see one come and go:
// each test runs the agents in the view of a ChromiumAccountView, where that
// name is an account of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/chromium_account.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/http_server.hpp"
#include "support/proc.hpp"
#include "support/root_program_dir.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qn::testing::processes_mentioning;
using qn::testing::TempDir;

// The real user id of a process; -1 once it is gone.
long uid_of(pid_t pid) {
  std::istringstream status(qn::testing::read_proc_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0) return std::stol(line.substr(4));
  }
  return -1;
}

// The mount namespace of a process ("mnt:[4026531841]"); "" once it is gone.
std::string mount_namespace(const std::string& pid) {
  std::error_code ec;
  const fs::path link = fs::read_symlink("/proc/" + pid + "/ns/mnt", ec);
  return ec ? std::string() : link.string();
}

// The processes in the mount namespace `ns`.
std::vector<pid_t> processes_in(const std::string& ns) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (mount_namespace(name) == ns) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// How an agent's temporary folder and mounts are laid out.
struct Layout {
  // The name of its temporary folder in `dir`.
  std::string tmp = "t";
  // Folders laid over others in its own mount namespace; with them, the
  // processes of its Chromium are those of that namespace.
  std::vector<qn::testing::ChildOptions::Bind> binds{};
};

// One agent as root, in the account's view, with its own temporary folder
// (`dir`/t, which others may pass through to the account's folder in it)
// and home.
class Agent {
 public:
  Agent(const TempDir& dir, const qn::testing::ChromiumAccountView& view, const std::vector<std::string>& args,
        const std::vector<std::string>& more_env, const Layout& layout = {})
      : tmp_(dir.passable_folder(layout.tmp)),
        own_namespace_(!layout.binds.empty()),
        child_(options(dir, view, args, more_env, layout)) {}
  ~Agent() {
    child_.kill();
    qn::testing::kill_processes_mentioning(tmp_.string());
    if (!namespace_.empty()) {
      for (pid_t p : processes_in(namespace_)) ::kill(p, SIGKILL);
    }
    if (namespace_held_ >= 0) ::close(namespace_held_);
  }

  // Waits `limit` for `test` to hold, meanwhile noting the user of every
  // process of Chromium's (each names the agent's temporary folder).
  bool watch_until(const std::function<bool()>& test, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
      note_users();
      if (test()) return true;
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  // The exit code once it ended by itself within `limit`; -1 when it did not.
  int exit_code(std::chrono::milliseconds limit) {
    std::optional<int> status;
    watch_until([&] { return (status = child_.wait(10ms)).has_value(); }, limit);
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
  }
  void signal(int sig) { child_.signal(sig); }

  const std::set<long>& users() const { return users_; }
  // The --user-data-dir of every process of Chromium's seen that has one.
  const std::set<std::string>& data_dirs() const { return data_dirs_; }
  const fs::path& tmp() const { return tmp_; }
  std::string output() const { return child_.out() + child_.err(); }
  // The processes of Chromium's still there.
  std::vector<pid_t> chromium_processes() {
    if (!own_namespace_) return processes_mentioning(tmp_.string());
    if (namespace_.empty()) {
      // Its own once the child has made it (before, the child is in the
      // test's). It is held open from then on: a namespace that is gone
      // gives its number to the next one made on this computer, and the
      // processes of another test's namespace of that number (an agent it
      // started there, say) are never this one's to look at or to kill.
      const std::string pid = std::to_string(child_.pid());
      const int held = ::open(("/proc/" + pid + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
      if (held < 0) return {};
      std::error_code ec;
      const std::string seen = fs::read_symlink("/proc/self/fd/" + std::to_string(held), ec).string();
      if (seen.empty() || seen == mount_namespace("self")) {
        ::close(held);
        return {};
      }
      namespace_held_ = held;
      namespace_ = seen;
    }
    // Not the agent, nor a child of its own that has not started its
    // program yet (and is still root).
    std::vector<pid_t> found = processes_in(namespace_);
    const fs::path agent = fs::canonical(QN_AGENT_EXE);
    found.erase(std::remove_if(found.begin(), found.end(),
                               [&](pid_t p) {
                                 std::error_code ec;
                                 return p == child_.pid() ||
                                        fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec) == agent;
                               }),
                found.end());
    return found;
  }

 private:
  static qn::testing::ChildOptions options(const TempDir& dir, const qn::testing::ChromiumAccountView& view,
                                           const std::vector<std::string>& args,
                                           const std::vector<std::string>& more_env, const Layout& layout) {
    const fs::path home = dir.path() / "home";
    fs::create_directories(home);
    qn::testing::ChildOptions o;
    o.argv = {QN_AGENT_EXE};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home.string(),
                                     "TMPDIR=" + (dir.path() / layout.tmp).string(), "NO_COLOR=1"};
    o.env->insert(o.env->end(), more_env.begin(), more_env.end());
    o.etc_layer = view.etc_layer();
    o.binds = layout.binds;
    return o;
  }

  void note_users() {
    for (pid_t p : chromium_processes()) {
      if (p == child_.pid()) continue;
      if (const long uid = uid_of(p); uid >= 0) users_.insert(uid);
      std::istringstream words(qn::testing::read_proc_file("/proc/" + std::to_string(p) + "/cmdline"));
      constexpr std::string_view kDataDir = "--user-data-dir=";
      for (std::string word; std::getline(words, word, '\0');) {
        if (word.rfind(kDataDir, 0) == 0) data_dirs_.insert(word.substr(kDataDir.size()));
      }
    }
  }

  fs::path tmp_;
  bool own_namespace_ = false;
  qn::testing::ChildProcess child_;
  // The agent's own mount namespace, once seen ("mnt:[N]"), and a
  // descriptor that holds it while this object lives.
  std::string namespace_;
  int namespace_held_ = -1;
  std::set<long> users_;
  std::set<std::string> data_dirs_;
};

struct Binary {
  const char* name;
  std::vector<std::string> env;  // how it is chosen
};

const std::vector<Binary>& binaries() {
  static const std::vector<Binary> all = {
      {"the full browser", {"QUARNEL_CHROMIUM=/usr/bin/chromium"}},
      {"the headless shell (the search order's choice)", {}},
  };
  return all;
}

std::string journey_doc(const std::string& start_url) {
  return "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\n"
         "metadata = { name = \"account\", owner = \"e2e\" }\n"
         "[spec]\ninterval = \"5m\"\ntimeout = \"60s\"\nselector = { matchLabels = { env = \"e2e\" } }\n"
         "script = '''\napp.step('read');\nprint(app.readText('h1'));\n'''\n"
         "[spec.browser]\nstartUrl = \"" +
         start_url + "\"\nallowHosts = [\"127.0.0.1\"]\n";
}

std::vector<nlohmann::json> uploaded_results(const qn::testing::FakeServer& fake) {
  std::vector<nlohmann::json> out;
  for (const auto& req : fake.requests()) {
    if (req.path != "/agent/v1/helper/results") continue;
    for (const auto& part : qn::testing::parse_form(req.header("content-type"), req.body)) {
      if (part.name != "results") continue;
      for (const auto& report : nlohmann::json::parse(part.data)) {
        out.push_back(report);
      }
    }
  }
  return out;
}

std::string uuid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

std::string explore_request(int id, const std::string& op, nlohmann::json body = nullptr) {
  nlohmann::json r = {{"id", uuid(id)}, {"session", uuid(100)}, {"op", op}};
  if (!body.is_null()) r["body"] = std::move(body);
  return r.dump();
}

// Binds that give a child a /tmp and a /var/tmp of the test's own (`tmp`
// and `var_tmp`, folders in `dir`, which is in /tmp), in which the test's
// folder and the program the child runs are still where they were: a
// checkout below /tmp or /var/tmp (a fresh clone there) is laid back in its
// place before the test's folders are laid over the computer's.
std::vector<qn::testing::ChildOptions::Bind> private_temporary_folders(const fs::path& dir, const fs::path& tmp,
                                                                       const fs::path& var_tmp,
                                                                       const fs::path& program) {
  // The checkout first: each later bind takes along what is mounted below
  // what it lays, and nothing mounted after it.
  std::vector<qn::testing::ChildOptions::Bind> binds;
  const fs::path real_program = fs::weakly_canonical(program);
  for (const auto& [place, own] : {std::pair{fs::path("/tmp"), tmp}, std::pair{fs::path("/var/tmp"), var_tmp}}) {
    const fs::path below = real_program.lexically_relative(place);
    if (below.empty() || *below.begin() == ".." || *below.begin() == ".") continue;
    const fs::path top = place / *below.begin();
    if (top != dir) binds.push_back({top, own / *below.begin()});
  }
  binds.push_back({dir, tmp / dir.filename()});
  binds.push_back({tmp, "/tmp"});
  binds.push_back({var_tmp, "/var/tmp"});
  return binds;
}

// A child with a /tmp of the test's own still finds its program, wherever
// the build lies: in the computer's /tmp (a checkout there), in /var/tmp, or
// elsewhere.
TEST(PrivateTemporaryFolders, KeepTheProgramTheChildRunsWhereItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "laying folders over /tmp needs root";
  TempDir checkout("qn-checkout");
  const fs::path in_tmp = checkout.path() / "build" / "src" / "agent" / "program";
  fs::create_directories(in_tmp.parent_path());
  fs::copy_file("/bin/true", in_tmp);
  std::error_code ec;
  fs::create_directories("/var/tmp", ec);
  char var_template[] = "/var/tmp/qn-checkout-XXXXXX";
  ASSERT_NE(::mkdtemp(var_template), nullptr);
  const fs::path var_checkout = var_template;
  const fs::path in_var_tmp = var_checkout / "build" / "program";
  fs::create_directories(in_var_tmp.parent_path());
  fs::copy_file("/bin/true", in_var_tmp);
  for (const fs::path& program : {in_tmp, in_var_tmp, fs::path("/bin/true")}) {
    SCOPED_TRACE(program.string());
    TempDir dir("qn-privtmp");
    const fs::path tmp = dir.passable_folder("tmp");
    const fs::path var_tmp = dir.passable_folder("var-tmp");
    qn::testing::ChildOptions o;
    o.argv = {program.string()};
    o.binds = private_temporary_folders(dir.path(), tmp, var_tmp, program);
    qn::testing::ChildProcess child(std::move(o));
    const auto status = child.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << child.err();
  }
  fs::remove_all(var_checkout, ec);
}

class ChromiumAccountProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making an account and running Chromium as it needs root";
    site_.page("/", "<!doctype html><title>account</title><h1>as the account</h1>");
  }

  // Each test its own account: they may run at the same time.
  void make_account(const std::string& name) {
    view_.emplace(qn::testing::ChromiumAccountCase::present, name);
    if (!view_->skip_reason().empty()) GTEST_SKIP() << view_->skip_reason();
    ASSERT_TRUE(view_->ready()) << view_->error();
  }

  // Every process of Chromium's that the agent started was the account's,
  // and none is left.
  void expect_only_the_account(Agent& agent) {
    EXPECT_EQ(agent.users(), (std::set<long>{static_cast<long>(view_->ids().uid)})) << agent.output();
    EXPECT_TRUE(agent.watch_until([&] { return processes_mentioning(agent.tmp().string()).empty(); }, 10s));
    EXPECT_TRUE(fs::is_empty(agent.tmp())) << agent.output();
  }

  std::optional<qn::testing::ChromiumAccountView> view_;
  qn::testing::HttpServer site_;
};

TEST_F(ChromiumAccountProgram, JourneyRunPassesInChromiumAsTheAccount) {
  make_account("qntacctjr");
  if (HasFatalFailure() || IsSkipped()) return;
  for (const Binary& binary : binaries()) {
    SCOPED_TRACE(binary.name);
    TempDir dir("qn-acct");
    const fs::path doc = dir.write("journey.toml", journey_doc(site_.url("/")));
    Agent agent(dir, *view_, {"journey", "run", doc.string()}, binary.env);
    EXPECT_EQ(agent.exit_code(120s), 0) << agent.output();
    EXPECT_NE(agent.output().find("--- output\nas the account\n"), std::string::npos) << agent.output();
    expect_only_the_account(agent);
  }
}

TEST_F(ChromiumAccountProgram, TheRunnerServiceRunsAJourneyInChromiumAsTheAccount) {
  make_account("qntacctsv");
  if (HasFatalFailure() || IsSkipped()) return;
  for (const Binary& binary : binaries()) {
    SCOPED_TRACE(binary.name);
    TempDir dir("qn-acct");
    qn::testing::FakeServer fake;
    fake.assign_config("art", R"J({"abi":1,"revision":1,"journeys":[{"name":"web","interval":"1s","timeout":"60s",
      "browser":{"startUrl":")J" + site_.url("/") + R"J(","allowHosts":["127.0.0.1"]},
      "script":"app.step('read'); print(app.readText('h1'));","script_hash":"h"}]})J");
    Agent agent(dir, *view_,
                {"run", "--state-dir", (dir.path() / "state").string(), "--server-url", fake.url(),
                 "--enrollment-token", fake.enrollment_token()},
                binary.env);
    ASSERT_TRUE(agent.watch_until([&] { return !uploaded_results(fake).empty(); }, 120s)) << agent.output();
    const auto results = uploaded_results(fake);
    EXPECT_EQ(results.front()["result"], "passed") << results.front().dump();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.exit_code(30s), 0) << agent.output();
    expect_only_the_account(agent);
  }
}

TEST_F(ChromiumAccountProgram, ExploreOpensAPageInChromiumAsTheAccount) {
  make_account("qntacctex");
  if (HasFatalFailure() || IsSkipped()) return;
  for (const Binary& binary : binaries()) {
    SCOPED_TRACE(binary.name);
    TempDir dir("qn-acct");
    qn::testing::FakeServer fake;
    fake.add_pairing_code("qpc_e2e-account");
    fake.set_explore_long_poll(1s);
    Agent agent(dir, *view_, {"explore", "--pair", "qpc_e2e-account", "--server-url", fake.url()}, binary.env);
    fake.queue_explore_request(
        explore_request(1, "open", {{"start_url", site_.url("/")}, {"allow_hosts", nlohmann::json::array()}}));
    std::optional<std::string> opened;
    ASSERT_TRUE(agent.watch_until([&] { return (opened = fake.wait_for_explore_answer(uuid(1), 20ms)).has_value(); },
                                  120s))
        << agent.output();
    EXPECT_EQ(nlohmann::json::parse(*opened)["answer"]["title"], "account") << *opened;
    fake.queue_explore_request(explore_request(2, "do", {{"script", "print(app.readText('h1'));"}}));
    std::optional<std::string> done;
    ASSERT_TRUE(agent.watch_until([&] { return (done = fake.wait_for_explore_answer(uuid(2), 20ms)).has_value(); },
                                  60s))
        << agent.output();
    EXPECT_EQ(nlohmann::json::parse(*done)["answer"]["output"], "as the account\n") << *done;
    fake.queue_explore_request(explore_request(3, "close"));
    ASSERT_TRUE(agent.watch_until([&] { return fake.wait_for_explore_answer(uuid(3), 20ms).has_value(); }, 60s));
    agent.signal(SIGINT);
    EXPECT_EQ(agent.exit_code(60s), 0) << agent.output();
    expect_only_the_account(agent);
  }
}

// A temporary folder as long as build machines give (TMPDIR such as
// /tmp/ci-runner-1234/tmp/work, and longer) leaves the full browser's
// singleton socket no room below a profile folder in it: its profile
// folder goes to a short folder of root's own, /tmp/quarnel-agent-0, or
// /var/tmp/quarnel-agent-0 where another user made the first one before
// root did, and the first start there removes what a killed agent left.
// The headless shell, which makes no such socket, keeps the temporary
// folder. The agent runs with a /tmp and a /var/tmp of the test's own (laid
// over the computer's in its mount namespace, sticky and open to all as
// theirs are), so what it makes there, and what another user put there, is
// the test's alone.
TEST_F(ChromiumAccountProgram, JourneyRunPassesWhateverTheLengthOfItsTemporaryFolder) {
  make_account("qntacctlong");
  if (HasFatalFailure() || IsSkipped()) return;
  enum class Found { nothing, left_by_a_killed_agent, another_users };
  struct Case {
    const char* name;
    std::vector<std::string> env;  // which program
    Found found;                   // in /tmp/quarnel-agent-0 before the run
    std::string place;             // where the profile folder goes; "" for the temporary folder
  };
  const std::vector<std::string> full = binaries()[0].env;
  const std::vector<Case> cases = {
      {"the full browser", full, Found::nothing, "/tmp/quarnel-agent-0"},
      {"the headless shell", {}, Found::nothing, ""},
      {"the full browser after a killed agent", full, Found::left_by_a_killed_agent, "/tmp/quarnel-agent-0"},
      {"the full browser where another user came first", full, Found::another_users, "/var/tmp/quarnel-agent-0"},
  };
  const std::string long_name = "a-temporary-folder-as-long-as-build-machines-give-theirs";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("qn-acct");
    const fs::path doc = dir.write("journey.toml", journey_doc(site_.url("/")));
    const fs::path tmp = dir.passable_folder("tmp");
    const fs::path var_tmp = dir.passable_folder("var-tmp");
    for (const fs::path& sticky : {tmp, var_tmp}) ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    ASSERT_GE((dir.path() / long_name).string().size(), 60u);
    const fs::path first = tmp / "quarnel-agent-0";
    const fs::path left = first / "quarnel-chromium-0123456789";
    if (c.found == Found::left_by_a_killed_agent) {
      // Root's folder as the agent makes it, with an agent's profile folder
      // (its lock free: that agent is gone) and the account's folder in it.
      fs::create_directories(left / "p" / "Default");
      std::ofstream(left / "quarnel-owner.lock") << "4242\n";
      ASSERT_EQ(::chown((left / "p").c_str(), view_->ids().uid, view_->ids().gid), 0);
      ASSERT_EQ(::chmod(first.c_str(), 0711), 0);
      ASSERT_EQ(::chmod(left.c_str(), 0711), 0);
    } else if (c.found == Found::another_users) {
      fs::create_directory(first);
      ASSERT_EQ(::chmod(first.c_str(), 0777), 0);
      ASSERT_EQ(::chown(first.c_str(), 65534, 65534), 0);
    }
    Layout layout;
    layout.tmp = long_name;
    ASSERT_EQ(dir.path().parent_path(), "/tmp");  // laid back in its place in the test's /tmp
    layout.binds = private_temporary_folders(dir.path(), tmp, var_tmp, QN_AGENT_EXE);
    {
      Agent agent(dir, *view_, {"journey", "run", doc.string()}, c.env, layout);
      EXPECT_EQ(agent.exit_code(120s), 0) << agent.output();
      EXPECT_NE(agent.output().find("--- output\nas the account\n"), std::string::npos) << agent.output();
      EXPECT_EQ(agent.users(), (std::set<long>{static_cast<long>(view_->ids().uid)})) << agent.output();
      // Chromium's own folder: the account's in a profile folder in the
      // place expected.
      const std::string base = c.place.empty() ? agent.tmp().string() : c.place;
      ASSERT_FALSE(agent.data_dirs().empty()) << agent.output();
      for (const std::string& data_dir : agent.data_dirs()) {
        EXPECT_EQ(fs::path(data_dir).parent_path().parent_path(), base) << data_dir;
        EXPECT_EQ(fs::path(data_dir).filename(), "p") << data_dir;
      }
      // Said where the first short folder is another user's.
      const bool warned = agent.output().find("browser: a folder for chromium's profile folders is not used") !=
                          std::string::npos;
      EXPECT_EQ(warned, c.found == Found::another_users) << agent.output();
      EXPECT_TRUE(agent.watch_until([&] { return agent.chromium_processes().empty(); }, 10s));
      EXPECT_TRUE(fs::is_empty(agent.tmp())) << agent.output();
    }
    // The short folder used is root's, lets others only pass through, and
    // holds nothing once the run is over; what another user made is theirs
    // still, and untouched; nothing is made where it is not needed.
    auto expect_roots_and_empty = [](const fs::path& folder) {
      struct stat st {};
      ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
      EXPECT_EQ(st.st_uid, 0u) << folder;
      EXPECT_EQ(st.st_mode & 07777, 0711u) << folder;
      EXPECT_TRUE(fs::is_empty(folder)) << folder;
    };
    const fs::path second = var_tmp / "quarnel-agent-0";
    switch (c.found) {
      case Found::nothing:
        if (c.place.empty()) {
          EXPECT_FALSE(fs::exists(first));
        } else {
          expect_roots_and_empty(first);
        }
        EXPECT_FALSE(fs::exists(second));
        break;
      case Found::left_by_a_killed_agent:
        expect_roots_and_empty(first);  // what it left went with the first start
        EXPECT_FALSE(fs::exists(second));
        break;
      case Found::another_users: {
        struct stat st {};
        ASSERT_EQ(::lstat(first.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_mode & 07777, 0777u);
        EXPECT_TRUE(fs::is_empty(first));
        expect_roots_and_empty(second);
        break;
      }
    }
  }
}

// A Chromium named in the environment of a root `journey run` (as `sudo -E`
// keeps a user's) is started only when root alone may change it: another
// user's wrapper is refused, named with its owner, and never runs, neither
// as the account nor as root.
TEST_F(ChromiumAccountProgram, JourneyRunRefusesAChromiumThatAnotherUserMayChange) {
  // Hers first: the agent's view of the accounts is taken from this
  // computer's when the test's account is made.
  qn::testing::TestAccount her("qntacctwraphers");
  ASSERT_TRUE(her.made()) << her.error();
  make_account("qntacctwrap");
  if (HasFatalFailure() || IsSkipped()) return;
  qn::testing::RootProgramDir programs;
  if (!programs.why_not().empty()) GTEST_SKIP() << programs.why_not();
  for (const char* variable : {"CHROME_PATH", "QUARNEL_CHROMIUM"}) {
    SCOPED_TRACE(variable);
    TempDir dir("qn-acct");
    const fs::path doc = dir.write("journey.toml", journey_doc(site_.url("/")));
    const fs::path marks = dir.path() / "marks";
    fs::create_directories(marks);
    ASSERT_EQ(::chmod(marks.c_str(), 0777), 0);
    const fs::path ran = marks / "ran";
    const fs::path wrapper = programs.program(
        std::string("her-chromium-") + variable, "#!/bin/sh\n: > '" + ran.string() + "'\nexec /usr/bin/chromium \"$@\"\n");
    ASSERT_EQ(::chown(wrapper.c_str(), her.uid(), her.gid()), 0);
    Agent agent(dir, *view_, {"journey", "run", doc.string()}, {std::string(variable) + "=" + wrapper.string()});
    EXPECT_EQ(agent.exit_code(120s), 2) << agent.output();
    EXPECT_NE(agent.output().find(fmt::format("error: chromium {} is refused: it is owned by uid {} ({}), not by root",
                                              wrapper.string(), her.uid(), her.name())),
              std::string::npos)
        << agent.output();
    EXPECT_FALSE(fs::exists(ran)) << "her wrapper ran";
    EXPECT_TRUE(agent.users().empty()) << agent.output();
    EXPECT_TRUE(fs::is_empty(agent.tmp())) << agent.output();
  }
}

// Chromium's account is used only when it is a sound system account. One
// with her user id (she could then read and signal every process of the
// pages' Chromium), with a user id outside the system range (a person's),
// with a login shell, an empty password, a home, or her in its group is
// refused by a root `journey run`, which says what is wrong and how to mend
// it; Chromium never starts, neither as the account nor as root. So is one
// whose group holds her in /etc/gshadow alone, or whose user id is also that
// of an account of another source of the account database: systemd's user
// records, read by the name service, or a source that answers lookups and
// lists nothing (as a directory service does by default), named after the
// files, which gives its user id to an account a person logs in as, or its
// group id to a group that holds her. A source that cannot be reached is
// named, and a source named whose module is not installed (which no
// program gets an answer from) is no fault. The account's files are spoilt
// in the agent's view of /etc alone.
TEST_F(ChromiumAccountProgram, JourneyRunRefusesAnAccountThatIsNotASoundSystemAccount) {
  // Hers first: the agent's view of the accounts is taken from this
  // computer's when the test's account is made.
  qn::testing::TestAccount her("qntacctbadher");
  ASSERT_TRUE(her.made()) << her.error();
  using qn::testing::ChromiumAccountLines;
  using qn::testing::with_field;
  TempDir homes("qn-acct-home");
  struct Case {
    const char* name;
    std::function<void(ChromiumAccountLines&)> spoil;
    // After "chromium's account quarnel-chromium is not used: "; "{uid}" and
    // "{gid}" its ids.
    std::string said;
    // Adds to the view (its account's user id); "" once done, or why not.
    std::function<std::string(qn::testing::ChromiumAccountView&, std::uint32_t)> add = {};
  };
  const std::vector<Case> cases = {
      {"her user id", [&](ChromiumAccountLines& l) { l.passwd = with_field(l.passwd, 2, std::to_string(her.uid())); },
       fmt::format("its user id {} is also that of {}, who would be it; remove it (`userdel quarnel-chromium`) and "
                   "let `quarnel-agent install` make it anew",
                   her.uid(), her.name())},
      {"a person's user id", [](ChromiumAccountLines& l) { l.passwd = with_field(l.passwd, 2, "59999"); },
       "its user id 59999 is outside the system range "},
      {"a login shell", [](ChromiumAccountLines& l) { l.passwd = with_field(l.passwd, 6, "/bin/bash"); },
       "its shell /bin/bash lets it log in; give it none (`usermod --shell /usr/sbin/nologin quarnel-chromium`)"},
      {"an empty password", [](ChromiumAccountLines& l) { l.shadow = with_field(l.shadow, 1, ""); },
       "its password is empty, not locked; lock it (`usermod --lock quarnel-chromium`)"},
      {"a home", [&](ChromiumAccountLines& l) { l.passwd = with_field(l.passwd, 5, homes.path().string()); },
       fmt::format("its home {} exists, where a system account of its kind has none; give it none (`usermod --home "
                   "/nonexistent quarnel-chromium`)",
                   homes.path().string())},
      {"her in its group", [&](ChromiumAccountLines& l) { l.group = with_field(l.group, 3, her.name()); },
       fmt::format("its group quarnel-chromium also holds {}; take them out", her.name())},
      {"her in its group in the gshadow file alone",
       [&](ChromiumAccountLines& l) { l.gshadow = with_field(l.gshadow, 3, her.name()); },
       fmt::format("its group quarnel-chromium also holds {}; take them out", her.name())},
      // A second account of its user id that only the name service knows,
      // one a person could log in as.
      {"an account of its user id in systemd's user records", {},
       "its user id {uid} is also that of qntacctalias in the account database (the source systemd of "
       "/etc/nsswitch.conf), who would be it; remove qntacctalias from that source, or remove it (`userdel "
       "quarnel-chromium`) and let `quarnel-agent install` make it anew",
       [&](qn::testing::ChromiumAccountView& view, std::uint32_t uid) {
         return view.add_user_record("qntacctalias", uid, her.gid());
       }},
      // The same through a source that only answers lookups, after the
      // files and after a source whose module is nowhere: the whole list of
      // faults is this one.
      {"an account of its user id in a source that lists nothing", {},
       "its user id {uid} is also that of qntacctlookup in the account database (the source qntlookup of "
       "/etc/nsswitch.conf), who would be it; remove qntacctlookup from that source, or remove it (`userdel "
       "quarnel-chromium`) and let `quarnel-agent install` make it anew; until then chromium does not run as it",
       [&](qn::testing::ChromiumAccountView& view, std::uint32_t uid) {
         return view.add_lookup_source(QN_LOOKUP_SOURCE,
                                       fmt::format("qntacctlookup:x:{}:{}::/tmp:/bin/bash\n", uid, her.gid()), "",
                                       "files qntnosuchsource qntlookup", "files");
       }},
      {"her in a group of its group id in a source that lists nothing", {},
       fmt::format("its group quarnel-chromium also holds {} in the account database (the source qntlookup of "
                   "/etc/nsswitch.conf); take them out of that source; until then chromium does not run as it",
                   her.name()),
       [&](qn::testing::ChromiumAccountView& view, std::uint32_t) {
         return view.add_lookup_source(QN_LOOKUP_SOURCE, "",
                                       fmt::format("qntacctlookupgrp:x:{}:{}\n", view.ids().gid, her.name()),
                                       "files", "files qntlookup");
       }},
      {"a source that cannot be reached", {},
       "its user id {uid} cannot be looked up in the source qntlookup of /etc/nsswitch.conf (it is unavailable: "
       "Connection refused (os error 111)), which may give it to another account; make qntlookup answer, or take it "
       "out of the passwd line of /etc/nsswitch.conf; its group id {gid} cannot be looked up in the source qntlookup "
       "of /etc/nsswitch.conf (it is unavailable: Connection refused (os error 111)), which may give the group "
       "members; make qntlookup answer, or take it out of the group line of /etc/nsswitch.conf; until then chromium "
       "does not run as it",
       [&](qn::testing::ChromiumAccountView& view, std::uint32_t uid) {
         return view.add_lookup_source(QN_LOOKUP_SOURCE,
                                       fmt::format("qntacctlookup:x:{}:{}::/tmp:/bin/bash\n", uid, her.gid()), "",
                                       "files qntlookup", "files qntlookup", true);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qn::testing::ChromiumAccountView view(qn::testing::ChromiumAccountCase::present, "qntacctbad", c.spoil);
    if (!view.skip_reason().empty()) GTEST_SKIP() << view.skip_reason();
    ASSERT_TRUE(view.ready()) << view.error();
    if (c.add) {
      ASSERT_EQ(c.add(view, view.ids().uid), "");
    }
    std::string said = c.said;
    for (const auto& [field, id] : {std::pair{std::string("{uid}"), view.ids().uid},
                                    std::pair{std::string("{gid}"), view.ids().gid}}) {
      for (auto at = said.find(field); at != std::string::npos; at = said.find(field)) {
        said.replace(at, field.size(), std::to_string(id));
      }
    }
    TempDir dir("qn-acct");
    const fs::path doc = dir.write("journey.toml", journey_doc(site_.url("/")));
    Agent agent(dir, view, {"journey", "run", doc.string()}, {});
    EXPECT_EQ(agent.exit_code(120s), 2) << agent.output();
    EXPECT_NE(agent.output().find("error: chromium's account quarnel-chromium is not used: " + said),
              std::string::npos)
        << agent.output();
    EXPECT_TRUE(agent.users().empty()) << agent.output();
    EXPECT_TRUE(fs::is_empty(agent.tmp())) << agent.output();
  }
}

// The service reads its settings from agent.toml alone: a QUARNEL_CHROMIUM
// in its environment, even one naming a program of root's, is not the
// Chromium it starts; it takes the one the search finds.
TEST_F(ChromiumAccountProgram, TheServiceTakesNoChromiumFromItsEnvironment) {
  make_account("qntacctsvenv");
  if (HasFatalFailure() || IsSkipped()) return;
  qn::testing::RootProgramDir programs;
  if (!programs.why_not().empty()) GTEST_SKIP() << programs.why_not();
  TempDir dir("qn-acct");
  const fs::path marks = dir.path() / "marks";
  fs::create_directories(marks);
  ASSERT_EQ(::chmod(marks.c_str(), 0777), 0);
  const fs::path ran = marks / "ran";
  const fs::path named = programs.program("chromium", "#!/bin/sh\n: > '" + ran.string() + "'\nexit 1\n");
  qn::testing::FakeServer fake;
  fake.assign_config("art", R"J({"abi":1,"revision":1,"journeys":[{"name":"web","interval":"1s","timeout":"60s",
    "browser":{"startUrl":")J" + site_.url("/") + R"J(","allowHosts":["127.0.0.1"]},
    "script":"app.step('read'); print(app.readText('h1'));","script_hash":"h"}]})J");
  const fs::path config = dir.write("agent.toml", fmt::format("server_url = \"{}\"\nenrollment_token = \"{}\"\n"
                                                              "state_dir = \"{}\"\n",
                                                              fake.url(), fake.enrollment_token(),
                                                              (dir.path() / "state").string()));
  ASSERT_EQ(::chmod(config.c_str(), 0600), 0);
  Agent agent(dir, *view_, {"service", "--config", config.string()}, {"QUARNEL_CHROMIUM=" + named.string()});
  ASSERT_TRUE(agent.watch_until([&] { return !uploaded_results(fake).empty(); }, 120s)) << agent.output();
  const auto results = uploaded_results(fake);
  EXPECT_EQ(results.front()["result"], "passed") << results.front().dump();
  EXPECT_FALSE(fs::exists(ran)) << "the service started the program QUARNEL_CHROMIUM names";
  agent.signal(SIGTERM);
  EXPECT_GE(agent.exit_code(30s), 0) << agent.output();
  expect_only_the_account(agent);
}

}  // namespace
