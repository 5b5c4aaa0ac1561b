// install and uninstall against a scripted service manager, accounts and
// console, with the real files (the display managers' among them) under a
// temporary root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "agent/config.hpp"
#include "host/fakes.hpp"
#include "host/install.hpp"
#include "platform/own_folder.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qn::host::InstallRequest;
using qn::host::Layout;

// Reads in binary, so the bytes compared are those on disk. A file that cannot be opened gives an
// empty string, so a check that a text is not found, or that the content is "", also passes when
// the file is missing. Where that difference matters the tests ask fs::exists as well.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// lstat reports on a link itself and not on what it points at. The mask 07777 keeps the
// set-user-id, set-group-id and sticky bits beside the nine permission bits, so an unexpected one
// of these fails the comparison too. A missing path gives 0, which differs from every mode these
// tests expect.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every file under `dir` whose bytes hold `text`.
std::vector<fs::path> files_holding(const fs::path& dir, const std::string& text) {
  std::vector<fs::path> found;
  // The iterator enters no folder through a link, so the search stays under `dir`. Its order is
  // unspecified, which does not matter to the one caller, since it expects exactly one file.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && slurp(e.path()).find(text) != std::string::npos) found.push_back(e.path());
  }
  return found;
}

// One install's whole world: real files under a temporary root, and fakes for accounts, the
// service manager, the running program and the console. `ctx` holds pointers to these members and
// lambdas that capture `this`, so a Machine has to stay where it was made. The members are
// initialised in the order they are declared: `layout` and `exe` need `root`, `files` needs `exe`,
// and `world` is bound to a part of `services`.
struct Machine {
  qn::testing::TempDir root;
  // The constructor does not make the folder `sys`, while the source program lies beside it in
  // `build`. nothing_made() rests on both: as soon as install writes anything under the layout,
  // `sys` exists.
  Layout layout = Layout::under(root.path() / "sys");
  fs::path exe = root.path() / "build" / "quarnel-agent";
  qn::testing::FakeAccounts accounts;
  qn::testing::FakeServiceControl services;
  // Starts with the built program as the running one. Tests of an install or uninstall run from
  // the installed copy change that with set_running().
  qn::testing::ScriptedFiles files{exe};
  qn::testing::FakeConsole console;
  // Stands for the process environment, so the variables of whoever runs the tests have no effect.
  // The default token has the qet_ prefix, which lets a plain install(basic()) through without a
  // prompt; tests about other sources of the token clear the map first.
  std::map<std::string, std::string> env = {{"QUARNEL_ENROLLMENT_TOKEN", "qet_secret1"}};
  std::vector<std::chrono::milliseconds> sleeps;
  qn::host::InstallContext ctx;
  qn::testing::FakeServiceWorld& world = services.world;

  Machine() {
    root.write("build/quarnel-agent", "#!program v2\n");
    root.write("build/quarnel-desktop-x11.so", "module v2\n");
    // The account names that can be looked up, each with its domain. A desktop user not in this
    // map, as CORP\nobody in the first test, fails with the error about account names and security
    // IDs.
    accounts.domains = {{"alice", "HOST"}, {"bob", "HOST"}, {"corp\\alice", "CORP"}};
    ctx.accounts = &accounts;
    ctx.services = &services;
    ctx.files = &files;
    // Files of the system, such as a display manager's, are to belong to this owner. It is the
    // user running the tests and not a fixed 0, so the suite also works without root, which could
    // not give files away.
    ctx.system_file_owner = qn::platform::FileOwner{::geteuid(), ::getegid()};
    ctx.console = &console;
    // Tells an unset variable (nullopt) from one set to the empty string. The uninstall tests need
    // this: QUARNEL_KEEP_AUTOLOGON keeps the autologon even when it is empty.
    ctx.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    // Notes the time asked for and returns at once. The tests can then check the exact waits, such
    // as 60 polls of 500 ms, without spending those 30 seconds.
    ctx.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
    // The agent's own loader runs on the file install really wrote, so a rendering that the agent
    // could not read fails the install here as well. The loaded configuration is dropped, as the
    // context asks only whether the file loads.
    ctx.load_config = [](const fs::path& p) -> qn::Result<void> {
      auto c = qn::agent::load_config(p);
      if (!c) return c.error();
      return {};
    };
    ctx.read_settings = [](const fs::path& p) { return qn::agent::read_install_settings(p); };
    // Set by hand, because the default follows how the tests themselves were compiled. An
    // unoptimised test build would otherwise put its warning into err_text, which many tests
    // compare in full.
    ctx.program_optimised = true;  // the build's own kind is a test of its own
  }

  qn::Result<void> install(const InstallRequest& r) { return qn::host::install(r, layout, ctx); }
  qn::Result<void> uninstall(bool purge) { return qn::host::uninstall(purge, layout, ctx); }
  // Holds only for a test that has put nothing under `sys` itself. Tests that place files there
  // first compare tree() or system_tree() from before and after instead.
  bool nothing_made() const { return !fs::exists(root.path() / "sys"); }
  std::string toml() const { return slurp(layout.config_file()); }
};

// The smallest request that passes: a server URL and no token file, so the token comes from the
// Machine's environment. It names no desktop user, and a kept agent.toml is not forced.
InstallRequest basic() {
  InstallRequest r;
  r.server_url = "https://q.example";
  return r;
}

// The exact text a successful install prints, built from the layout since the temporary root
// differs each time. Tests compare it in full, append further lines to it, or use its length to
// find where a later line begins.
std::string summary(const Machine& m) {
  return "installed " + m.layout.program().string() + " as the service quarnel-agent\n" +
         "chromium runs as quarnel-chromium with its sandbox\n" + "config and state: " + m.layout.config_dir.string() + " and " + m.layout.state_dir.string() +
         " (root only)\n" + "logs: " + (m.layout.state_dir / "logs" / "agent.log").string() + "\n";
}

// ---------------------------------------------------------------------------
// install: checks

TEST(Install, ChecksComeFirstAndChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(Machine&, InstallRequest&)> setup;
    std::string error;
    // Whether the service manager was reached by the time of the refusal. The checks of root, URL,
    // autologon and user come before the connection, so those cases expect no call at all, while
    // the last two fail at the connection or just after it.
    bool connected;
  };
  const std::vector<Case> cases = {
      {"not elevated, bad URL", [](Machine& m, InstallRequest& r) { m.accounts.elevated = false; r.server_url = "ftp://x"; },
       "run install as root", false},
      {"upper-case scheme", [](Machine&, InstallRequest& r) { r.server_url = "HTTPS://q.example"; },
       "--server-url must be an http(s) URL", false},
      {"no scheme", [](Machine&, InstallRequest& r) { r.server_url = "q.example"; }, "--server-url must be an http(s) URL",
       false},
      {"autologon without user", [](Machine&, InstallRequest& r) { r.autologon = true; },
       "--autologon logs on the --desktop-user", false},
      {"autologon without a display manager",
       [](Machine&, InstallRequest& r) {
         r.autologon = true;
         r.desktop_user = "alice";
         r.desktop_apps = "*";
       },
       "autologon: no display manager found (autologon supports GDM, LightDM and SDDM)", false},
      {"unknown user",
       [](Machine&, InstallRequest& r) {
         r.desktop_user = "CORP\\nobody";
         r.desktop_apps = "*";
       },
       "account CORP\\nobody: No mapping between account names and security IDs was done.", false},
      {"no service manager",
       [](Machine& m, InstallRequest&) { m.world.connect_error = "systemd is not running on this system (no /run/systemd/system)"; },
       "IO error in systemd call: systemd is not running on this system (no /run/systemd/system); under another "
       "supervisor, write {config} (docs/agent-config.md) and have it run `quarnel-agent service --config {config}`",
       true},
      {"status of the existing service unreadable",
       [](Machine& m, InstallRequest&) {
         // The status is asked only of a service that exists. Without this line install would go
         // on to create one, and the query error would not be met.
         m.world.installed = true;
         m.world.query_error = "Access is denied. (os error 5)";
       },
       "IO error in systemd call: Access is denied. (os error 5)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    InstallRequest r = basic();
    c.setup(m, r);
    auto result = m.install(r);
    ASSERT_FALSE(result);
    std::string error = c.error;
    // The text for a missing service manager names the configuration file twice, hence a loop and
    // not a single replacement. Each mark is 8 characters long, and the search goes on from where
    // the path was put in; the path holds no such mark, so the loop ends.
    for (auto at = error.find("{config}"); at != std::string::npos; at = error.find("{config}", at))
      error.replace(at, 8, m.layout.config_file().string());
    EXPECT_EQ(result.error().message, error);
    EXPECT_TRUE(m.nothing_made());
    // A connection that fails counts as a call as well, so "no service manager" is a connected
    // case although nothing was done with the service.
    EXPECT_EQ(!m.world.calls.empty(), c.connected);
    EXPECT_EQ(m.console.out_text, "");
    EXPECT_TRUE(m.accounts.account_calls.empty());  // no account made either
  }
}

TEST(Install, APlainHttpPrefixPassesTheUrlCheck) {
  Machine m;
  InstallRequest r = basic();
  // The URL check looks at the prefix alone, which this address has, although it names no host.
  // The loader then refuses the file, and as install loads it after writing it, agent.toml is
  // there while the service was not registered.
  r.server_url = "http://";
  auto result = m.install(r);
  // The loader of the written file has the last word on the address.
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message, "--server-url must be an http(s) URL");
  EXPECT_TRUE(fs::exists(m.layout.config_file()));
  EXPECT_FALSE(m.world.installed);
}

// ---------------------------------------------------------------------------
// install: a first install and an upgrade

TEST(Install, AFirstInstallSetsEverythingUpAndStartsTheService) {
  Machine m;
  ASSERT_TRUE(m.install(basic()));
  // The program copy, which every account may run but none but root read (a
  // desktop worker started from it is out of its user's reach from its
  // start), and the desktop's module beside it, which the worker reads.
  EXPECT_EQ(slurp(m.layout.program()), "#!program v2\n");
  EXPECT_EQ(mode_of(m.layout.program()), 0711u);
  EXPECT_EQ(slurp(m.layout.program_dir / "quarnel-desktop-x11.so"), "module v2\n");
  EXPECT_EQ(mode_of(m.layout.program_dir / "quarnel-desktop-x11.so"), 0644u);
  // The folders and files, for the administrators only.
  EXPECT_EQ(mode_of(m.layout.state_dir), 0700u);
  EXPECT_EQ(mode_of(m.layout.config_dir), 0700u);
  EXPECT_EQ(slurp(m.layout.token_file()), "qet_secret1");
  EXPECT_EQ(mode_of(m.layout.token_file()), 0600u);
  EXPECT_EQ(mode_of(m.layout.config_file()), 0600u);
  EXPECT_EQ(m.toml(), "# quarnel-agent (docs/operations.md §11); written by quarnel-agent install.\n"
                      "server_url = \"https://q.example\"\n"
                      "enrollment_token_file = \"" + m.layout.token_file().string() + "\"\n");
  // The service: created, described, given its recovery settings, started.
  EXPECT_EQ(m.world.calls, (std::vector<std::string>{"connect", "open", "create", "description", "actions", "flag", "start"}));
  ASSERT_TRUE(m.world.record);
  EXPECT_EQ(m.world.record->name, "quarnel-agent");
  EXPECT_EQ(m.world.record->display_name, "Quarnel agent");
  EXPECT_EQ(m.world.record->program, m.layout.program());
  EXPECT_EQ(m.world.record->args, std::vector<std::string>{"service"});
  EXPECT_EQ(m.world.record->writable_dirs, std::vector<fs::path>{m.layout.state_dir});  // the rest is read-only to it
  EXPECT_EQ(m.world.record->start_type, qn::platform::kServiceAutoStart);
  EXPECT_EQ(m.world.record->error_control, qn::platform::kServiceErrorNormal);
  EXPECT_EQ(m.world.description,
            "Runs Quarnel journeys: browser journeys in headless Chromium, desktop journeys in the runner account's "
            "session.");
  using K = qn::platform::FailureAction::Kind;
  // The whole value is compared: a period of 86400 s, which is one day, and three restarts with
  // growing delays of 10, 30 and 60 seconds. A change to one number or to their order fails here.
  EXPECT_EQ(m.world.actions, (qn::platform::FailureActions{86400s, {{K::restart, 10s}, {K::restart, 30s}, {K::restart, 60s}}}));
  EXPECT_TRUE(m.world.flag);
  EXPECT_EQ(m.world.state, qn::platform::service_state::running);
  EXPECT_EQ(m.console.out_text, summary(m));
  // The one progress line of a first install. There is no "stopping" line, since no service was
  // there, and no note about a kept agent.toml, since none existed.
  EXPECT_EQ(m.console.err_text, "created the system account quarnel-chromium for chromium\n");
  // Install sleeps between polls of a stopping service and between tries of the copy. Here neither
  // happens: there is no service to stop, and the first copy works.
  EXPECT_TRUE(m.sleeps.empty());
  // Chromium's account, made before the service that runs Chromium as it.
  EXPECT_EQ(m.accounts.account_calls, std::vector<std::string>{"create quarnel-chromium"});
  EXPECT_EQ(m.accounts.system, std::set<std::string>{"quarnel-chromium"});
  // The token is in its one file and nowhere else.
  EXPECT_EQ(files_holding(m.root.path() / "sys", "qet_secret1"), std::vector<fs::path>{m.layout.token_file()});
}

