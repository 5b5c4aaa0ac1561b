// agent.toml and the merge of file, options and variables into AgentConfig;
// the start of Chromium each command's configuration asks for.
#include "support/temp_dir.hpp"
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "agent/cli.hpp"
#include "agent/config.hpp"
#include "agent/file_config.hpp"
#include "browser/browser.hpp"
#include "explore/paired_args.hpp"

namespace {

namespace fs = std::filesystem;
using qn::agent::AgentConfig;
using qn::agent::ConfigOverrides;
using qn::agent::FileConfig;

using qn::testing::TempDir;

// The order matters as well as the wording: FieldFromKey expects `server_url` as 1, `concurrency`
// as 8 and `desktop_apps` as 15, which are their places in this list. A key that is added, renamed
// or moved has to change here too, because the unknown-field cases compare their last line with
// this text exactly.
const std::string kExpectedKeys =
    "one of `server_url`, `enrollment_token`, `enrollment_token_file`, `state_dir`, `chromium`, `chromium_args`, "
    "`no_sandbox`, `concurrency`, `client_cert`, `client_key`, `ca_cert`, `explore`, `explore_sessions`, "
    "`desktop_user`, `desktop_apps`";

// Covers all fifteen keys in one text, so a key that the reader rejects or reads with another type
// fails at the first assertion with the reader's own message.
TEST(FileConfigRead, EveryKeyWithItsType) {
  // The raw string keeps backslashes and quotes as typed. The TOML literal string in single quotes
  // therefore reaches the reader with one backslash, and the expected C++ path writes the same one
  // as two.
  auto cfg = FileConfig::from_toml(R"(
server_url = "https://q.example"
enrollment_token = " qet_x "
enrollment_token_file = 'C:\tok.txt'
state_dir = "/s"
chromium = "/c"
chromium_args = ["--a", "", " b "]
no_sandbox = true
concurrency = 0x10
client_cert = "c"
client_key = "k"
ca_cert = "ca"
explore = false
explore_sessions = 0
"desktop_user" = "bob"
desktop_apps = []
)");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->server_url, "https://q.example");
  // The reader trims nothing: blanks around a token, and the empty and padded entries of
  // `chromium_args` below, arrive as written.
  EXPECT_EQ(cfg->enrollment_token, " qet_x ");
  EXPECT_EQ(cfg->enrollment_token_file, fs::path("C:\\tok.txt"));
  EXPECT_EQ(cfg->chromium_args, (std::vector<std::string>{"--a", "", " b "}));
  EXPECT_EQ(cfg->no_sandbox, true);
  // Hexadecimal integers count as integers, so 0x10 arrives as 16.
  EXPECT_EQ(cfg->concurrency, 16u);
  EXPECT_EQ(cfg->explore, false);
  // Zero is accepted at this stage. Whether it is allowed depends on whether exploration is on,
  // and resolve_config decides that after the merge.
  EXPECT_EQ(cfg->explore_sessions, 0u);
  EXPECT_EQ(cfg->desktop_user, "bob");
  EXPECT_TRUE(cfg->desktop_apps.empty());
}

TEST(FileConfigRead, EmptyCommentsAndByteOrderMark) {
  // The three texts are nothing at all, a comment with blank lines, and a UTF-8 byte order mark
  // with nothing after it. Each must give the same value as a default FileConfig, not an error.
  for (const char* text : {"", "# only a comment\n\n", "\xEF\xBB\xBF"}) {
    auto cfg = FileConfig::from_toml(text);
    ASSERT_TRUE(cfg) << cfg.error().message;
    EXPECT_EQ(*cfg, FileConfig{});
  }
  // The mark must be dropped before the first key is read; otherwise it would become part of the
  // key and `server_url` would be unknown.
  auto with_bom = FileConfig::from_toml("\xEF\xBB\xBFserver_url = \"\"\n");
  ASSERT_TRUE(with_bom);
  EXPECT_EQ(with_bom->server_url, "");
}

// Each case pins the first line in full, the last line if one is given, and the marker line if one
// is given. An empty string in a case means that part is not checked.
TEST(FileConfigRead, ComplaintsQuoteThePlace) {
  struct Case {
    std::string text;
    std::string first_line;  // "TOML parse error at line L, column C"
    std::string complaint;   // the last line
    std::string marker;      // the marker line
  };
  // Columns start at 1 and point at the value for a bad type or range, and at the key for an
  // unknown field. In `concurrency = -1` the key takes 11 columns and ` = ` three more, so the
  // value is at 15 and two carets cover `-1`. 4294967296 is one more than a u32 can hold. In the
  // last case the `;` is the 21st character but the 23rd byte, since each accented letter takes
  // two bytes.
  const std::vector<Case> cases = {
      {"server-url = \"x\"\n", "line 1, column 1", "unknown field `server-url`, expected " + kExpectedKeys,
       "  | ^^^^^^^^^^"},
      {"concurrency = 2\nServer_URL = \"x\"\n", "line 2, column 1", "unknown field `Server_URL`, expected " + kExpectedKeys,
       "  | ^^^^^^^^^^"},
      {"[agent]\nserver_url = \"x\"\n", "line 1, column 2", "unknown field `agent`, expected " + kExpectedKeys, ""},
      {"agent.server_url = \"x\"\n", "line 1, column 1", "unknown field `agent`, expected " + kExpectedKeys, ""},
      {"concurrency = -1\n", "line 1, column 15", "invalid value: integer `-1`, expected u32", "  |               ^^"},
      {"concurrency = 4294967296\n", "line 1, column 15", "invalid value: integer `4294967296`, expected u32", ""},
      {"concurrency = 2.0\n", "line 1, column 15", "invalid type: floating point `2.0`, expected u32", ""},
      {"explore_sessions = \"2\"\n", "line 1, column 20", "invalid type: string \"\u2026\", expected u32", ""},
      {"server_url = 5\n", "line 1, column 14", "invalid type: integer `5`, expected a string", ""},
      {"server_url = 1979-05-27T07:32:00Z\n", "line 1, column 14", "invalid type: map, expected a string", ""},
      {"state_dir = true\n", "line 1, column 13", "invalid type: boolean `true`, expected path string", ""},
      {"no_sandbox = \"true\"\n", "line 1, column 14", "invalid type: string \"\u2026\", expected a boolean", ""},
      {"desktop_apps = \"a,b\"\n", "line 1, column 16", "invalid type: string \"\u2026\", expected a sequence", ""},
      {"chromium_args = [\"a\", 1]\n", "line 1, column 23", "invalid type: integer `1`, expected a string",
       "  |                       ^"},
      {"desktop_user = { name = \"x\" }\n", "line 1, column 16", "invalid type: map, expected a string", ""},
      // Columns count characters, not bytes.
      {"desktop_user = \"\xC3\xA9\xC3\xA9\" ; x\n", "line 1, column 21", "", ""},
  };
  // Stops at the first text that is accepted, because there is no error to look into after that.
  for (const Case& c : cases) {
    auto cfg = FileConfig::from_toml(c.text);
    ASSERT_FALSE(cfg) << c.text;
    const std::string& m = cfg.error().message;
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test. The newline at the end keeps `column 1` from also matching `column 15`.
    EXPECT_EQ(m.rfind("TOML parse error at " + c.first_line + "\n", 0), 0u) << c.text << "\n" << m;
    if (!c.complaint.empty()) {
      // Everything after the last newline is the complaint, compared whole; the texts in the cases
      // therefore must not contain a newline.
      EXPECT_EQ(m.substr(m.rfind('\n') + 1), c.complaint) << c.text << "\n" << m;
    }
    // The newlines on both sides make the marker match a complete line, so a caret too many or too
    // few fails.
    if (!c.marker.empty()) { EXPECT_NE(m.find("\n" + c.marker + "\n"), std::string::npos) << m; }
    // The offending line is quoted with its number.
    EXPECT_NE(m.find(" | "), std::string::npos) << m;
  }
}

// agent.toml may hold the enrollment token, and it is read before the agent
// knows any token to mask: an error keeps its place (line, column) and the
// reader's complaint but never quotes a line that may hold a token, however
// the value is written or broken. Other lines are still quoted.
TEST(FileConfigRead, ComplaintsNeverQuoteATokensLine) {
  // The token has 19 characters, and the columns below depend on that. With `enrollment_token = `
  // its opening quote is at 20, the token fills 21 to 39, the closing quote is at 40, and text
  // after a blank starts at 42. Another length would shift those columns.
  const std::string token = "qet_do-not-print-me";
  struct Case {
    std::string name;
    std::string text;
    std::string first_line;  // "TOML parse error at line L, column C"
  };
  // The broken texts differ in where the reader stops: at the key, at the value, after it, or on a
  // later line that holds no key at all. The last three need the reader to know that a line
  // continues the token's value. The misspelt `enrolment_token` is withheld as a whole line too,
  // although it is reported as an unknown key.
  const std::vector<Case> cases = {
      {"unterminated string", "server_url = \"https://q.example\"\nenrollment_token = \"" + token + "\n",
       "line 2, column 20"},
      {"bare value", "enrollment_token = " + token + "\n", "line 1, column 20"},
      {"no equals sign", "enrollment_token \"" + token + "\"\n", "line 1, column 18"},
      {"text after the value", "enrollment_token = \"" + token + "\" x\n", "line 1, column 42"},
      {"bad escape", "enrollment_token = \"" + token + "\\q\"\n", "line 1, column 41"},
      {"quoted key", "\"enrollment_token\" = \"" + token + "\" x\n", "line 1, column 44"},
      {"literal string", "enrollment_token = '" + token + "' x\n", "line 1, column 42"},
      {"duplicate key", "enrollment_token = \"qet_a\"\nenrollment_token = \"" + token + "\"\n", "line 2, column"},
      {"a typo in the key", "enrolment_token = \"" + token + "\"\n", "line 1, column 1"},
      {"wrong type", "enrollment_token = [\"" + token + "\"]\n", "line 1, column 20"},
      {"value on the next lines of an array",
       "enrollment_token = [\n  \"" + token + "\" \"x\",\n]\n", "line 2, column 25"},
      {"value on the next line of a multi-line string",
       "enrollment_token = \"\"\"\n" + token + "\" \" x\n", "line 2, column"},
      {"multi-line literal string",
       "enrollment_token = '''\n" + token + "''' x\nstate_dir = \"/s\"\n", "line 2, column"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = FileConfig::from_toml(c.text);
    ASSERT_FALSE(cfg) << c.text;
    const std::string& m = cfg.error().message;
    // No newline is added to the prefix here, so a case may give the line and leave the column
    // number out, as the duplicate key and the multi-line strings do.
    EXPECT_EQ(m.rfind("TOML parse error at " + c.first_line, 0), 0u) << m;
    // Looks for the part after `qet_`, so a message that shows the token without its prefix fails
    // as well.
    EXPECT_EQ(m.find("do-not-print-me"), std::string::npos) << m;
    // The notice takes the place of the quoted text behind the ` | ` of the line, so the reader of
    // the message still sees which line is meant.
    EXPECT_NE(m.find(" | (not shown: the line may hold a token)\n"), std::string::npos) << m;
    // The reader's complaint is still the last line.
    EXPECT_GT(m.size() - m.rfind('\n'), 5u) << m;
  }
  // A line of another key is quoted as before, even with a token elsewhere.
  auto other = FileConfig::from_toml("enrollment_token = \"" + token + "\"\nconcurrency = -1\n");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message.find("2 | concurrency = -1\n"), std::string::npos) << other.error().message;
  EXPECT_EQ(other.error().message.find("do-not-print-me"), std::string::npos);
  auto path = FileConfig::from_toml("enrollment_token_file = 5\n");
  // `enrollment_token_file` holds a path and not a token, so its line is quoted even though the
  // key begins with the name of the token's key.
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().message.find("1 | enrollment_token_file = 5\n"), std::string::npos) << path.error().message;
}

