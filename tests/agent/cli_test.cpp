// The command line: subcommands, options, environment variables, help,
// version and usage errors, over explicit arguments and a fake environment.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <sstream>

#include "agent/cli.hpp"

namespace {

using qn::agent::Cli;
using qn::agent::ParseExit;

// The environment a test hands to the parser, held as a map. A name with no entry reads as
// nullopt, while an entry with empty text reads as "". The tests rely on that difference: an empty
// QUARNEL_DESKTOP_USER counts as present.
struct Env {
  std::map<std::string, std::string> vars;
  // The returned function holds a pointer to this Env and copies nothing, so the Env must outlive
  // it. In parse() it does: even a defaulted `{}` argument lives until the calling expression
  // ends.
  qn::agent::EnvGetter getter() const {
    return [this](std::string_view name) -> std::optional<std::string> {
      // The map compares std::string keys only, so the view has to become a string before the
      // lookup.
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

// Puts a program path in front, because parse_args and the two secret-argument functions get the
// full argument list. The arguments a test names therefore start at index 1.
std::vector<std::string> argv_of(const std::vector<std::string>& args) {
  std::vector<std::string> out{"/usr/bin/quarnel-agent"};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// Both outcomes come back as one value: a Cli when a command is to run, a ParseExit when the
// program should end, be it for help, the version or an error. command_of and exit_of each unwrap
// one of them.
std::variant<Cli, ParseExit> parse(const std::vector<std::string>& args, const Env& env = {}) {
  return qn::agent::parse_args(argv_of(args), env.getter());
}

// Parses and returns the command as type T. When the parse ends early or yields another command,
// the test is marked failed and a default T comes back, so the caller runs on and may report
// further mismatches. ADD_FAILURE is used since the ASSERT macros work only in functions returning
// void.
template <class T>
T command_of(const std::vector<std::string>& args, const Env& env = {}) {
  auto r = parse(args, env);
  if (auto* exit = std::get_if<ParseExit>(&r)) {
    ADD_FAILURE() << "parse ended with " << exit->code << ": " << exit->err;
    return T{};
  }
  // std::get cannot throw here, as the ParseExit alternative has already returned. The pointer
  // refers into the local `r`, which is why the result is returned as a copy.
  const auto* c = std::get_if<T>(&std::get<Cli>(r).command);
  if (c == nullptr) {
    ADD_FAILURE() << "another command";
    return T{};
  }
  return *c;
}

// The counterpart of command_of for parses that should end the program. Help and version output
// arrive here too, with code 0, so callers have to check the code themselves.
ParseExit exit_of(const std::vector<std::string>& args, const Env& env = {}) {
  auto r = parse(args, env);
  if (auto* exit = std::get_if<ParseExit>(&r)) return *exit;
  ADD_FAILURE() << "parse succeeded";
  return {};
}

TEST(CliParse, RunTakesEveryOptionFromTheCommandLine) {
  // 4294967295 is the largest value 32 unsigned bits can hold, so the concurrency is read at its
  // upper limit. UsageErrorsExitWithTwo tries the number one above it.
  auto r = command_of<qn::agent::RunArgs>(
      {"run", "--config", "/c.toml", "--server-url", "https://q.example", "--enrollment-token", "qet_1",
       "--state-dir", "/s", "--chromium", "/bin/chromium", "--no-sandbox", "--concurrency", "4294967295",
       "--client-cert", "c.pem", "--client-key", "k.pem", "--ca-cert", "ca.pem", "--explore",
       "--explore-sessions", "3", "--desktop-user", "bob", "--desktop-apps", "a, b"});
  qn::agent::RunArgs want;
  want.config = "/c.toml";
  want.server_url = "https://q.example";
  want.enrollment_token = "qet_1";
  want.state_dir = "/s";
  want.chromium = "/bin/chromium";
  want.no_sandbox = true;
  want.concurrency = 4294967295u;
  want.client_cert = "c.pem";
  want.client_key = "k.pem";
  want.ca_cert = "ca.pem";
  want.explore = true;
  want.explore_sessions = 3;
  want.desktop_user = "bob";
  want.desktop_apps = "a, b";
  // Comparing the whole struct also catches an option that writes into a second field, which
  // checks of single fields could overlook.
  EXPECT_EQ(r, want);
}

TEST(CliParse, RunReadsEveryVariableAndTheCommandLineWins) {
  Env env;
  // Apart from the flags, each variable has a value of its own, so two variables wired to each
  // other's field would show up in the checks below.
  env.vars = {{"QUARNEL_AGENT_CONFIG", "/env.toml"},
              {"QUARNEL_SERVER_URL", "https://env.example"},
              {"QUARNEL_ENROLLMENT_TOKEN", "qet_env"},
              {"QUARNEL_STATE_DIR", "/envstate"},
              {"QUARNEL_CHROMIUM", "/env/chromium"},
              {"QUARNEL_NO_SANDBOX", "true"},
              {"QUARNEL_CONCURRENCY", "7"},
              {"QUARNEL_CLIENT_CERT", "ec.pem"},
              {"QUARNEL_CLIENT_KEY", "ek.pem"},
              {"QUARNEL_CA_CERT", "eca.pem"},
              {"QUARNEL_EXPLORE", "false"},
              {"QUARNEL_EXPLORE_SESSIONS", "5"},
              {"QUARNEL_DESKTOP_USER", ""},
              {"QUARNEL_DESKTOP_APPS", "*"}};
  auto from_env = command_of<qn::agent::RunArgs>({"run"}, env);
  EXPECT_EQ(from_env.config, std::filesystem::path("/env.toml"));
  EXPECT_EQ(from_env.server_url, "https://env.example");
  EXPECT_EQ(from_env.enrollment_token, "qet_env");
  EXPECT_EQ(from_env.state_dir, std::filesystem::path("/envstate"));
  EXPECT_EQ(from_env.chromium, std::filesystem::path("/env/chromium"));
  EXPECT_TRUE(from_env.no_sandbox);
  EXPECT_EQ(from_env.concurrency, 7u);
  EXPECT_EQ(from_env.client_cert, std::filesystem::path("ec.pem"));
  EXPECT_EQ(from_env.client_key, std::filesystem::path("ek.pem"));
  EXPECT_EQ(from_env.ca_cert, std::filesystem::path("eca.pem"));
  // The text of a flag variable decides, not its presence: QUARNEL_EXPLORE is set here, yet
  // "false" leaves the flag off.
  EXPECT_FALSE(from_env.explore);
  EXPECT_EQ(from_env.explore_sessions, 5u);
  EXPECT_EQ(from_env.desktop_user, "");  // an empty text is present
  EXPECT_EQ(from_env.desktop_apps, "*");

  auto wins = command_of<qn::agent::RunArgs>({"run", "--server-url", "https://cli.example", "--concurrency", "1"}, env);
  EXPECT_EQ(wins.server_url, "https://cli.example");
  EXPECT_EQ(wins.concurrency, 1u);
}

TEST(CliParse, AbsentOptionsStayAbsent) {
  auto r = command_of<qn::agent::RunArgs>({"run"});
  // With no arguments and no variables, the parser must not fill in anything beyond what a default
  // RunArgs holds.
  EXPECT_EQ(r, qn::agent::RunArgs{});
  // Both spellings of an empty value, as a separate argument and after "=", are accepted for
  // --server-url. The next test shows --state-dir refusing both.
  for (const auto& args : std::vector<std::vector<std::string>>{{"run", "--server-url", ""}, {"run", "--server-url="}}) {
    auto empty_url = command_of<qn::agent::RunArgs>(args);
    EXPECT_EQ(empty_url.server_url, "");  // left to the configuration checks
  }
}

TEST(CliParse, UsageErrorsExitWithTwo) {
  // Bad text in a variable is a usage error like a bad option. The message is then expected to
  // name the variable, so the user knows where the value came from.
  Env bad_flag;
  bad_flag.vars = {{"QUARNEL_NO_SANDBOX", "1"}};
  Env bad_number;
  bad_number.vars = {{"QUARNEL_CONCURRENCY", "0x10"}};
  Env url_only;
  url_only.vars = {{"QUARNEL_SERVER_URL", "https://q.example"}};
  // `env` is a plain pointer, so the Env objects have to be declared before the table and outlive
  // it. An empty `in_message` is found in any text, so those rows check only the exit code, the
  // empty standard output and the "error: " prefix.
  struct Case {
    std::vector<std::string> args;
    const Env* env;
    std::string in_message;
  };
  const Env none;
  // Rules these rows pin down: an option given twice is refused, not overridden by the later one;
  // flags take no "=value"; a shortened name such as --server is not completed; and numbers allow
  // no sign or leading blank. `install` does not take its server URL from QUARNEL_SERVER_URL, and
  // the byte \xff, which is not valid UTF-8, is refused as a value.
  const std::vector<Case> cases = {
      {{"run", "--concurrency", "4294967296"}, &none, "--concurrency"},
      {{"run", "--concurrency", "-1"}, &none, ""},
      {{"run", "--concurrency", "two"}, &none, "--concurrency"},
      {{"run", "--concurrency", "+5"}, &none, "--concurrency"},
      {{"run", "--concurrency", " 5"}, &none, "--concurrency"},
      {{"run", "--state-dir", ""}, &none, "--state-dir"},
      {{"run", "--state-dir="}, &none, "--state-dir"},
      {{"run", "--server-url", "a", "--server-url", "b"}, &none, "--server-url"},
      {{"run", "--explore", "--explore"}, &none, "--explore"},
      {{"run", "--explore=false"}, &none, "--explore"},
      {{"run", "--version"}, &none, "--version"},
      {{"run", "-c", "x"}, &none, ""},
      {{"run", "--server"}, &none, ""},
      {{"run"}, &bad_flag, "QUARNEL_NO_SANDBOX"},
      {{"run"}, &bad_number, "QUARNEL_CONCURRENCY"},
      {{"bogus"}, &none, "bogus"},
      {{"journey", "run"}, &none, "FILE"},
      {{"journey", "run", "a.toml", "b.toml"}, &none, "b.toml"},
      {{"desktop", "inspect"}, &none, "APP"},
      {{"explore", "--server-url", "https://q.example"}, &none, "--pair"},
      {{"explore", "--pair", "qpc_1"}, &none, "--server-url"},
      {{"install"}, &url_only, "--server-url"},
      {{"journey", "run", "x.toml", "--step", "\xff"}, &none, "--step"},
  };
  for (const Case& c : cases) {
    ParseExit e = exit_of(c.args, *c.env);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(e.code, 2) << joined;
    EXPECT_TRUE(e.out.empty()) << joined;
    // rfind with start position 0 can match only at the very beginning, so this is a starts-with
    // test. The same idiom is used in later tests.
    EXPECT_EQ(e.err.rfind("error: ", 0), 0u) << joined << "\n" << e.err;
    EXPECT_NE(e.err.find(c.in_message), std::string::npos) << joined << "\n" << e.err;
  }
}

// A word after `journey` or `desktop` that is none of their subcommands:
// the error names the subcommands and, for a word that is no option, shows
// the line that was probably meant.
TEST(CliParse, AGroupGivenAnotherWordNamesItsSubcommands) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the whole first line of standard error
  };
  // The example line is built from the first word alone: "--out res" does not reappear in it. For
  // `desktop` it suggests `inspect`, though `apps` is listed first. A word containing a space, or
  // one that begins like an option, gets the error without an example.
  const std::vector<Case> cases = {
      {{"journey", "checkout.toml"},
       "error: 'journey' takes a subcommand (run) before 'checkout.toml'; for example: quarnel-agent journey run "
       "checkout.toml"},
      {{"journey", "checkout.toml", "--out", "res"},
       "error: 'journey' takes a subcommand (run) before 'checkout.toml'; for example: quarnel-agent journey run "
       "checkout.toml"},
      {{"journey", "runn", "x.toml"},
       "error: 'journey' takes a subcommand (run) before 'runn'; for example: quarnel-agent journey run runn"},
      {{"desktop", "gedit"},
       "error: 'desktop' takes a subcommand (apps, inspect) before 'gedit'; for example: quarnel-agent desktop "
       "inspect gedit"},
      {{"journey", "my journey.toml"}, "error: 'journey' takes a subcommand (run) before 'my journey.toml'"},
      {{"journey", "--out"}, "error: 'journey' takes a subcommand (run) before '--out'"},
  };
  for (const Case& c : cases) {
    const ParseExit e = exit_of(c.args);
    const std::string joined = ::testing::PrintToString(c.args);
    EXPECT_EQ(e.code, 2) << joined;
    EXPECT_TRUE(e.out.empty()) << joined;
    // Only the first line is compared, since more text may follow it. If there is no newline, find
    // gives npos and substr returns the whole text.
    EXPECT_EQ(e.err.substr(0, e.err.find('\n')), c.message) << joined;
  }
  // With its subcommand there, words too many are that subcommand's fault,
  // listed in the order given.
  const std::vector<Case> extras = {
      {{"journey", "run", "a.toml", "b.toml"}, "error: The following argument was not expected: b.toml"},
      {{"journey", "run", "a.toml", "b.toml", "c.toml"},
       "error: The following arguments were not expected: b.toml c.toml"},
      {{"desktop", "inspect", "gedit", "--screenshot", "s.png", "more"},
       "error: The following argument was not expected: more"},
  };
  // The wording follows the count: one extra word gives "argument was", two give "arguments were".
  // In the desktop row, s.png is the value of --screenshot, so only `more` is left over.
  for (const Case& c : extras) {
    const ParseExit e = exit_of(c.args);
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.err.substr(0, e.err.find('\n')), c.message) << ::testing::PrintToString(c.args);
  }
}

TEST(CliParse, JourneyRunAndItsOnlyVariable) {
  Env env;
  // "not-a-flag" would be a usage error if this command read the variable, as `run` does. That
  // makes a successful parse below proof that it is ignored.
  env.vars = {{"QUARNEL_CHROMIUM", "/opt/chromium"}, {"QUARNEL_NO_SANDBOX", "not-a-flag"}};
  // The Chromium path is the one value not on the command line, so it has to come from
  // QUARNEL_CHROMIUM.
  auto j = command_of<qn::agent::JourneyRunArgs>(
      {"journey", "run", "dir/login.toml", "--out", "res", "--headed", "--step", "sign in", "--no-sandbox",
       "--secrets", "s.toml"},
      env);
  qn::agent::JourneyRunArgs want;
  want.file = "dir/login.toml";
  want.out = "res";
  want.headed = true;
  want.step = "sign in";
  want.chromium = "/opt/chromium";
  want.no_sandbox = true;
  want.secrets = "s.toml";
  EXPECT_EQ(j, want);
  // Its --no-sandbox has no variable: the bad value above is not read.
  auto plain = command_of<qn::agent::JourneyRunArgs>({"journey", "run", "f.toml"}, env);
  EXPECT_FALSE(plain.no_sandbox);
}

TEST(CliParse, ExploreRequiredOptionsComeFromTheEnvironment) {
  Env env;
  // Without these two, `explore` ends with a usage error naming --pair or --server-url. A variable
  // therefore has to satisfy the required check just as the option does.
  env.vars = {{"QUARNEL_SERVER_URL", "https://q.example"}, {"QUARNEL_PAIRING_CODE", "qpc_env"}};
  auto e = command_of<qn::explore::paired::Args>({"explore"}, env);
  EXPECT_EQ(e.server_url, "https://q.example");
  EXPECT_EQ(e.pair, "qpc_env");
  // Neither an option nor a variable sets this, so 2 is the built-in default.
  // ShowsVariableValuesButNeverSecrets expects the same number in the help text, and the two have
  // to change together.
  EXPECT_EQ(e.sessions, 2u);
  auto over = command_of<qn::explore::paired::Args>({"explore", "--pair", "qpc_cli", "--sessions", "4", "--desktop"}, env);
  EXPECT_EQ(over.pair, "qpc_cli");
  EXPECT_EQ(over.sessions, 4u);
  EXPECT_TRUE(over.desktop);
  // No session at all: the runner pairs and checks in, and refuses every
  // session and trial run ("exploration is not enabled on this runner").
  EXPECT_EQ(command_of<qn::explore::paired::Args>({"explore", "--sessions", "0"}, env).sessions, 0u);
}

TEST(CliParse, DesktopInstallUninstallAndHiddenCommands) {
  EXPECT_TRUE(command_of<qn::agent::DesktopAppsArgs>({"desktop", "apps", "--json"}).json);
  auto i = command_of<qn::agent::DesktopInspectArgs>({"desktop", "inspect", "Notepad", "--screenshot", "n.png"});
  EXPECT_EQ(i.app, "Notepad");
  EXPECT_EQ(i.screenshot, std::filesystem::path("n.png"));
  // `desktop-worker` and `service` do not appear in the general help, but the parser must still
  // accept them, because other programs start them by name.
  EXPECT_TRUE(command_of<qn::agent::DesktopWorkerArgs>({"desktop-worker", "--paired"}).paired);
  EXPECT_EQ(command_of<qn::agent::ServiceArgs>({"service", "--config", "a.toml"}).config,
            std::filesystem::path("a.toml"));
  EXPECT_TRUE(command_of<qn::agent::UninstallArgs>({"uninstall", "--purge"}).purge);
  // The URL has to be given as an option here, as `install` is refused when only the variable
  // holds it.
  auto inst = command_of<qn::host::InstallRequest>({"install", "--server-url", "https://q", "--autologon", "--force"});
  EXPECT_EQ(inst.server_url, "https://q");
  EXPECT_TRUE(inst.autologon);
  EXPECT_TRUE(inst.force);
  // A flag that was not given stays off even when other flags of the same command are set.
  EXPECT_FALSE(inst.explore);
}

TEST(CliHelp, HelpAndVersionExitWithZeroOnStandardOutput) {
  ParseExit top = exit_of({"--help"});
  EXPECT_EQ(top.code, 0);
  EXPECT_TRUE(top.err.empty());
  EXPECT_NE(top.out.find("Quarnel host helper: the journey runner"), std::string::npos);
  // The pattern takes in the line break, the indent and a trailing blank, so it matches a list
  // entry and not a mention in running text. It also keeps "install" from matching inside
  // "uninstall", and "desktop" from matching "desktop-worker".
  for (const char* shown : {"run", "journey", "explore", "desktop", "install", "uninstall", "help"}) {
    EXPECT_NE(top.out.find(std::string("\n  ") + shown + " "), std::string::npos) << shown;
  }

  EXPECT_EQ(exit_of({"help"}).out, top.out);
  ParseExit run_help = exit_of({"help", "run"});
  EXPECT_EQ(run_help.code, 0);
  // The different ways to ask for help are compared with each other, not with a fixed text, so
  // help can be reworded without touching these lines. The find calls beside them make sure it is
  // the right command's help.
  EXPECT_EQ(run_help.out, exit_of({"run", "--help"}).out);
  EXPECT_NE(run_help.out.find("--explore-sessions"), std::string::npos);
  ParseExit journey_help = exit_of({"journey", "help", "run"});
  EXPECT_EQ(journey_help.out, exit_of({"journey", "run", "-h"}).out);
  EXPECT_NE(journey_help.out.find("--secrets"), std::string::npos);

  // `help` answers its own help flag (and its own name) with its own help;
  // after a command's name the flag asks for that command's help.
  const ParseExit help_of_help = exit_of({"help", "--help"});
  EXPECT_EQ(help_of_help.code, 0) << help_of_help.err;
  EXPECT_NE(help_of_help.out.find("Usage: quarnel-agent help [OPTIONS] [SUBCOMMAND...]"), std::string::npos)
      << help_of_help.out;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"help", "-h"}, {"help", "help"}}) {
    EXPECT_EQ(exit_of(args).out, help_of_help.out) << ::testing::PrintToString(args);
  }
  EXPECT_EQ(exit_of({"help", "run", "--help"}).out, run_help.out);
  // Each group has a `help` subcommand of its own, and its usage line must carry the group's name,
  // for example "quarnel-agent journey help".
  for (const char* parent : {"journey", "desktop"}) {
    const ParseExit own = exit_of({parent, "help", "--help"});
    EXPECT_EQ(own.code, 0) << own.err;
    EXPECT_NE(own.out.find(fmt::format("Usage: quarnel-agent {} help ", parent)), std::string::npos) << own.out;
  }

  ParseExit version = exit_of({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, qn::agent::version_line() + "\n");
  EXPECT_EQ(exit_of({"-V"}).out, version.out);
  // The version number is spelled out here, so a version change has to update this line. What
  // follows the opening parenthesis is left open.
  EXPECT_EQ(version.out.rfind("quarnel-agent 1.0.0-rc.2 (", 0), 0u);
}