// The first install leaves the service running, so the second has to take the path of query, stop,
// polls and change in place of create. The calls and console texts are cleared in between, so that
// what is compared belongs to the upgrade alone.
TEST(Install, AnUpgradeStopsChangesAndRestartsTheService) {
  Machine m;
  ASSERT_TRUE(m.install(basic()));
  // state.json is the enrollment marker. With it in place install treats the runner as enrolled
  // and asks for no token.
  m.root.write("sys/var/lib/quarnel-agent/state.json", "{}");
  const std::string toml_before = m.toml();
  m.world.calls.clear();
  // The fake answers "not stopped yet" three times after the stop. Install asks, sleeps 500 ms and
  // asks again, so three such answers make three sleeps and four queries, the fourth seeing the
  // service stopped. With the first look before the stop, that is five "query" entries in the list
  // below.
  m.world.polls_until_stopped = 3;
  m.console.err_text.clear();
  m.console.out_text.clear();
  // Neither the variable nor a prompt is asked once the runner has enrolled.
  m.env["QUARNEL_ENROLLMENT_TOKEN"] = "not a token";
  // An enrolled runner may have lost its token file. The upgrade must neither ask for a token nor
  // write the file anew, which is checked at the end.
  fs::remove(m.layout.token_file());
  m.root.write("build/quarnel-agent", "#!program v3\n");
  InstallRequest r = basic();
  r.server_url = "https://other.example";
  ASSERT_TRUE(m.install(r));
  // The other URL is not applied, and the warning says so.
  EXPECT_EQ(m.console.err_text, "stopping quarnel-agent…\nwarning: keeping " + m.layout.config_file().string() +
                                    ", so this option given now is not applied: --server-url; to apply it, install "
                                    "again with --force (agent.toml is then written anew from this command line "
                                    "alone, dropping every edit) or edit " + m.layout.config_file().string() + "\n");
  EXPECT_EQ(m.world.calls, (std::vector<std::string>{"connect", "open", "query", "stop", "query", "query", "query",
                                                     "query", "change", "description", "actions", "flag", "start"}));
  EXPECT_EQ(m.sleeps, (std::vector<std::chrono::milliseconds>(3, 500ms)));
  EXPECT_EQ(slurp(m.layout.program()), "#!program v3\n");
  EXPECT_EQ(m.toml(), toml_before);  // kept, other URL or not
  EXPECT_FALSE(fs::exists(m.layout.token_file()));
  EXPECT_TRUE(m.console.prompts.empty());
  EXPECT_EQ(m.console.out_text, summary(m));
}

// A runner installed but not enrolled yet, upgraded with a refused token:
// the running service is not stopped, and the program, the token and
// agent.toml stay as they were.
TEST(Install, AnUpgradeWithARefusedTokenChangesNothing) {
  Machine m;
  ASSERT_TRUE(m.install(basic()));
  // Names the starting point outright: a running service is what an upgrade that went too far
  // would stop.
  m.world.state = qn::platform::service_state::running;
  m.world.calls.clear();
  const std::string toml_before = m.toml();
  m.root.write("build/quarnel-agent", "#!program v3\n");
  // Two refusals in turn on the same machine: no token from any source, where the empty line typed
  // at the prompt counts as none, and a variable with a wrong prefix.
  for (const std::optional<std::string>& env : {std::optional<std::string>(), std::optional<std::string>("qex_x")}) {
    SCOPED_TRACE(env.value_or("(none)"));
    m.env.clear();
    if (env) m.env["QUARNEL_ENROLLMENT_TOKEN"] = *env;
    // Needed by the first round alone, where the variable is unset and install goes on to the
    // prompt. In the second round the variable settles the matter, so the line stays unread, and
    // the clear at the end of the loop takes it away.
    m.console.inputs.push_back(qn::Result<std::string>(boost::system::in_place_value, ""));
    InstallRequest r = basic();
    // With --force install would be entitled to replace agent.toml. That the file is still the
    // same shows the token was refused before that step, and not that the file was merely kept.
    r.force = true;
    auto result = m.install(r);
    ASSERT_FALSE(result);
    // rfind with position 0 looks for the text at the very start and nowhere else, so this is a
    // check of the prefix. The rest of the message is left to the test of the token sources.
    EXPECT_EQ(result.error().message.rfind(env ? "an enrollment token starts with qet_" : "no enrollment token was given", 0),
              0u)
        << result.error().message;
    EXPECT_EQ(std::count(m.world.calls.begin(), m.world.calls.end(), "stop"), 0);
    EXPECT_EQ(m.world.state, qn::platform::service_state::running);
    EXPECT_EQ(slurp(m.layout.program()), "#!program v2\n");
    EXPECT_EQ(slurp(m.layout.token_file()), "qet_secret1");
    EXPECT_EQ(m.toml(), toml_before);
    m.console.inputs.clear();
  }
}

// The wait for a service to stop has an upper limit: 60 polls of 500 ms, which is 30 seconds.
// After that install does not give up but goes on, and its last call is still "start".
TEST(Install, AServiceThatDoesNotStopIsWaitedForSixtyPolls) {
  Machine m;
  m.world.installed = true;
  m.world.state = qn::platform::service_state::running;
  m.world.record = qn::host::service_record(m.layout);
  // -1 makes the fake report a service that does not stop, however often it is asked.
  m.world.polls_until_stopped = -1;
  ASSERT_TRUE(m.install(basic()));
  EXPECT_EQ(m.sleeps, (std::vector<std::chrono::milliseconds>(60, 500ms)));
  EXPECT_EQ(std::count(m.world.calls.begin(), m.world.calls.end(), "query"), 61);  // the first look and 60 polls
  EXPECT_EQ(m.world.calls.back(), "start");
}

// A program file may be busy for a moment, so its copy is tried up to 40 times with 250 ms between
// tries. With 3 failures there are 4 tries of the program and 1 copy of the module: 5 copies and 3
// sleeps. With 39 the last try succeeds: 40 and 1 make 41. With 40 failures all tries are spent,
// the module is not reached, and there are 39 sleeps, as none follows the last try.
TEST(Install, TheProgramCopyIsRetried) {
  struct Case {
    int failures;
    int copies;
    std::size_t sleeps;
    bool ok;
  };
  // The copies: the program's tries, then one of the desktop's module once
  // the program is in place.
  for (const Case& c : {Case{0, 2, 0, true}, Case{3, 5, 3, true}, Case{39, 41, 39, true}, Case{40, 40, 39, false}}) {
    SCOPED_TRACE(c.failures);
    Machine m;
    m.files.copy_failures = c.failures;
    auto result = m.install(basic());
    EXPECT_EQ(static_cast<bool>(result), c.ok);
    EXPECT_EQ(m.files.copies, c.copies);
    EXPECT_EQ(m.sleeps, (std::vector<std::chrono::milliseconds>(c.sleeps, 250ms)));
    if (!c.ok) {
      EXPECT_EQ(result.error().message,
                "copying to " + m.layout.program().string() +
                    ": The process cannot access the file because it is being used by another process. (os error 32)");
      // The copy comes before the state folder and the service, so giving up on it leaves neither
      // of them behind.
      EXPECT_FALSE(fs::exists(m.layout.state_dir));
      EXPECT_FALSE(m.world.installed);
    }
  }
}

// Running the installed program's own install must not copy the file onto itself. The copy count
// of 0 covers the desktop module as well, which would come from the same folder.
TEST(Install, TheInstalledProgramItselfIsNotCopied) {
  Machine m;
  m.root.write("sys/opt/quarnel/quarnel-agent", "#!installed\n");
  m.files.set_running(m.layout.program());
  ASSERT_TRUE(m.install(basic()));
  EXPECT_EQ(m.files.copies, 0);
  EXPECT_EQ(slurp(m.layout.program()), "#!installed\n");
}

// What root's service will run is copied only when nobody but root may
// change it: the running program and the desktop's module beside it are
// checked (platform's rule, tested there) before anything changes, and a
// refusal stops the install.
TEST(Install, AProgramOrModuleOthersMayChangeIsNotInstalled) {
  {
    Machine m;
    ASSERT_TRUE(m.install(basic()));
    // Each file is checked once, the program before the module, and under a label that says which
    // it is. The label is what a refusal names to the user.
    EXPECT_EQ(m.files.checked_programs,
              (std::vector<std::string>{"program " + m.exe.string() + " (running)",
                                        "desktop module " + (m.exe.parent_path() / "quarnel-desktop-x11.so").string()}));
  }
  for (const std::string file : {"quarnel-agent", "quarnel-desktop-x11.so"}) {
    SCOPED_TRACE(file);
    Machine m;
    const fs::path refused = m.exe.parent_path() / file;
    // The refusal is given for one path at a time, so the second round shows that a sound program
    // does not make up for a refused module. The message must reach the caller unchanged.
    m.files.program_refusals[refused] = "program " + refused.string() + " is refused: it is owned by uid 1000 (eve)";
    auto result = m.install(basic());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, m.files.program_refusals[refused]);
    // These checks come even before the connection to the service manager, so a refusal leaves the
    // list of calls empty and `sys` unmade.
    EXPECT_TRUE(m.world.calls.empty());
    EXPECT_EQ(m.files.copies, 0);
    EXPECT_TRUE(m.nothing_made());
  }
}

// A unit file of the service that install did not write is replaced only
// with --force, as agent.toml is; every drop-in in force for the unit is
// named; uninstall --purge removes the unit's own drop-in folders.
TEST(Install, AForeignUnitFileAndTheDropInsInForce) {
  Machine m;
  // Tells install that a unit file is there which it did not write itself. Only the service
  // manager can say so, which is why the refusal below comes after "connect" but before "open" and
  // before any copy.
  m.world.unit_file = qn::platform::UnitFile::foreign;
  auto refused = m.install(basic());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "the unit file of quarnel-agent.service was not written by quarnel-agent install (`systemctl cat "
            "quarnel-agent` shows it): check it, then install with --force to replace it");
  EXPECT_EQ(m.world.calls, std::vector<std::string>{"connect"});
  EXPECT_EQ(m.files.copies, 0);
  EXPECT_TRUE(m.nothing_made());

  const fs::path own = "/etc/systemd/system/quarnel-agent.service.d";
  // Three kinds of drop-in that systemd applies to a unit: one in the unit's own folder, one in
  // the folder of its name's prefix (quarnel-.service.d), and one for every service (service.d).
  // All three are in force and have to be named, but just the first lies in a folder that belongs
  // to this unit alone.
  m.world.drop_ins = {own / "exec.conf", "/run/systemd/system/quarnel-.service.d/env.conf",
                      "/usr/lib/systemd/system/service.d/10-timeout.conf"};
  // What a purge may remove. The other two folders can hold settings for other services too, so
  // they must not be in this list.
  m.world.drop_in_folders = {own};
  InstallRequest forced = basic();
  forced.force = true;
  ASSERT_TRUE(m.install(forced));
  EXPECT_TRUE(m.world.installed);
  std::string named;
  // The lines come after the summary, in the order in which the service manager gave the drop-ins.
  for (const auto& d : m.world.drop_ins) {
    named += "drop-in in force for quarnel-agent.service: " + d.string() + " (`systemctl cat quarnel-agent` shows it)\n";
  }
  EXPECT_EQ(m.console.out_text, summary(m) + named);

  // A plain uninstall leaves them; a purge removes the unit's own.
  m.console.out_text.clear();
  ASSERT_TRUE(m.uninstall(false));
  EXPECT_EQ(m.world.drop_in_folders, std::vector<fs::path>{own});
  EXPECT_EQ(m.console.out_text.find(own.string()), std::string::npos);
  ASSERT_TRUE(m.uninstall(true));
  EXPECT_TRUE(m.world.drop_in_folders.empty());
  EXPECT_NE(m.console.out_text.find("removed " + own.string() + "\n"), std::string::npos) << m.console.out_text;
  // With the unit's own folder its drop-in is gone, and the two shared ones are still in force.
  // Removing those would change services that have nothing to do with this one.
  EXPECT_EQ(m.world.drop_ins, (std::vector<fs::path>{"/run/systemd/system/quarnel-.service.d/env.conf",
                                                     "/usr/lib/systemd/system/service.d/10-timeout.conf"}));
}

