// The fake server's configuration made of journey documents: what the agent
// reads from it (by its own reader) is each document's journey, with the
// values of the secrets file under the names of the Secrets they refer to;
// a document or secrets file the agent's loader refuses makes no
// configuration, and says why without a secret's value.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "core/sha256.hpp"
#include "server/records.hpp"
#include "support/child_process.hpp"
#include "support/fake_server/journeys.hpp"
#include "support/fake_server/options.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qn::testing::JourneyFilesOptions;
using qn::testing::TempDir;

// The newline after the last statement counts: the document puts this text between ''' marks,
// where TOML drops only the newline right after the opening marks. The loaded script is therefore
// these bytes exactly, and its hash can be compared with one taken here.
const std::string kLoginScript = "app.step(\"sign in\");\napp.fill(\"#password\", app.secret(\"password\"));\n";

// Callers vary the journey's name and the Secret it refers to, so that two documents can differ in
// one point only. The script is spliced in unescaped, which a ''' literal string allows as long as
// the script holds no ''' itself.
std::string login_document(const std::string& name = "shop-login", const std::string& secret_ref = "SHOP_PASSWORD") {
  return "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\n[metadata]\nname = \"" + name +
         "\"\nowner = \"qa\"\n[spec]\ninterval = \"5m\"\ntimeout = \"30s\"\nevidence = false\n"
         "selector = { matchLabels = { env = \"demo\" } }\n"
         "script = '''\n" + kLoginScript + "'''\n"
         "[spec.browser]\nstartUrl = \"http://127.0.0.1:8765/index.html\"\nallowHosts = [\"127.0.0.1\", \"*.shop.test\"]\n"
         "viewport = { width = 1024, height = 700 }\n"
         "[spec.secrets]\npassword = { secretRef = \"" + secret_ref + "\" }\n";
}

// Says nothing of evidence, unlike the login document, so the test sees the default. The script's
// single quotes keep it free of escapes inside a basic TOML string.
const std::string kDesktopDocument =
    "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\n[metadata]\nname = \"editor\"\nowner = \"qa\"\n"
    "[spec]\ninterval = \"1m\"\ntimeout = \"20s\"\nselector = { matchLabels = { env = \"demo\" } }\n"
    "script = \"app.typeText(app.secret('pin'));\"\n"
    "[spec.desktop]\napp = \"gedit\"\n[spec.secrets]\npin = { secretRef = \"EDITOR_PIN\" }\n";

// Every value of `env` is absent.
std::optional<std::string> no_env(std::string_view) { return std::nullopt; }