// An error quotes the line it stops at, but no value of a string on it (a
// misspelt key or an inline table may hold a token): every string, and
// every bare value that is not a number, a boolean or a date, shows as a
// placeholder; keys, punctuation and other values stay, and the caret moves
// with them.
TEST(FileConfigRead, QuotedLinesShowNoStringValue) {
  struct Case {
    std::string name;
    std::string text;
    std::string quoted;  // "N | ..."
    std::string caret;   // "  | ^..."
  };
  // Carets are counted on the shown line, not on the source. In the array case the 5 stands at
  // column 39 of the file; the two strings shrink to three characters each, which puts it at 28.
  // For the inline table the carets cover 26 shown characters where the source has 35. A line that
  // begins inside a multi-line string shows the rest of that string as one complete placeholder,
  // so the word after it is at column 5.
  const std::vector<Case> cases = {
      {"misspelt token key", "enrollment_tokn = \"qet_s3cret\"\n", "1 | enrollment_tokn = \"\u2026\"",
       "  | ^^^^^^^^^^^^^^^"},
      {"token in an inline table", "desktop_user = { enrollment_token = \"qet_s3cret\" }\n",
       "1 | desktop_user = { enrollment_token = \"\u2026\" }", "  |                ^^^^^^^^^^^^^^^^^^^^^^^^^^"},
      {"strings in an array, the number kept", "chromium_args = [\"--a\", 'qet_s3cret', 5]\n",
       "1 | chromium_args = [\"\u2026\", \"\u2026\", 5]", "  |                            ^"},
      {"wrong type", "concurrency = \"qet_s3cret\"\n", "1 | concurrency = \"\u2026\"", "  |               ^^^"},
      {"text after a literal string", "desktop_user = 'qet_s3cret' x_s3cret\n", "1 | desktop_user = \"\u2026\" \u2026",
       "  |                    ^"},
      {"an escaped quote", "desktop_user = \"a\\\"qet_s3cret\" x_s3cret\n", "1 | desktop_user = \"\u2026\" \u2026",
       "  |                    ^"},
      {"a string not closed runs to the line's end", "server_url = \"https://q.example\"\ndesktop_user = \"qet_s3cret\n",
       "2 | desktop_user = \"\u2026\"", "  |                ^^^"},
      {"inside a multi-line string", "desktop_user = \"\"\"\nqet_s3cret\n\"\"\" more_s3cret\n",
       "3 | \"\u2026\" \u2026", "  |     ^"},
      {"a multi-line literal string", "desktop_user = '''qet_s3cret\nmore_s3cret''' x_s3cret\n",
       "2 | \"\u2026\" \u2026", "  |     ^"},
      {"a bare word", "desktop_user = qet_s3cret\n", "1 | desktop_user = \u2026", "  |                ^"},
      {"a value where a key belongs", "qet_s3cret\n", "1 | \u2026", "  |  ^"},
      {"quoted and dotted keys kept", "\"desktop_user\" = { a.\"b\" = \"qet_s3cret\", c = 1 } x_s3cret\n",
       "1 | \"desktop_user\" = { a.\"b\" = \"\u2026\", c = 1 } \u2026",
       "  |                                         ^"},
      {"numbers, booleans and dates kept", "no_sandbox = true, 1979-05-27T07:32:00Z, 0x1F, -2.5e3\n",
       "1 | no_sandbox = true, 1979-05-27T07:32:00Z, 0x1F, -2.5e3", "  |                  ^"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = FileConfig::from_toml(c.text);
    ASSERT_FALSE(cfg) << c.text;
    const std::string& m = cfg.error().message;
    // The quoted line and the caret line are searched as one piece, so they must follow each other
    // directly and both match to their ends.
    EXPECT_NE(m.find("\n" + c.quoted + "\n" + c.caret + "\n"), std::string::npos) << m;
    // The same fragment is planted in strings, bare words and text after a value, so one search
    // over the whole message covers the quoted line and the complaint.
    EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
  }
  // What the reader says it saw is not shown either.
  auto saw = FileConfig::from_toml("no_sandbox = tqs3cret\n");
  // The word begins like `true`, so a reader may give up after a letter or two and name just
  // those. Searching for `tq` catches such a partial echo, which a search for the whole word would
  // miss.
  ASSERT_FALSE(saw);
  EXPECT_EQ(saw.error().message.find("tq"), std::string::npos) << saw.error().message;
}

// A string left open is said as the journey reader says it, and the text
// and the caret point at its opening quote, whatever else the line holds.
TEST(FileConfigRead, AStringLeftOpenIsNamedAtItsQuote) {
  // The wording of the TOML library is part of the expected message. It speaks of control
  // characters because the line end is the first character that may not stand in a one-line
  // string; the agent's own sentence in front of it names the cause.
  const std::string reader =
      "Error while parsing string: unescaped control characters other than TAB (U+0009) are explicitly prohibited";
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  // In the first case the quote follows `server_url = `, 13 characters, so it is at column 14. In
  // the second the escaped quote must not count as the end of the string, and the carriage return
  // must not show up in the quoted line; the open string starts at column 23 in the file and, as
  // `"a"` and its placeholder are equally long, also in the shown line.
  const std::vector<Case> cases = {
      {"at the line's end", "concurrency = 2\nserver_url = \"https://q.example.com:8443/x\nconcurrency = 3\n",
       "TOML parse error at line 2, column 14\n  |\n2 | server_url = \"\u2026\"\n  |              ^^^\n"
       "the string is not closed: the line ends before its closing \" (TOML reader: " + reader + ")"},
      {"after a closed string and an escaped quote, with a line end of two bytes",
       "chromium_args = [\"a\", \"b\\\"c\r\n", 
       "TOML parse error at line 1, column 23\n  |\n1 | chromium_args = [\"\u2026\", \"\u2026\"\n  |                       ^^^\n"
       "the string is not closed: the line ends before its closing \" (TOML reader: " + reader + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = FileConfig::from_toml(c.text);
    ASSERT_FALSE(cfg);
    // Compares the complete message, and so fixes its layout: place, empty gutter, quoted line,
    // carets, complaint.
    EXPECT_EQ(cfg.error().message, c.message);
  }
}

TEST(FileConfigRead, DuplicateKeyIsAReaderError) {
  auto cfg = FileConfig::from_toml("concurrency = 1\nconcurrency = 2\n");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message.rfind("TOML parse error at line 2, column", 0), 0u) << cfg.error().message;
}

// Keys map to numbers that start at 1 and follow the order of kExpectedKeys.
TEST(FileConfigRead, FieldFromKey) {
  EXPECT_EQ(*FileConfig::field_from_key("server_url"), 1);
  EXPECT_EQ(*FileConfig::field_from_key("desktop_apps"), 15);
  EXPECT_EQ(*FileConfig::field_from_key("concurrency"), 8);
  // The key uses underscores only; the hyphen of the command line option `--server-url` is not
  // accepted in the file. The error is the bare sentence, without a place, which from_toml puts
  // around it.
  auto bad = FileConfig::field_from_key("server-url");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown field `server-url`, expected " + kExpectedKeys);
}

// Failures to open, to decode and to parse all start with the path, so a message makes sense
// without knowing which file was asked for.
TEST(FileConfigRead, FileErrorsNameThePath) {
  TempDir dir;
  const fs::path missing = dir.path() / "missing.toml";
  auto m = qn::agent::read_file_config(missing);
  ASSERT_FALSE(m);
  // The number is the errno value of the system: 2 for a path that does not exist, 21 for a
  // directory. Both texts are those of Linux.
  EXPECT_EQ(m.error().message, missing.string() + ": No such file or directory (os error 2)");
  auto folder = qn::agent::read_file_config(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, dir.path().string() + ": Is a directory (os error 21)");
  // The length is given because the text contains zero bytes; without it the string would end
  // after the `s`. The byte 0xFF occurs nowhere in valid UTF-8, so decoding fails before any TOML
  // is read.
  const fs::path utf16 = dir.write("u16.toml", std::string("\xFF\xFEs\0e\0", 6));
  auto u = qn::agent::read_file_config(utf16);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message, utf16.string() + ": stream did not contain valid UTF-8");
  const fs::path bad = dir.write("bad.toml", "x = 1\n");
  auto b = qn::agent::read_file_config(bad);
  ASSERT_FALSE(b);
  // The path is put in front of the parser's message, which is otherwise the one from_toml gives.
  EXPECT_EQ(b.error().message.rfind(bad.string() + ": TOML parse error at line 1, column 1\n", 0), 0u);
}