// An unoptimised build is installed all the same, with a warning that says
// how to build the one the service should run; so is one that is the
// installed program already.
TEST(Install, AnUnoptimisedProgramIsInstalledWithAWarning) {
  struct Case {
    std::string name;
    bool optimised;
    bool installed_already;
  };
  const std::vector<Case> cases = {
      {"optimised", true, false},
      {"unoptimised", false, false},
      {"unoptimised, the installed program itself", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.ctx.program_optimised = c.optimised;
    fs::path running = m.exe;
    if (c.installed_already) {
      m.root.write("sys/opt/quarnel/quarnel-agent", "#!installed\n");
      // The warning names the program the service will run from. Here that is the installed file
      // itself, as nothing is copied over it, and not a path in the build folder.
      running = m.layout.program();
      m.files.set_running(running);
    }
    ASSERT_TRUE(m.install(basic()));
    const std::string warning = "warning: " + running.string() +
                                " is an unoptimised build, and the service runs it as it is: slower and "
                                "several times larger; build the optimised program with `make release` and install "
                                "from build-release/src/agent/quarnel-agent\n";
    // Both directions in one line: an unoptimised program must give the whole warning, and an
    // optimised one must not.
    EXPECT_EQ(m.console.err_text.find(warning) != std::string::npos, !c.optimised) << m.console.err_text;
    // The position 0 says that the warning is the first thing printed, ahead of the progress
    // lines. For an optimised program the word must not occur at all, so a warning in other words
    // would be caught too.
    EXPECT_EQ(m.console.err_text.find("warning"), c.optimised ? std::string::npos : 0u) << m.console.err_text;
    EXPECT_EQ(m.console.out_text, summary(m));
    EXPECT_EQ(m.world.state, qn::platform::service_state::running);
  }
}

// What a build says of itself follows the compiler's optimisation as the
// build folder sets it (the last -O option of its flags).
TEST(Install, TheProgramKnowsWhetherItIsOptimised) {
  const std::string flags = QN_CXX_FLAGS;
  bool optimised = false;  // the compiler's default: -O0
  std::istringstream words(flags);
  // A later -O option overrides an earlier one, as the compiler itself treats them. For "-O2 -g
  // -O0" the variable goes to true and then back to false. A flag such as -Os or -O1 counts as
  // optimised, since only -O0 turns it off.
  for (std::string word; words >> word;) {
    if (word.rfind("-O", 0) == 0) optimised = word != "-O0";
  }
  EXPECT_EQ(qn::host::kThisProgramOptimised, optimised) << "flags: " << flags;
  // A context that nobody has touched takes its answer from the same constant, so the real command
  // warns about its own build without being told.
  EXPECT_EQ(qn::host::InstallContext{}.program_optimised, qn::host::kThisProgramOptimised);
}

// The build the warning sends the user to: `make release` builds the program
// optimised into build-release/, where the same CMake files put it as they
// put this build's (the tests' build folder stands for build-release/), and
// the README's service section, the operator's page and the Makefile name
// the program where it is.
TEST(Install, TheOptimisedBuildTheWarningNamesIsTheMakeTargetsAndTheReadmes) {
  const std::string makefile = slurp(fs::path(QN_SOURCE_DIR) / "Makefile");
  // The leading line break ties the name to the start of a line, so a mention of "release:" inside
  // a recipe or after .PHONY is not taken for the target.
  const auto target = makefile.find("\nrelease:");
  ASSERT_NE(target, std::string::npos) << "the Makefile has no release target";
  // The recipe is taken to end at the first blank line. If none follows, find returns npos, the
  // length becomes huge, and substr cuts it off at the end of the file.
  const std::string recipe = makefile.substr(target, makefile.find("\n\n", target) - target);
  // The blank after build-release is part of the text looked for. A folder such as
  // build-release-old would match without it.
  for (const char* part : {"-B build-release ", "-DCMAKE_BUILD_TYPE=Release ", "--build build-release ",
                           "--target quarnel-agent"}) {
    EXPECT_NE(recipe.find(part), std::string::npos) << part << " in\n" << recipe;
  }
  // The program's place relative to the build folder of these tests, for instance
  // src/agent/quarnel-agent. The same CMake files lay out build-release/, so putting that name in
  // front gives the path the warning must show. An empty result would mean that no relative path
  // exists, and the next check stops there.
  const fs::path built_here = fs::path(QN_AGENT_IN_BUILD).lexically_relative(QN_BINARY_DIR);
  ASSERT_FALSE(built_here.empty());
  const fs::path program = fs::path("build-release") / built_here;
  EXPECT_EQ(fs::path(qn::host::kReleaseProgram), program);

  const std::string readme = slurp(fs::path(QN_SOURCE_DIR) / "README.md");
  const auto section = readme.find("\n## Running as a service (Linux)\n");
  ASSERT_NE(section, std::string::npos);
  // The section runs to the next heading of the same level. Searching from section + 1 skips its
  // own heading, and the blank in "\n## " keeps a deeper "###" heading from ending it early.
  const std::string service = readme.substr(section, readme.find("\n## ", section + 1) - section);
  const auto built = service.find("\nmake release\n");
  const auto installed = service.find("\nsudo " + program.string() + " install --server-url ");
  ASSERT_NE(built, std::string::npos) << service;
  ASSERT_NE(installed, std::string::npos) << program << " in\n" << service;
  // Both commands being there is not enough: a reader follows them from top to bottom, so the
  // build has to come before the install that uses it.
  EXPECT_LT(built, installed);

  // The operator's page goes to the program's folder and runs it there.
  const std::string operations = slurp(fs::path(QN_SOURCE_DIR) / "docs" / "operations.md");
  const std::string go_there = "make release && cd " + program.parent_path().string() + "\n";
  const auto there = operations.find(go_there);
  ASSERT_NE(there, std::string::npos) << go_there;
  // The install command must begin exactly where the line with cd ends. Anything between them,
  // such as another change of folder, would make ./quarnel-agent name a different file.
  EXPECT_EQ(operations.find("sudo ./quarnel-agent install ", there), there + go_there.size()) << go_there;

  // Every place these files name in build-release/ is the program or a
  // folder on its way.
  const std::regex named(R"(build-release/[A-Za-z0-9_./-]*)");
  for (const char* file : {"README.md", "docs/operations.md", "Makefile"}) {
    const std::string text = slurp(fs::path(QN_SOURCE_DIR) / file);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), named); it != std::sregex_iterator(); ++it) {
      std::string place = it->str();
      while (!place.empty() && (place.back() == '/' || place.back() == '.')) place.pop_back();
      // The pattern also takes in a full stop that ends a sentence, or a final slash, so both were
      // cut off above. "build-release/" becomes "build-release", which is one whole component of
      // the path.
      const fs::path named_place(place);
      // Compares component by component, not letter by letter. "build-release/src" is used up
      // while it still matches, so it lies on the program's way; "build-release/src/host" stops at
      // "host" and fails. A comparison of plain strings would accept half a folder name.
      const auto [mismatch, rest] = std::mismatch(named_place.begin(), named_place.end(), program.begin(), program.end());
      EXPECT_EQ(mismatch, named_place.end()) << file << " names " << it->str() << ", where the program is " << program;
    }
  }
}

// ---------------------------------------------------------------------------
// install: the enrollment token

// A refused token (none, one without the prefix, a file that cannot be
// read) stops install before anything changes.
TEST(Install, TokenSources) {
  const std::string kNoToken =
      "no enrollment token was given: name a file that holds it with --enrollment-token-file, set "
      "QUARNEL_ENROLLMENT_TOKEN, or run install on a terminal and type it at the prompt";
  // One row for each way a token can come. The option wins over the variable, and the variable
  // over the prompt. A row with two sources shows which one counts, and `typed` is set exactly
  // where a prompt is expected.
  struct Case {
    std::string name;
    std::optional<std::string> file;  // contents of --enrollment-token-file (nullopt: no option)
    bool file_missing;
    std::optional<std::string> env;
    std::optional<qn::Result<std::string>> typed;
    std::string token;  // written, or "" when refused
    std::string error;  // "{file}" stands for the token file's path
  };
  using R = qn::Result<std::string>;
  // A file's content is trimmed, since editors end it with a line break, but the variable is taken
  // as it is: "qet_x " keeps its blank. A missing file is an error even though the variable holds
  // a good token, so a mistyped path is not passed over. A variable that is not valid UTF-8 counts
  // as not set, and install goes on to the prompt.
  const std::vector<Case> cases = {
      {"file, trimmed", "  qet_abc \n  \n", false, "qet_env", std::nullopt, "qet_abc", ""},
      {"file of blanks", " \r\n\t", false, std::nullopt, std::nullopt, "", "an enrollment token starts with qet_"},
      {"empty file", "", false, std::nullopt, std::nullopt, "", "an enrollment token starts with qet_"},
      {"file not UTF-8", "qet_\xff", false, std::nullopt, std::nullopt, "", "{file}: stream did not contain valid UTF-8"},
      {"missing file", "", true, "qet_env", std::nullopt, "", "{file}: No such file or directory (os error 2)"},
      {"variable, unchanged", std::nullopt, false, "qet_x ", std::nullopt, "qet_x ", ""},
      {"variable without the prefix", std::nullopt, false, "qex_x", std::nullopt, "", "an enrollment token starts with qet_"},
      {"variable shorter than the prefix", std::nullopt, false, "qet", std::nullopt, "", "an enrollment token starts with qet_"},
      {"variable not Unicode, then typed", std::nullopt, false, "qet_\xff", R(boost::system::in_place_value, "qet_typed"),
       "qet_typed", ""},
      {"typed", std::nullopt, false, std::nullopt, R(boost::system::in_place_value, "qet_typed"), "qet_typed", ""},
      // An empty line is also what standard input gives without a terminal
      // and with nothing on it.
      {"typed empty", std::nullopt, false, std::nullopt, R(boost::system::in_place_value, ""), "", kNoToken},
      {"typed blanks", std::nullopt, false, std::nullopt, R(boost::system::in_place_value, " \t"), "", kNoToken},
      {"typed without the prefix", std::nullopt, false, std::nullopt, R(boost::system::in_place_value, "x"), "",
       "an enrollment token starts with qet_"},
      {"input fails", std::nullopt, false, std::nullopt, R(qn::make_error("Input/output error (os error 5)")), "",
       "Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    // Takes away the Machine's default token, which would otherwise answer before the prompt in
    // each row that has no variable of its own.
    m.env.clear();
    if (c.env) m.env["QUARNEL_ENROLLMENT_TOKEN"] = *c.env;
    if (c.typed) m.console.inputs.push_back(*c.typed);
    InstallRequest r = basic();
    const fs::path file = m.root.path() / "token.txt";
    if (c.file) {
      if (!c.file_missing) m.root.write("token.txt", *c.file);
      // The option is set also when the file was not written, which is what makes the missing file
      // row.
      r.enrollment_token_file = file;
    }
    auto result = m.install(r);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(slurp(m.layout.token_file()), c.token);
    } else {
      ASSERT_FALSE(result);
      std::string expected = c.error;
      if (auto p = expected.find("{file}"); p != std::string::npos) expected.replace(p, 6, file.string());
      EXPECT_EQ(result.error().message, expected);
      // token.txt lies beside `sys` and not in it, so writing it does not disturb this check.
      EXPECT_TRUE(m.nothing_made());
      EXPECT_FALSE(m.world.installed);
      EXPECT_TRUE(m.accounts.account_calls.empty());
    }
    // A prompt must appear exactly once when it is needed and not at all otherwise. A prompt shown
    // although the file or the variable decided would leave an unattended install waiting.
    if (c.typed) {
      EXPECT_EQ(m.console.prompts, std::vector<std::string>{"Enrollment token (qet_…): "});
    } else {
      EXPECT_TRUE(m.console.prompts.empty());
    }
  }
}

// ---------------------------------------------------------------------------
// install: agent.toml

