// The state files: their exact bytes, permissions, loading faults, and
// writes that are whole or not at all.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/write_atomic.hpp"
#include "server/state.hpp"
#include "support/temp_dir.hpp"

namespace qn::server {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that comparisons see the exact bytes. A file that cannot be opened gives an
// empty string and no error, so a missing file shows up as a mismatch with the expected text.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Uses lstat so that a link reports its own mode and not its target's. The mask 07777 drops the
// file type and keeps the permission, setuid, setgid and sticky bits, so 0100600 becomes 0600. A
// failed lstat gives 0, which no check here expects.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Directory order is unspecified, so the names are sorted before they are compared. Comparing the
// whole list also catches temporary files left beside the expected one.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The double quote inside the token makes the writer prove that it escapes strings. The URL has a
// path and no trailing slash, which the identity cases below rely on.
const State kState{"https://example.test/base", "inst-1", "qnr_secret\"token"};

// None of "a", "b" and "state" exists yet, so the save has to create the whole chain of folders
// before it can write.
TEST(StateFiles, SavedStateIsExactIndentedPrivateAndReadsBack) {
  testing::TempDir tmp("qn-state");
  const fs::path dir = tmp.path() / "a" / "b" / "state";
  ASSERT_TRUE(state::save_state(dir, kState));
  const std::string text = slurp(dir / "state.json");
  // The comparison is byte for byte: two-space indent, fields in this order, the token's quote
  // written as \" and no newline after the closing brace.
  EXPECT_EQ(text,
            "{\n  \"server_url\": \"https://example.test/base\",\n  \"instance_id\": \"inst-1\",\n"
            "  \"token\": \"qnr_secret\\\"token\"\n}");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "state.json"), 0600u);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"state.json"});
  auto back = state::load_state(dir);
  // The result has two layers: the outer one is false when loading failed, the inner one is empty
  // when there is no state file. Both must hold before the state itself may be read.
  ASSERT_TRUE(back);
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, kState);
}

TEST(StateFiles, LoadingFaults) {
  testing::TempDir tmp("qn-state");
  const fs::path dir = tmp.path();
  const std::string path = (dir / "state.json").string();
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: loads
  };
  // Columns count bytes from 1. The object without a token is 36 bytes long, and its fault is
  // placed at the closing brace, column 36. In the long array the third element ends at column 12
  // and its comma is column 13, so the surplus element starts at column 14. The array form takes
  // its values in the order server_url, instance_id, token.
  const std::vector<Case> cases = {
      {"empty", "", path + ": EOF while parsing a value at line 1 column 0"},
      {"byte order mark", "\xEF\xBB\xBF{}", path + ": expected value at line 1 column 1"},
      {"no token", R"({"server_url":"u","instance_id":"i"})", path + ": missing field `token` at line 1 column 36"},
      {"extra key", R"({"server_url":"u","instance_id":"i","token":"t","more":[1,{}]})", ""},
      {"array form", R"(["u","i","t"])", ""},
      {"short array", R"(["u","i"])", path + ": invalid length 2, expected struct State with 3 elements at line 1 column 9"},
      {"long array", R"(["u","i","t","x"])", path + ": trailing characters at line 1 column 14"},
      {"number", "5", path + ": invalid type: integer `5`, expected struct State at line 1 column 1"},
  };
  for (const auto& c : cases) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before load_state reads it. Truncation removes the previous case's bytes.
    std::ofstream(dir / "state.json", std::ios::binary | std::ios::trunc) << c.bytes;
    auto r = state::load_state(dir);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name;
      ASSERT_TRUE(*r) << c.name;
      EXPECT_EQ((*r)->token, "t");
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().fault, state::LoadFault::unparsable) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
  // Not there at all: no state, no error.
  auto missing = state::load_state(dir / "nowhere" / "deeper");
  // Even the parent folder is absent here, and that still counts as "no state", not as a fault.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST(StateFiles, UnreadableStateIsNotMissingAndAnUnparsableOneCanBeKeptAside) {
  testing::TempDir tmp("qn-state");
  const fs::path dir = tmp.path();
  fs::create_directory(dir / "state.json");  // reading fails, the file is not missing
  auto r = state::load_state(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fault, state::LoadFault::unreadable);
  // rfind with position 0 is a prefix test: it gives 0 only if the text starts with the path and
  // ": ". What follows is left open.
  EXPECT_EQ(r.error().text().rfind((dir / "state.json").string() + ": ", 0), 0u) << r.error().text();
  fs::remove(dir / "state.json");

  std::ofstream(dir / "state.json") << "{broken";
  auto bad = state::load_state(dir);
  ASSERT_FALSE(bad);
  ASSERT_EQ(bad.error().fault, state::LoadFault::unparsable);
  // Keeping aside moves the file: the bytes survive under the returned path and the old name is
  // free for a new save. Only the start of the new name is fixed, so code must use the returned
  // path and not build it.
  auto aside = state::keep_aside(dir / "state.json");
  ASSERT_TRUE(aside);
  EXPECT_EQ(slurp(*aside), "{broken");
  EXPECT_FALSE(fs::exists(dir / "state.json"));
  EXPECT_EQ(aside->filename().string().rfind("state.json.bad-", 0), 0u);
}

