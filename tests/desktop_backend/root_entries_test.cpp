// As root, the worker starts the program a desktop entry names with the
// entry's arguments: it reads an entry only where nobody but root may have
// put or changed it (the entry, its folder and every folder on the way
// root's and writable by no one else), and skips any other folder with one
// warning that names it. The folders are laid out in a folder of root's
// alone (support/root_program_dir.hpp); "her" is a user id of no account.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "desktop_backend/app_sources_entries.hpp"
#include "desktop_backend/entries.hpp"
#include "support/log_capture.hpp"
#include "support/root_program_dir.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace qn::desktop_backend {
namespace {

namespace fs = std::filesystem;
using qn::testing::ScopedEnv;

constexpr uid_t kHer = 4242;

class RootEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the rule is that of a worker running as root";
    if (!place_.why_not().empty()) GTEST_SKIP() << place_.why_not();
    ::umask(022);
    // Root's own, as /usr/share is.
    entry(folder("root-share/applications") / "qn-roots.desktop", "Root's");
    entry(folder("root-share/applications/sub") / "qn-sub.desktop", "Root's below");
    entry(folder("root-share/applications") / "qn-shadow.desktop", "Root's shadowed");
    // Her data folder (on XDG_DATA_DIRS, or her XDG_DATA_HOME), before
    // root's: her entries would shadow root's.
    entry(folder("her-share/applications") / "qn-hers.desktop", "Hers");
    entry(folder("her-share/applications") / "qn-shadow.desktop", "Her shadow");
    give(path("her-share"));
    // A folder anybody may write.
    entry(folder("open-share/applications") / "qn-open.desktop", "Open");
    ::chmod(path("open-share").c_str(), 01777);
    // Root's folder with what is not root's in it: her file, a file others
    // may write, a link to her entry, a folder of hers.
    entry(folder("mixed-share/applications") / "qn-fine.desktop", "Fine");
    entry(path("mixed-share/applications/qn-her-file.desktop"), "Her file");
    give(path("mixed-share/applications/qn-her-file.desktop"));
    entry(path("mixed-share/applications/qn-writable.desktop"), "Writable");
    ::chmod(path("mixed-share/applications/qn-writable.desktop").c_str(), 0666);
    fs::create_symlink(path("her-share/applications/qn-hers.desktop"),
                       path("mixed-share/applications/qn-link.desktop"));
    entry(folder("mixed-share/applications/her-sub") / "qn-in-her-sub.desktop", "In her folder");
    give(path("mixed-share/applications/her-sub"));
    // A data folder in the temporary folder, which anybody may add to.
    entry(temp_applications() / "qn-temp.desktop", "Temporary");
  }

  fs::path path(const std::string& relative) const { return place_.path() / relative; }
  fs::path folder(const std::string& relative) const {
    const fs::path p = path(relative);
    fs::create_directories(p);
    return p;
  }
  fs::path temp_applications() const {
    const fs::path p = temp_.path() / "share" / "applications";
    fs::create_directories(p);
    return p;
  }
  static void entry(const fs::path& p, const std::string& name) {
    std::ofstream(p) << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=/bin/true\n";
  }
  static void give(const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kHer, kHer), 0) << p; }

  // Her folders first: the order of importance XDG_DATA_DIRS gives them.
  std::vector<std::string> dirs() const {
    return {path("her-share"), path("open-share"), (temp_.path() / "share").string(), path("root-share"),
            path("mixed-share")};
  }

  qn::testing::RootProgramDir place_{"qn-entries"};
  qn::testing::TempDir temp_{"qn-entries"};
};

std::set<std::string> names(const std::vector<DesktopEntry>& entries) {
  std::set<std::string> out;
  for (const auto& e : entries) out.insert(e.id + " " + e.name);
  return out;
}

TEST_F(RootEntries, OnlyFoldersOnlyRootMayChangeAreRead) {
  std::vector<SkippedFolder> skipped;
  const auto read = read_entries(dirs(), true, &skipped);
  EXPECT_EQ(names(read), (std::set<std::string>{"qn-fine.desktop Fine", "qn-roots.desktop Root's",
                                                "qn-shadow.desktop Root's shadowed", "sub-qn-sub.desktop Root's below"}));
  // One line a folder, however many entries it holds, each saying why.
  struct Expected {
    fs::path folder;
    std::string why;
  };
  const std::vector<Expected> expected = {
      {path("her-share/applications"),
       "the folder " + path("her-share").string() + " on its way is owned by uid 4242, not by root"},
      {path("open-share/applications"),
       "the folder " + path("open-share").string() + " on its way is writable by others (mode 1777)"},
      {temp_applications(), " on its way is writable by others"},
      {path("mixed-share/applications/her-sub"), "it is owned by uid 4242, not by root"},
      {path("mixed-share/applications"), "is refused"},
  };
  ASSERT_EQ(skipped.size(), expected.size());
  for (const auto& e : expected) {
    SCOPED_TRACE(e.folder.string());
    const auto found = std::find_if(skipped.begin(), skipped.end(),
                                    [&](const SkippedFolder& s) { return s.folder == e.folder.string(); });
    ASSERT_NE(found, skipped.end());
    EXPECT_NE(found->why.find(e.why), std::string::npos) << found->why;
    EXPECT_NE(found->why.find("root reads desktop entries only where nobody else may change them"), std::string::npos)
        << found->why;
  }
  // A worker that does not run as root reads them all, hers first.
  const auto all = names(read_entries(dirs()));
  for (const char* id : {"qn-hers.desktop Hers", "qn-shadow.desktop Her shadow", "qn-open.desktop Open",
                         "qn-temp.desktop Temporary", "qn-her-file.desktop Her file", "qn-link.desktop Hers",
                         "her-sub-qn-in-her-sub.desktop In her folder"}) {
    EXPECT_TRUE(all.count(id)) << id << " among " << ::testing::PrintToString(all);
  }
}

// The worker's list of apps: root's entries only, and one warning for each
// folder skipped, however often the apps are listed.
TEST_F(RootEntries, TheWorkerWarnsOnceAFolder) {
  ScopedEnv home("XDG_DATA_HOME", path("her-share").c_str());
  const std::string data_dirs = (temp_.path() / "share").string() + ":" + path("root-share").string();
  ScopedEnv dirs("XDG_DATA_DIRS", data_dirs.c_str());
  qn::testing::LogCapture capture("warn");
  EntryAppSources sources;
  for (int round = 0; round < 3; ++round) {
    std::set<std::string> listed;
    for (const auto& s : sources.shortcuts()) listed.insert(s.name);
    EXPECT_EQ(listed, (std::set<std::string>{"Root's", "Root's below", "Root's shadowed"}));
  }
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u) << capture.text();
  for (const fs::path& folder : {path("her-share/applications"), temp_applications()}) {
    const std::string said = "the desktop entries in " + folder.string() + " are not read: ";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(said) != std::string::npos; }),
              1)
        << capture.text();
  }
}

}  // namespace
}  // namespace qn::desktop_backend