// Help says what each command does on this system: no Windows service, no
// program that is not installed here.
// The commands that programs start (the runner its desktop workers, systemd
// or another supervisor the service) are left out of the general help, by
// `--help` and by `help` alike, yet stay accepted with their own help.
TEST(CliHelp, CommandsStartedByProgramsAreHiddenButAnswerTheirOwnHelp) {
  // `own_help` is used in both directions: it must not occur in the general help and must occur in
  // the command's own help.
  struct Case {
    const char* name;
    const char* own_help;  // a line only that command's help holds
  };
  const Case cases[] = {
      {"desktop-worker", "Started by a paired runner"},
      {"service", "as systemd (or another supervisor) starts it"},
  };
  for (const ParseExit& general : {exit_of({"--help"}), exit_of({"help"}), exit_of({"-h"})}) {
    // These two are ASSERTs because the loop below checks for absence. An empty or wrong text
    // would pass those checks, so the list of commands has to be there first.
    ASSERT_EQ(general.code, 0);
    ASSERT_NE(general.out.find("\n  install "), std::string::npos) << general.out;
    for (const Case& c : cases) {
      // No trailing blank in this pattern, so the entry would be found even if the name stood
      // alone on its line.
      EXPECT_EQ(general.out.find(std::string("\n  ") + c.name), std::string::npos) << c.name << "\n" << general.out;
      EXPECT_EQ(general.out.find(c.own_help), std::string::npos) << c.name;
    }
  }
  for (const Case& c : cases) {
    // The option after the name and `help` before the name must both reach the hidden command.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{c.name, "--help"}, std::vector<std::string>{"help", c.name}}) {
      ParseExit own = exit_of(args);
      EXPECT_EQ(own.code, 0) << c.name;
      EXPECT_TRUE(own.err.empty()) << own.err;
      EXPECT_NE(own.out.find(c.own_help), std::string::npos) << c.name << "\n" << own.out;
      EXPECT_NE(own.out.find(c.name), std::string::npos) << own.out;
    }
  }
}