TEST(FakeServerJourneys, TheAgentReadsEachDocumentsJourneyAndTheSecretsFromTheFile) {
  TempDir dir("qn-fake-journeys");
  JourneyFilesOptions o;
  o.journeys = {dir.write("login.toml", login_document()), dir.write("editor.toml", kDesktopDocument)};
  // The file's keys are the names the documents use on the left of secretRef (password, pin), not
  // the names of the Secrets. The configuration turns this round and keeps the values under
  // SHOP_PASSWORD and EDITOR_PIN.
  o.secrets = dir.write("secrets.toml", "password = \"correct-horse\"\npin = \"4711\"\n");
  const auto made = qn::testing::config_from_journey_files(o, no_env);
  ASSERT_TRUE(made) << made.error().message;
  const auto config = qn::server::proto::read_helper_config(*made);
  ASSERT_TRUE(config) << config.error().message << "\n" << *made;
  EXPECT_EQ(config->abi, 1u);
  EXPECT_EQ(config->revision, 1);
  // Stops the test here if the count is wrong, since the journeys are indexed below. They are
  // expected in the order of o.journeys, not sorted by name: shop-login comes before editor.
  ASSERT_EQ(config->journeys.size(), 2u);

  const auto& login = config->journeys[0];
  EXPECT_EQ(login.name, "shop-login");
  EXPECT_EQ(login.interval, "5m");
  EXPECT_EQ(login.timeout, "30s");
  EXPECT_FALSE(login.evidence);
  EXPECT_EQ(login.script, kLoginScript);
  // Expected over the script's text alone, not over the whole document.
  EXPECT_EQ(login.script_hash, qn::sha256_hex(kLoginScript));
  ASSERT_TRUE(login.browser);
  EXPECT_FALSE(login.desktop);
  // The configuration's reader leaves the browser part as an undecoded value, so a second reader
  // has to accept it before its fields can be checked.
  const auto browser = qn::server::proto::browser_from_value(*login.browser);
  ASSERT_TRUE(browser) << browser.error().message;
  EXPECT_EQ(browser->start_url, "http://127.0.0.1:8765/index.html");
  EXPECT_EQ(browser->allow_hosts, (std::vector<std::string>{"127.0.0.1", "*.shop.test"}));
  ASSERT_TRUE(browser->viewport);
  EXPECT_EQ(browser->viewport->width, 1024u);
  EXPECT_EQ(browser->viewport->height, 700u);
  // A journey carries only a reference, the Secret's name with a version, here SHOP_PASSWORD@v1.
  // The value stands once, in the configuration's own map, under the name without the version.
  EXPECT_EQ(login.secrets, (qn::server::NameMap{{"password", "SHOP_PASSWORD@v1"}}));

  const auto& editor = config->journeys[1];
  EXPECT_EQ(editor.name, "editor");
  EXPECT_EQ(editor.interval, "1m");
  // True although the document does not mention evidence: this is the default.
  EXPECT_TRUE(editor.evidence);
  ASSERT_TRUE(editor.desktop);
  EXPECT_FALSE(editor.browser);
  const auto desktop = qn::server::proto::desktop_from_value(*editor.desktop);
  ASSERT_TRUE(desktop) << desktop.error().message;
  EXPECT_EQ(desktop->app, "gedit");
  EXPECT_EQ(editor.secrets, (qn::server::NameMap{{"pin", "EDITOR_PIN@v1"}}));

  // The values under the Secrets' names, as the server delivers them.
  EXPECT_EQ(config->secrets, (qn::server::NameMap{{"EDITOR_PIN", "4711"}, {"SHOP_PASSWORD", "correct-horse"}}));
}

TEST(FakeServerJourneys, IntervalSecretsFromTheEnvironmentAndSharedSecrets) {
  TempDir dir("qn-fake-journeys");
  JourneyFilesOptions o;
  // Two journeys of one Secret; the value comes from the environment, as
  // for journey run.
  o.journeys = {dir.write("a.toml", login_document("a")), dir.write("b.toml", login_document("b"))};
  // Replaces the 5m that both documents ask for.
  o.interval = "20s";
  // The variable is looked up by the document's own name for the secret, password in capitals
  // after the prefix, and not by SHOP_PASSWORD. Other names are absent, so a lookup by the
  // Secret's name would find nothing and the configuration would fail.
  const auto env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "QUARNEL_SECRET_PASSWORD") return "from-env";
    return std::nullopt;
  };
  const auto made = qn::testing::config_from_journey_files(o, env);
  ASSERT_TRUE(made) << made.error().message;
  const auto config = qn::server::proto::read_helper_config(*made);
  ASSERT_TRUE(config) << config.error().message;
  ASSERT_EQ(config->journeys.size(), 2u);
  for (const auto& j : config->journeys) EXPECT_EQ(j.interval, "20s") << j.name;
  // Both journeys refer to SHOP_PASSWORD with the same value, which is no conflict and makes one
  // entry.
  EXPECT_EQ(config->secrets, (qn::server::NameMap{{"SHOP_PASSWORD", "from-env"}}));
}

