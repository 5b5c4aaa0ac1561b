// Loading a journey document for a local run, and the printed report.
#include "support/temp_dir.hpp"
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>

#include "agent/desktop_cmd.hpp"
#include "agent/journey_run.hpp"
#include "agent/local.hpp"

namespace {

namespace fs = std::filesystem;
using Messages = std::vector<std::string>;

using qn::testing::TempDir;

// Builds the environment a test hands to load_journey, so that the result does not depend on the
// variables of the process that runs the tests. The map is moved into the lambda, so the getter
// owns its data and can outlive this call. A listed name with empty text gives an empty string,
// while an unlisted one gives nullopt; the Token secret in SecretsFromTheFileThenTheEnvironment
// rests on that difference.
qn::agent::EnvGetter env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    // The map is keyed by std::string with the default comparison, which cannot look up a
    // string_view, hence the copy.
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Writes a journey document around the parts a test varies. secrets_table goes in last, straight
// after startUrl: text that opens with its own header, such as [spec.secrets], starts a new table,
// while bare keys such as allowHosts become part of [spec.browser]. The script is pasted unescaped
// into a multi-line TOML string, so a backslash or three double quotes in it would be read by the
// TOML reader.
std::string journey(const std::string& secrets_table, const std::string& script = "app.step('a', () => {});",
                    const std::string& timeout = "30s") {
  return "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\n"
         "metadata = { name = \"login\", owner = \"web\" }\n"
         "[spec]\ninterval = \"5m\"\ntimeout = \"" + timeout + "\"\nselector = { matchLabels = { env = \"local\" } }\n"
         "script = \"\"\"\n" + script + "\n\"\"\"\n"
         "[spec.browser]\nstartUrl = \"http://127.0.0.1:8000/\"\n" + secrets_table;
}

// Declares b before a, so that a message list in name order can be told from one in declaration
// order.
const std::string kTwoSecrets = "[spec.secrets]\nb = { secretRef = \"B\" }\na = { secretRef = \"A\" }\n";

// Gives an empty list for a load that succeeded. A comparison with an expected message therefore
// fails cleanly in that case, and the call can also stand in the failure text of an assertion that
// expects success.
Messages messages_of(const qn::Result<qn::agent::local::LoadedJourney, qn::agent::local::JourneyProblems>& r) {
  if (!r) return r.error().messages;
  return {};
}

TEST(LocalLoad, PlanFromAValidDocument) {
  TempDir dir;
  // 1500ms is not a whole number of seconds, so a timeout cut to seconds on the way into the plan
  // would fail the comparison below.
  const fs::path file = dir.write("login.toml", journey("", "app.step('a', () => {});", "1500ms"));
  auto r = qn::agent::local::load_journey(file, dir.path() / "no-such-secrets.toml", env_of({}));
  ASSERT_TRUE(r) << testing::PrintToString(messages_of(r));
  const auto& plan = r->plan;
  EXPECT_EQ(plan.name, "login");
  EXPECT_TRUE(plan.target.is_browser());
  EXPECT_EQ(plan.timeout, qn::Duration::from_millis(1500));
  EXPECT_TRUE(plan.secrets.values.empty());  // no secrets declared: the missing file is never opened
  // The script's check comes with the plan, for the runner to use as it is.
  EXPECT_TRUE(r->check.passed());
  // The name comes from the script text itself: app.step('a', ...) declares the one step a.
  EXPECT_EQ(r->check.declared_steps, Messages{"a"});
}

TEST(LocalLoad, SecretsFromTheFileThenTheEnvironment) {
  TempDir dir;
  const std::string decl =
      "[spec.secrets]\napi_key = { secretRef = \"K\" }\nToken = { secretRef = \"T\" }\nuser = { secretRef = \"U\" }\n";
  const fs::path file = dir.write("j.toml", journey(decl));
  // The file spells token in lower case while the journey declares Token, so this line must not
  // supply it. The entry unused has no declaration and must neither reach the plan nor fail the
  // load.
  const fs::path secrets = dir.write("s.toml", "user = \"from-file\"\ntoken = \"lower\"\nunused = \"x\"\n");
  auto r = qn::agent::local::load_journey(file, secrets,
                                      env_of({{"QUARNEL_SECRET_API_KEY", "k-env"},
                                              {"QUARNEL_SECRET_TOKEN", ""},
                                              {"QUARNEL_SECRET_USER", "from-env"}}));
  ASSERT_TRUE(r) << testing::PrintToString(messages_of(r));
  const auto& values = r->plan.secrets.values;
  // The three sources traced: user is in both places and the file wins; api_key is missing from
  // the file and comes from QUARNEL_SECRET_API_KEY; Token finds no exact match in the file and
  // takes its variable, whose empty text counts as a value and not as a missing secret.
  EXPECT_EQ(values, (qn::SecretValues{{"Token", ""}, {"api_key", "k-env"}, {"user", "from-file"}}));
  EXPECT_TRUE(r->plan.secrets.withheld.empty());
}

TEST(LocalLoad, MessagesForEachStage) {
  TempDir dir;
  const fs::path two = dir.write("two.toml", journey(kTwoSecrets));
  const fs::path numbers = dir.write("numbers.toml", "a = \"x\"\nretries = 3\n");
  const fs::path not_toml = dir.write("broken-secrets.toml", "a = \n");
  const fs::path missing_secrets = dir.path() / "absent.toml";
  // The script has a problem on each of its two lines, and the case expects two messages, so a
  // check that stopped at the first one would fail here.
  const fs::path bad_script =
      dir.write("script.toml", journey("", "const x = eval('1');\nawait app.goto('/');"));
  const fs::path syntax = dir.write("syntax.toml", "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\n\n\n\n\nx = = 1\n");
  const fs::path json_name = dir.write("login.json", journey(""));
  // The length is given because the text ends in a zero byte, where a plain C string would stop.
  // The literal is split after \xFE because the letter a is a hex digit and would otherwise be
  // taken into the escape.
  const fs::path utf16 = dir.write("u16.toml", std::string("\xFF\xFE" "a\0", 4));
  // One byte over the document limit, padded with a comment.
  const fs::path big = dir.write("big.toml", journey("") + "#" + std::string(1'048'576, 'x'));
  // Read from the disk because the expected message states the exact size, which changes with the
  // text that journey() writes.
  const std::size_t big_size = fs::file_size(big);
  // The padding is a comment after a valid entry, so the content gives the TOML reader no reason
  // to refuse it and the size has to be what does.
  const fs::path big_secrets = dir.write("big-secrets.toml", "a = \"x\"\n#" + std::string(1'048'576, 'x'));
  // The check is a function because some messages are compared whole and others by their beginning
  // or a part, where the rest is wording this test does not fix. Several lambdas capture the
  // test's local paths by reference, so the cases must not outlive this test body.
  struct Case {
    std::string name;
    fs::path file;
    // nullopt stands for a run that was given no secrets file, as opposed to a path that cannot be
    // read.
    std::optional<fs::path> secrets;
    std::function<void(const Messages&)> check;
  };
  const std::vector<Case> cases = {
      {"missing file", dir.path() / "none.toml", std::nullopt,
       [](const Messages& m) { EXPECT_EQ(m, Messages{"No such file or directory (os error 2)"}); }},
      {"not UTF-8", utf16, std::nullopt,
       [](const Messages& m) {
         // The size is asserted before m[0] is read. Inside a lambda ASSERT_EQ returns from the
         // lambda alone, which is enough to skip the index into an empty list.
         ASSERT_EQ(m.size(), 1u);
         EXPECT_EQ(m[0].rfind("stream did not contain valid UTF-8", 0), 0u) << m[0];
       }},
      {"name must end in .toml", json_name, std::nullopt,
       [](const Messages& m) {
         ASSERT_EQ(m.size(), 1u);
         // The message speaks of the document's path under journeys/, as spec_path_for builds it,
         // and not of the temporary folder the file is really in.
         EXPECT_NE(m[0].find("journeys/login.json"), std::string::npos) << m[0];
       }},
      {"syntax error names the line", syntax, std::nullopt,
       [](const Messages& m) {
         ASSERT_EQ(m.size(), 1u);
         EXPECT_EQ(m[0].rfind("line 7: ", 0), 0u) << m[0];
       }},
      {"two script problems", bad_script, std::nullopt,
       [](const Messages& m) {
         ASSERT_EQ(m.size(), 2u) << testing::PrintToString(m);
         for (const auto& s : m) EXPECT_EQ(s.rfind("spec.script line ", 0), 0u) << s;
       }},
      {"all missing secrets, in name order", two, std::nullopt,
       [](const Messages& m) {
         // Both missing secrets are told at once, a before b although the document declares them
         // the other way round. The variable name is the prefix with the secret's name in upper
         // case.
         EXPECT_EQ(m, (Messages{"secret a: not in --secrets and QUARNEL_SECRET_A is not set",
                                "secret b: not in --secrets and QUARNEL_SECRET_B is not set"}));
       }},
      {"unreadable secrets file", two, missing_secrets,
       [&](const Messages& m) {
         // Faults of the secrets file carry its path in front. The missing journey file in the
         // first case gives the same system message without a path.
         EXPECT_EQ(m, Messages{missing_secrets.string() + ": No such file or directory (os error 2)"});
       }},
      {"a number in the secrets file fails the whole file", two, numbers,
       [&](const Messages& m) {
         // One message alone: the valid entry a is not used on its own, and b, which the file
         // lacks too, is not reported as missing next to the parse error.
         ASSERT_EQ(m.size(), 1u);
         EXPECT_EQ(m[0].rfind(numbers.string() + ": TOML parse error at line 2", 0), 0u) << m[0];
         EXPECT_NE(m[0].find("retries"), std::string::npos);
       }},
      {"secrets file that is not TOML", two, not_toml,
       [&](const Messages& m) {
         ASSERT_EQ(m.size(), 1u);
         EXPECT_EQ(m[0].rfind(not_toml.string() + ": TOML parse error at line 1", 0), 0u) << m[0];
       }},
      // Oversized inputs are refused after reading at most one byte past the
      // limit: a stream without end is not read to its end.
      {"a document over the limit", big, std::nullopt,
       [&](const Messages& m) {
         // An ordinary file has a size to report, so the message gives it exactly. For /dev/zero
         // in the next case it can say no more than that the limit was passed.
         EXPECT_EQ(m, Messages{"file is " + std::to_string(big_size) + " bytes, the limit is 1048576"});
       }},
      {"a document that never ends", "/dev/zero", std::nullopt,
       [](const Messages& m) { EXPECT_EQ(m, Messages{"file is more than 1048576 bytes, the limit is 1048576"}); }},
      {"a secrets file over the limit", two, big_secrets,
       [&](const Messages& m) {
         EXPECT_EQ(m, Messages{big_secrets.string() + ": file is " + std::to_string(fs::file_size(big_secrets)) +
                               " bytes, the limit is 1048576"});
       }},
      {"a secrets file that never ends", two, fs::path("/dev/zero"),
       [](const Messages& m) {
         EXPECT_EQ(m, Messages{"/dev/zero: file is more than 1048576 bytes, the limit is 1048576"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With an empty environment no secret can be filled in from a variable, so the cases about
    // missing secrets do not depend on the machine.
    auto r = qn::agent::local::load_journey(c.file, c.secrets, env_of({}));
    // An unexpected success ends the whole test here, since there would be no error for the check
    // to read; the cases after it are then not run.
    ASSERT_FALSE(r);
    c.check(r.error().messages);
  }
}

// A refused journey file says where the fault is and what to do about it,
// after the message its check gives.
TEST(LocalLoad, RefusalsSayWhereAndWhatToDo) {
  TempDir dir;
  // The cases about file names use this valid text, so the name is the one thing left to refuse.
  const std::string valid = journey("");
  struct Case {
    std::string name;
    std::string file_name;
    std::string text;
    std::string message;
  };
  // The middle part shared by the refusals of a name. What follows it depends on the case: a
  // wrong, missing or upper-case extension gets a new name to use, while the hidden file gets no
  // suggestion.
  const std::string names =
      "; a journey file's name ends in .toml (lower case), does not begin with a dot and holds no backslash or "
      "control character";
  // Positions count from 1 and in bytes. In the Latin-1 case the bytes before 0xE9 are a hash, a
  // space and three letters, so it is byte 6. In the cut-short case the two-byte letter fills
  // bytes 3 and 4, and the incomplete character is reported at its first byte, 5. In the open
  // string, the 13 characters of the line put its end at column 14.
  const std::vector<Case> cases = {
      {"Latin-1 text", "latin1.toml", "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\n# caf\xE9\n",
       "stream did not contain valid UTF-8: line 3, byte 6 (0xE9); a journey file must be saved as UTF-8"},
      {"UTF-16 text", "utf16.toml", std::string("\xFF\xFE" "a\0", 4),
       "stream did not contain valid UTF-8: line 1, byte 1 (0xFF); a journey file must be saved as UTF-8"},
      {"a character cut short at the end", "cut.toml", "# ok\n\n# \xC3\xA9\xE2\x82",
       "stream did not contain valid UTF-8: line 3, byte 5 (0xE2); a journey file must be saved as UTF-8"},
      {"another extension", "m15-bank.yaml", valid,
       "invalid spec path \"journeys/m15-bank.yaml\"" + names + ": rename it to m15-bank.toml"},
      {"no extension", "checkout", valid, "invalid spec path \"journeys/checkout\"" + names + ": rename it to checkout.toml"},
      {"upper-case extension", "Checkout.TOML", valid,
       "invalid spec path \"journeys/Checkout.TOML\"" + names + ": rename it to Checkout.toml"},
      {"a hidden file", ".login.toml", valid, "invalid spec path \"journeys/.login.toml\"" + names},
      // A kind written wrongly is told with the kinds there are and the nearest.
      {"a kind in lower case", "lower.toml",
       "apiVersion = \"v1alpha1\"\nkind = \"journey\"\n[metadata]\nname = \"s\"\nowner = \"qa\"\n",
       "unknown kind \"journey\": a document's kind is one of Journey, Secret, RolloutPolicy, ApprovalPolicy, "
       "Placement, Settings, Layer, Bundle, Route; did you mean \"Journey\"?"},
      {"a string left open", "open.toml",
       "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\n\n[metadata]\nname = \"login\nowner = \"web\"\n",
       "line 5: column 14: the string is not closed: the line ends before its closing \" (TOML reader: Error while "
       "parsing string: unescaped control characters other than TAB (U+0009) are explicitly prohibited)"},
  };
  for (const Case& c : cases) {
    const fs::path file = dir.write(c.file_name, c.text);
    auto r = qn::agent::local::load_journey(file, std::nullopt, env_of({}));
    // Comparing the whole list also shows that there is exactly one message. A load that succeeds
    // gives an empty list and fails here, and the remaining cases still run.
    EXPECT_EQ(messages_of(r), Messages{c.message}) << c.name;
  }
}

// A document of another kind is told what it is and what journey run takes,
// in place of the faults it has as a journey's file (its folder, its name
// rule) or as a document of its own kind (its fields), and before the rule
// of the file's name.
TEST(LocalLoad, ADocumentOfAnotherKindIsToldWhatItIs) {
  TempDir dir;
  // The spec text follows the [metadata] keys directly, so it must begin with its own [spec]
  // header or its keys would land in metadata.
  const auto doc = [](const std::string& kind, const std::string& name, const std::string& spec) {
    return "apiVersion = \"v1alpha1\"\nkind = \"" + kind + "\"\n[metadata]\nname = \"" + name +
           "\"\nowner = \"qa\"\n" + spec;
  };
  // Picks the article for the sentence; ApprovalPolicy is the one kind used in this test that
  // takes "an".
  const auto told = [](const std::string& kind) {
    return "this file is " + std::string(kind == "ApprovalPolicy" ? "an " : "a ") + kind +
           " document; journey run takes a Journey document (kind = \"Journey\")";
  };
  struct Case {
    std::string name;
    std::string file_name;
    std::string text;
    std::string kind;
  };
  std::vector<Case> cases = {
      {"a Secret valid as a Secret", "secret.toml", doc("Secret", "API_KEY", "[spec]\ngrant = {}\n"), "Secret"},
      {"a Secret with a field its kind does not have", "secret.toml",
       doc("Secret", "s", "[spec]\nscript = \"app.step('a');\"\n"), "Secret"},
      {"a Secret whose metadata has a field too many", "meta.toml",
       "apiVersion = \"v1alpha1\"\nkind = \"Secret\"\nmetadata = { name = \"s\", owner = \"qa\", title = \"t\" }\n",
       "Secret"},
      {"a Secret under a name the file rule refuses", "secret.json", doc("Secret", "s", "[spec]\ngrant = {}\n"),
       "Secret"},
  };
  // Each of these kinds gets the same small spec, whose content must not matter: the answer is the
  // sentence about the kind and nothing about the field zz.
  for (const char* kind : {"RolloutPolicy", "ApprovalPolicy", "Placement", "Settings", "Layer", "Bundle", "Route"}) {
    cases.push_back({std::string("a ") + kind, "doc.toml", doc(kind, "n", "[spec]\nzz = 1\n"), kind});
  }
  for (const Case& c : cases) {
    const fs::path file = dir.write(c.file_name, c.text);
    auto r = qn::agent::local::load_journey(file, std::nullopt, env_of({}));
    EXPECT_EQ(messages_of(r), Messages{told(c.kind)}) << c.name;
  }
  // A document whose kind cannot be read keeps the faults it has.
  const fs::path broken = dir.write("broken.toml", "apiVersion = \"v1alpha1\"\nkind = \"Secret\n");
  const Messages m = messages_of(qn::agent::local::load_journey(broken, std::nullopt, env_of({})));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].rfind("line 2: ", 0), 0u) << m[0];
}

TEST(LocalLoad, SecretValuesAreNotShownInMessages) {
  TempDir dir;
  const fs::path two = dir.write("two.toml", journey(kTwoSecrets));
  // The value has the wrong type, which makes the load fail, and its digits are distinctive enough
  // to show up if the message quoted it.
  const fs::path wrong = dir.write("s.toml", "a = 918273645\n");
  auto r = qn::agent::local::load_journey(two, wrong, env_of({}));
  const Messages m = messages_of(r);
  // Without this check an empty result would have nothing to search, and a load that reported no
  // fault at all could be mistaken for one that hides the value.
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].find("918273645"), std::string::npos) << m[0];
}

// A secrets file that does not parse: the error never shows a part of a
// value (the values here are made of letters that no message contains).
TEST(LocalLoad, SecretsFileErrorsNeverQuoteAValue) {
  const std::vector<std::string> texts{
      "pw = ZJK\n",                  // a bare value
      "pw = \"ZJ\\qK\"\n",              // an escape that does not exist
      "pw = \"ZJK\n",                // an unterminated string
      "pw = 'ZJK\n",                  // an unterminated literal string
      "pw = \"\"\"ZJ\\xK\"\"\"\n",        // a bad escape in a multi-line string
      "pw = 12ZJ\n",                 // a bad number
      "pw = \"ok\" ZJK\n",            // text after a value
      "pw = \"ZJ\x01K\"\n",            // a control character in a string
      "pw = [\"ZJK\", ZJ]\n",          // an array with a bare word
      "pw = {a = ZJK}\n",            // an inline table with a bare word
      "pw = 1979-05-27TZJ\n",        // a bad date
  };
  for (const auto& text : texts) {
    // The text is parsed directly and not through load_journey, so no file path gets into the
    // message; the letters of a temporary folder's name could otherwise set off the search below.
    auto r = qn::agent::local::read_secrets_text(text);
    ASSERT_FALSE(r) << text;
    const std::string& m = r.error().message;
    // Makes sure there is a real message first, as an empty one would pass the searches that
    // follow.
    EXPECT_EQ(m.rfind("TOML parse error", 0), 0u) << m;
    // find_first_of matches any one of the four characters, so a single leaked letter fails the
    // test, where a search for the whole value would miss a partial quote.
    EXPECT_EQ(m.find_first_of("ZJK\x01"), std::string::npos) << text << " -> " << m;
    // An invalid escape is itself a piece of the value, so neither the backslash with q nor,
    // below, the one with x may be repeated.
    EXPECT_EQ(m.find("\\q"), std::string::npos) << m;
    EXPECT_EQ(m.find("\\x"), std::string::npos) << m;
  }
}

// A secrets file written in another form (JSON, NAME=value lines, YAML) is
// refused with a whole sentence: where the reader stopped, what it expected
// there, and the form a secrets file has; still nothing of a value.
TEST(LocalLoad, ASecretsFileInAnotherFormSaysWhatItMustBe) {
  TempDir dir;
  const fs::path two = dir.write("two.toml", journey(kTwoSecrets));
  // Ends every expected reason in this test, so the reader learns the right form whichever wrong
  // form the file has.
  const std::string form = " (a secrets file is TOML: a line name = \"value\" for each secret)";
  struct Case {
    std::string name;
    std::string text;
    std::string reason;  // after "FILE: "
  };
  // The columns show where the reader gave up. JSON fails on its brace at column 1, YAML on the
  // colon after a one-letter key at 2. After "export " the name a is at 8, where an equals sign
  // was due. The value after a= starts at 3, and the eight characters alone on a line put the line
  // end at 9.
  const std::vector<Case> cases = {
      {"JSON", "{\"a\": \"ZQXV9876\", \"b\": \"QWZX\"}\n",
       "TOML parse error at line 1, column 1: expected a key = value line, a [table] header or a comment" + form},
      {"YAML", "a: ZQXV9876\nb: QWZX\n", "TOML parse error at line 1, column 2: expected = after the key" + form},
      {"shell exports", "export a=ZQXV9876\nexport b=QWZX\n",
       "TOML parse error at line 1, column 8: expected = after the key" + form},
      {"NAME=value lines", "a=ZQXV9876\nb=QWZX\n",
       "TOML parse error at line 1, column 3: a value of no TOML kind (a string, a number, a boolean, a date or time, "
       "an array or a table); a value meant as text is written in double quotes" + form},
      {"a value alone on its line", "ZQXV9876\n", "TOML parse error at line 1, column 9: expected = after the key" + form},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name has no extension: the .toml rule applies to journey files, and a secrets file is
    // judged here by its content.
    const fs::path secrets = dir.write("secrets", c.text);
    auto r = qn::agent::local::load_journey(two, secrets, env_of({}));
    // The comparison is with the full text, so a message that added any part of a value would fail
    // it.
    EXPECT_EQ(messages_of(r), Messages{secrets.string() + ": " + c.reason});
  }
}

TEST(LocalLoad, SpecPathAndVariableNames) {
  // The folders are dropped and the last part of the path is kept, extension included. That is how
  // login.json can still be refused by name later on. A path without a file name, or one whose
  // name is not valid UTF-8, falls back to journey.toml.
  EXPECT_EQ(qn::agent::local::spec_path_for("a/b/checkout.toml"), "journeys/checkout.toml");
  EXPECT_EQ(qn::agent::local::spec_path_for("checkout.json"), "journeys/checkout.json");
  EXPECT_EQ(qn::agent::local::spec_path_for("dir/"), "journeys/journey.toml");
  EXPECT_EQ(qn::agent::local::spec_path_for("bad\xff.toml"), "journeys/journey.toml");
  // The hyphen stays as it is and is not turned into an underscore. The next line shows that ASCII
  // letters alone are raised: t becomes T while the two-byte letters around it keep their bytes.
  EXPECT_EQ(qn::agent::local::secret_variable("api-key_2"), "QUARNEL_SECRET_API-KEY_2");
  EXPECT_EQ(qn::agent::local::secret_variable("\xC3\xA9t\xC3\xA9"), "QUARNEL_SECRET_\xC3\xA9T\xC3\xA9");
}

// Makes a step report in one expression for the tables below. Line and error are absent by
// default, and the printed line then leaves out its "(line N)" or its text after the colon.
qn::run::StepReport step(std::string name, std::uint64_t ms, qn::run::RunResult result,
                         std::optional<std::uint32_t> line = {}, std::optional<std::string> error = {}) {
  qn::run::StepReport s;
  s.name = std::move(name);
  s.duration_ms = ms;
  s.result = result;
  s.line = line;
  s.error = std::move(error);
  return s;
}

TEST(LocalReport, StepLines) {
  struct Case {
    std::size_t number;
    qn::run::StepReport step;
    std::string line;
  };
  // The name and the blanks after it fill 32 columns: 3 + 29 for pay, 4 + 28 for open. The name
  // with an accent is 6 bytes but counts as 5 characters, hence 27 blanks. A 40-letter name is not
  // cut and keeps one blank. The time is set to the right in 8 columns, and numbers below 10 get a
  // leading zero.
  const std::vector<Case> cases = {
      {2, step("pay", 4509, qn::run::RunResult::failed, 12, "no button"),
       "  02 pay" + std::string(29, ' ') + "    4509 ms  failed (line 12): no button\n"},
      {1, step("open", 7, qn::run::RunResult::passed), "  01 open" + std::string(28, ' ') + "       7 ms  passed\n"},
      {100, step(std::string(40, 'x'), 12345678, qn::run::RunResult::not_run),
       "  100 " + std::string(40, 'x') + " 12345678 ms  not run\n"},
      {3, step("\xC3\xA9tape", 0, qn::run::RunResult::error, std::nullopt, "boom"),
       "  03 \xC3\xA9tape" + std::string(27, ' ') + "       0 ms  error: boom\n"},
      // A script cannot forge a line: controls in names and errors are escaped.
      {4, step("a\r  05 fake\x1b[32m\n", 1, qn::run::RunResult::failed, 2, "x\n  06 forged\x7f\t\xC2\x9B"),
       "  04 a\\r  05 fake\\u{1b}[32m\\n" + std::string(8, ' ') +
           "       1 ms  failed (line 2): x\\n  06 forged\\u{7f}\\t\\u{9b}\n"},
  };
  // In the last case the name is padded after escaping: it grows to 24 visible characters, which
  // leaves 8 blanks. The bytes C2 9B are one character, the control U+009B, and come out as one
  // escape.
  for (const Case& c : cases) EXPECT_EQ(qn::agent::local::step_line(c.number, c.step), c.line);
}

TEST(LocalReport, SummaryMessageAndOutput) {
  qn::run::JourneyPlan plan;
  plan.name = "login";
  // The summary shows whole seconds, cut and not rounded up: 1500 ms is printed as 1s.
  plan.timeout = qn::Duration::from_millis(1500);
  qn::run::RunReport report;
  report.result = qn::run::RunResult::failed;
  report.duration_ms = 2001;
  report.steps = {step("open", 5, qn::run::RunResult::passed), step("check", 6, qn::run::RunResult::failed, 3, "no")};
  report.message = "check: no";
  // The blank lines at the end, one of them holding spaces, are dropped in print, so the report
  // ends with one line feed after world.
  report.output = "hello\nworld\n\n  \n";
  const std::string summary = "login: failed in 2001 ms (Chromium, timeout 1s)\n";
  // Fixes the order of the parts: the step lines, the summary, the message, then the output under
  // its own heading.
  EXPECT_EQ(qn::agent::local::format_report(report, plan, "Chromium"),
            qn::agent::local::step_line(1, report.steps[0]) + qn::agent::local::step_line(2, report.steps[1]) + summary +
                "check: no\n--- output\nhello\nworld\n");
  // The lines of the steps shown as they ended are not printed again.
  EXPECT_EQ(qn::agent::local::format_report(report, plan, "Chromium", 1),
            qn::agent::local::step_line(2, report.steps[1]) + summary + "check: no\n--- output\nhello\nworld\n");
  EXPECT_EQ(qn::agent::local::format_report(report, plan, "Chromium", 2),
            summary + "check: no\n--- output\nhello\nworld\n");
  // The terminal gets controls escaped, the output keeping its line feeds;
  // the report keeps the real text.
  report.message = "bad\x1b]0;title\x07\rline";
  // The line feed between the two lines is kept, but the carriage return is escaped like the other
  // controls, because it would let the text after it overwrite the start of its line.
  report.output = "one\x1b[2K\r  01 fake\ntwo\x08\n";
  EXPECT_EQ(qn::agent::local::format_report(report, plan, "Chromium"),
            qn::agent::local::step_line(1, report.steps[0]) + qn::agent::local::step_line(2, report.steps[1]) + summary +
                "bad\\u{1b}]0;title\\u{7}\\rline\n--- output\none\\u{1b}[2K\\r  01 fake\ntwo\\u{8}\n");
  EXPECT_EQ(report.output, "one\x1b[2K\r  01 fake\ntwo\x08\n");
  report.message.reset();
  report.output.reset();
  report.steps.clear();
  report.result = qn::run::RunResult::passed;
  // With no steps, message or output the report is the summary line alone, without an empty output
  // heading. The text describing the target goes into the brackets as it is given, comma included.
  EXPECT_EQ(qn::agent::local::format_report(report, plan, "desktop, Notepad"),
            "login: passed in 2001 ms (desktop, Notepad, timeout 1s)\n");
}

// --step with a name no step of the run has: the warning names the steps
// of the report (begun, or named by the script and not reached), each once,
// and says whether the journey ran to its end.
TEST(LocalReport, AStepNameNoStepHasIsWarnedOf) {
  using R = qn::run::RunResult;
  // The wording for the runs that passed. The one that ended with an error gets the other, because
  // a step of that name might have come later in the script.
  const std::string all = "names no step of this journey, so all of it ran";
  const std::string ended = "names no step of this run (it ended before its script did)";
  struct Case {
    std::string name;
    std::optional<std::string> step;
    R result;
    std::vector<qn::run::StepReport> steps;
    // nullopt means no warning at all, which the comparison keeps apart from an empty text.
    std::optional<std::string> warning;
  };
  // A name must match in full and in the same case, so item does not stand for "item 1". A step
  // marked not_run still counts as known. The list keeps the order of the report and shows a
  // repeated name at its first place.
  const std::vector<Case> cases = {
      {"no --step", std::nullopt, R::passed, {step("one", 1, R::passed)}, std::nullopt},
      {"a step of the run", "two", R::passed, {step("one", 1, R::passed), step("two", 1, R::passed)}, std::nullopt},
      {"a step the script names but never reached", "three", R::failed,
       {step("one", 1, R::failed), step("three", 0, R::not_run)}, std::nullopt},
      {"a misspelt name", "tow", R::passed, {step("one", 1, R::passed), step("two", 1, R::passed)},
       "warning: --step \"tow\" " + all + "; its steps: \"one\", \"two\"\n"},
      {"case counts", "One", R::passed, {step("one", 1, R::passed)},
       "warning: --step \"One\" " + all + "; its steps: \"one\"\n"},
      {"a name the run made, twice", "item", R::passed,
       {step("item 1", 1, R::passed), step("item 1", 1, R::passed), step("end", 1, R::passed)},
       "warning: --step \"item\" " + all + "; its steps: \"item 1\", \"end\"\n"},
      {"a run that ended early", "pay", R::error, {step("open", 1, R::error), step("confirm", 0, R::not_run)},
       "warning: --step \"pay\" " + ended + "; its steps: \"open\", \"confirm\"\n"},
      {"a journey without steps", "x", R::passed, {}, "warning: --step \"x\" " + all + "; it has no steps\n"},
      {"controls escaped", "a\x1b[2Jb", R::passed, {step("c\nd", 1, R::passed)},
       "warning: --step \"a\\u{1b}[2Jb\" " + all + "; its steps: \"c\\nd\"\n"},
  };
  for (const Case& c : cases) {
    qn::run::RunReport report;
    report.result = c.result;
    report.steps = c.steps;
    EXPECT_EQ(qn::agent::local::unmatched_step_warning(c.step, report), c.warning) << c.name;
  }
}

TEST(LocalReport, RunOptions) {
  qn::agent::JourneyRunArgs args;
  auto plain = qn::agent::local::run_options(args);
  EXPECT_FALSE(plain.full_evidence);
  // stop_after holds no name until --step gives one, so a plain run goes through the whole script.
  EXPECT_FALSE(plain.stop_after);
  EXPECT_EQ(plain.max_timeout, qn::Duration::from_secs(60));
  EXPECT_EQ(plain.max_waits, qn::Duration::from_secs(10));
  EXPECT_EQ(plain.output_cap, 65536u);
  EXPECT_EQ(plain.evidence_cap, 2097152u);
  EXPECT_EQ(plain.max_actions, 512u);
  // The same args are reused with both options set, so the second result differs from the first by
  // what out and step bring about: full evidence, and a stop after the named step.
  args.out = "res";
  args.step = "two";
  auto full = qn::agent::local::run_options(args);
  EXPECT_TRUE(full.full_evidence);
  EXPECT_EQ(full.stop_after, "two");
}

TEST(DesktopTable, ColumnsFollowTheLongestName) {
  using qn::desktop::App;
  auto app = [](std::string name, std::string kind, std::string title) {
    App a;
    a.name = std::move(name);
    a.kind = std::move(kind);
    a.title = std::move(title);
    return a;
  };
  // The heading is printed even without apps, and its own word NAME sets the smallest width of the
  // first column.
  EXPECT_EQ(qn::agent::desktop::apps_table({}), "NAME  KIND      TITLE\n");
  EXPECT_EQ(qn::agent::desktop::apps_table({app("calc", "exe", "Calculator")}),
            "NAME  KIND      TITLE\ncalc  exe       Calculator\n");
  // The longest name has 12 characters, and with the gap of two the kinds start after 14 columns
  // on every line, the heading included.
  EXPECT_EQ(qn::agent::desktop::apps_table({app("abc", "exe", "A"), app("twelve-bytes", "packaged", "T")}),
            "NAME          KIND      TITLE\n"
            "abc           exe       A\n"
            "twelve-bytes  packaged  T\n");
  // A longer kind pushes the rest of its line; a multi-byte name gets more room.
  EXPECT_EQ(qn::agent::desktop::apps_table({app("\xC3\xA9t\xC3\xA9", "something", "X")}),
            "NAME   KIND      TITLE\n"
            "\xC3\xA9t\xC3\xA9    something  X\n");
  // A window title (a web page's, say) cannot write to the terminal.
  EXPECT_EQ(qn::agent::desktop::apps_table({app("web", "exe", "Page\x1b[2J\rcalc  exe  Fake")}),
            "NAME  KIND      TITLE\nweb   exe       Page\\u{1b}[2J\\rcalc  exe  Fake\n");
}

}  // namespace