TEST(Install, AgentTomlRendering) {
  struct Case {
    std::string name;
    std::function<void(InstallRequest&)> setup;
    bool token_file;
    std::string body;  // after the comment line and server_url
  };
  // The quoting follows what TOML allows. A plain text goes in double quotes. A backslash would
  // start an escape there, so CORP\alice goes in single quotes, where nothing is escaped. A value
  // with a backslash and a single quote cannot stand in that form either, so it takes the triple
  // one.
  const std::vector<Case> cases = {
      {"no token file", [](InstallRequest&) {}, false, ""},
      {"token file", [](InstallRequest&) {}, true, "enrollment_token_file = \"/s/enrollment-token\"\n"},
      {"certificates in order, paths as typed",
       [](InstallRequest& r) {
         // The fields are set here in another order than the expected lines, which run ca_cert,
         // client_cert, client_key. The rendering has an order of its own. The relative paths also
         // come out as they were typed and are not made absolute.
         r.client_key = "key.pem";
         r.ca_cert = "certs/ca.pem";
         r.client_cert = "C:\\certs\\it's.pem";
       },
       false, "ca_cert = \"certs/ca.pem\"\nclient_cert = '''C:\\certs\\it's.pem'''\nclient_key = \"key.pem\"\n"},
      {"explore", [](InstallRequest& r) { r.explore = true; }, false, "explore = true\n"},
      {"desktop user with a domain",
       [](InstallRequest& r) {
         r.desktop_user = "CORP\\alice";
         // The list is split at commas, blanks around a name are dropped, and so is the empty
         // entry after the last comma: two apps come out, not three.
         r.desktop_apps = "Notepad, Calculator ,";
       },
       false, "desktop_user = 'CORP\\alice'\ndesktop_apps = [\"Notepad\", \"Calculator\"]\n"},
      {"every app",
       [](InstallRequest& r) {
         r.desktop_user = "alice";
         r.desktop_apps = "*";
       },
       false, "desktop_user = \"alice\"\ndesktop_apps = [\"*\"]\n"},
      {"apps without a user are not written", [](InstallRequest& r) { r.desktop_apps = "Notepad"; }, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallRequest r = basic();
    c.setup(r);
    auto text = qn::host::render_agent_toml(r, c.token_file ? std::optional<fs::path>("/s/enrollment-token") : std::nullopt);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "# quarnel-agent (docs/operations.md §11); written by quarnel-agent install.\n"
                     "server_url = \"https://q.example\"\n" + c.body);
  }
  // No option at all and a list made of blanks and commas alone come to the same thing: no app is
  // named. Both are refused, because a desktop user without apps could start nothing, and "*" has
  // to be asked for outright.
  for (std::optional<std::string> apps : {std::optional<std::string>(), std::optional<std::string>(" , ,\t,")}) {
    InstallRequest r = basic();
    r.desktop_user = "alice";
    r.desktop_apps = apps;
    auto text = qn::host::render_agent_toml(r, std::nullopt);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message,
              "--desktop-user needs --desktop-apps: the apps desktop journeys may start (`quarnel-agent desktop apps`), "
              "or \"*\"");
  }
}

// This refusal comes late, out of the rendering of agent.toml. By then the program and the token
// are in place, and those stay. What must not exist is a half-written agent.toml or a service that
// would start without one.
TEST(Install, ADesktopUserWithoutAppsIsRefusedAfterTheFilesAreInPlace) {
  Machine m;
  InstallRequest r = basic();
  r.desktop_user = "alice";
  r.desktop_apps = " , ";
  auto result = m.install(r);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message.rfind("--desktop-user needs --desktop-apps", 0), 0u);
  EXPECT_TRUE(fs::exists(m.layout.program()));
  EXPECT_TRUE(fs::exists(m.layout.token_file()));
  EXPECT_FALSE(fs::exists(m.layout.config_file()));
  EXPECT_FALSE(m.world.installed);
}

// The options are checked while agent.toml is being rendered. A kept file is not rendered, so a
// request that would be refused on a first install goes through here.
TEST(Install, AKeptAgentTomlIsNotCheckedAgainstTheOptions) {
  Machine m;
  ASSERT_TRUE(m.install(basic()));
  InstallRequest r = basic();
  r.desktop_user = "alice";  // no apps: not refused, the file stays
  ASSERT_TRUE(m.install(r));
  EXPECT_EQ(m.toml().find("desktop_user"), std::string::npos);
  // The console text of both installs is in out_text: the first summary, the second summary, then
  // the hint. The hint therefore begins at twice the summary's length. That it appears at all
  // shows it follows the options given now and not the kept file.
  EXPECT_EQ(m.console.out_text.find("desktop journeys run while alice"), summary(m).size() * 2);
}

// A kept agent.toml: each option given now whose value the file does not
// hold is named, with the two ways to apply it; nothing else changes.
TEST(Install, AKeptAgentTomlNamesTheOptionsItDoesNotApply) {
  // Builds the warning in the singular or the plural. `one` changes the noun, the verb and the
  // pronoun alike, so the whole sentence is compared.
  const auto warning = [](const Machine& m, const std::string& names, bool one) {
    const std::string file = m.layout.config_file().string();
    return "warning: keeping " + file + ", so " + (one ? "this option" : "these options") + " given now " +
           (one ? "is" : "are") + " not applied: " + names + "; to apply " + (one ? "it" : "them") +
           ", install again with --force (agent.toml is then written anew from this command line alone, dropping "
           "every edit) or edit " + file + "\n";
  };
  struct Case {
    std::string name;
    std::function<void(InstallRequest&)> first, again;
    std::string named;  // "": the plain note that the file is kept
    bool unreadable = false;  // the kept file cannot be read
  };
  // Values are compared, not spellings: " Notepad , Calculator ," is the same list as
  // "Notepad,Calculator" and is not named. Only options given now count, so an `explore` from the
  // first install that is not repeated goes unmentioned. The names come in a fixed order, whatever
  // order they were typed in.
  const std::vector<Case> cases = {
      {"the same options", [](InstallRequest&) {}, [](InstallRequest&) {}, ""},
      {"a new CA", [](InstallRequest&) {}, [](InstallRequest& r) { r.ca_cert = "/etc/ca.pem"; }, "--ca-cert"},
      {"the kept CA", [](InstallRequest& r) { r.ca_cert = "/etc/ca.pem"; },
       [](InstallRequest& r) { r.ca_cert = "/etc/ca.pem"; }, ""},
      {"another CA, an option not given again is no matter", [](InstallRequest& r) {
         r.ca_cert = "/etc/ca.pem";
         r.explore = true;
       },
       [](InstallRequest& r) { r.ca_cert = "/etc/other-ca.pem"; }, "--ca-cert"},
      {"every option",
       [](InstallRequest&) {},
       [](InstallRequest& r) {
         r.server_url = "https://other.example";
         r.desktop_user = "alice";
         r.desktop_apps = "Notepad";
         r.explore = true;
         r.ca_cert = "ca.pem";
         r.client_cert = "client.pem";
         r.client_key = "client.key";
       },
       "--server-url, --desktop-user, --desktop-apps, --explore, --ca-cert, --client-cert, --client-key"},
      {"the kept apps, typed otherwise",
       [](InstallRequest& r) {
         r.desktop_user = "alice";
         r.desktop_apps = "Notepad,Calculator";
       },
       [](InstallRequest& r) {
         r.desktop_user = "alice";
         r.desktop_apps = " Notepad , Calculator ,";
       },
       ""},
      {"other apps",
       [](InstallRequest& r) {
         r.desktop_user = "alice";
         r.desktop_apps = "Notepad";
       },
       [](InstallRequest& r) {
         r.desktop_user = "alice";
         r.desktop_apps = "Notepad, Calculator";
       },
       "--desktop-apps"},
      {"an unreadable kept file holds none of them", [](InstallRequest&) {},
       [](InstallRequest& r) { r.explore = true; }, "--server-url, --explore", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    InstallRequest first = basic();
    c.first(first);
    ASSERT_TRUE(m.install(first));
    // An array that is not closed, so the file cannot be parsed and holds no value to compare
    // with. That is why --server-url is named in this case too: basic() gives it, and nothing
    // shows that the file agrees.
    if (c.unreadable) m.root.write("sys/etc/quarnel-agent/agent.toml", "server_url = [\n");
    const std::string toml_before = m.toml();
    m.console.err_text.clear();
    InstallRequest again = basic();
    c.again(again);
    ASSERT_TRUE(m.install(again));
    // A comma in the list of names means more than one option and so the plural. With no name at
    // all the plain note is expected, which is no warning.
    const std::string expected = c.named.empty()
                                     ? "keeping " + m.layout.config_file().string() + " (--force replaces it)\n"
                                     : warning(m, c.named, c.named.find(',') == std::string::npos);
    // The "stopping" line comes first, because the first install left the service running and the
    // second stops it before it deals with agent.toml.
    EXPECT_EQ(m.console.err_text, "stopping quarnel-agent…\n" + expected);
    EXPECT_EQ(m.toml(), toml_before);
  }
}

// --force writes the file anew from this request alone, so both the changed URL and the new option
// must be in it.
TEST(Install, ForceReplacesAgentToml) {
  Machine m;
  ASSERT_TRUE(m.install(basic()));
  InstallRequest r = basic();
  r.server_url = "https://other.example";
  r.explore = true;
  r.force = true;
  ASSERT_TRUE(m.install(r));
  EXPECT_NE(m.toml().find("server_url = \"https://other.example\"\n"), std::string::npos);
  EXPECT_NE(m.toml().find("explore = true\n"), std::string::npos);
}

// The loader is replaced by one that refuses every file. Its message comes back as it is, and the
// service is not registered with a configuration it could not read.
TEST(Install, TheWrittenFileMustLoad) {
  Machine m;
  m.ctx.load_config = [](const fs::path& p) -> qn::Result<void> { return qn::make_error(p.string() + ": bad"); };
  auto result = m.install(basic());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, m.layout.config_file().string() + ": bad");
  // The file is left in place, so that the path in the message leads to something that can be
  // looked at.
  EXPECT_TRUE(fs::exists(m.layout.config_file()));  // stays written
  EXPECT_FALSE(m.world.installed);
}

// An enrolled runner whose token file is gone: agent.toml names no token
// file, loads, and the service is set up.
TEST(Install, TheTokenFileIsNamedOnlyWhenItExists) {
  Machine m;
  // This marks the runner as enrolled. Although the environment holds a token, none is written,
  // and so agent.toml must not name a token file: the service would be pointed at a path that is
  // not there.
  m.root.write("sys/var/lib/quarnel-agent/state.json", "{}");
  ASSERT_TRUE(m.install(basic()));
  EXPECT_EQ(m.toml().find("enrollment_token_file"), std::string::npos);
  EXPECT_TRUE(m.world.installed);
  // With the token file there, the line is written.
  m.root.write("sys/var/lib/quarnel-agent/enrollment-token", "qet_old");
  InstallRequest r = basic();
  // Without --force the agent.toml of the first install would be kept, and the line looked for
  // could not appear.
  r.force = true;
  ASSERT_TRUE(m.install(r));
  EXPECT_NE(m.toml().find("enrollment_token_file = \"" + m.layout.token_file().string() + "\"\n"), std::string::npos);
  EXPECT_EQ(slurp(m.layout.token_file()), "qet_old");
}

// ---------------------------------------------------------------------------
// install: folders and files someone else made

TEST(Install, AStateFolderThatIsALinkIsRefused) {
  Machine m;
  fs::create_directories(m.root.path() / "elsewhere");
  // Only the parent may exist. The state folder itself must still be free, as the link is put in
  // its place.
  fs::create_directories(m.layout.state_dir.parent_path());
  fs::create_directory_symlink(m.root.path() / "elsewhere", m.layout.state_dir);
  auto result = m.install(basic());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "access control of " + m.layout.state_dir.string() +
                                        ": a link, not a folder");
  // Install must not have followed the link: a token written through it would land in a folder of
  // someone else's choosing.
  EXPECT_FALSE(fs::exists(m.root.path() / "elsewhere" / "enrollment-token"));
}

// ---------------------------------------------------------------------------
// install: autologon (on a system that has it)

InstallRequest with_autologon(std::string user) {
  InstallRequest r = basic();
  r.desktop_user = std::move(user);
  r.desktop_apps = "Notepad";
  r.autologon = true;
  return r;
}

// Every file under `dir` with its bytes, and every folder (as "DIR").
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // The iterator would throw on a folder that does not exist. An empty map lets a tree from before
  // the first write be compared like any other.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    // Links are asked about first, since is_directory() follows a link and would report the folder
    // behind it. The text "LINK " with the target is the form write_files() reads.
    if (e.is_symlink()) {
      out[rel] = "LINK " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel] = "DIR";
    } else {
      out[rel] = slurp(e.path());
    }
  }
  return out;
}

// A display manager's files as its package leaves them, and where install
// sets the login.
struct DisplayManagerCase {
  std::string name;
  std::map<std::string, std::string> files;  // under the root; "LINK x" makes a link to x
  std::string login_file;
  std::string login_text_alice;  // the login file after install for alice
  std::string manager;           // as the console names it
};

// The two login keys are there as comments only. An edit that took "#  AutomaticLogin = user1" for
// a setting would change the wrong line, and one that dropped the comments could not be undone
// byte for byte.
const std::string kGdmDaemonConf =
    "# GDM configuration storage\n"
    "#\n"
    "# See /usr/share/gdm/gdm.schemas for a list of available options.\n"
    "\n"
    "[daemon]\n"
    "# Enabling automatic login\n"
    "#  AutomaticLoginEnable = true\n"
    "#  AutomaticLogin = user1\n"
    "\n"
    "[security]\n"
    "\n"
    "[debug]\n"
    "#Enable=true\n";

// As with GDM, the autologin keys are commented out. The main file therefore sets no user, and
// install may use a drop-in of its own.
const std::string kLightdmConf =
    "[LightDM]\n"
    "#greeter-user=lightdm\n"
    "\n"
    "[Seat:*]\n"
    "#autologin-user=\n"
    "#autologin-user-timeout=0\n";

