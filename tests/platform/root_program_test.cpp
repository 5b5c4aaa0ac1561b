// A program that root runs must be one that nobody but root can have
// changed: the file, every folder on its way and every link it is reached
// through. Each case is laid out in a folder of root's whose own way is
// root's alone, with a second account of the test's own for "her".
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/own_folder.hpp"
#include "support/root_program_dir.hpp"
#include "support/test_account.hpp"

namespace {

namespace fs = std::filesystem;

// Each case that lays out a program writes this same text, so the cases differ in owner, mode and
// way, not in content.
const std::string kProgram = "#!/bin/sh\nexit 0\n";

// uid and gid are what files are given to; name only goes into the expected refusal texts.
struct Her {
  uid_t uid;
  gid_t gid;
  std::string name;
};

struct Case {
  std::string name;
  // Lays the case out in `dir` and gives the path root is asked to run.
  std::function<fs::path(const qn::testing::RootProgramDir& dir, const Her& her)> lay_out;
  // Empty: accepted; else what the refusal must say (`{dir}` and `{her}`
  // stand for the folder and her account's "uid N (name)").
  std::vector<std::string> says;
};

// Puts the real values in place of the marks, {dir} first and {her} second. For uid 1001 named
// "x", "owned by {her}" becomes "owned by uid 1001 (x)".
std::string filled(std::string text, const fs::path& dir, const Her& her) {
  for (const auto& [mark, value] :
       {std::pair<std::string, std::string>{"{dir}", dir.string()},
        {"{her}", "uid " + std::to_string(her.uid) + " (" + her.name + ")"}}) {
    // Each search starts again at the front of the text, so a mark may occur several times, as
    // {dir} does in many rows. It ends only because a value does not hold its own mark.
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, mark.size(), value);
  }
  return text;
}

// lchown changes a symbolic link itself, where chown would follow it and give away root's target
// instead, and the link cases would test nothing. A failed ASSERT leaves only this function, so
// judge_cases looks for the failure after the layout.
void give(const fs::path& p, const Her& her) { ASSERT_EQ(::lchown(p.c_str(), her.uid, her.gid), 0) << p; }

// The chmod sets the mode exactly: a folder is created with the umask taken off, so under umask
// 022 a wanted 0777 would come out as 0755. Only the last folder of `p` gets `mode`; parents made
// on the way keep the default.
fs::path folder(const fs::path& p, mode_t mode) {
  fs::create_directories(p);
  ::chmod(p.c_str(), mode);
  return p;
}

// Lays out each case in a folder of its own and holds `check`'s verdict on
// what it laid out to the case's: passed, or refused with every part said.
void judge_cases(const std::vector<Case>& cases, const Her& her,
                 const std::function<qn::Result<void>(const fs::path&)>& check) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case lets the rows reuse names such as "home" and "chromium" without
    // meeting what an earlier row left.
    qn::testing::RootProgramDir dir;
    // GTEST_SKIP returns from judge_cases, so the remaining cases are not run either.
    if (!dir.why_not().empty()) GTEST_SKIP() << dir.why_not();
    const fs::path laid_out = c.lay_out(dir, her);
    // An ASSERT that failed inside lay_out did not stop it from returning a path. Judging a
    // half-made layout would only give a misleading second failure.
    if (::testing::Test::HasFatalFailure()) return;
    auto checked = check(laid_out);
    // error() is read only when the expectation fails, since gtest evaluates the streamed message
    // only then.
    if (c.says.empty()) {
      EXPECT_TRUE(checked) << checked.error().text();
      continue;
    }
    // Fatal because the loop below reads error(), which needs a refusal. One wrongly accepted case
    // therefore also ends the cases after it.
    ASSERT_FALSE(checked);
    for (const std::string& part : c.says) {
      // A part may stand anywhere in the text, so a row can hold just the words that matter to it.
      EXPECT_NE(checked.error().text().find(filled(part, dir.path(), her)), std::string::npos)
          << checked.error().text();
    }
  }
}