TEST(StateFiles, IdentityOnlyForTheServerThatIssuedIt) {
  struct Case {
    std::string configured;
    bool kept;
  };
  // Trailing slashes do not count, however many, but a longer or shorter path does. Scheme and
  // host ignore case while the path keeps it, so "/Base" is another server. Port 443 is the
  // default for https and equals no port at all; 8443 does not.
  const std::vector<Case> cases = {
      {"https://example.test/base", true},
      {"https://example.test/base//", true},
      {"https://example.test/base/other", false},
      {"https://example.test", false},
      {"https://evil.test/base", false},
      {"http://example.test/base", false},
      // Written another way, the same server.
      {"HTTPS://Example.TEST/base/", true},
      {"https://example.test:443/base", true},
      {"https://example.test:8443/base", false},
      {"https://example.test/Base", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(state::identity_for(kState, c.configured).has_value(), c.kept) << c.configured;
  }
  // Without a saved state there is no identity to keep, even for the URL that would have matched.
  EXPECT_FALSE(state::identity_for(std::nullopt, kState.server_url));
}

TEST(StateFiles, ServerUrlsAreComparedInTheirNormalForm) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/", true},
      {"http://127.0.0.1:80/", "http://127.0.0.1", true},
      {"http://127.1:8080", "http://127.0.0.1:8080", true},
      {"http://[0:0:0:0:0:0:0:1]:8080", "http://[::1]:8080/", true},
      {"http://LOCALHOST:8080", "http://localhost:8080", true},
      {"https://h.example:443", "http://h.example:443", false},
      {"http://localhost:8080", "http://127.0.0.1:8080", false},  // another name is another server
      {"http://127.0.0.1:8080", "http://127.0.0.1:8081", false},
      {"not a url/", "not a url", true},  // what does not parse is compared as text
      {"not a url", "http://not-a-url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(state::same_server(c.a, c.b), c.same) << c.a << " and " << c.b;
    // The comparison must give the same answer with its arguments swapped, so each pair is tried
    // both ways.
    EXPECT_EQ(state::same_server(c.b, c.a), c.same) << c.b << " and " << c.a;
  }
}