// The two rules are kept apart because they forbid different things: a file with a credential may
// not be read by others, while a plain configuration file may be read by all and only must not be
// written. The token file test further down uses the first one too.
constexpr std::string_view kCredentialRule =
    "a file that holds a credential must belong to root or to the agent's user and give its group and others no "
    "permission";
constexpr std::string_view kConfigurationRule =
    "a configuration file must belong to root or to the agent's user and be writable by no one else";

// How messages name the test's own user.
std::string owner_name() { return ::geteuid() == 0 ? "root" : "uid " + std::to_string(::geteuid()); }

// agent.toml is refused when another user could have written it, and, when
// it holds the enrollment token, when another user can read it.
TEST(FileConfigRead, AFileOthersCanReachIsRefused) {
  struct Case {
    std::string name;
    std::string text;
    unsigned mode;
    std::string error;  // PATH for the file's path; "": read
  };
  // The two lines are joined in either order in the cases, so the result cannot depend on the
  // token being the first or the last key.
  const std::string url = "server_url = \"https://q.example\"\n";
  const std::string token = "enrollment_token = \"qet_secret\"\n";
  // An empty token and the path of a token file do not count as a credential, so 0644 is fine for
  // them. If both the group and others have a permission, the message speaks of other users, as
  // for 0644 and 0666; the group is named only when it is the widest reach, as for 0640 and 0664.
  // The advice differs as well: `600` takes all access away, `go-w` leaves reading as it was.
  const std::vector<Case> cases = {
      {"token, owner only", url + token, 0600, ""},
      {"token, read only", url + token, 0400, ""},
      {"no token, readable by all", url, 0644, ""},
      {"empty token, readable by all", url + "enrollment_token = \"\"\n", 0644, ""},
      {"token file named, readable by all", url + "enrollment_token_file = \"/t\"\n", 0644, ""},
      {"token, readable by all", url + token, 0644,
       "agent.toml PATH is readable by other users (mode 0644, owner " + owner_name() +
           "); it holds the enrollment token, and " + std::string(kCredentialRule) + ": run chmod 600 PATH"},
      {"token, readable by its group", token + url, 0640,
       "agent.toml PATH is readable by its group (mode 0640, owner " + owner_name() +
           "); it holds the enrollment token, and " + std::string(kCredentialRule) + ": run chmod 600 PATH"},
      {"no token, writable by its group", url, 0664,
       "agent.toml PATH is writable by its group (mode 0664, owner " + owner_name() +
           "); it decides what the agent does, and " + std::string(kConfigurationRule) + ": run chmod go-w PATH"},
      {"no token, writable by all", url, 0666,
       "agent.toml PATH is writable by other users (mode 0666, owner " + owner_name() +
           "); it decides what the agent does, and " + std::string(kConfigurationRule) + ": run chmod go-w PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.write("agent.toml", c.text);
    // Sets the mode after writing, because the mode a new file gets depends on the umask of the
    // process that runs the test.
    fs::permissions(file, fs::perms(c.mode));
    auto cfg = qn::agent::read_file_config(file);
    if (c.error.empty()) {
      EXPECT_TRUE(cfg) << cfg.error().message;
      continue;
    }
    ASSERT_FALSE(cfg);
    std::string want = c.error;
    // Puts the real path in for each PATH, once at the start and once in the chmod advice. The
    // search goes on behind the inserted path, so a directory whose own name contains PATH is not
    // replaced again and the loop ends.
    for (auto at = want.find("PATH"); at != std::string::npos; at = want.find("PATH", at + file.string().size())) {
      want.replace(at, 4, file.string());
    }
    EXPECT_EQ(cfg.error().message, want);
    // A refusal for its mode must not show what the file holds either.
    EXPECT_EQ(cfg.error().message.find("qet_secret"), std::string::npos);
  }
  // A folder on the way that others may write is refused too: whoever may
  // write it may put another file in the file's place.
  TempDir dir;
  // The file itself gets 0600 and holds no token, so only the mode of its folder can be the reason
  // for the refusal.
  const fs::path file = dir.write("open/agent.toml", url);
  fs::permissions(file, fs::perms(0600));
  fs::permissions(file.parent_path(), fs::perms(0777));
  auto cfg = qn::agent::read_file_config(file);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message.rfind("folder " + file.parent_path().string() + " above the configuration file " +
                                          file.string() + " is writable by others (mode 0777)",
                                      0),
            0u)
      << cfg.error().message;
}