TEST(RootProgram, OnlyWhatRootAloneMayChangeIsRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule is root's, and giving files to another account needs root";
  qn::testing::TestAccount account("qntrootprog");
  ASSERT_TRUE(account.made()) << account.error();
  const Her her{account.uid(), account.gid(), account.name()};
  const std::string why = "root runs only a program that nobody else may change";
  const std::vector<Case> cases = {
      {"root's program in root's folders", [](const auto& d, const Her&) { return d.program("bin/chromium", kProgram); },
       {}},
      {"through root's links, one relative with ..",
       [](const auto& d, const Her&) {
         d.program("lib/chromium/chromium", kProgram);
         folder(d.path() / "bin", 0755);
         // The relative target counts from the folder that holds the link:
         // bin/../lib/chromium/chromium is lib/chromium/chromium. Together with the link "b"
         // below, the path asked for passes through two links, one in the middle and one at the
         // end.
         fs::create_symlink("../lib/chromium/chromium", d.path() / "bin/chromium");
         fs::create_directory_symlink(d.path() / "bin", d.path() / "b");
         return d.path() / "b/chromium";
       },
       {}},
      {"her program",
       [](const auto& d, const Her& h) {
         const auto p = d.program("chromium", kProgram);
         give(p, h);
         return p;
       },
       {"chromium {dir}/chromium is refused: it is owned by {her}, not by root; " + why}},
      {"root's program in a folder of hers",
       [](const auto& d, const Her& h) {
         // The program stays root's, but the owner of a folder can rename or delete what is in it
         // and put something else there.
         give(folder(d.path() / "home", 0755), h);
         return d.program("home/chromium", kProgram);
       },
       {"chromium {dir}/home/chromium is refused: the folder {dir}/home on its way is owned by {her}, not by root"}},
      {"a folder above of hers",
       [](const auto& d, const Her& h) {
         // Only "home" is hers, and "bin" below it is made by root. The refusal must name "home",
         // so looking at the program's direct parent would not be enough.
         give(folder(d.path() / "home", 0755), h);
         folder(d.path() / "home/bin", 0755);
         return d.program("home/bin/chromium", kProgram);
       },
       {"the folder {dir}/home on its way is owned by {her}"}},
      {"a folder that others may write",
       [](const auto& d, const Her&) {
         folder(d.path() / "open", 0777);
         return d.program("open/chromium", kProgram);
       },
       {"the folder {dir}/open on its way is writable by others (mode 0777), so others could replace it; " + why}},
      {"a sticky folder that others may write",
       [](const auto& d, const Her&) {
         // The sticky bit does not help a program's folder here, although the same mode is
         // accepted for the temporary folder in the next test.
         folder(d.path() / "tmp", 01777);
         return d.program("tmp/chromium", kProgram);
       },
       {"the folder {dir}/tmp on its way is writable by others (mode 1777)"}},
      {"a folder that its group may write",
       [](const auto& d, const Her&) {
         folder(d.path() / "shared", 0775);
         return d.program("shared/chromium", kProgram);
       },
       {"the folder {dir}/shared on its way is writable by its group (mode 0775)"}},
      {"a link of hers to root's program",
       [](const auto& d, const Her& h) {
         d.program("bin/chromium", kProgram);
         fs::create_symlink(d.path() / "bin/chromium", d.path() / "chromium");
         give(d.path() / "chromium", h);
         return d.path() / "chromium";
       },
       {"chromium {dir}/chromium is refused: it is reached through the symbolic link {dir}/chromium, which is owned "
        "by {her}, not by root, so its owner decides what runs"}},
      {"a link of hers to a folder on the way",
       [](const auto& d, const Her& h) {
         d.program("bin/chromium", kProgram);
         fs::create_directory_symlink(d.path() / "bin", d.path() / "b");
         give(d.path() / "b", h);
         return d.path() / "b/chromium";
       },
       {"is reached through the symbolic link {dir}/b, which is owned by {her}"}},
      {"root's link in a folder of hers",
       [](const auto& d, const Her& h) {
         // Both the link and the program are root's. The folder that holds the link counts as
         // well, since its owner could swap the link for another.
         d.program("bin/chromium", kProgram);
         give(folder(d.path() / "home", 0755), h);
         fs::create_symlink(d.path() / "bin/chromium", d.path() / "home/chromium");
         return d.path() / "home/chromium";
       },
       {"the folder {dir}/home on its way is owned by {her}"}},
      {"root's link to a program in a folder of hers",
       [](const auto& d, const Her& h) {
         // The reverse of the case before: the link lies in root's folder and her folder is on the
         // way to its target. The refusal opens with the path asked for and then names the folder
         // behind the link.
         give(folder(d.path() / "home", 0755), h);
         d.program("home/chromium", kProgram);
         fs::create_symlink(d.path() / "home/chromium", d.path() / "chromium");
         return d.path() / "chromium";
       },
       {"chromium {dir}/chromium is refused: the folder {dir}/home on its way is owned by {her}"}},
      {"root's link to her program",
       [](const auto& d, const Her& h) {
         give(d.program("her-chromium", kProgram), h);
         fs::create_symlink(d.path() / "her-chromium", d.path() / "chromium");
         return d.path() / "chromium";
       },
       {"chromium {dir}/chromium is refused: the file {dir}/her-chromium it leads to is owned by {her}"}},
      {"a program others may write",
       [](const auto& d, const Her&) {
         // 0757 gives write to others but not to the group, and 0775 in the next case does the
         // opposite, so each refusal can have only one cause.
         const auto p = d.program("chromium", kProgram);
         ::chmod(p.c_str(), 0757);
         return p;
       },
       {"chromium {dir}/chromium is refused: it is writable by others (mode 0757); " + why}},
      {"a program its group may write",
       [](const auto& d, const Her&) {
         const auto p = d.program("chromium", kProgram);
         ::chmod(p.c_str(), 0775);
         return p;
       },
       {"it is writable by its group (mode 0775)"}},
      {"a folder in the program's place",
       [](const auto& d, const Her&) { return folder(d.path() / "chromium", 0755); },
       {"chromium {dir}/chromium is refused: {dir}/chromium is not a regular file"}},
      {"nothing there", [](const auto& d, const Her&) { return d.path() / "chromium"; },
       {"chromium {dir}/chromium cannot be checked: No such file or directory"}},
  };
  judge_cases(cases, her, [](const fs::path& program) { return qn::platform::check_root_program(program, "chromium"); });
}