TEST(StateFiles, InterruptedWriteLeavesTheOldFileWhole) {
  using qn::platform::WriteStep;
  // Each step gets its own folder, so a temporary file left by one round cannot influence the
  // next.
  for (auto step : {WriteStep::created, WriteStep::written, WriteStep::synced}) {
    testing::TempDir tmp("qn-state");
    const fs::path dir = tmp.path() / "s";
    ASSERT_TRUE(state::save_state(dir, kState));
    const std::string before = slurp(dir / "state.json");
    State next = kState;
    next.token = "qnr_new";
    fs::path temp;
    qn::platform::WriteOptions options;
    // The probe is called with the step reached and the temporary file's path. Returning false at
    // the chosen step stops the write there, and the path is kept for the checks below.
    options.probe = [&](WriteStep s, const fs::path& t) {
      temp = t;
      return s != step;
    };
    // Calls write_atomic directly in order to pass the probe, with the same target and text format
    // that save_state produces.
    auto r = qn::platform::write_atomic(dir / "state.json", state::state_text(next), options);
    EXPECT_FALSE(r);
    EXPECT_EQ(slurp(dir / "state.json"), before);
    EXPECT_TRUE(fs::exists(temp)) << "a crash leaves its temporary file";
    // The temporary file already has to be private at the first step, since it will hold the token
    // and may outlive a crash.
    EXPECT_EQ(mode_of(temp), 0600u);
    // The next save replaces the file and clears what the crash left.
    ASSERT_TRUE(state::save_state(dir, next));
    EXPECT_EQ(slurp(dir / "state.json"), state::state_text(next));
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"state.json"});
  }
}

TEST(StateFiles, WriteReplacesASymlinkInsteadOfWritingThroughIt) {
  testing::TempDir tmp("qn-state");
  const fs::path outside = tmp.path() / "outside.txt";
  // The file outside holds known bytes. A plain open for writing would follow the link made below
  // and overwrite them.
  std::ofstream(outside) << "keep me";
  const fs::path dir = tmp.path() / "s";
  fs::create_directory(dir);
  fs::create_symlink(outside, dir / "state.json");
  ASSERT_TRUE(state::save_state(dir, kState));
  EXPECT_EQ(slurp(outside), "keep me");
  // Reading follows links, so the content check alone could not tell a replaced link from one that
  // was written through.
  EXPECT_FALSE(fs::is_symlink(dir / "state.json"));
  EXPECT_EQ(slurp(dir / "state.json"), state::state_text(kState));
}

TEST(StateFiles, AppliedConfigurationWithoutSecretsAndItsDeletion) {
  testing::TempDir tmp("qn-state");
  const fs::path dir = tmp.path();
  Applied a;
  a.artifact = "art-7";
  a.config.abi = 2;
  a.config.revision = 9;
  // A secret with a recognisable value, so that its absence from the written text can be searched
  // for.
  a.config.secrets = {{"db", "hunter2"}};
  HelperJourney j;
  j.name = "n";
  j.interval = "1m";
  j.timeout = "5s";
  j.desktop = Json::parse(R"({"app":"calc"})");
  j.script = "s";
  j.script_hash = "h";
  a.config.journeys = {j};
  ASSERT_TRUE(state::save_applied(dir, a));
  const std::string text = slurp(dir / "config.json");
  // Neither the configuration nor the journey gets a "secrets" key, and the unset browser is left
  // out as well. "evidence" is true without being set above, so that is its default.
  EXPECT_EQ(text,
            "{\n  \"artifact\": \"art-7\",\n  \"config\": {\n    \"abi\": 2,\n    \"revision\": 9,\n"
            "    \"journeys\": [\n      {\n        \"name\": \"n\",\n        \"interval\": \"1m\",\n"
            "        \"timeout\": \"5s\",\n        \"desktop\": {\n          \"app\": \"calc\"\n        },\n"
            "        \"evidence\": true,\n        \"script\": \"s\",\n        \"script_hash\": \"h\"\n      }\n"
            "    ]\n  }\n}");
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  auto back = state::load_applied(dir);
  ASSERT_TRUE(back);
  ASSERT_TRUE(*back);
  // What comes back equals what was saved except for the secrets, so a configuration loaded from
  // disk has to get their values from elsewhere.
  Applied want = a;
  want.config.secrets.clear();
  EXPECT_EQ(**back, want);

  // Empty journeys are written as [].
  Applied empty;
  empty.artifact = "x";
  ASSERT_TRUE(state::save_applied(dir, empty));
  EXPECT_EQ(slurp(dir / "config.json"),
            "{\n  \"artifact\": \"x\",\n  \"config\": {\n    \"abi\": 0,\n    \"revision\": 0,\n    \"journeys\": []\n  }\n}");

  // Deleting: gone, then "not there" is success too.
  EXPECT_TRUE(state::save_applied(dir, std::nullopt));
  EXPECT_FALSE(fs::exists(dir / "config.json"));
  EXPECT_TRUE(state::save_applied(dir, std::nullopt));
  // A delete that fails is reported.
  fs::create_directories(dir / "config.json" / "inside");
  auto failed = state::save_applied(dir, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().message.empty());
  EXPECT_TRUE(fs::exists(dir / "config.json"));
}