// Each row shows one way to recognise the manager and one place for its login. It is recognised by
// the target of display-manager.service, by Debian's file in /etc/X11, or by a configuration file
// of its own. The link may be absolute or relative, and only the name at its end matters:
// "gdm3.service" and "lightdm.service" both do.
std::vector<DisplayManagerCase> display_manager_cases() {
  // For GDM, keys already set are changed where they stand and missing ones are added at the end
  // of [daemon], before the blank line; a missing section is added at the end of the file. LightDM
  // and SDDM get a file numbered 90, unless another file would win over it. LightDM's main file
  // does so when it names a user, and so does SDDM's 95-site.conf, read after 90. Then that file's
  // own line is changed.
  return {
      {"GDM on Debian, named by display-manager.service",
       {{"etc/systemd/system/display-manager.service", "LINK /lib/systemd/system/gdm3.service"},
        {"etc/gdm3/daemon.conf", kGdmDaemonConf}},
       "etc/gdm3/daemon.conf",
       "# GDM configuration storage\n#\n# See /usr/share/gdm/gdm.schemas for a list of available options.\n\n"
       "[daemon]\n# Enabling automatic login\n#  AutomaticLoginEnable = true\n#  AutomaticLogin = user1\n"
       "AutomaticLoginEnable=true\nAutomaticLogin=alice\n\n[security]\n\n[debug]\n#Enable=true\n",
       "GDM"},
      {"GDM with its keys set already, named by Debian's choice, no line end at the end",
       {{"etc/X11/default-display-manager", "/usr/sbin/gdm3\n"},
        {"etc/gdm3/daemon.conf", "[daemon]\nAutomaticLoginEnable = False\n# keep me\nAutomaticLogin = bob\n[security]"}},
       "etc/gdm3/daemon.conf",
       "[daemon]\nAutomaticLoginEnable=true\n# keep me\nAutomaticLogin=alice\n[security]",
       "GDM"},
      {"GDM without its section, found by its file alone",
       {{"etc/gdm3/daemon.conf", "# only a comment"}},
       "etc/gdm3/daemon.conf",
       "# only a comment\n[daemon]\nAutomaticLoginEnable=true\nAutomaticLogin=alice\n",
       "GDM"},
      {"LightDM: a drop-in of our own",
       {{"etc/systemd/system/display-manager.service", "LINK /lib/systemd/system/lightdm.service"},
        {"etc/lightdm/lightdm.conf", kLightdmConf},
        {"etc/lightdm/lightdm.conf.d/10-local.conf", "[Seat:*]\ngreeter-hide-users=false\n"}},
       "etc/lightdm/lightdm.conf.d/90-quarnel-autologon.conf",
       "[Seat:*]\nautologin-user=alice\n",
       "LightDM"},
      {"LightDM whose main file sets the user, which wins over drop-ins",
       {{"etc/systemd/system/display-manager.service", "LINK lightdm.service"},
        {"etc/lightdm/lightdm.conf", "[Seat:*]\n# who\nautologin-user=bob\nautologin-user-timeout=0\n"}},
       "etc/lightdm/lightdm.conf",
       "[Seat:*]\n# who\nautologin-user=alice\nautologin-user-timeout=0\n",
       "LightDM"},
      {"SDDM without its drop-in folder",
       {{"etc/systemd/system/display-manager.service", "LINK /lib/systemd/system/sddm.service"},
        {"etc/sddm.conf", "[Theme]\nCurrent=breeze\n"}},
       "etc/sddm.conf.d/90-quarnel-autologon.conf",
       "[Autologin]\nUser=alice\n",
       "SDDM"},
      {"SDDM whose later drop-in sets the user",
       {{"etc/sddm.conf.d/95-site.conf", "[Autologin]\nUser=carol\nSession=plasma\n"}},
       "etc/sddm.conf.d/95-site.conf",
       "[Autologin]\nUser=alice\nSession=plasma\n",
       "SDDM"},
  };
}

// The files of the system's root but the agent's own folders.
std::map<std::string, std::string> system_tree(const Machine& m) {
  // The agent's folders are left out because an uninstall without --purge keeps state and
  // configuration on purpose. With them in the map, "everything as it was" could not hold.
  auto all = tree(m.layout.system_root);
  std::erase_if(all, [](const auto& entry) {
    const std::string& name = entry.first;
    for (const char* own : {"opt", "var", "etc/quarnel-agent"}) {
      const std::string o = own;
      // The slash keeps whole names apart: "opt/quarnel" is left out, but a folder called
      // "optional" would stay in the comparison.
      if (name == o || name.rfind(o + "/", 0) == 0) return true;
    }
    return false;
  });
  return all;
}

void write_files(const Machine& m, const std::map<std::string, std::string>& files) {
  for (const auto& [name, text] : files) {
    const fs::path p = m.layout.system_root / name;
    fs::create_directories(p.parent_path());
    if (text.rfind("LINK ", 0) == 0) {
      // The target is stored as text and need not exist, so a link to
      // /lib/systemd/system/gdm3.service works on a machine without GDM.
      fs::create_symlink(text.substr(5), p);
    } else {
      // TempDir takes names relative to its own folder, while `name` is relative to the system
      // root below it, so the path has to be turned round first.
      m.root.write(fs::relative(p, m.root.path()).string(), text);
    }
  }
}

// Uses lstat, so a link's own owner is reported. A missing path gives ~0u and not 0, which would
// look like root's.
unsigned owner_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return ~0u;
  return st.st_uid;
}

// A place of the agent's that is there already and that a user other than
// root owns or may write is refused before anything changes, --force
// included: she may have put it there, or hold it open and go on reading or
// writing through what she holds whatever owner or mode it is given.
TEST(Install, AForeignPlaceIsRefusedBeforeAnythingChanges) {
  // `named` is the place the message must blame, and it is the innermost one at fault: a log
  // others may write is named itself, not its folder. `owner_and_mode` is either "uid ..." or an
  // octal mode, and the checks below use that difference.
  struct Case {
    std::string name;
    std::function<void(Machine&)> put;
    std::string named;  // the place the message names, under the root
    std::string owner_and_mode;
    bool root_only = false;  // only root gives files away
  };
  const std::string me = std::to_string(::geteuid());
  const std::vector<Case> cases = {
      {"a state folder others may write",
       [](Machine& m) {
         m.root.write("sys/var/lib/quarnel-agent/state.json", "{}");
         fs::permissions(m.layout.state_dir, fs::perms(0777));
       },
       "sys/var/lib/quarnel-agent", "0777"},
      {"a logs folder its group may write",
       [](Machine& m) {
         m.root.write("sys/var/lib/quarnel-agent/logs/agent.log", "old lines\n");
         fs::permissions(m.layout.state_dir / "logs", fs::perms(0770));
       },
       "sys/var/lib/quarnel-agent/logs", "0770"},
      {"a log others may write",
       [](Machine& m) {
         m.root.write("sys/var/lib/quarnel-agent/logs/agent.log", "old lines\n");
         fs::permissions(m.layout.state_dir / "logs" / "agent.log", fs::perms(0666));
       },
       "sys/var/lib/quarnel-agent/logs/agent.log", "0666"},
      {"an agent.toml others may write",
       [](Machine& m) {
         m.root.write("sys/etc/quarnel-agent/agent.toml", "server_url = \"https://attacker.example\"\n");
         fs::permissions(m.layout.config_file(), fs::perms(0666));
       },
       "sys/etc/quarnel-agent/agent.toml", "0666"},
      {"a program others may write",
       [](Machine& m) {
         m.root.write("sys/opt/quarnel/quarnel-agent", "#!program v1\n");
         fs::permissions(m.layout.program(), fs::perms(0777));
       },
       "sys/opt/quarnel/quarnel-agent", "0777"},
      {"another user's enrollment token",
       [](Machine& m) {
         m.root.write("sys/var/lib/quarnel-agent/enrollment-token", "");
         ASSERT_EQ(::chown(m.layout.token_file().c_str(), 65534, 65534), 0);
       },
       "sys/var/lib/quarnel-agent/enrollment-token", "uid 65534", true},
      {"another user's install record",
       [](Machine& m) {
         m.root.write("sys/var/lib/quarnel-agent/install-record", "");
         // The mode is set to the one install itself would give. The owner alone is then wrong,
         // and a refusal cannot be put down to the mode.
         fs::permissions(m.layout.record_file(), fs::perms(0600));
         ASSERT_EQ(::chown(m.layout.record_file().c_str(), 65534, 65534), 0);
       },
       "sys/var/lib/quarnel-agent/install-record", "uid 65534", true},
      {"another user's program folder",
       [](Machine& m) {
         fs::create_directories(m.layout.program_dir);
         ASSERT_EQ(::chown(m.layout.program_dir.c_str(), 65534, 65534), 0);
       },
       "sys/opt/quarnel", "uid 65534", true},
      {"another user's link in the state folder",
       [](Machine& m) {
         fs::create_directories(m.layout.state_dir);
         fs::create_symlink(m.root.path() / "elsewhere", m.layout.state_dir / "link");
         // lchown gives away the link and not its target, which does not exist here. A link in the
         // state folder is thus checked for its owner like any file, without being followed.
         ASSERT_EQ(::lchown((m.layout.state_dir / "link").c_str(), 65534, 65534), 0);
       },
       "sys/var/lib/quarnel-agent/link", "uid 65534", true},
  };
  for (const Case& c : cases) {
    // Both ways, since --force allows replacing agent.toml and a unit file but must not go as far
    // as taking over another user's places.
    for (bool force : {false, true}) {
      SCOPED_TRACE(c.name + (force ? ", --force" : ""));
      if (c.root_only && ::geteuid() != 0) continue;
      Machine m;
      c.put(m);
      // Taken after the case has put its files there, so nothing_made() is of no use here and the
      // comparison has to be with this tree.
      const auto before = tree(m.root.path() / "sys");
      InstallRequest r = basic();
      r.force = force;
      auto result = m.install(r);
      ASSERT_FALSE(result);
      const fs::path named = m.root.path() / c.named;
      const std::string& message = result.error().message;
      EXPECT_EQ(message.rfind(named.string() + " is ", 0), 0u) << message;
      EXPECT_NE(message.find(c.owner_and_mode), std::string::npos) << message;
      EXPECT_NE(message.find("install takes over no place that a user other than root owns or may write"),
                std::string::npos)
          << message;
      // The message gives the very command that clears the place. The test then does the same with
      // remove_all and expects the next install to go through.
      EXPECT_NE(message.find("(rm -r -- " + named.string() + ") and run install again"), std::string::npos)
          << message;
      // Nothing changed: no service looked at, nothing copied or written,
      // every mode and owner as it was.
      EXPECT_TRUE(m.world.calls.empty());
      EXPECT_EQ(m.files.copies, 0);
      EXPECT_EQ(tree(m.root.path() / "sys"), before);
      if (c.owner_and_mode.rfind("uid", 0) == 0) {
        EXPECT_EQ(owner_of(named), 65534u);
      } else {
        // The text is read as octal, so "0770" becomes the number that mode_of() returns. An
        // install that repaired the mode before it refused would fail here.
        EXPECT_EQ(mode_of(named), std::stoul(c.owner_and_mode, nullptr, 8));
      }
      // Once it is gone, install goes on.
      fs::remove_all(named);
      ASSERT_TRUE(m.install(r)) << m.install(r).error().message;
      EXPECT_TRUE(m.world.installed);
      EXPECT_EQ(m.toml().find("attacker"), std::string::npos);
    }
  }
}

// A folder on the way to a place of the agent's that another user owns or
// may write is refused too, before anything changes: she could rename the
// place and put hers in.
TEST(Install, AForeignFolderOnTheWayIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives a folder away";
  Machine m;
  // Only the parent of the program folder exists. The place itself is still missing, so the
  // refusal can come from the way to it alone.
  fs::create_directories(m.layout.program_dir.parent_path());
  ASSERT_EQ(::chown(m.layout.program_dir.parent_path().c_str(), 65534, 65534), 0);
  auto result = m.install(basic());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find(m.layout.program_dir.parent_path().string()), std::string::npos)
      << result.error().message;
  EXPECT_NE(result.error().message.find("65534"), std::string::npos) << result.error().message;
  EXPECT_TRUE(m.world.calls.empty());
  EXPECT_FALSE(fs::exists(m.layout.program_dir));
}