// The least that resolve_config accepts: with a server URL alone, everything else has a default.
// Tests start from it and change just the field they are about.
FileConfig file_with_url() {
  FileConfig f;
  f.server_url = "https://file.example";
  return f;
}

// First the defaults with only a URL set, then one field of each kind: set in both places, where
// the option wins, and set in the file alone, where the file's value stays.
TEST(ResolveConfig, DefaultsAndPrecedence) {
  auto c = qn::agent::resolve_config(file_with_url(), {});
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->server_url, "https://file.example");
  EXPECT_EQ(c->concurrency, 2u);
  // Zero means that exploration is off; when it is on and no number is given, the result is 2.
  EXPECT_EQ(c->explore_sessions, 0u);
  EXPECT_EQ(c->state_dir, fs::path("/var/lib/quarnel-agent"));
  EXPECT_FALSE(c->enrollment_token);
  EXPECT_FALSE(c->no_sandbox);

  // Concurrency is 4 in the file and 3 in the options, and the default is 2, so the merged 3 can
  // only come from the options.
  FileConfig f = file_with_url();
  f.concurrency = 4;
  f.state_dir = "/file/state";
  f.chromium = "/file/chromium";
  f.chromium_args = {"--x"};
  f.ca_cert = "file-ca";
  ConfigOverrides o;
  o.server_url = "https://cli.example";
  o.concurrency = 3;
  o.chromium = "/cli/chromium";
  auto merged = qn::agent::resolve_config(f, o);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->server_url, "https://cli.example");
  EXPECT_EQ(merged->concurrency, 3u);
  EXPECT_EQ(merged->state_dir, fs::path("/file/state"));
  EXPECT_EQ(merged->chromium, fs::path("/cli/chromium"));
  EXPECT_EQ(merged->ca_cert, fs::path("file-ca"));
  EXPECT_EQ(merged->chromium_args, std::vector<std::string>{"--x"});
}