TEST(StateFiles, FoldersAreMadePrivateAndTightenedAndWhatIsSetAsideIsPrivate) {
  testing::TempDir tmp("qn-state");
  // A state folder that exists, open to others to read: the save closes it.
  const fs::path dir = tmp.path() / "s";
  fs::create_directory(dir);
  // The mode is set explicitly because the one given at creation is reduced by the process's
  // umask.
  fs::permissions(dir, fs::perms(0755));
  ASSERT_TRUE(state::save_state(dir, kState));
  EXPECT_EQ(mode_of(dir), 0700u);
  // Saving the configuration has to tighten the folder too, not just saving the state; group
  // access alone is enough to need it.
  fs::permissions(dir, fs::perms(0750));
  ASSERT_TRUE(state::save_applied(dir, Applied{"a", {}}));
  EXPECT_EQ(mode_of(dir), 0700u);
  // One its owner may not write is made 0700 too, as every folder of the
  // agent's own is.
  fs::permissions(dir, fs::perms(0500));
  ASSERT_TRUE(state::save_state(dir, kState));
  EXPECT_EQ(mode_of(dir), 0700u);
  // A damaged state.json that others could read is set aside readable by this user alone.
  std::ofstream(dir / "state.json", std::ios::trunc) << "{\"token\": \"qnr_cut";
  fs::permissions(dir / "state.json", fs::perms(0644));
  auto aside = state::keep_aside(dir / "state.json");
  ASSERT_TRUE(aside);
  EXPECT_EQ(mode_of(*aside), 0600u);
  // The folder `prepare_state_dir` makes is owner-only.
  const fs::path fresh = tmp.path() / "p" / "state";
  ASSERT_TRUE(state::prepare_state_dir(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);
  EXPECT_TRUE(state::prepare_state_dir(fresh)) << "and passes its own check";
  // Nothing is made where the folder would be refused: in a folder anyone
  // may write (not sticky), whoever could swap the folders made there.
  const fs::path open = tmp.path() / "open";
  fs::create_directory(open);
  // Set after creation, because a usual umask would strip the write bits and the folder would then
  // be accepted.
  fs::permissions(open, fs::perms(0777));
  auto refused = state::prepare_state_dir(open / "new" / "state");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "folder " + open.string() + " above the state folder " + (open / "new" / "state").string() +
                " is writable by others (mode 0777), so anyone could replace the state folder; remove that right "
                "(chmod o-w " + open.string() + ") or choose a state folder elsewhere");
  // The refusal has to come before any folder is created: not even "new" may be left behind.
  EXPECT_TRUE(fs::is_empty(open));
}