TEST(FakeServerJourneys, RefusedInputMakesNoConfigurationAndSaysWhy) {
  TempDir dir("qn-fake-journeys");
  const fs::path login = dir.write("login.toml", login_document());
  // The value holds hunter22 as a marker that the loop below looks for in each message.
  const fs::path secrets = dir.write("secrets.toml", "password = \"hunter22-secret\"\n");
  struct Case {
    const char* name;
    std::vector<fs::path> journeys;
    std::optional<fs::path> secrets;
    std::optional<std::string> interval;
    std::vector<std::string> in_message;  // each must be in the message
  };
  // Each case has one thing wrong and is otherwise complete, so the message can only be about
  // that. Cases given the good secrets file would otherwise risk failing for a secret without a
  // value instead.
  const std::vector<Case> cases = {
      {"a secret without a value", {login}, std::nullopt, std::nullopt,
       {login.string() + ": secret password: not in --secrets and QUARNEL_SECRET_PASSWORD is not set"}},
      {"a secrets file that is not TOML", {login}, dir.write("bad.toml", "password = hunter22-secret\n"), std::nullopt,
       {login.string() + ": ", "bad.toml: TOML parse error at line 1"}},
      {"a document that is not a journey's",
       {dir.write("secret.toml",
                  "apiVersion = \"v1alpha1\"\nkind = \"Secret\"\n[metadata]\nname = \"s\"\nowner = \"qa\"\n[spec]\n")},
       secrets, std::nullopt, {"secret.toml: "}},
      {"a script the check refuses",
       {dir.write("fetch.toml", "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\n[metadata]\nname = \"f\"\nowner = \"qa\"\n"
                                "[spec]\ninterval = \"1m\"\ntimeout = \"20s\"\nselector = { matchLabels = { env = \"demo\" } }\n"
                                "script = \"fetch('/x');\"\n[spec.desktop]\napp = \"gedit\"\n")},
       std::nullopt, std::nullopt, {"fetch.toml: spec.script line 1: fetch is not available in journey scripts"}},
      {"a missing file", {dir.path() / "none.toml"}, secrets, std::nullopt, {"none.toml"}},
      {"one journey name twice", {login, dir.write("again.toml", login_document())}, secrets, std::nullopt,
       {"again.toml: journey shop-login is also in " + login.string()}},
      {"an interval that is no duration", {login}, secrets, "often", {"--interval: invalid duration \"often\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JourneyFilesOptions o;
    o.journeys = c.journeys;
    o.secrets = c.secrets;
    o.interval = c.interval;
    // With no_env a secret can only come from the file, which is what leaves the first case
    // without a value.
    const auto made = qn::testing::config_from_journey_files(o, no_env);
    ASSERT_FALSE(made) << *made;
    for (const auto& part : c.in_message) EXPECT_NE(made.error().message.find(part), std::string::npos) << made.error().message;
    // Matters most for bad.toml, where the unquoted hunter22-secret is itself what the parser
    // stumbles on: a message that quoted the offending line would fail here.
    EXPECT_EQ(made.error().message.find("hunter22"), std::string::npos) << made.error().message;
  }
}

TEST(FakeServerJourneys, OneSecretWithTwoValuesIsRefused) {
  TempDir dir("qn-fake-journeys");
  // Two journeys name the same Secret under their own names, which the
  // secrets file gives different values.
  std::string other = login_document("other");
  // Searches for the key with its secretRef because the plain word password comes earlier, in the
  // script's #password. The 8 characters of the key become pass2 and three spaces, which TOML
  // ignores before the equals sign. If the text is not found, replace throws and the test fails.
  other.replace(other.find("password = { secretRef"), 8, "pass2   ");
  // The script must ask for the secret by its new name too. The 22 characters are the whole call,
  // from app.secret to its closing bracket.
  other.replace(other.find("app.secret(\"password\")"), 22, "app.secret(\"pass2\")   ");
  JourneyFilesOptions o;
  o.journeys = {dir.write("login.toml", login_document()), dir.write("other.toml", other)};
  o.secrets = dir.write("secrets.toml", "password = \"hunter22-one\"\npass2 = \"hunter22-two\"\n");
  const auto made = qn::testing::config_from_journey_files(o, no_env);
  ASSERT_FALSE(made) << *made;
  // The conflict shows at the second document, so the message names its journey and its own name
  // for the secret first, then the journey that set the value before.
  EXPECT_NE(made.error().message.find("secret SHOP_PASSWORD (pass2 of journey other) has another value for journey shop-login"),
            std::string::npos)
      << made.error().message;
  EXPECT_EQ(made.error().message.find("hunter22"), std::string::npos) << made.error().message;
}

// The README's walk-through starts the fake server with the demo journey's
// document and secrets file: the command line it shows is one the program
// takes, and makes the configuration the agent then runs.
TEST(FakeServerJourneys, TheReadmesFakeServerCommandMakesTheDemoConfiguration) {
  const fs::path source(QN_SOURCE_DIR);
  const std::string readme = qn::testing::read_text_file(source / "README.md");
  const std::string program = "build/tests/support/fake_server/fake-server ";
  std::vector<std::vector<std::string>> commands;
  for (std::size_t at = readme.find(program); at != std::string::npos; at = readme.find(program, at + 1)) {
    if (at > 0 && readme[at - 1] != '\n') continue;  // a command line, not a mention
    // The command with its continued lines, without comments.
    std::vector<std::string> args;
    // Starts after the program's name and the space, so args holds arguments only, as the parser
    // takes them.
    std::size_t pos = at + program.size();
    for (;;) {
      const std::size_t end = readme.find('\n', pos);
      std::string line = readme.substr(pos, end - pos);
      // Cut before the look for a backslash, so one inside a comment does not continue the
      // command. Without a # the find gives npos and the line stays whole.
      line = line.substr(0, line.find('#'));
      // Judged by the last character that is not a space, so spaces after the backslash do not end
      // the command.
      const bool continued = !line.empty() && line.find_last_not_of(' ') != std::string::npos &&
                             line[line.find_last_not_of(' ')] == '\\';
      // Splits at white space only; quotes get no special treatment. The line "--interval 20s \"
      // gives two arguments, as the lone backslash is dropped.
      std::istringstream words(line);
      for (std::string w; words >> w;)
        if (w != "\\") args.push_back(w);
      // The check for npos also protects the next step: end + 1 would wrap to 0 and the reading
      // would start again at the top of the README.
      if (!continued || end == std::string::npos) break;
      pos = end + 1;
    }
    commands.push_back(std::move(args));
  }
  // Without this flag a README that shows no such command would pass, as the loop would have
  // nothing to check.
  bool with_journey = false;
  for (const auto& args : commands) {
    SCOPED_TRACE(testing::PrintToString(args));
    // Commands without --journey must parse too; only the steps after this are skipped for them.
    const auto parsed = qn::testing::parse_fake_server_args(args);
    ASSERT_FALSE(parsed.error) << *parsed.error;
    if (parsed.options.journeys.empty()) continue;
    with_journey = true;
    JourneyFilesOptions o;
    // The README's paths are relative to the top of the source tree, which need not be the folder
    // the test runs in.
    for (const auto& j : parsed.options.journeys) o.journeys.push_back(source / j);
    // The parser marks an option not given by an empty string, the configuration by an absent
    // optional. Passing the empty string on would name the source folder itself as the secrets
    // file.
    if (!parsed.options.secrets.empty()) o.secrets = source / parsed.options.secrets;
    if (!parsed.options.interval.empty()) o.interval = parsed.options.interval;
    const auto made = qn::testing::config_from_journey_files(o, no_env);
    ASSERT_TRUE(made) << made.error().message;
    const auto config = qn::server::proto::read_helper_config(*made);
    ASSERT_TRUE(config) << config.error().message;
    ASSERT_EQ(config->journeys.size(), 1u);
    EXPECT_EQ(config->journeys[0].name, "demo-login");
    EXPECT_EQ(config->journeys[0].interval, "20s");
    EXPECT_EQ(config->secrets.size(), 1u);
  }
  EXPECT_TRUE(with_journey) << "README.md starts no fake server with --journey";
}

}  // namespace