// The temporary folder takes root's own profile folders only where nobody
// else can rename, replace or reuse what is made in it.
TEST(RootProgram, AFolderWhoseWayIsRootsAloneOrSticky) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving folders to another account needs root";
  qn::testing::TestAccount account("qntrootway");
  ASSERT_TRUE(account.made()) << account.error();
  const Her her{account.uid(), account.gid(), account.name()};
  // Unlike for a program, 01777 passes here: in a sticky folder only an entry's owner, the
  // folder's owner or root can rename or remove the entry. The same folder as 0777 is refused.
  const std::vector<Case> cases = {
      {"root's owner-only folder", [](const auto& d, const Her&) { return folder(d.path() / "t", 0700); }, {}},
      {"a sticky folder of root's, as /tmp", [](const auto& d, const Her&) { return folder(d.path() / "t", 01777); },
       {}},
      {"her folder",
       [](const auto& d, const Her& h) {
         // Mode 0700 shuts everyone else out, which leaves the owner as the only ground for
         // refusal. The 0 in the expected text is this process's own user id, which the check at
         // the top of the test ensures.
         const auto p = folder(d.path() / "t", 0700);
         give(p, h);
         return p;
       },
       {"temporary folder {dir}/t is owned by {her}, neither root nor this user (0), so its owner could replace what "
        "is made in it"}},
      {"root's folder that others may write",
       [](const auto& d, const Her&) { return folder(d.path() / "t", 0777); },
       {"temporary folder {dir}/t is writable by others (mode 0777) and not sticky"}},
      {"her link to root's folder",
       [](const auto& d, const Her& h) {
         folder(d.path() / "roots", 0700);
         fs::create_directory_symlink(d.path() / "roots", d.path() / "t");
         give(d.path() / "t", h);
         return d.path() / "t";
       },
       {"is reached through the symbolic link {dir}/t, which is owned by {her}"}},
      {"root's link to her folder",
       [](const auto& d, const Her& h) {
         // The link is root's and the folder behind it is hers, so the text must name both: the
         // path asked for and the folder it leads to.
         give(folder(d.path() / "hers", 0700), h);
         fs::create_directory_symlink(d.path() / "hers", d.path() / "t");
         return d.path() / "t";
       },
       {"temporary folder {dir}/t (the folder {dir}/hers it leads to) is owned by {her}"}},
      {"a file", [](const auto& d, const Her&) { return d.program("t", kProgram); },
       {"temporary folder {dir}/t is not a folder"}},
  };
  judge_cases(cases, her,
              [](const fs::path& temp) { return qn::platform::check_folder_way(temp, "temporary folder"); });
}

}  // namespace