namespace {

// A secrets file others may read is still read, with a warning that names
// it, its mode and the chmod that mends it; an owner-only one gets none.
TEST(SecretsFile, OneOthersMayReadIsWarnedOf) {
  TempDir dir;
  const fs::path file = dir.write("secrets.toml", "password = \"s3cret\"\n");
  const std::string shown = file.string();
  // Starts with the bracket that closes "(mode ...", so each case supplies the text up to and
  // including the mode.
  const std::string tail = "); it holds the journey's secrets, and a file that holds a credential should give its "
                           "group and others no permission: run chmod 600 " + shown + "\n";
  struct Case {
    unsigned mode;
    std::optional<std::string> warning;
  };
  // A mode stricter than 0600 is fine as well. With 0644 both the group and others can read, and
  // the warning names the wider circle, other users.
  const std::vector<Case> cases = {
      {0600, std::nullopt},
      {0400, std::nullopt},
      {0644, "warning: secrets file " + shown + " is readable by other users (mode 0644" + tail},
      {0640, "warning: secrets file " + shown + " is readable by its group (mode 0640" + tail},
  };
  for (const Case& c : cases) {
    // Replaces the whole mode, so a case does not depend on the one before it or on the umask the
    // file was created under.
    fs::permissions(file, fs::perms(c.mode));
    EXPECT_EQ(qn::agent::local::secrets_file_warning(file), c.warning) << std::oct << c.mode;
  }
  // A file that is not there gives no warning about its mode; load_journey reports the missing
  // file itself.
  EXPECT_EQ(qn::agent::local::secrets_file_warning(dir.path() / "none.toml"), std::nullopt);
}

}  // namespace