TEST(CliHelp, DescribesThisBuild) {
  // The list covers hidden commands as well. Help texts that differ by system need a wording for
  // this one that uses neither of the two words checked below.
  const std::vector<std::vector<std::string>> commands = {
      {"--help"},           {"run", "--help"},      {"journey", "run", "--help"}, {"explore", "--help"},
      {"desktop", "--help"}, {"desktop-worker", "--help"}, {"install", "--help"}, {"uninstall", "--help"},
      {"service", "--help"}};
  for (const auto& args : commands) {
    const std::string out = exit_of(args).out;
    EXPECT_EQ(out.find("Windows"), std::string::npos) << out;
    EXPECT_EQ(out.find("quarnelctl"), std::string::npos) << out;
  }
  const std::string top = exit_of({"--help"}).out;
  EXPECT_NE(top.find("the systemd service quarnel-agent.service"), std::string::npos) << top;
  EXPECT_NE(exit_of({"service", "--help"}).out.find("as systemd (or another supervisor) starts it"), std::string::npos);
  EXPECT_NE(exit_of({"run", "--help"}).out.find("X11 session"), std::string::npos);
  // The display managers autologon sets up, which ask for no password.
  const std::string install = exit_of({"install", "--help"}).out;
  // The run of spaces belongs to the match, so the column where descriptions start is fixed here
  // as well. The text must also stay on a single line: wrapping it would break the match.
  EXPECT_NE(install.find("--autologon                 Log the desktop user on at boot through the display manager "
                         "(supported: GDM, LightDM and SDDM); no password is asked for or kept"),
            std::string::npos)
      << install;
  EXPECT_EQ(install.find("not available"), std::string::npos) << install;
  // What --purge removes, the account only where install made it.
  const std::string uninstall = exit_of({"uninstall", "--help"}).out;
  for (const char* removed : {"/etc/quarnel-agent", "/var/lib/quarnel-agent",
                              "the account quarnel-chromium where install made it"}) {
    EXPECT_NE(uninstall.find(removed), std::string::npos) << removed << "\n" << uninstall;
  }
}