// Each case leads to the first check that fails, so a case with two faults also fixes the order of
// the checks.
TEST(ResolveConfig, ChecksInOrder) {
  struct Case {
    std::string name;
    FileConfig file;
    ConfigOverrides options;
    std::string error;  // empty: passes
  };
  // Both helpers return a changed copy, which keeps each case in the table down to the one field
  // it sets. The lambdas take `auto&` because the object must be changed in place.
  auto file = [](auto edit) {
    FileConfig f = file_with_url();
    edit(f);
    return f;
  };
  auto opts = [](auto edit) {
    ConfigOverrides o;
    edit(o);
    return o;
  };
  const std::string no_url = "server_url is not set (config file, --server-url or QUARNEL_SERVER_URL)";
  const std::string not_http = "server_url must be an http(s) URL";
  const std::string no_apps =
      "desktop_user is set but desktop_apps lists no app (names from `quarnel-agent desktop apps`, or \"*\")";
  // Checks run on the merged values: a bad option is not replaced by the good value of the file,
  // and a 0 from an option beats the 4 of the file. The scheme is compared as written, without
  // trimming or folding case. For https nothing after the scheme is required. The number of
  // sessions is looked at only when exploration is on.
  const std::vector<Case> cases = {
      {"nothing", FileConfig{}, {}, no_url},
      {"url missing beats concurrency 0", FileConfig{}, opts([](auto& o) { o.concurrency = 0; }), no_url},
      {"capital scheme", file([](auto& f) { f.server_url = "HTTPS://q"; }), {}, not_http},
      {"leading blank", file([](auto& f) { f.server_url = " https://q"; }), {}, not_http},
      {"option replaces file even when bad", file_with_url(), opts([](auto& o) { o.server_url = "ftp://q"; }), not_http},
      {"https alone", file([](auto& f) { f.server_url = "https://"; }), {}, ""},
      {"concurrency 0 from option over file 4", file([](auto& f) { f.concurrency = 4; }),
       opts([](auto& o) { o.concurrency = 0; }), "concurrency must be at least 1"},
      {"explore off ignores sessions 0", file([](auto& f) { f.explore_sessions = 0; }), {}, ""},
      {"explore on with sessions 0", file([](auto& f) { f.explore_sessions = 0; }),
       opts([](auto& o) { o.explore = true; }), "explore_sessions must be at least 1"},
      {"user without apps", file([](auto& f) { f.desktop_user = "bob"; }), {}, no_apps},
      {"user with one empty app", file([](auto& f) {
         f.desktop_user = "bob";
         // One entry is enough, even an empty one: the check counts entries and does not look at
         // their text.
         f.desktop_apps = {""};
       }),
       {}, ""},
      {"empty apps option replaces the file's", file([](auto& f) {
         // An empty option is still a given option. It replaces the file's list with an empty one,
         // and the user from the file is then left without an app.
         f.desktop_user = "bob";
         f.desktop_apps = {"a"};
       }),
       opts([](auto& o) { o.desktop_apps = ""; }), no_apps},
      {"blank user option removes the user", file([](auto& f) { f.desktop_user = "bob"; }),
       opts([](auto& o) { o.desktop_user = "  "; }), ""},
  };
  for (const Case& c : cases) {
    auto r = qn::agent::resolve_config(c.file, c.options);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
}

// Plain http is accepted only when the host itself is this computer; any https URL passes.
TEST(ResolveConfig, PlainHttpOnlyForThisComputer) {
  struct Case {
    std::string url;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/", true},   {"http://127.1.2.3", true},        {"http://localhost:9000/api", true},
      {"http://LOCALHOST", true},         {"http://[::1]:8443/", true},       {"http://", false},
      {"http://q.example", false},        {"http://10.0.0.1", false},         {"http://127.0.0.1.evil.example/", false},
      {"http://127.0.0.1@evil.example/", false}, {"http://user@localhost/", false}, {"http://localhost.evil/", false},
      {"http://127.0.0.1\\@evil.example", false}, {"http://[::2]/", false}, {"http://127.0.0.01/", false},
      {"http://127.0.0.1:80x/", false},   {"http://0x7f.0.0.1/", false},      {"https://anything.example", true},
  };
  for (const Case& c : cases) {
    FileConfig f;
    f.server_url = c.url;
    auto r = qn::agent::resolve_config(f, {});
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.url << (r ? "" : ": " + r.error().message);
    // A refused http URL must point to https in its message, so the user learns what to use
    // instead.
    if (!r && c.url.rfind("http://", 0) == 0) {
      EXPECT_NE(r.error().message.find("https"), std::string::npos);
    }
  }
}

TEST(ResolveConfig, EnrollmentTokenSources) {
  TempDir dir;
  // Starts with U+2003, an em space of three bytes, and ends with a carriage return and a newline,
  // so trimming has to know Unicode blanks and not just ASCII ones.
  const fs::path with_newline = dir.write("tok", "\xE2\x80\x83 qet_file\r\n");
  const fs::path blank = dir.write("blank", " \n\t");
  // Without 0600 these two files could be refused for their mode, and the trimming would never be
  // reached.
  for (const fs::path& p : {with_newline, blank}) fs::permissions(p, fs::perms(0600));
  const fs::path open_to_all = dir.write("open", "qet_open");
  fs::permissions(open_to_all, fs::perms(0644));
  struct Case {
    std::string name;
    std::optional<std::string> option;
    std::optional<std::string> in_file;
    std::optional<fs::path> token_file;
    std::optional<std::string> token;
    std::string error;
  };
  const fs::path missing = dir.path() / "none";
  // The order is option, token in the file, token file. The first two cases and the third name a
  // token file that does not exist: had it been opened, they would fail with os error 2. An empty
  // option ends the search with no token, and a token file of blanks gives none either. Only the
  // text of a token file is trimmed; ` qet_cfg ` from agent.toml keeps its blanks.
  const std::vector<Case> cases = {
      {"option wins", "qet_opt", "qet_cfg", missing, "qet_opt", ""},
      {"empty option means none; the file is not opened", "", "qet_cfg", missing, std::nullopt, ""},
      {"file token kept with blanks", std::nullopt, " qet_cfg ", missing, " qet_cfg ", ""},
      {"token file trimmed", std::nullopt, std::nullopt, with_newline, "qet_file", ""},
      {"blank token file", std::nullopt, std::nullopt, blank, std::nullopt, ""},
      {"missing token file", std::nullopt, std::nullopt, missing, std::nullopt,
       missing.string() + ": No such file or directory (os error 2)"},
      {"no source", std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
      // A token file others may read is refused, the token unread.
      {"token file others may read", std::nullopt, std::nullopt, open_to_all, std::nullopt,
       "enrollment token file " + open_to_all.string() + " is readable by other users (mode 0644, owner " +
           owner_name() + "); it holds the enrollment token, and " + std::string(kCredentialRule) +
           ": run chmod 600 " + open_to_all.string()},
  };
  for (const Case& c : cases) {
    FileConfig f = file_with_url();
    f.enrollment_token = c.in_file;
    f.enrollment_token_file = c.token_file;
    ConfigOverrides o;
    o.enrollment_token = c.option;
    auto r = qn::agent::resolve_config(f, o);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->enrollment_token, c.token) << c.name;
  }
}

TEST(ResolveConfig, AnEnrolledRunnerStartsWithoutItsTokenFile) {
  TempDir dir;
  const fs::path enrolled = dir.path() / "enrolled";
  // The file state.json in the state directory is what marks a runner as enrolled in this test;
  // `fresh` below is the same kind of directory without it.
  dir.write("enrolled/state.json", "{}");
  const fs::path fresh = dir.path() / "fresh";
  fs::create_directories(fresh);
  const fs::path missing = dir.path() / "gone";
  const fs::path folder = dir.path() / "a-folder";
  fs::create_directories(folder);
  struct Case {
    std::string name;
    fs::path state_dir;
    fs::path token_file;
    std::string error;  // "" : loads without a token
  };
  // Only a token file that does not exist is forgiven, and only for an enrolled runner. A path
  // that exists but cannot be read, here a folder, is reported in both situations.
  const std::vector<Case> cases = {
      {"enrolled, token file gone", enrolled, missing, ""},
      {"not enrolled, token file gone", fresh, missing, missing.string() + ": No such file or directory (os error 2)"},
      {"enrolled, token file unreadable", enrolled, folder, folder.string() + ": Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileConfig f = file_with_url();
    f.state_dir = c.state_dir;
    f.enrollment_token_file = c.token_file;
    auto r = qn::agent::resolve_config(f, ConfigOverrides{});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_FALSE(r->enrollment_token);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // The state directory of the command line counts as well.
  FileConfig f = file_with_url();
  // The file names the directory that is not enrolled and the option the one that is. This
  // succeeds only if the state directory is merged before the token file is looked for.
  f.state_dir = fresh;
  f.enrollment_token_file = missing;
  ConfigOverrides o;
  o.state_dir = enrolled;
  EXPECT_TRUE(qn::agent::resolve_config(f, o));
}

TEST(ResolveConfig, ExplorationFlagsAndDesktopLists) {
  FileConfig f = file_with_url();
  f.explore = true;
  f.no_sandbox = true;
  auto on = qn::agent::resolve_config(f, {});
  ASSERT_TRUE(on);
  EXPECT_EQ(on->explore_sessions, 2u);  // on, nothing given
  EXPECT_TRUE(on->no_sandbox);          // nothing on the command line turns it off

  ConfigOverrides o;
  // The option turns exploration on although the file turns it off.
  o.explore = true;
  o.explore_sessions = 6;
  // The user keeps its blanks: a value is compared with blank to see if it is given, but it is not
  // trimmed.
  o.desktop_user = " bob ";
  // Splitting at the commas gives ` Notepad `, an empty piece, ` Calc `, `Notepad` and a blank.
  // Each piece is trimmed and empty ones are dropped, which leaves three; the repeated name stays,
  // and so does the order.
  o.desktop_apps = " Notepad ,, Calc ,Notepad, ";
  FileConfig off = file_with_url();
  off.explore = false;
  off.desktop_apps = {"ignored"};
  auto c = qn::agent::resolve_config(off, o);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->explore_sessions, 6u);
  EXPECT_EQ(c->desktop_user, " bob ");
  EXPECT_EQ(c->desktop_apps, (std::vector<std::string>{"Notepad", "Calc", "Notepad"}));

  FileConfig padded = file_with_url();
  padded.desktop_user = "u";
  // A list from the file is taken entry by entry as it is. Trimming and dropping belong to the
  // comma-separated option alone.
  padded.desktop_apps = {" a ", ""};
  auto kept = qn::agent::resolve_config(padded, {});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->desktop_apps, (std::vector<std::string>{" a ", ""}));
}

TEST(LoadConfig, FilePathRules) {
  TempDir dir;
  const fs::path good = dir.write("agent.toml", "server_url = \"https://q.example\"\nconcurrency = 3\n");
  const fs::path missing = dir.path() / "nope.toml";

  // A path the user names must exist. The good file is passed as the default path, so a silent
  // fallback to it would show as success here.
  qn::agent::RunArgs named;
  named.config = missing;
  auto no_fallback = qn::agent::load_run_config(named, good);
  ASSERT_FALSE(no_fallback);
  EXPECT_EQ(no_fallback.error().message, missing.string() + ": No such file or directory (os error 2)");

  auto default_read = qn::agent::load_run_config(qn::agent::RunArgs{}, good);
  ASSERT_TRUE(default_read) << default_read.error().message;
  EXPECT_EQ(default_read->concurrency, 3u);

  // A default file that does not exist is no error by itself. Loading goes on with an empty file
  // configuration, and so the complaint is about the URL that nothing has set.
  auto default_missing = qn::agent::load_run_config(qn::agent::RunArgs{}, missing);
  ASSERT_FALSE(default_missing);
  EXPECT_EQ(default_missing.error().message,
            "server_url is not set (config file, --server-url or QUARNEL_SERVER_URL)");

  // Only absence is forgiven for the default path; a path that is there but cannot be read as a
  // file still stops the load.
  auto default_folder = qn::agent::load_run_config(qn::agent::RunArgs{}, dir.path());
  ASSERT_FALSE(default_folder);
  EXPECT_EQ(default_folder.error().message, dir.path().string() + ": Is a directory (os error 21)");

  qn::agent::RunArgs overrides;
  overrides.server_url = "https://cli.example";
  auto over = qn::agent::load_run_config(overrides, good);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->server_url, "https://cli.example");

  // load_config takes its path as named, with no default to fall back on, so a file that does not
  // exist is an error here as well.
  auto service_missing = qn::agent::load_config(missing);
  ASSERT_FALSE(service_missing);
  EXPECT_EQ(service_missing.error().message, missing.string() + ": No such file or directory (os error 2)");
  auto service = qn::agent::load_config(good);
  ASSERT_TRUE(service);
  EXPECT_EQ(service->server_url, "https://q.example");
}