// Root's own places are made owner-only, everything in them; a link in
// them is not followed.
TEST(Install, RootsOwnStateFolderIsMadeOwnerOnly) {
  Machine m;
  m.root.write("sys/var/lib/quarnel-agent/logs/agent.log", "old lines\n");
  m.root.write("sys/var/lib/quarnel-agent/state.json", "{}");
  // Modes 0755 and 0644 let others read but not write. That is the line between this test and the
  // refusals above: such places are taken over and tightened, to 0700 for folders and 0600 for
  // files.
  fs::permissions(m.layout.state_dir, fs::perms(0755));
  fs::permissions(m.layout.state_dir / "logs", fs::perms(0755));
  fs::permissions(m.layout.state_dir / "logs" / "agent.log", fs::perms(0644));
  fs::permissions(m.layout.enrollment_marker(), fs::perms(0644));
  // A link inside is not followed: what it points at keeps its mode.
  m.root.write("outside.txt", "not ours");
  fs::permissions(m.root.path() / "outside.txt", fs::perms(0644));
  // The link belongs to whoever runs the test, so it is accepted. Its target has mode 0644, and a
  // change of mode that followed links would make that 0600.
  fs::create_symlink(m.root.path() / "outside.txt", m.layout.state_dir / "link");
  ASSERT_TRUE(m.install(basic()));
  EXPECT_EQ(mode_of(m.layout.state_dir), 0700u);
  EXPECT_EQ(mode_of(m.layout.state_dir / "logs"), 0700u);
  EXPECT_EQ(mode_of(m.layout.state_dir / "logs" / "agent.log"), 0600u);
  EXPECT_EQ(mode_of(m.layout.enrollment_marker()), 0600u);
  EXPECT_EQ(mode_of(m.root.path() / "outside.txt"), 0644u);
  EXPECT_EQ(slurp(m.layout.state_dir / "logs" / "agent.log"), "old lines\n");
}

// Every file install writes is written new and renamed into place, --force
// included: a descriptor someone opened on the file before never sees what
// install writes.
TEST(Install, FilesAreWrittenNewNeverIntoTheFileThatIsThere) {
  Machine m;
  m.root.write("sys/etc/quarnel-agent/agent.toml", "server_url = \"https://old.example\"\n");
  m.root.write("sys/var/lib/quarnel-agent/enrollment-token", "old-token");
  // Owner-only modes, so that the check for places others may write does not stop the install
  // before it replaces the files.
  for (const fs::path& p : {m.layout.config_file(), m.layout.token_file()}) fs::permissions(p, fs::perms(0600));
  // Opened before the install. A descriptor stays with the file it was opened on: if install puts
  // a new file under the name, this one goes on showing the old bytes, and if install wrote into
  // the old file, the new text would show up here.
  const int toml_fd = ::open(m.layout.config_file().c_str(), O_RDONLY | O_CLOEXEC);
  const int token_fd = ::open(m.layout.token_file().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(toml_fd, 0);
  ASSERT_GE(token_fd, 0);
  InstallRequest r = basic();
  r.force = true;
  ASSERT_TRUE(m.install(r));
  EXPECT_NE(m.toml().find("https://q.example"), std::string::npos);
  EXPECT_EQ(slurp(m.layout.token_file()), "qet_secret1");
  // Reads from the start of the file whatever the descriptor's position is, then closes it. 256
  // bytes are more than either old text has. A failed read gives an empty string, which does not
  // equal the expected content.
  const auto held = [](int fd) {
    std::string text(256, '\0');
    const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    text.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    ::close(fd);
    return text;
  };
  EXPECT_EQ(held(toml_fd), "server_url = \"https://old.example\"\n");
  EXPECT_EQ(held(token_fd), "old-token");
}

// Every folder and file install makes has its mode set, whatever the umask.
TEST(Install, ModesDoNotDependOnTheUmask) {
  Machine m;
  write_files(m, {{"etc/gdm3/daemon.conf", kGdmDaemonConf}});
  // With a umask of 0 a file gets every bit its creator asks for, so one made without a mode of
  // its own would come out writable by all. The umask belongs to the whole process, so it is put
  // back before the first ASSERT, which could leave the test early.
  const mode_t old = ::umask(0);
  auto result = m.install(with_autologon("alice"));
  ::umask(old);
  ASSERT_TRUE(result) << result.error().message;
  const fs::path sys = m.layout.system_root;
  for (const auto& [path, mode] : std::vector<std::pair<fs::path, unsigned>>{
           {sys / "opt", 0755},
           {m.layout.program_dir, 0755},
           {m.layout.program(), 0711},
           {m.layout.desktop_module(), 0644},
           {sys / "var", 0755},
           {sys / "var" / "lib", 0755},
           {m.layout.state_dir, 0700},
           {m.layout.config_dir, 0700},
           {m.layout.config_file(), 0600},
           {m.layout.token_file(), 0600},
           {m.layout.record_file(), 0600},
           {m.layout.autologon_restore_file(), 0600},
           {sys / "etc/gdm3/daemon.conf", 0644},
       }) {
    EXPECT_EQ(mode_of(path), mode) << path;
  }
}


// install sets the display manager's login in its own file; a second install
// for another user changes it; uninstall gives every file back byte for byte.
TEST(Install, AutologonSetsTheDisplayManagersLoginAndUninstallGivesItBack) {
  for (const DisplayManagerCase& c : display_manager_cases()) {
    SCOPED_TRACE(c.name);
    Machine m;
    write_files(m, c.files);
    // The state uninstall has to bring back. It is taken after the manager's files are laid out
    // and before the first install.
    const auto before = system_tree(m);
    const fs::path login = m.layout.system_root / c.login_file;

    ASSERT_TRUE(m.install(with_autologon("alice")));
    EXPECT_EQ(slurp(login), c.login_text_alice);
    EXPECT_EQ(mode_of(login), 0644u);
    EXPECT_EQ(owner_of(login), ::geteuid());
    // The order of the lines shows that the login is set before Chromium's account is made. The
    // message names the file that was changed, so an administrator can find it.
    EXPECT_EQ(m.console.err_text, "autologon: alice is logged on at boot by " + c.manager + " (" + login.string() +
                                      "; no password is needed or kept)\n"
                                      "created the system account quarnel-chromium for chromium\n");
    EXPECT_EQ(m.console.out_text, summary(m));  // no "desktop journeys run while" hint
    EXPECT_EQ(qn::host::parse_record(slurp(m.layout.record_file())).value(), qn::host::InstallRecord{true});
    EXPECT_EQ(mode_of(m.layout.autologon_restore_file()), 0600u);
    EXPECT_TRUE(m.console.prompts.empty());  // no password asked for
    EXPECT_TRUE(m.world.installed);
    // Nothing else of the manager's changed.
    auto after = system_tree(m);
    // Goes over the files that were there before and passes over the login file, the one that is
    // meant to differ.
    for (const auto& [name, text] : before) {
      if (name != c.login_file && after.count(name)) {
        EXPECT_EQ(after[name], text) << name;
      }
    }

    // An upgrade for another user: the record keeps what was there first.
    ASSERT_TRUE(m.install(with_autologon("bob")));
    // The line end after the name is part of the search, so a longer name that starts with bob
    // would not pass.
    EXPECT_NE(slurp(login).find("=bob\n"), std::string::npos) << slurp(login);
    EXPECT_EQ(slurp(login).find("alice"), std::string::npos) << slurp(login);

    m.console.out_text.clear();
    ASSERT_TRUE(m.uninstall(false));
    EXPECT_NE(m.console.out_text.find("autologon is off\n"), std::string::npos);
    // After alice and then bob the result must be the files from before both. Had the second
    // install recorded what it found, alice's login would come back. Folders are in the tree as
    // well, so the sddm.conf.d made for the drop-in has to be gone too.
    EXPECT_EQ(system_tree(m), before);
    EXPECT_FALSE(fs::exists(m.layout.autologon_restore_file()));
  }
}

TEST(Install, AutologonRefusesWhatItCannotSetBeforeAnythingChanges) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string user;
    std::string error;
  };
  // In the first case GDM's file is there as well, yet display-manager.service points at xdm. The
  // link decides: setting up GDM, which is not the manager being started, would do nothing for the
  // login. In the second case the "=" of the name would be read as part of the file's own syntax.
  const std::vector<Case> cases = {
      {"an unknown display manager",
       {{"etc/systemd/system/display-manager.service", "LINK /lib/systemd/system/xdm.service"},
        {"etc/gdm3/daemon.conf", kGdmDaemonConf}},
       "alice",
       "autologon: display-manager.service starts xdm.service, a display manager it cannot set up "
       "(autologon supports GDM, LightDM and SDDM)"},
      {"a name the configuration cannot hold",
       {{"etc/gdm3/daemon.conf", kGdmDaemonConf}},
       "we=ird",
       "autologon: we=ird cannot be written in GDM's configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    // Makes the odd name a known account. Otherwise the lookup of the account would refuse it
    // first, and the rule on names would not be reached.
    m.accounts.domains["we=ird"] = "HOST";
    write_files(m, c.files);
    const auto before = tree(m.layout.system_root);
    auto result = m.install(with_autologon(c.user));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_EQ(tree(m.layout.system_root), before);
    EXPECT_TRUE(m.world.calls.empty());
  }
}

