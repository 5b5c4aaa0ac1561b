#include "runner/local.hpp"

#include "core/duration.hpp"
#include "support/sample_report.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qn {
namespace {

namespace fs = std::filesystem;
using testing::bytes;
using testing::kSamplePretty;
using testing::sample_report;

spec::Journey browser_journey() {
  spec::Journey j;
  j.interval = "5m";
  j.timeout = "90s";
  j.browser = spec::Browser{"https://example.test/", {"example.test", "cdn.example.test"}, spec::Viewport{1024, 768}};
  j.script = "app.step('a');\n";
  j.evidence = true;
  return j;
}

TEST(PlanFromSpec, BrowserJourney) {
  run::JourneySecrets secrets{{{"pw", "hunter2"}}, {}};
  auto plan = runner::plan_from_spec("shop-checkout", browser_journey(), secrets);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->name, "shop-checkout");
  EXPECT_EQ(plan->script, "app.step('a');\n");
  EXPECT_EQ(plan->revision, 0);
  EXPECT_EQ(plan->timeout, Duration::from_secs(90));
  EXPECT_EQ(plan->secrets, secrets);
  EXPECT_TRUE(plan->evidence);
  ASSERT_TRUE(plan->target.is_browser());
  EXPECT_EQ(*plan->target.browser(), *browser_journey().browser);
  // Hex digits of the script's SHA-256, lower case.
  EXPECT_EQ(plan->script_hash.size(), 64u);
  EXPECT_EQ(plan->script_hash.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(PlanFromSpec, ScriptHash) {
  spec::Journey j = browser_journey();
  j.script = "";
  EXPECT_EQ(runner::plan_from_spec("x", j, {})->script_hash,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  j.script = "abc";
  EXPECT_EQ(runner::plan_from_spec("x", j, {})->script_hash,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Hashed byte for byte: a trailing newline changes it.
  j.script = "abc\n";
  EXPECT_NE(runner::plan_from_spec("x", j, {})->script_hash,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PlanFromSpec, DesktopJourney) {
  spec::Journey j = browser_journey();
  j.browser.reset();
  j.desktop = spec::Desktop{"calc"};
  j.evidence = false;
  auto plan = runner::plan_from_spec("d", j, {});
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_TRUE(plan->target.is_desktop());
  EXPECT_EQ(plan->target.desktop()->app, "calc");
  EXPECT_FALSE(plan->evidence);
  EXPECT_EQ(plan->revision, 0);
}

TEST(PlanFromSpec, Failures) {
  spec::Journey neither = browser_journey();
  neither.browser.reset();
  EXPECT_EQ(runner::plan_from_spec("x", neither, {}).error().text(), "a journey has either browser or desktop");

  spec::Journey both = browser_journey();
  both.desktop = spec::Desktop{"calc"};
  both.timeout = "10x";  // the target is tested first
  EXPECT_EQ(runner::plan_from_spec("x", both, {}).error().text(), "a journey has either browser or desktop");

  spec::Journey bad_timeout = browser_journey();
  bad_timeout.timeout = "10x";
  EXPECT_EQ(runner::plan_from_spec("x", bad_timeout, {}).error().text(), duration::parse("10x").error().text());
}

// ---------------------------------------------------------------------------
// Result folder

class ResultDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(QN_BINARY_DIR) / "tmp" /
            ("result_dir_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
};

TEST_F(ResultDir, WritesEvidenceAndResult) {
  const fs::path dir = root_ / "a" / "b";
  const run::RunReport r = sample_report();
  ASSERT_TRUE(runner::write_result_dir(dir, r));
  EXPECT_EQ(names(dir), (std::vector<std::string>{"02-pay.png", "02-pay.snapshot.json", "result.json"}));
  EXPECT_EQ(read(dir / "02-pay.png"), "PNG");
  EXPECT_EQ(read(dir / "02-pay.snapshot.json"), "{}");
  EXPECT_EQ(read(dir / "result.json"), std::string(kSamplePretty) + "\n");
}

TEST_F(ResultDir, WithoutEvidenceOnlyResult) {
  run::RunReport r = sample_report();
  r.evidence.clear();
  r.steps[1].evidence.clear();
  ASSERT_TRUE(runner::write_result_dir(root_, r));
  EXPECT_EQ(names(root_), std::vector<std::string>{"result.json"});
  const std::string text = read(root_ / "result.json");
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
}

TEST_F(ResultDir, ExistingFolderReplacesNamedFilesOnly) {
  std::ofstream(root_ / "result.json") << "old old old old old old old old old old old old old old old old old";
  std::ofstream(root_ / "02-pay.png") << "old picture that is longer";
  std::ofstream(root_ / "notes.txt") << "keep";
  run::RunReport r = sample_report();
  // Two items with the same part: the later one's file stays.
  r.evidence.push_back(run::EvidenceItem{"02-pay.png", 1, run::EvidenceKind::screenshot, "image/png", bytes("PNG2")});
  ASSERT_TRUE(runner::write_result_dir(root_, r));
  EXPECT_EQ(read(root_ / "02-pay.png"), "PNG2");
  EXPECT_EQ(read(root_ / "notes.txt"), "keep");
  EXPECT_EQ(read(root_ / "result.json"), r.to_json(run::JsonLayout::pretty) + "\n");
}

TEST_F(ResultDir, FileInTheWayFailsFirst) {
  std::ofstream(root_ / "blocker") << "x";
  auto result = runner::write_result_dir(root_ / "blocker" / "out", sample_report());
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().text().empty());
  EXPECT_EQ(names(root_), std::vector<std::string>{"blocker"});
}

TEST_F(ResultDir, EvidenceFailureLeavesResultUnwritten) {
  run::RunReport r = sample_report();
  fs::create_directories(root_ / "02-pay.snapshot.json");  // a folder where the second file goes
  auto result = runner::write_result_dir(root_, r);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("02-pay.snapshot.json: "), std::string::npos) << result.error().text();
  EXPECT_EQ(read(root_ / "02-pay.png"), "PNG");  // what was written stays
  EXPECT_FALSE(fs::exists(root_ / "result.json"));
}

// The folder holds what the journey typed: its files are owner-only, and so
// is every folder made for it, whatever the umask; a folder the user gave
// keeps its mode.
TEST_F(ResultDir, OwnerOnlyFilesAndFoldersMadeHere) {
  struct Case {
    const char* name;
    fs::path out;                  // relative to the test's folder
    std::vector<fs::path> made;    // folders the write makes
    std::optional<::mode_t> kept;  // a folder there before, with this mode
    bool old_files = false;        // files of an earlier run, 0666, in the way
  };
  const std::vector<Case> cases = {
      {"new folder", "out", {"out"}, std::nullopt},
      {"new folders above it", "a/b/out", {"a", "a/b", "a/b/out"}, std::nullopt},
      {"the user's folder", "mine", {}, 0755},
      {"the user's folder with an earlier run", "mine", {}, 0750, true},
  };
  const ::mode_t old_mask = ::umask(0);  // a umask that would leave everything open
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Not writable by others, as no result folder may lie in such a folder.
    fs::permissions(root_, fs::perms(0755));
    const fs::path dir = root_ / c.out;
    if (c.kept) {
      fs::create_directories(dir);
      ASSERT_EQ(::chmod(dir.c_str(), *c.kept), 0);
    }
    if (c.old_files) {
      for (const char* name : {"result.json", "02-pay.png"}) {
        std::ofstream(dir / name) << "old";
        ASSERT_EQ(::chmod((dir / name).c_str(), 0666), 0);
      }
    }
    ASSERT_TRUE(runner::write_result_dir(dir, sample_report()));
    for (const auto& made : c.made) {
      struct ::stat st {};
      ASSERT_EQ(::lstat((root_ / made).c_str(), &st), 0) << made;
      EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
    }
    if (c.kept) {
      struct ::stat st {};
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, *c.kept);
    }
    const auto written = names(dir);
    EXPECT_EQ(written, (std::vector<std::string>{"02-pay.png", "02-pay.snapshot.json", "result.json"}));
    for (const auto& name : written) {
      struct ::stat st {};
      ASSERT_EQ(::lstat((dir / name).c_str(), &st), 0) << name;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
    EXPECT_EQ(read(dir / "02-pay.png"), "PNG");
  }
  ::umask(old_mask);
}

// A link where a file of the run goes (an earlier run's folder whose file
// someone replaced) is replaced by the file, never followed: what it points
// to is neither written nor opened up, and the write succeeds.
TEST_F(ResultDir, ALinkInPlaceOfAFileIsReplacedNeverFollowed) {
  struct Case {
    const char* name;
    std::vector<std::string> linked;  // the run's files that are links
    bool to_folder = false;           // the links point to a folder, not a file
    bool dangling = false;            // the links point to nothing
  };
  const std::vector<Case> cases = {
      {"result.json", {"result.json"}},
      {"an evidence file", {"02-pay.png"}},
      {"both", {"02-pay.png", "result.json"}},
      {"links to a folder", {"02-pay.snapshot.json", "result.json"}, true},
      {"links to nothing", {"02-pay.png", "result.json"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    const fs::path outside = root_ / "elsewhere";
    if (c.to_folder) {
      fs::create_directories(outside);
      std::ofstream(outside / "kept") << "someone else's";
    } else if (!c.dangling) {
      std::ofstream(outside) << "someone else's";
    }
    if (!c.dangling) {
      ASSERT_EQ(::chmod(outside.c_str(), c.to_folder ? 0750 : 0640), 0);
    }
    const fs::path dir = root_ / "out";
    fs::create_directories(dir);
    for (const auto& name : c.linked) fs::create_symlink(outside, dir / name);

    const run::RunReport r = sample_report();
    auto result = runner::write_result_dir(dir, r);
    ASSERT_TRUE(result) << result.error().text();
    for (const auto& name : c.linked) {
      struct ::stat st {};
      ASSERT_EQ(::lstat((dir / name).c_str(), &st), 0) << name;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
    EXPECT_EQ(read(dir / "result.json"), r.to_json(run::JsonLayout::pretty) + "\n");
    EXPECT_EQ(read(dir / "02-pay.png"), "PNG");
    EXPECT_EQ(names(dir), (std::vector<std::string>{"02-pay.png", "02-pay.snapshot.json", "result.json"}));
    // What the links pointed to is as it was.
    if (c.dangling) {
      EXPECT_FALSE(fs::exists(outside));
      continue;
    }
    struct ::stat st {};
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.to_folder ? 0750u : 0640u);
    if (c.to_folder) {
      EXPECT_EQ(names(outside), std::vector<std::string>{"kept"});
      EXPECT_EQ(read(outside / "kept"), "someone else's");
    } else {
      EXPECT_EQ(read(outside), "someone else's");
    }
  }
}

// The result folder is this user's own, as the state folder is. What someone
// else controls is refused before anything is made or written, with a
// message that names the folder and the reason: a link in its place (its
// owner decides where the files go), another user's folder (she can replace
// result.json once the run is done), a folder in a folder another user may
// write without the sticky bit (she can swap it), a way through another
// user's link. What is missing is made 0700; an own folder is used as it is.
struct FolderCase {
  const char* name;
  // Lays out the case in `root` and answers the folder to name as --out.
  std::function<fs::path(const fs::path& root)> lay_out;
  const char* refused = nullptr;  // a part of the refusal; none: accepted
  std::optional<::mode_t> mode;   // the folder's mode afterwards, when accepted
};

// Every entry under `root` as it is (type, owner, mode, content or link
// target), links never followed: a refused write leaves all of it as it was.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct ::stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_uid) + " " + std::to_string(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      what += " -> " + fs::read_symlink(e.path()).string();
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(e.path(), std::ios::binary);
      what += " " + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    out[fs::relative(e.path(), root).string()] = what;
  }
  return out;
}

// A folder with an earlier run's result in it, `mode`, given to `uid`.
fs::path earlier_run(const fs::path& dir, ::mode_t mode = 0700, ::uid_t uid = 0, ::gid_t gid = 0) {
  fs::create_directories(dir);
  std::ofstream(dir / "result.json") << "{\"result\": \"earlier\"}";
  ::chmod((dir / "result.json").c_str(), 0600);
  ::chmod(dir.c_str(), mode);
  if (uid != 0) {
    EXPECT_EQ(::chown((dir / "result.json").c_str(), uid, gid), 0);
    EXPECT_EQ(::chown(dir.c_str(), uid, gid), 0);
  }
  return dir;
}

// A folder of `mode` (given to `uid` when not 0), whatever the umask.
fs::path folder(const fs::path& dir, ::mode_t mode, ::uid_t uid = 0, ::gid_t gid = 0) {
  fs::create_directories(dir);
  EXPECT_EQ(::chmod(dir.c_str(), mode), 0);
  if (uid != 0) {
    EXPECT_EQ(::chown(dir.c_str(), uid, gid), 0);
  }
  return dir;
}

// A symbolic link `at` to `to`, owned by `uid` when not 0.
fs::path link(const fs::path& at, const fs::path& to, ::uid_t uid = 0, ::gid_t gid = 0) {
  fs::create_symlink(to, at);
  if (uid != 0) {
    EXPECT_EQ(::lchown(at.c_str(), uid, gid), 0);
  }
  return at;
}

void check_folder_cases(const fs::path& root, const std::vector<FolderCase>& cases) {
  const run::RunReport report = sample_report();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::create_directories(root);
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    const fs::path out = c.lay_out(root);
    const auto before = tree(root);
    // The check before a run judges the folder as the writing after it does.
    auto checked = runner::check_result_dir(out);
    EXPECT_EQ(checked.has_value(), c.refused == nullptr) << out;
    if (!checked) {
      EXPECT_EQ(tree(root), before) << "nothing is made: " << checked.error().text();
    }
    auto result = runner::write_result_dir(out, report);
    if (c.refused) {
      EXPECT_FALSE(result) << "refused: " << out;
      if (result) continue;
      const std::string text = result.error().text();
      EXPECT_EQ(checked ? std::string() : checked.error().text(), text);
      // The folder by its own name (without a trailing "/"), and why.
      const std::string named = "result folder " + (out.lexically_normal() / "").parent_path().string() + " ";
      EXPECT_NE(text.find(named), std::string::npos) << text;
      EXPECT_NE(text.find(c.refused), std::string::npos) << text;
      EXPECT_EQ(tree(root), before) << "nothing is made or written: " << text;
      continue;
    }
    EXPECT_TRUE(result) << result.error().text();
    struct ::stat st {};
    if (!result || ::lstat(out.c_str(), &st) != 0) continue;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    if (c.mode) {
      EXPECT_EQ(st.st_mode & 07777, *c.mode);
    }
    std::ifstream in(out / "result.json", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              report.to_json(run::JsonLayout::pretty) + "\n");
  }
}

TEST_F(ResultDir, OnlyAFolderOfThisUsersOwnIsUsed) {
  const std::vector<FolderCase> cases = {
      {"a link in its place, to an own folder",
       [](const fs::path& r) { return link(r / "out", earlier_run(r / "mine")); }, "is a symbolic link", std::nullopt},
      {"the same named with a trailing slash",
       [](const fs::path& r) { return fs::path(link(r / "out", earlier_run(r / "mine")).string() + "/"); },
       "is a symbolic link", std::nullopt},
      {"the same named with a trailing dot",
       [](const fs::path& r) { return link(r / "out", earlier_run(r / "mine")) / "."; },
       "is a symbolic link", std::nullopt},
      {"a link in its place, to nothing: nothing is made where it points",
       [](const fs::path& r) { return link(r / "out", r / "nowhere"); }, "is a symbolic link", std::nullopt},
      {"an own folder others may write",
       [](const fs::path& r) { return earlier_run(r / "mine", 0777); },
       "is writable by others (mode 0777)", std::nullopt},
      {"an own folder its group may write",
       [](const fs::path& r) { return earlier_run(r / "mine", 0770); },
       "is writable by its group (mode 0770)", std::nullopt},
      {"missing, in a folder others may write, not sticky",
       [](const fs::path& r) { return folder(r / "open", 0777) / "out"; },
       "is writable by others (mode 0777)", std::nullopt},
      {"an own folder in a folder others may write, not sticky",
       [](const fs::path& r) { return earlier_run(folder(r / "open", 0777) / "out"); },
       "is writable by others (mode 0777)", std::nullopt},
      {"missing, two folders down in a folder its group may write",
       [](const fs::path& r) { return folder(r / "shared", 0770) / "a" / "out"; },
       "is writable by its group", std::nullopt},
      // Accepted.
      {"missing: made owner-only", [](const fs::path& r) { return r / "out"; }, nullptr, 0700},
      {"missing, in a sticky folder others may write (as /tmp)",
       [](const fs::path& r) { return folder(r / "tmp", 01777) / "out"; }, nullptr, 0700},
      {"missing, beyond an own link on the way",
       [](const fs::path& r) { return link(r / "via", folder(r / "real", 0755)) / "new" / "out"; }, nullptr, 0700},
      {"an own folder of an earlier run: used, its mode kept",
       [](const fs::path& r) { return earlier_run(r / "mine", 0755); }, nullptr, 0755},
      {"an own folder named relative to the working folder",
       [](const fs::path& r) { return fs::relative(earlier_run(r / "mine", 0750)); }, nullptr, 0750},
  };
  check_folder_cases(root_, cases);
}

// A folder of one's own that one may not make files in is refused by the
// check before a run, as the writing after it would fail. Root may write any
// folder, so as root the check and the writing run in a child process as an
// account of the test's own, whose folder it is.
TEST_F(ResultDir, AnOwnFolderThatCannotBeWrittenIsRefusedBeforeTheRun) {
  std::optional<qn::testing::TestAccount> her;
  if (::geteuid() == 0) {
    her.emplace("qntresultro");
    if (!*her) GTEST_SKIP() << "as root this needs an account of its own: " << her->error();
  }
  const ::uid_t uid = her ? her->uid() : ::geteuid();
  const ::gid_t gid = her ? her->gid() : ::getegid();
  qn::testing::TempDir dir("qn-result-ro");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path out = folder(dir.path() / "read-only", 0500, her ? uid : 0, gid);
  // What the check and the writing say, one text a line.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    if (her && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(3);
    auto checked = runner::check_result_dir(out);
    auto written = runner::write_result_dir(out, sample_report());
    const std::string said = (checked ? std::string("checked") : checked.error().text()) + "\n" +
                             (written ? std::string("written") : written.error().text()) + "\n";
    const bool sent = ::write(pipe_fds[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
    ::_exit(sent ? 0 : 4);
  }
  ::close(pipe_fds[1]);
  std::string said;
  char chunk[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) said.append(chunk, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string first = said.substr(0, said.find('\n'));
  EXPECT_EQ(first, "result folder " + out.string() + " cannot be written by this user: Permission denied (os error 13)");
  EXPECT_NE(said.substr(first.size() + 1), "written\n") << said;
  EXPECT_TRUE(fs::is_empty(out));
}

TEST_F(ResultDir, AnotherUsersFolderOrLinkIsRefused) {
  qn::testing::TestAccount her("qntresultdir");
  if (!her) GTEST_SKIP() << "needs a second account, which only root can make: " << her.error();
  const ::uid_t u = her.uid();
  const ::gid_t g = her.gid();
  const std::string owner = "is owned by uid " + std::to_string(u);
  const std::string hers = "owned by uid " + std::to_string(u);
  const std::vector<FolderCase> cases = {
      {"her folder, with a result she wrote",
       [=](const fs::path& r) { return earlier_run(r / "hers", 0755, u, g); }, owner.c_str(), std::nullopt},
      {"missing, in her folder",
       [=](const fs::path& r) { return folder(r / "hers", 0755, u, g) / "out"; }, owner.c_str(), std::nullopt},
      {"an own folder of an earlier run in her folder",
       [=](const fs::path& r) { return earlier_run(folder(r / "hers", 0755, u, g) / "out"); },
       owner.c_str(), std::nullopt},
      {"her link in a sticky folder, in its place",
       [=](const fs::path& r) { return link(folder(r / "tmp", 01777) / "out", earlier_run(r / "mine"), u, g); },
       "is a symbolic link", std::nullopt},
      {"her link in a sticky folder, on the way",
       [=](const fs::path& r) {
         return link(folder(r / "tmp", 01777) / "hers", folder(r / "mine", 0700), u, g) / "out";
       },
       hers.c_str(), std::nullopt},
  };
  check_folder_cases(root_, cases);
}

// A part name is a file name inside the folder: anything that could reach
// outside it is refused before anything is written.
TEST_F(ResultDir, RefusesPartNamesOutsideTheFolder) {
  const std::string bad[] = {"../escape.png", "..", ".", "", "sub/x.png", "sub\\x.png", "/tmp/abs.png",
                             std::string("a\0b", 3)};
  for (const auto& part : bad) {
    EXPECT_FALSE(runner::is_plain_file_name(part)) << part;
    run::RunReport r = sample_report();
    r.evidence[1].part = part;
    const fs::path dir = root_ / "out";
    auto result = runner::write_result_dir(dir, r);
    ASSERT_FALSE(result) << part;
    EXPECT_NE(result.error().text().find("is not a plain file name"), std::string::npos) << result.error().text();
    EXPECT_FALSE(fs::exists(dir)) << part;
  }
  EXPECT_FALSE(fs::exists(root_ / "escape.png"));
  for (const char* good :
       {"01-log-in.png", "..x", "x..", "0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8b-0", "02-<secret:pw>.png"})
    EXPECT_TRUE(runner::is_plain_file_name(good)) << good;
}

}  // namespace
}  // namespace qn