// Every argument of every command, hidden ones and `help` included, says
// what it is for: each line of an argument in help has a text beside it or,
// for a long name, on the line below.
TEST(CliHelp, EveryArgumentIsDescribed) {
  // Commands are listed by hand, so a new one has to be added here or its arguments go unchecked.
  const std::vector<std::vector<std::string>> commands = {
      {"--help"},           {"run", "--help"},          {"journey", "--help"},         {"journey", "run", "--help"},
      {"explore", "--help"}, {"desktop", "--help"},     {"desktop", "apps", "--help"}, {"desktop", "inspect", "--help"},
      {"desktop-worker", "--help"}, {"install", "--help"}, {"uninstall", "--help"},    {"service", "--help"},
      {"help", "--help"},   {"journey", "help", "--help"}};
  for (const auto& args : commands) {
    const std::string out = exit_of(args).out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::size_t arguments = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Only lines indented by exactly two blanks count as an argument or subcommand entry.
      // Headings start further left and wrapped descriptions further right, and both are skipped.
      const std::string& line = lines[i];
      // "  --name VALUE   text", "  NAME REQUIRED   text", "  run   text":
      // the text starts in column 30.
      if (line.size() < 3 || line.compare(0, 2, "  ") != 0 || line[2] == ' ') continue;
      ++arguments;
      // Positions count from 0. A name of up to 27 characters fills at most positions 2 to 28,
      // which leaves 29 blank and lets the description start at 30.
      const bool beside = line.size() > 30 && line[29] == ' ' && line.find_first_not_of(' ', 30) != std::string::npos;
      // The index is checked first, because the entry may be the last line. The line below counts
      // only if it starts with 30 blanks and holds something after them, so an empty line or the
      // next entry is no description.
      const bool below = i + 1 < lines.size() && lines[i + 1].rfind(std::string(30, ' '), 0) == 0 &&
                         lines[i + 1].find_first_not_of(' ') != std::string::npos;
      EXPECT_TRUE(beside || below) << "\"" << line << "\" in the help of " << ::testing::PrintToString(args);
    }
    // Without this, a changed indent would make the loop skip every line and the test would pass
    // without checking anything.
    EXPECT_GE(arguments, 1u) << out;
  }
  EXPECT_NE(exit_of({"desktop", "apps", "--help"}).out.find("Print the list as JSON"), std::string::npos);
  EXPECT_NE(exit_of({"desktop", "inspect", "--help"}).out.find("a name `desktop apps` lists"), std::string::npos);
}