namespace {

// A browser journey's allowHosts entries that cannot do what they seem to
// are warned of, one line each, naming the file, the entry and what to
// write; fine entries and desktop journeys get nothing.
TEST(AllowHosts, EntriesThatCannotMatchAreWarnedOf) {
  TempDir dir;
  const fs::path file = dir.write(
      "hosts.toml", journey("allowHosts = [\"http://localhost:42167\", \"shop.example.com\", \"local host\", "
                            "\"localhost:42167\", \"*.cdn.example.com\", \"evil\\u001b[2J\"]\n"));
  // The entries do not make the document invalid: the load succeeds, and the warnings are worked
  // out afterwards from the plan's target.
  auto r = qn::agent::local::load_journey(file, std::nullopt, env_of({}));
  ASSERT_TRUE(r) << testing::PrintToString(messages_of(r));
  const std::string shown = file.string();
  const std::string forms =
      " can never match a host: an entry is a host name such as example.com or a pattern such as *.example.com, "
      "without a scheme, a port or a path";
  // Six entries give four lines, in the order of the document; shop.example.com and
  // *.cdn.example.com give none. The URL holds a usable host, so the line suggests it, while
  // "local host" gets no suggestion. A host with a port has its own wording, because it does
  // match, but on every port.
  EXPECT_EQ(qn::agent::local::allow_hosts_warnings(shown, r->plan.target),
            "warning: " + shown + ": allowHosts entry \"http://localhost:42167\"" + forms + "; write \"localhost\"\n" +
                "warning: " + shown + ": allowHosts entry \"local host\"" + forms + "\n" +
                "warning: " + shown + ": allowHosts entry \"localhost:42167\" matches localhost on every port: ports "
                "are not matched; write \"localhost\"\n" +
                // A control character in an entry reaches the terminal escaped.
                "warning: " + shown + ": allowHosts entry \"evil\\u{1b}[2J\"" + forms + "\n");
  qn::spec::JourneyTarget fine;
  fine.target = qn::spec::Browser{"http://127.0.0.1/", {"example.com", "*.example.org"}, std::nullopt};
  EXPECT_EQ(qn::agent::local::allow_hosts_warnings(shown, fine), "");
  // A desktop target gives the same empty text as a browser target whose entries are fine, so a
  // caller can print the result without asking which kind it has.
  qn::spec::JourneyTarget desktop;
  desktop.target = qn::spec::Desktop{"calc"};
  EXPECT_EQ(qn::agent::local::allow_hosts_warnings(shown, desktop), "");
}

}  // namespace