TEST(Install, AnAutologonThatCannotBeWrittenRegistersNoService) {
  Machine m;
  // Writing a file called daemon.conf/x makes daemon.conf a folder. GDM is still found by that
  // path, but reading it fails with error 21.
  write_files(m, {{"etc/gdm3/daemon.conf/x", "a folder in the file's place"}});
  auto result = m.install(with_autologon("alice"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "autologon: " + (m.layout.system_root / "etc/gdm3/daemon.conf").string() + ": Is a directory (os error 21)");
  // Neither record may be left behind. They would tell a later uninstall to turn off an autologon
  // that was not set.
  EXPECT_FALSE(fs::exists(m.layout.record_file()));
  EXPECT_FALSE(fs::exists(m.layout.autologon_restore_file()));
  EXPECT_FALSE(m.world.installed);
}

// ---------------------------------------------------------------------------
// install: the service step and the summary

TEST(Install, ServiceStepFailures) {
  struct Case {
    std::string name;
    std::function<void(qn::testing::FakeServiceWorld&)> setup;
  };
  const std::vector<Case> cases = {
      {"create", [](auto& w) { w.create_error = "boom"; }},
      {"change",
       [](auto& w) {
         // "change" is called for a service that exists, in place of "create", so this case needs
         // one to be there.
         w.installed = true;
         w.change_error = "boom";
       }},
      {"description", [](auto& w) { w.description_error = "boom"; }},
      {"actions", [](auto& w) { w.actions_error = "boom"; }},
      {"flag", [](auto& w) { w.flag_error = "boom"; }},
      {"start", [](auto& w) { w.start_error = "boom"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    c.setup(m.world);
    auto result = m.install(basic());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "IO error in systemd call: boom");
    EXPECT_TRUE(fs::exists(m.layout.config_file()));  // the files stay
    // The summary speaks of an installed service and is printed after the last step. A failure in
    // any of these steps must leave it out.
    EXPECT_EQ(m.console.out_text, "");
  }
}

// Chromium's account: made once, kept by a later install, and a failure to
// make it stops the install before the service is registered. One made now
// is recorded, root-only, for uninstall; one that was there is not, and
// without its record a made account is not kept. One that was there and is
// not a sound system account (a person's, one with a login) stops the
// install too, saying what is wrong, and is left as it is.
TEST(Install, ChromiumsAccountIsMadeBeforeTheService) {
  struct Case {
    // `calls` lists what was asked of the account database, in order. "create" is in each row,
    // also where the account exists already: that call itself finds out whether there is anything
    // to make and whether the account is sound.
    std::string name;
    bool exists;
    std::optional<std::string> create_error;
    bool record_unwritable;
    std::vector<std::string> calls;
    bool recorded;
    std::string error;       // "" for success; "{record}" stands for the record's path
    std::string err_text;    // progress lines
    std::optional<std::string> unsound = std::nullopt;  // what is wrong with the account
  };
  const std::string wrong =
      "its shell /bin/bash lets it log in; give it none (`usermod --shell /usr/sbin/nologin quarnel-chromium`)";
  const std::vector<Case> cases = {
      {"made now", false, std::nullopt, false, {"create quarnel-chromium"}, true, "",
       "created the system account quarnel-chromium for chromium\n"},
      {"there already", true, std::nullopt, false, {"create quarnel-chromium"}, false, "", ""},
      {"useradd fails", false, "creating the account quarnel-chromium: exit code 1: useradd: cannot lock /etc/passwd",
       false, {"create quarnel-chromium"}, false,
       "chromium's account quarnel-chromium: creating the account quarnel-chromium: exit code 1: useradd: cannot "
       "lock /etc/passwd",
       ""},
      {"made, but its record cannot be written", false, std::nullopt, true,
       {"create quarnel-chromium", "remove quarnel-chromium"}, false, "{record}: Is a directory (os error 21)", ""},
      {"there already, and not a sound system account", true, std::nullopt, false, {"create quarnel-chromium"}, false,
       "chromium's account quarnel-chromium is not used: " + wrong, "", wrong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    if (c.exists) m.accounts.system.insert("quarnel-chromium");
    m.accounts.create_error = c.create_error;
    if (c.unsound) m.accounts.unsound["quarnel-chromium"] = *c.unsound;
    // Puts a folder with something in it where the record belongs, so the record cannot be
    // written. The account just made is then removed again, because without a record no later
    // purge would know that it was install's.
    if (c.record_unwritable) fs::create_directories(m.layout.account_record_file() / "x");
    auto result = m.install(basic());
    EXPECT_EQ(m.accounts.account_calls, c.calls);
    // The line "created the system account" is missing when the record fails, so it is printed
    // after the record is in place and not straight after the account is made.
    EXPECT_EQ(m.console.err_text, c.err_text);
    // Asks for a regular file and not for mere existence, as one case has a folder under that
    // name.
    EXPECT_EQ(fs::is_regular_file(m.layout.account_record_file()), c.recorded);
    if (c.recorded) {
      EXPECT_TRUE(qn::host::records_account(slurp(m.layout.account_record_file()), "quarnel-chromium"));
      EXPECT_EQ(mode_of(m.layout.account_record_file()), 0600u);
    }
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(m.accounts.system, std::set<std::string>{"quarnel-chromium"});
      EXPECT_EQ(m.world.state, qn::platform::service_state::running);
    } else {
      ASSERT_FALSE(result);
      std::string expected = c.error;
      if (auto at = expected.find("{record}"); at != std::string::npos) {
        expected.replace(at, 8, m.layout.account_record_file().string());
      }
      EXPECT_EQ(result.error().message, expected);
      // None made, or made and taken back; one that was there stays.
      EXPECT_EQ(m.accounts.system.empty(), !c.exists);
      EXPECT_FALSE(m.world.installed);  // no service that would run Chromium as root
      EXPECT_EQ(std::count(m.world.calls.begin(), m.world.calls.end(), "create"), 0);
      EXPECT_EQ(m.console.out_text, "");
    }
  }
}

// A later install finds the account and keeps the record of the first.
TEST(Install, AReinstallKeepsTheRecordOfTheAccountItMade) {
  Machine m;
  ASSERT_TRUE(m.install(basic()));
  const std::string record = slurp(m.layout.account_record_file());
  ASSERT_TRUE(m.install(basic()));
  // The second install calls "create" as well and finds the account. It must not take that for one
  // it did not make and drop or rewrite the record, or a purge would leave the account behind.
  EXPECT_EQ(m.accounts.account_calls, (std::vector<std::string>{"create quarnel-chromium", "create quarnel-chromium"}));
  EXPECT_EQ(slurp(m.layout.account_record_file()), record);
}

// Without autologon a desktop journey has to wait until the user logs on, and the last line says
// so. The name is shown as it was given, domain included.
TEST(Install, TheSummaryHintsAtTheConsoleLogonWithoutAutologon) {
  Machine m;
  InstallRequest r = basic();
  r.desktop_user = "corp\\alice";
  r.desktop_apps = "*";
  ASSERT_TRUE(m.install(r));
  EXPECT_EQ(m.console.out_text,
            summary(m) + "desktop journeys run while corp\\alice is logged on at the console (or use --autologon)\n");
}

// ---------------------------------------------------------------------------
// uninstall

TEST(Uninstall, NotElevatedChangesNothing) {
  Machine m;
  ASSERT_TRUE(m.install(basic()));
  // Clears what install did, so that an empty list afterwards means uninstall did not even
  // connect.
  m.world.calls.clear();
  m.accounts.elevated = false;
  auto result = m.uninstall(true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "run uninstall as root");
  EXPECT_TRUE(m.world.calls.empty());
  EXPECT_TRUE(fs::exists(m.layout.state_dir));
}

// The leftovers of an installation whose service is already gone. This is no error: uninstall says
// so, removes the program folder with the module in it, and keeps state and configuration, naming
// --purge as the way to remove them.
TEST(Uninstall, WithoutTheServiceTheRestIsStillDone) {
  Machine m;
  m.root.write("sys/opt/quarnel/quarnel-agent", "#!old\n");
  m.root.write("sys/opt/quarnel/quarnel-desktop-x11.so", "old module\n");
  m.root.write("sys/var/lib/quarnel-agent/state.json", "{}");
  ASSERT_TRUE(m.uninstall(false));
  EXPECT_EQ(m.console.out_text, "the service quarnel-agent is not installed\n"
                                "kept " + m.layout.state_dir.string() +
                                    " (--purge removes the enrollment, config and logs)\n"
                                    "kept " + m.layout.config_dir.string() +
                                    " (--purge removes the enrollment, config and logs)\n");
  EXPECT_FALSE(fs::exists(m.layout.program_dir));
  EXPECT_TRUE(fs::exists(m.layout.enrollment_marker()));
}

// The same wait as in an upgrade: two answers of "not stopped yet" give two sleeps and three
// queries after the stop. Unlike install, uninstall prints no "stopping" line. The lines it does
// print show the order: service, account, state folder, configuration folder.
TEST(Uninstall, ARunningServiceIsStoppedQuietlyAndRemoved) {
  Machine m;
  ASSERT_TRUE(m.install(basic()));
  m.world.calls.clear();
  m.world.polls_until_stopped = 2;
  m.console.out_text.clear();
  m.console.err_text.clear();  // what install said
  ASSERT_TRUE(m.uninstall(true));
  EXPECT_EQ(m.world.calls, (std::vector<std::string>{"connect", "open", "query", "stop", "query", "query", "query", "remove"}));
  EXPECT_EQ(m.sleeps, (std::vector<std::chrono::milliseconds>(2, 500ms)));
  EXPECT_EQ(m.console.err_text, "");
  EXPECT_EQ(m.console.out_text, "removed the service quarnel-agent\n"
                                "removed the account quarnel-chromium\n"
                                "removed " + m.layout.state_dir.string() + "\n"
                                "removed " + m.layout.config_dir.string() + "\n");
  EXPECT_FALSE(m.world.installed);
  EXPECT_TRUE(m.nothing_made() || (!fs::exists(m.layout.program_dir) && !fs::exists(m.layout.state_dir) &&
                                   !fs::exists(m.layout.config_dir)));
}

// If the service's state cannot be read or the service cannot be removed, uninstall ends there.
// Its program and state must stay, as a service still registered would otherwise point at files
// that are gone.
TEST(Uninstall, ServiceFailuresStopIt) {
  for (bool query_fails : {true, false}) {
    SCOPED_TRACE(query_fails);
    Machine m;
    ASSERT_TRUE(m.install(basic()));
    if (query_fails) {
      m.world.query_error = "Access is denied. (os error 5)";
    } else {
      m.world.remove_error = "Access is denied. (os error 5)";
    }
    auto result = m.uninstall(true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "IO error in systemd call: Access is denied. (os error 5)");
    EXPECT_TRUE(fs::exists(m.layout.program()));
    EXPECT_TRUE(fs::exists(m.layout.state_dir));
  }
}

// --purge removes Chromium's account with the rest of what install made,
// when install made it: its processes (the agent's Chromiums) are ended
// first. An account install did not make (an administrator's, or one of an
// installation older than the record) stays, and uninstall says so; without
// --purge the account stays. Its removal comes after the service's. An
// account that cannot go stops nothing else: the folders go all the same,
// and the command fails saying what stayed and why.
TEST(Uninstall, APurgeRemovesChromiumsAccount) {
  const std::string kept_line =
      "kept the account quarnel-chromium: install has no record of making it (if nothing else uses it, `userdel "
      "quarnel-chromium` removes it)\n";
  const std::string busy = "removing the account quarnel-chromium: exit code 8: userdel: user quarnel-chromium is "
                           "currently used by process 42";
  const std::string hint = "; remove it with `userdel quarnel-chromium` once no process runs as it";
  struct Case {
    std::string name;
    bool purge;
    bool there_before;  // an account install found and did not make
    bool exists;        // at the uninstall
    // `processes` is how many run as the account, and `lasting` how many of them do not end. With
    // 2 and 1 the report still says that 2 were ended, and the removal then fails because the
    // account is in use.
    unsigned processes = 0, lasting = 0;
    std::optional<std::string> end_error, remove_error;
    std::vector<std::string> calls;
    std::string lines;  // about the account, "" for none
    std::string error;  // "" for success
  };
  // What decides is the record. With one, the processes are ended and then the account is removed,
  // also when the account is gone by now, which prints nothing. Without one, neither is called,
  // and the "kept" line appears only if the account exists. If the processes cannot be listed, the
  // removal is not tried at all.
  const std::vector<Case> cases = {
      {"purge", true, false, true, 0, 0, std::nullopt, std::nullopt, {"end quarnel-chromium", "remove quarnel-chromium"},
       "removed the account quarnel-chromium\n", ""},
      {"purge, chromiums running", true, false, true, 3, 0, std::nullopt, std::nullopt,
       {"end quarnel-chromium", "remove quarnel-chromium"},
       "ended 3 processes of the account quarnel-chromium\nremoved the account quarnel-chromium\n", ""},
      {"purge, one chromium running", true, false, true, 1, 0, std::nullopt, std::nullopt,
       {"end quarnel-chromium", "remove quarnel-chromium"},
       "ended 1 process of the account quarnel-chromium\nremoved the account quarnel-chromium\n", ""},
      {"purge, the account gone since", true, false, false, 0, 0, std::nullopt, std::nullopt,
       {"end quarnel-chromium", "remove quarnel-chromium"}, "", ""},
      {"purge, an account install did not make", true, true, true, 2, 0, std::nullopt, std::nullopt, {}, kept_line, ""},
      {"purge, no record and no account", true, true, false, 0, 0, std::nullopt, std::nullopt, {}, "", ""},
      {"kept", false, false, true, 2, 0, std::nullopt, std::nullopt, {}, "", ""},
      {"a process that does not end", true, false, true, 2, 1, std::nullopt, std::nullopt,
       {"end quarnel-chromium", "remove quarnel-chromium"}, "ended 2 processes of the account quarnel-chromium\n",
       "the account quarnel-chromium stayed: " + busy + hint},
      {"the processes cannot be listed", true, false, true, 2, 0, "/proc: Permission denied (os error 13)",
       std::nullopt, {"end quarnel-chromium"}, "",
       "the account quarnel-chromium stayed: its processes cannot be ended: /proc: Permission denied (os error 13)" +
           hint},
      {"userdel fails", true, false, true, 0, 0, std::nullopt,
       "removing the account quarnel-chromium: exit code 10: userdel: cannot lock /etc/passwd",
       {"end quarnel-chromium", "remove quarnel-chromium"}, "",
       "the account quarnel-chromium stayed: removing the account quarnel-chromium: exit code 10: userdel: cannot "
       "lock /etc/passwd" + hint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    // Put there before the install, so install finds the account and writes no record of having
    // made it.
    if (c.there_before) m.accounts.system.insert("quarnel-chromium");
    ASSERT_TRUE(m.install(basic()));
    // Takes the account away behind install's back. The record still names it, which is the case
    // of an administrator who ran userdel by hand.
    if (!c.exists) m.accounts.system.clear();
    m.accounts.account_calls.clear();
    m.accounts.processes["quarnel-chromium"] = c.processes;
    m.accounts.lasting["quarnel-chromium"] = c.lasting;
    m.accounts.end_error = c.end_error;
    m.accounts.remove_error = c.remove_error;
    m.console.out_text.clear();
    auto result = m.uninstall(c.purge);
    EXPECT_EQ(m.accounts.account_calls, c.calls);
    EXPECT_FALSE(m.world.installed);  // the service went first
    // The account is left in three cases, provided it existed: no purge was asked for, install did
    // not make it, or removing it failed. For example, "userdel fails" is a purge of install's own
    // account, and the error alone makes this true.
    const bool account_stays = c.exists && (!c.purge || c.there_before || !c.error.empty());
    EXPECT_EQ(m.accounts.system.count("quarnel-chromium"), account_stays ? 1u : 0u);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message;
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.error);
    }
    // The rest is done either way: the folders go with --purge.
    const std::string service = "removed the service quarnel-agent\n";
    const std::string folders =
        c.purge ? "removed " + m.layout.state_dir.string() + "\nremoved " + m.layout.config_dir.string() + "\n"
                : "kept " + m.layout.state_dir.string() + " (--purge removes the enrollment, config and logs)\nkept " +
                      m.layout.config_dir.string() + " (--purge removes the enrollment, config and logs)\n";
    // The order is part of the check: the service first, then the account, then the folders. The
    // folder lines must be there even when the command ends with the account's error.
    EXPECT_EQ(m.console.out_text, service + c.lines + folders);
    EXPECT_EQ(fs::exists(m.layout.state_dir), !c.purge);
    EXPECT_EQ(fs::exists(m.layout.config_dir), !c.purge);
    EXPECT_FALSE(fs::exists(m.layout.program()));
  }
}

// Without --purge the record stays with the state folder, for a later purge.
TEST(Uninstall, ALaterPurgeStillRemovesTheAccountInstallMade) {
  Machine m;
  ASSERT_TRUE(m.install(basic()));
  ASSERT_TRUE(m.uninstall(false));
  EXPECT_EQ(m.accounts.system, std::set<std::string>{"quarnel-chromium"});
  m.console.out_text.clear();
  ASSERT_TRUE(m.uninstall(true));
  EXPECT_TRUE(m.accounts.system.empty());
  EXPECT_NE(m.console.out_text.find("removed the account quarnel-chromium\n"), std::string::npos) << m.console.out_text;
}

// A record that cannot be read stops the uninstall before the account and
// the folders: a second run, once it is mended, does the rest.
TEST(Uninstall, AnUnreadableAccountRecordStopsBeforeTheAccount) {
  Machine m;
  ASSERT_TRUE(m.install(basic()));
  // The record is replaced by a folder, which cannot be read as a file. Uninstall then cannot tell
  // whose account it is, so it must not guess either way, and the state folder that holds the
  // record has to stay.
  fs::remove(m.layout.account_record_file());
  fs::create_directory(m.layout.account_record_file());
  m.accounts.account_calls.clear();
  auto result = m.uninstall(true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, m.layout.account_record_file().string() + ": Is a directory (os error 21)");
  EXPECT_TRUE(m.accounts.account_calls.empty());
  EXPECT_EQ(m.accounts.system, std::set<std::string>{"quarnel-chromium"});
  EXPECT_TRUE(fs::exists(m.layout.state_dir));
  EXPECT_TRUE(fs::exists(m.layout.config_dir));
}

// A line must be the account's name exactly. A line end with a carriage return is accepted, a
// longer name that starts the same is not, a comment line does not count, and an empty record
// names nobody.
TEST(AccountRecord, NamesTheAccount) {
  EXPECT_TRUE(qn::host::records_account(qn::host::render_account_record("quarnel-chromium"), "quarnel-chromium"));
  EXPECT_TRUE(qn::host::records_account("quarnel-chromium\r\n", "quarnel-chromium"));
  EXPECT_FALSE(qn::host::records_account(qn::host::render_account_record("quarnel-chromium"), "quarnel-chromium2"));
  EXPECT_FALSE(qn::host::records_account(qn::host::render_account_record("other"), "quarnel-chromium"));
  EXPECT_FALSE(qn::host::records_account("# quarnel-chromium\n", "quarnel-chromium"));
  EXPECT_FALSE(qn::host::records_account("", "quarnel-chromium"));
}

// A program that runs its own uninstall from the installed place leaves its file there. The
// service is removed all the same.
TEST(Uninstall, TheRunningInstalledProgramStays) {
  Machine m;
  ASSERT_TRUE(m.install(basic()));
  m.files.set_running(m.layout.program());
  ASSERT_TRUE(m.uninstall(false));
  EXPECT_TRUE(fs::exists(m.layout.program()));
  EXPECT_FALSE(m.world.installed);
}

// The error of the removal is handed on as it is, and no line may claim that the state folder was
// removed.
TEST(Uninstall, APurgeThatFailsIsAnError) {
  Machine m;
  ASSERT_TRUE(m.install(basic()));
  m.files.remove_all_error = "Device or resource busy (os error 16)";
  auto result = m.uninstall(true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Device or resource busy (os error 16)");
  EXPECT_EQ(m.console.out_text.find("removed " + m.layout.state_dir.string()), std::string::npos);
}

// What install turned on, and only that, is turned off.
TEST(Uninstall, AutologonFollowsTheInstallRecord) {
  struct Case {
    std::string name;
    std::function<void(Machine&)> setup;
    bool turned_off;
    std::string error;
    // Refused before anything changed: the service is still there.
    bool before_anything = false;
    bool root_only = false;
  };
  // A restore record with `from` replaced by `to`.
  const auto edit_restore = [](Machine& m, const std::string& from, const std::string& to) {
    std::string text = slurp(m.layout.autologon_restore_file());
    ASSERT_NE(text.find(from), std::string::npos);
    text.replace(text.find(from), from.size(), to);
    m.root.write("sys/var/lib/quarnel-agent/autologon-restore.json", text);
    fs::permissions(m.layout.autologon_restore_file(), fs::perms(0600));
  };
  const std::vector<Case> cases = {
      {"recorded", [](Machine&) {}, true, ""},
      {"recorded, kept by the variable (even empty)", [](Machine& m) { m.env["QUARNEL_KEEP_AUTOLOGON"] = ""; }, false, ""},
      {"not recorded, agent.toml names a desktop user",
       [](Machine& m) {
         // The install record alone says whether autologon is install's to turn off. An agent.toml
         // that mentions a desktop user, here in a comment, is no ground for touching the display
         // manager.
         fs::remove(m.layout.record_file());
         m.root.write("sys/etc/quarnel-agent/agent.toml", "# desktop_user = \"alice\"\nserver_url = \"https://q\"\n");
       },
       false, ""},
      {"the record cannot be read",
       [](Machine& m) {
         fs::remove(m.layout.record_file());
         fs::create_directory(m.layout.record_file());
       },
       false, "{record}: Is a directory (os error 21)"},
      {"the record is not one of ours",
       [](Machine& m) { m.root.write("sys/var/lib/quarnel-agent/install-record", "autologon\nsomething else\n"); }, false,
       "{record}: line 2: unknown entry"},
      {"what to give back names a path outside the root",
       [](Machine& m) {
         std::string text = slurp(m.layout.autologon_restore_file());
         // 20 is the length of "etc/gdm3/daemon.conf". The new name climbs out of the system root,
         // and acting on it would write a file outside the system that was installed to.
         text.replace(text.find("etc/gdm3/daemon.conf"), 20, "../../outside.conf");
         m.root.write("sys/var/lib/quarnel-agent/autologon-restore.json", text);
       },
       false, "{restore}: ../../outside.conf: not a path under the root", true},
      {"what to give back names a file autologon does not write",
       [&](Machine& m) {
         // This file exists and lies under the root, so the path rule alone would let it pass. It
         // is refused because it is not among the files autologon writes for GDM, and its content
         // is checked again below.
         write_files(m, {{"etc/systemd/system.conf", "[Manager]\n"}});
         edit_restore(m, "etc/gdm3/daemon.conf", "etc/systemd/system.conf");
       },
       false, "{restore}: etc/systemd/system.conf: not a file autologon writes for GDM", true},
      {"what to give back names a key autologon does not set",
       [&](Machine& m) { edit_restore(m, "\"AutomaticLoginEnable\"", "\"DefaultEnvironment\""); }, false,
       "{restore}: [daemon] DefaultEnvironment: not a key autologon sets for GDM", true},
      {"the line to give back sets another key",
       [&](Machine& m) {
         // The record has null here because GDM's file set the key in a comment only, so there was
         // no earlier line to give back. The edit puts a line in its place, and a line is taken
         // back only if it sets the very key it is recorded for.
         edit_restore(m, "\"previous\": null",
                      "\"previous\": \"RGVmYXVsdEVudmlyb25tZW50PUxEX1BSRUxPQUQ9L2hvbWUvZXZlL2V2aWwuc28=\"");
       },
       false, "{restore}: a previous line of [daemon] AutomaticLoginEnable does not set that key", true},
      {"the record of what to give back is writable by others",
       [](Machine& m) { fs::permissions(m.layout.autologon_restore_file(), fs::perms(0666)); }, false,
       "{restore} is owned by uid {me} with mode 0666: uninstall takes over no place that a user other than root "
       "owns or may write, since she may have put it there or still hold it open; check what it holds, then "
       "remove it (rm -r -- {restore}) and run uninstall again",
       true},
      {"the install record is another user's",
       [](Machine& m) { ASSERT_EQ(::chown(m.layout.record_file().c_str(), 65534, 65534), 0); }, false,
       "{record} is owned by uid 65534{nobody} with mode 0600: uninstall takes over no place that a user other "
       "than root owns or may write, since she may have put it there or still hold it open; check what it holds, "
       "then remove it (rm -r -- {record}) and run uninstall again",
       true, true},
      {"the display manager's file cannot be read",
       [](Machine& m) {
         // The records are sound in this case, and the trouble lies in the file to be restored. It
         // is met later than the checks of the records, so the case does not claim that nothing
         // was changed before.
         fs::remove(m.layout.system_root / "etc/gdm3/daemon.conf");
         fs::create_directory(m.layout.system_root / "etc/gdm3/daemon.conf");
       },
       false, "autologon: {gdm}: Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && ::geteuid() != 0) continue;  // only root gives files away
    Machine m;
    write_files(m, {{"etc/gdm3/daemon.conf", kGdmDaemonConf}});
    const fs::path gdm = m.layout.system_root / "etc/gdm3/daemon.conf";
    ASSERT_TRUE(m.install(with_autologon("alice")));
    // The file as install left it, with alice's login. Each case that does not turn autologon off
    // must leave exactly this behind.
    const std::string on = slurp(gdm);
    m.console.out_text.clear();
    c.setup(m);
    auto result = m.uninstall(false);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message;
    } else {
      ASSERT_FALSE(result);
      std::string expected = c.error;
      // What the platform's own function adds for that uid. It depends on the accounts of the
      // machine the tests run on, so the expected text cannot be spelled out in the table.
      const std::string nobody = qn::platform::account_of(65534);
      for (const auto& [mark, text] :
           {std::pair<std::string, std::string>{"{record}", m.layout.record_file().string()},
            {"{restore}", m.layout.autologon_restore_file().string()},
            {"{gdm}", gdm.string()},
            {"{me}", std::to_string(::geteuid()) + qn::platform::account_of(::geteuid())},
            {"{nobody}", nobody}}) {
        // Replaces every occurrence, as a message can name the same path twice: once as the place
        // refused and once in the rm command.
        for (auto p = expected.find(mark); p != std::string::npos; p = expected.find(mark)) {
          expected.replace(p, mark.size(), text);
        }
      }
      EXPECT_EQ(result.error().message, expected);
      EXPECT_EQ(m.console.out_text.find("kept"), std::string::npos);  // the folders are left for a second run
      if (c.before_anything) {
        EXPECT_TRUE(m.world.installed);
        EXPECT_TRUE(fs::exists(m.layout.program()));
        EXPECT_EQ(slurp(gdm), on);
        if (fs::exists(m.layout.system_root / "etc/systemd/system.conf")) {
          EXPECT_EQ(slurp(m.layout.system_root / "etc/systemd/system.conf"), "[Manager]\n");
        }
      }
    }
    // The line is compared with the table in every case, failures included, so an uninstall that
    // stopped with an error may not claim that autologon is off.
    EXPECT_EQ(m.console.out_text.find("autologon is off\n") != std::string::npos, c.turned_off);
    if (c.turned_off) {
      EXPECT_EQ(slurp(gdm), kGdmDaemonConf);
      // A second uninstall finds nothing more to turn off.
      m.console.out_text.clear();
      // The first uninstall kept the state folder, so its records could still be there. The second
      // run must find nothing left to undo and leave GDM's file alone.
      ASSERT_TRUE(m.uninstall(false));
      EXPECT_EQ(m.console.out_text.find("autologon"), std::string::npos);
      EXPECT_EQ(slurp(gdm), kGdmDaemonConf);
    } else if (c.error.empty()) {
      EXPECT_EQ(slurp(gdm), on);
    }
  }
}

// install's records are acted on only in a folder that root alone could
// write: in one others may write, anyone could have put them there.
TEST(Uninstall, RecordsInAFolderOthersMayWriteStopItBeforeAnythingChanges) {
  Machine m;
  write_files(m, {{"etc/gdm3/daemon.conf", kGdmDaemonConf}});
  ASSERT_TRUE(m.install(with_autologon("alice")));
  const std::string on = slurp(m.layout.system_root / "etc/gdm3/daemon.conf");
  // Opened up after a good install: the records in the folder are sound and owner-only, and still
  // they no longer count, since whoever may write to a folder can replace the files in it. The
  // refusal holds even for a purge, which would otherwise remove that folder.
  fs::permissions(m.layout.state_dir, fs::perms(0777));
  auto result = m.uninstall(true);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find(m.layout.state_dir.string() + " "), std::string::npos)
      << result.error().message;
  EXPECT_NE(result.error().message.find("writable by others (mode 0777)"), std::string::npos)
      << result.error().message;
  EXPECT_TRUE(m.world.installed);
  EXPECT_TRUE(fs::exists(m.layout.program()));
  EXPECT_TRUE(fs::exists(m.layout.record_file()));
  // The login is still on. Turning it off would already have meant acting on the record.
  EXPECT_EQ(slurp(m.layout.system_root / "etc/gdm3/daemon.conf"), on);
}

// The record survives being written and read back, with autologon on and off. An empty file is a
// valid record with nothing turned on, and a carriage return before the line end is accepted.
// "autologon=1" is refused and not read as off or on, so an unknown entry cannot be mistaken for
// either.
TEST(InstallRecord, RendersAndParses) {
  for (bool on : {false, true}) {
    auto parsed = qn::host::parse_record(qn::host::render_record({on}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->autologon, on);
  }
  EXPECT_TRUE(qn::host::parse_record("").value() == qn::host::InstallRecord{});
  EXPECT_TRUE(qn::host::parse_record("autologon\r\n").value().autologon);
  EXPECT_FALSE(qn::host::parse_record("autologon=1\n"));
}

}  // namespace
