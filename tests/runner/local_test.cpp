#include "runner/local.hpp"

#include "core/duration.hpp"
#include "support/sample_report.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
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