TEST(CliHelp, MissingSubcommandPrintsThatCommandsHelpOnStandardError) {
  // `help_of` is just a label for failure messages. The text to compare comes from `expected`,
  // matched by index, so both lists must keep the same order. The first case has no arguments at
  // all beyond the program path.
  struct Case {
    std::vector<std::string> args;
    std::string help_of;
  };
  const std::vector<Case> cases = {{{}, "--help"}, {{"journey"}, "journey --help"}, {{"desktop"}, "desktop --help"}};
  const std::vector<std::string> expected = {exit_of({"--help"}).out, exit_of({"journey", "--help"}).out,
                                             exit_of({"desktop", "--help"}).out};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ParseExit e = exit_of(cases[i].args);
    EXPECT_EQ(e.code, 2) << cases[i].help_of;
    EXPECT_TRUE(e.out.empty());
    // The whole text has to be equal, so no "error: " line may precede the help, unlike the other
    // usage errors with code 2.
    EXPECT_EQ(e.err, expected[i]) << cases[i].help_of;
  }
  EXPECT_NE(expected[1].find("Run a Journey file once"), std::string::npos);
  EXPECT_NE(expected[2].find("inspect"), std::string::npos);
}

TEST(CliHelp, ShowsVariableValuesButNeverSecrets) {
  Env env;
  // The two secret values contain words that occur in neither variable name. That way the name can
  // be required in the help while any part of the value that matters is searched for separately.
  env.vars = {{"QUARNEL_STATE_DIR", "/srv/state-here"},
              {"QUARNEL_ENROLLMENT_TOKEN", "qet_TOPSECRET"},
              {"QUARNEL_PAIRING_CODE", "qpc_SECRETCODE"},
              {"QUARNEL_SERVER_URL", "https://listener.example"}};
  ParseExit run = exit_of({"run", "--help"}, env);
  EXPECT_NE(run.out.find("QUARNEL_STATE_DIR=/srv/state-here"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("QUARNEL_ENROLLMENT_TOKEN"), std::string::npos);
  EXPECT_EQ(run.out.find("TOPSECRET"), std::string::npos) << run.out;
  ParseExit explore = exit_of({"explore", "--help"}, env);
  EXPECT_NE(explore.out.find("QUARNEL_PAIRING_CODE"), std::string::npos);
  EXPECT_EQ(explore.out.find("SECRETCODE"), std::string::npos) << explore.out;
  // The server URL is no secret and is shown with its value, in the same output that must hide the
  // pairing code.
  EXPECT_NE(explore.out.find("QUARNEL_SERVER_URL=https://listener.example"), std::string::npos);
  EXPECT_NE(explore.out.find("[default: 2]"), std::string::npos);
  // Unset variables are named without a value.
  ParseExit bare = exit_of({"run", "--help"});
  EXPECT_NE(bare.out.find("[env: QUARNEL_STATE_DIR]"), std::string::npos) << bare.out;
}

TEST(CliValues, NumbersAndFlagVariables) {
  // An empty `value` means that the text must be refused.
  struct Case {
    std::string text;
    std::optional<std::uint32_t> value;
  };
  // Leading zeros are plain decimal, so "007" is 7. Hexadecimal and exponent forms are refused.
  // 4294967296 is one too many for 32 bits, and the row of twenty nines exceeds even 64 bits, so a
  // value that wraps in a wider type would be noticed.
  const std::vector<Case> cases = {{"0", 0u},           {"4294967295", 4294967295u}, {"007", 7u},
                                   {"4294967296", {}},  {"-1", {}},                  {"", {}},
                                   {"0x10", {}},        {"1e3", {}},                 {"99999999999999999999", {}}};
  for (const Case& c : cases) {
    auto r = qn::agent::read_u32(c.text);
    if (c.value) {
      // This has to stop the test on failure, since the next line dereferences the result.
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(*r, *c.value);
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
  // Three kinds of failure keep three distinct messages: no text, a number out of range, and a
  // character that is no digit.
  EXPECT_EQ(qn::agent::read_u32("").error().message, "cannot parse integer from empty string");
  EXPECT_EQ(qn::agent::read_u32("4294967296").error().message, "number too large to fit in target type");
  EXPECT_EQ(qn::agent::read_u32("1e3").error().message, "invalid digit found in string");
  ASSERT_TRUE(qn::agent::read_env_flag("true"));
  EXPECT_EQ(*qn::agent::read_env_flag("true"), true);
  ASSERT_TRUE(qn::agent::read_env_flag("false"));
  EXPECT_EQ(*qn::agent::read_env_flag("false"), false);
  // Only the exact lower-case words are accepted. Other common spellings, a leading blank and the
  // empty text give an error and do not count as false.
  for (const char* bad : {"1", "0", "yes", "TRUE", " true", ""}) {
    const auto r = qn::agent::read_env_flag(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "expected true or false") << bad;
  }
}

}  // namespace

namespace {

// The values of the options that carry a secret are overwritten in place,
// the option names and every other argument kept; arguments after "--" are
// no options. Moved out of the argument memory first, they are overwritten
// there at once and in their new place once read.
TEST(CliSecretArguments, ValuesAreOverwrittenInTheArgumentMemory) {
  // Both lists leave out the program path. Each masked value keeps its length, since it is
  // overwritten where it stands: "qet_1234" turns into eight x, "qpc_99" into six.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> after;
  };
  const std::vector<Case> cases = {
      {{"run", "--enrollment-token", "qet_1234", "--state-dir", "/s"},
       {"run", "--enrollment-token", "xxxxxxxx", "--state-dir", "/s"}},
      {{"run", "--enrollment-token=qet_1234"}, {"run", "--enrollment-token=xxxxxxxx"}},
      {{"explore", "--server-url", "https://q.example", "--pair", "qpc_99"},
       {"explore", "--server-url", "https://q.example", "--pair", "xxxxxx"}},
      {{"explore", "--pair=qpc_99", "--sessions", "2"}, {"explore", "--pair=xxxxxx", "--sessions", "2"}},
      // An empty value stays empty; a missing one leaves nothing to hide.
      {{"explore", "--pair=", "--headed"}, {"explore", "--pair=", "--headed"}},
      {{"explore", "--pair"}, {"explore", "--pair"}},
      // Other options, even with a secret option's name as a prefix, and
      // values that look like a secret option, are left alone.
      {{"install", "--enrollment-token-file", "/t", "--server-url", "--pair"},
       {"install", "--enrollment-token-file", "/t", "--server-url", "--pair"}},
      {{"explore", "--pairing=qpc_1", "--step", "x"}, {"explore", "--pairing=qpc_1", "--step", "x"}},
      {{"journey", "run", "--", "--pair", "qpc_1"}, {"journey", "run", "--", "--pair", "qpc_1"}},
  };
  // Copies each argument up to its terminating zero, as a C program would see it, and skips the
  // program path at index 0.
  const auto read = [](const std::vector<char*>& argv) {
    std::vector<std::string> args;
    for (std::size_t i = 1; i < argv.size(); ++i) args.emplace_back(argv[i]);
    return args;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // `storage` owns the bytes and `argv` only points into them, as with the arguments of main. It
    // must not be resized once the pointers are taken.
    std::vector<std::string> storage = argv_of(c.args);
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    qn::agent::hide_secret_arguments(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(read(argv), c.after);

    // Moved before the parse: the argument memory holds them no longer,
    // argv still reads them as given until they are hidden once read.
    std::vector<std::string> memory = argv_of(c.args);
    argv.clear();
    for (auto& a : memory) argv.push_back(a.data());
    qn::agent::move_secret_arguments(static_cast<int>(argv.size()), argv.data());
    // After the move, argv must still give the original values, or the parse that follows would
    // read the masked ones.
    EXPECT_EQ(read(argv), c.args);
    std::vector<std::string> left;
    // Reads the original memory directly, not through argv, whose pointers may now lead elsewhere.
    // Going through c_str() ends each text at its first zero byte, whatever size the string object
    // records.
    for (std::size_t i = 1; i < memory.size(); ++i) left.emplace_back(memory[i].c_str());
    EXPECT_EQ(left, c.after);
    // The second step works on whatever argv points to now, so the moved values are overwritten
    // too.
    qn::agent::hide_secret_arguments(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(read(argv), c.after);
  }
}

}  // namespace