// The runner's configuration, `journey run` and `explore` start Chromium
// through one reading of their options: each field it has arrives, and
// those it lacks stay off.
TEST(BrowserStart, EachCommandsConfigurationReachesTheLaunch) {
  AgentConfig run;
  run.chromium = "/run/chromium";
  // The empty argument must survive the copy, so the list is passed on entry by entry without
  // filtering.
  run.chromium_args = {"--lang=de", ""};
  run.no_sandbox = true;
  const qn::browser::LaunchOptions from_run = qn::browser::launch_options(run);
  EXPECT_EQ(from_run.chromium, fs::path("/run/chromium"));
  EXPECT_EQ(from_run.chromium_args, (std::vector<std::string>{"--lang=de", ""}));
  EXPECT_TRUE(from_run.no_sandbox);
  EXPECT_FALSE(from_run.headed);  // the runner never shows a window
  // As root every command runs Chromium as its own account.
  EXPECT_EQ(from_run.account, "quarnel-chromium");

  // Sets only what differs from the defaults, so the checks show both that given fields arrive and
  // that the others are not carried over from somewhere else.
  qn::agent::JourneyRunArgs journey;
  journey.chromium = "/journey/chromium";
  journey.headed = true;
  const qn::browser::LaunchOptions from_journey = qn::browser::launch_options(journey);
  EXPECT_EQ(from_journey.chromium, fs::path("/journey/chromium"));
  EXPECT_TRUE(from_journey.headed);
  EXPECT_FALSE(from_journey.no_sandbox);
  EXPECT_TRUE(from_journey.chromium_args.empty());
  EXPECT_EQ(from_journey.account, "quarnel-chromium");

  qn::explore::paired::Args explore;
  explore.no_sandbox = true;
  explore.headed = true;
  const qn::browser::LaunchOptions from_explore = qn::browser::launch_options(explore);
  // A path that was not given stays unset instead of becoming an empty path, so the launch can
  // tell the two apart.
  EXPECT_EQ(from_explore.chromium, std::nullopt);
  EXPECT_TRUE(from_explore.headed);
  EXPECT_TRUE(from_explore.no_sandbox);
  EXPECT_TRUE(from_explore.chromium_args.empty());
  EXPECT_EQ(from_explore.account, "quarnel-chromium");
}

}  // namespace