// The state folder's files that hold a credential (state.json with the
// runner's token, enrollment-token) give no one else any permission: one
// that others may read is refused with its mode and the chmod that mends it.
TEST(StateFiles, ACredentialOthersMayReadIsRefused) {
  struct Case {
    std::string file;
    unsigned mode;
    std::string error;  // PATH for the file's path; "": passes
  };
  // Files made here belong to the effective user, so the owner named in the message depends on who
  // runs the tests.
  const std::string me = ::geteuid() == 0 ? "root" : "uid " + std::to_string(::geteuid());
  const std::string rule =
      ", and a file that holds a credential must belong to root or to the agent's user and give its group and "
      "others no permission: run chmod 600 PATH";
  // Only the bits for group and others decide: 0400 and 0600 leave none of them set, 0644 leaves
  // 044 and 0640 leaves 040. The wording follows the widest reader, "other users" before "its
  // group".
  const std::vector<Case> cases = {
      {"state.json", 0600, ""},
      {"state.json", 0400, ""},
      {"state.json", 0644, "state file PATH is readable by other users (mode 0644, owner " + me +
                               "); it holds the runner's token" + rule},
      {"enrollment-token", 0640, "enrollment token file PATH is readable by its group (mode 0640, owner " + me +
                                     "); it holds the enrollment token" + rule},
      // Files without a credential: not writable by others is enough.
      {"config.json", 0644, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + std::to_string(c.mode));
    testing::TempDir tmp("qn-state");
    const fs::path dir = tmp.path() / "s";
    ASSERT_TRUE(state::save_state(dir, kState));
    const fs::path file = dir / c.file;
    // "{}" is not a loadable state, yet state.json with mode 0600 passes: the folder check looks
    // at permissions, not at contents.
    std::ofstream(file, std::ios::trunc) << "{}";
    fs::permissions(file, fs::perms(c.mode));
    auto checked = state::prepare_state_dir(dir);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked);
    std::string want = c.error;
    // PATH occurs twice in each message. The search resumes behind the inserted path, so a folder
    // name that itself contains PATH is not replaced again.
    for (auto at = want.find("PATH"); at != std::string::npos; at = want.find("PATH", at + file.string().size())) {
      want.replace(at, 4, file.string());
    }
    EXPECT_EQ(checked.error().message, want);
  }
}

TEST(StateFiles, NoLinkIsFollowedAndNoFileOfAnotherUserIsRead) {
  testing::TempDir tmp("qn-state");
  const fs::path dir = tmp.path() / "s";
  ASSERT_TRUE(state::save_state(dir, kState));
  const fs::path planted = tmp.path() / "planted.json";
  // The planted content is a valid configuration, so a refusal can only come from the link and not
  // from a parsing fault.
  std::ofstream(planted) << state::applied_text(Applied{"server-artifact", {}});
  fs::create_symlink(planted, dir / "config.json");
  auto applied = state::load_applied(dir);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().fault, state::LoadFault::unreadable);
  EXPECT_EQ(applied.error().text(), (dir / "config.json").string() + ": a symbolic link, which is not followed");
  auto refused = state::prepare_state_dir(dir);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find((dir / "config.json").string() + " in the state folder is a symbolic link"),
            std::string::npos)
      << refused.error().message;

  // A state folder that is a link: nothing is saved through it.
  fs::create_directory(tmp.path() / "elsewhere");
  fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "linked");
  // A link in place of a file is replaced by a save, but a link in place of the folder is refused,
  // since the files would land in the folder it points to.
  auto saved = state::save_state(tmp.path() / "linked", kState);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, (tmp.path() / "linked").string() + " is a symbolic link, which is not followed");
  EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));

  // The skip leaves the test here, after the link checks have run, so those count for every user.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user (uid 65534) needs root";
  // The link goes first, because copy_file does not overwrite an existing name. The copy is then a
  // regular file with valid bytes, and its owner is the only thing wrong with it.
  fs::remove(dir / "config.json");
  fs::copy_file(planted, dir / "config.json");
  ASSERT_EQ(::chown((dir / "config.json").c_str(), 65534, 65534), 0);
  applied = state::load_applied(dir);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().fault, state::LoadFault::unreadable);
  // The user in brackets is 0 because only root gets this far.
  EXPECT_EQ(applied.error().text(), (dir / "config.json").string() + ": owned by uid 65534, not by this user (0)");
}

TEST(StateFiles, DefaultPlaces) {
  // Both defaults are absolute and do not depend on the working directory or the user. Changing
  // one makes an agent that relies on it look in another place.
  EXPECT_EQ(state::default_state_dir(), fs::path("/var/lib/quarnel-agent"));
  EXPECT_EQ(state::default_config_path(), fs::path("/etc/quarnel-agent/agent.toml"));
}

}  // namespace
}  // namespace qn::server
