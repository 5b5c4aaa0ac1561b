// Replacing a file whole or not at all: the one way every file the agent
// replaces is written (state files, queued results, the unit file, the
// installed program).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/write_atomic.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qn::platform::FileOwner;
using qn::platform::WriteOptions;
using qn::platform::WriteStep;

// A file that cannot be opened reads as an empty string, so a comparison with text that is not
// empty also proves that the file is there. Links are followed, which is why a test that cares
// about them checks for a link separately.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// lstat looks at a link itself and not at what it leads to. A path that cannot be examined gives
// 0, a mode no case asks for.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Hidden names are listed too, so a forgotten temporary file, whose name starts with a dot, shows
// up. Sorting is needed because directory_iterator promises no order. Subfolders are not entered.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets the umask for the scope of a case.
struct ScopedUmask {
  // umask sets the new mask and returns the old one in a single call. The mask belongs to the
  // whole process, so the destructor puts it back even when an ASSERT leaves the test early.
  explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old); }
  mode_t old;
};

// Each case prepares what stands at the target, writes over it and then checks the bytes, the
// mode, the file outside and the folder's listing.
TEST(WriteAtomic, ReplacesWholeWithTheModeAskedAndNeverWritesThroughALink) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file; "->": a link to a file outside
    // Used only when `before` is the text of an ordinary file.
    unsigned before_mode;
    unsigned mode;
    mode_t umask;
  };
  // The case with umask 077 tells a mode set explicitly from one merely passed at creation: 0755
  // under that mask would come out as 0700.
  const Case cases[] = {
      {"a new file", nullptr, 0, 0600, 022},
      {"a file open to others becomes owner-only", "old", 0666, 0600, 022},
      {"a unit file readable by everyone", "old", 0600, 0644, 022},
      {"a program", "old", 0700, 0755, 022},
      {"the mode asked whatever the umask", "old", 0600, 0755, 077},
      {"a link in the target's place is replaced", "->", 0, 0600, 022},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qn::testing::TempDir dir;
    const fs::path target = dir.path() / "state.json";
    const fs::path outside = dir.write("outside.txt", "keep me");
    // The null test has to come first, since a std::string must not be built from a null pointer.
    if (c.before && std::string(c.before) == "->") {
      fs::create_symlink(outside, target);
    } else if (c.before) {
      dir.write("state.json", c.before);
      fs::permissions(target, fs::perms(c.before_mode));
    }
    // Set only after the files are prepared, so the mask bears on the write under test and not on
    // the set-up.
    ScopedUmask mask(c.umask);
    WriteOptions options;
    options.mode = c.mode;
    std::optional<unsigned> temp_mode;
    // The probe is called at the steps of the write with the temporary file's path; returning true
    // lets the write go on.
    options.probe = [&](WriteStep step, const fs::path& temp) {
      if (step == WriteStep::written) temp_mode = mode_of(temp);
      return true;
    };
    ASSERT_TRUE(qn::platform::write_atomic(target, "new bytes", options));
    EXPECT_EQ(slurp(target), "new bytes");
    // A write that followed the link would leave the link in place and change the file outside;
    // this check and the one on `outside` cover both halves.
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(mode_of(target), c.mode);
    // This holds for the cases asking for 0644 and 0755 as well, so the wider mode comes only
    // after the bytes. Had the probe never seen that step, the optional would be empty and the
    // check would fail.
    EXPECT_EQ(temp_mode, 0600u) << "the file is owner-only until it is complete";
    EXPECT_EQ(slurp(outside), "keep me");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"outside.txt", "state.json"}));
  }
}

TEST(WriteAtomic, AFailureLeavesTheTargetAndNoTemporaryFile) {
  qn::testing::TempDir dir;
  // A folder in the target's place cannot be replaced by a file.
  dir.write("results/keep", "x");
  const fs::path target = dir.path() / "results";
  auto r = qn::platform::write_atomic(target, "bytes");
  ASSERT_FALSE(r);
  // Only the start is compared, up to the step that failed; the system's own text after it is left
  // open.
  EXPECT_EQ(r.error().message.rfind("replacing " + target.string() + ": renaming: ", 0), 0u) << r.error().message;
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"results"});
  EXPECT_EQ(slurp(target / "keep"), "x");
  // No folder: nothing is made.
  const fs::path nowhere = dir.path() / "missing" / "state.json";
  r = qn::platform::write_atomic(nowhere, "bytes");
  ASSERT_FALSE(r);
  // The step named is the opening of the folder, so the write ended before there was a place for a
  // temporary file.
  EXPECT_EQ(r.error().message, "replacing " + nowhere.string() +
                                   ": opening its folder: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  // A name that is not one component is refused in an open folder.
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The descriptor is good, so the name alone is the reason for each refusal. The listing below
  // shows that none of them left anything in the folder.
  for (const char* name : {"", ".", "..", "a/b"}) {
    EXPECT_FALSE(qn::platform::write_atomic_at(fd, dir.path(), name, "bytes")) << name;
  }
  ::close(fd);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"results"});
}

// A probe that returns false stands in for the crash: the write stops at that step and, unlike
// after an ordinary failure, leaves its temporary file. Each step gets a folder of its own, and a
// second, undisturbed write then has to clean up.
TEST(WriteAtomic, ACrashAtAnyStepLeavesTheOldFileOrTheNewOneAndTheNextWriteClearsItsLeftover) {
  for (auto step : {WriteStep::created, WriteStep::written, WriteStep::synced, WriteStep::renamed}) {
    SCOPED_TRACE(static_cast<int>(step));
    qn::testing::TempDir dir;
    const fs::path target = dir.path() / "config.json";
    ASSERT_TRUE(qn::platform::write_atomic(target, "old"));
    // Another file's leftover is not this write's to remove.
    const std::string other = ".other.json.0123456789abcdef.tmp";
    // The name has the form of a temporary file but belongs to other.json, so the writes to
    // config.json must leave it alone.
    dir.write(other, "half");
    WriteOptions options;
    // Chosen to differ from 0600, so that the mode of the leftover shows whether the final mode
    // had been set by then.
    options.mode = 0644;
    fs::path temp;
    options.probe = [&](WriteStep s, const fs::path& t) {
      // Kept at every call, so that after the stop it holds the path the interrupted write was
      // using.
      temp = t;
      return s != step;
    };
    auto r = qn::platform::write_atomic(target, "new", options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "write interrupted");
    // After the rename the new content is in place although the call reports an error, so an error
    // alone does not mean the old file is still there.
    if (step == WriteStep::renamed) {
      EXPECT_EQ(slurp(target), "new");
      EXPECT_FALSE(fs::exists(temp));
    } else {
      EXPECT_EQ(slurp(target), "old");
      ASSERT_TRUE(fs::exists(temp)) << "a crash leaves its temporary file";
      EXPECT_TRUE(qn::platform::is_write_temp(temp.filename().string())) << temp;
      EXPECT_EQ(temp.parent_path(), dir.path());
      // Stopped at created or written, the leftover is 0600; stopped at synced, it is 0644. The
      // final mode is therefore set after the bytes are written and before the rename.
      EXPECT_EQ(mode_of(temp), step == WriteStep::synced ? 0644u : 0600u);
    }
    ASSERT_TRUE(qn::platform::write_atomic(target, "next"));
    EXPECT_EQ(slurp(target), "next");
    // The leftover of config.json is gone and the other file's remains. The dot sorts before "c",
    // hence the order.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{other, "config.json"}));
  }
}

// A descriptor stays with the folder it was opened on, whatever that folder is called later. The
// path passed beside it now names a different, empty folder, so a write that used the path would
// put the report there.
TEST(WriteAtomic, InAnOpenFolderTheFolderOpenedIsTheFolderWritten) {
  qn::testing::TempDir dir;
  fs::create_directory(dir.path() / "results");
  const int fd = ::open((dir.path() / "results").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The folder is swapped for another after it was opened.
  fs::rename(dir.path() / "results", dir.path() / "moved");
  fs::create_directory(dir.path() / "results");
  auto r = qn::platform::write_atomic_at(fd, dir.path() / "results", "1.result", "report");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(slurp(dir.path() / "moved" / "1.result"), "report");
  EXPECT_TRUE(fs::is_empty(dir.path() / "results"));
  // Each write walks the folder for its leftovers from the start, however
  // far an earlier walk through the same descriptor went.
  const std::string leftover = ".1.result.00000000000000ff.tmp";
  dir.write("moved/" + leftover, "half");
  r = qn::platform::write_atomic_at(fd, dir.path() / "results", "1.result", "again");
  ::close(fd);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(slurp(dir.path() / "moved" / "1.result"), "again");
  EXPECT_EQ(names_in(dir.path() / "moved"), std::vector<std::string>{"1.result"});
}

// A file that must be new takes its name only while nothing has it: what
// appeared there (a file, a link, a folder) stays as it was, and no
// temporary file is left.
TEST(WriteAtomic, ANewFileNeverTakesANameThatIsTaken) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> there;  // puts something at the name; none: nothing
    bool written;
  };
  // The link leads to a name that does not exist, so a check that followed links would wrongly
  // find the place free.
  const std::vector<Case> cases = {
      {"nothing there", nullptr, true},
      {"a file", [](const fs::path& p) { std::ofstream(p) << "hers"; }, false},
      {"a link", [](const fs::path& p) { fs::create_symlink("elsewhere", p); }, false},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qn::testing::TempDir dir;
    const fs::path target = dir.path() / "shot.png";
    if (c.there) c.there(target);
    // symlink_status does not follow the link, so one that leads nowhere is still seen as a link.
    const auto before = fs::symlink_status(target).type();
    qn::platform::WriteOptions options;
    // With this off, the last step must fail when the name is taken; a plain rename would silently
    // replace a file or a link.
    options.replace = false;
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto r = qn::platform::write_atomic_at(fd, dir.path(), "shot.png", "picture", options);
    ::close(fd);
    if (c.written) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(slurp(target), "picture");
      // No mode was asked for, so this is the default of WriteOptions.
      EXPECT_EQ(mode_of(target), 0600u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message,
                "replacing " + target.string() + ": taking its name: File exists (os error 17)");
      EXPECT_EQ(fs::symlink_status(target).type(), before);
      // Only the ordinary file has content to compare; the link leads nowhere and the folder
      // cannot be read as a file.
      if (before == fs::file_type::regular) {
        EXPECT_EQ(slurp(target), "hers");
      }
    }
    // One name is right in every case: either the new file took it or what stood there kept it.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shot.png"});
  }
}

TEST(WriteAtomic, GivesTheFileItsOwnerBeforeItTakesTheName) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user (uid 65534) needs root";
  qn::testing::TempDir dir;
  const fs::path target = dir.path() / "quarnel-agent.service";
  WriteOptions options;
  options.mode = 0644;
  options.owner = FileOwner{65534, 65534};
  std::optional<std::uint32_t> temp_owner;
  options.probe = [&](WriteStep step, const fs::path& temp) {
    struct stat st {};
    // synced is the last step seen before the rename, so an owner found here was set while the
    // file still had its temporary name. A later change would leave the target with the wrong
    // owner for a moment.
    if (step == WriteStep::synced && ::lstat(temp.c_str(), &st) == 0) temp_owner = st.st_uid;
    return true;
  };
  ASSERT_TRUE(qn::platform::write_atomic(target, "[Unit]\n", options));
  EXPECT_EQ(temp_owner, 65534u);
  struct stat st {};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(mode_of(target), 0644u);
}

// The form accepted is a dot, a target name that is not empty, a dot, exactly 16 lower-case
// hexadecimal digits and ".tmp". In ".1.result.ffffffffffffffff.tmp" the target is "1.result", so
// the target may contain dots itself. Each refused name breaks at least one part of that form.
TEST(WriteAtomic, TemporaryNames) {
  struct Case {
    const char* name;
    bool temp;
  };
  const Case cases[] = {
      {".state.json.0123456789abcdef.tmp", true},
      {".1.result.ffffffffffffffff.tmp", true},
      {".x.0000000000000000.tmp", true},
      {"..0123456789abcdef.tmp", false},            // no target name
      {".state.json.0123456789ABCDEF.tmp", false},  // upper case is not ours
      {".state.json.0123456789abcde.tmp", false},   // 15 digits
      {".state.json.0123456789abcdefa.tmp", false},  // 17 digits
      {".state.json-0123456789abcdef.tmp", false},
      {"state.json.0123456789abcdef.tmp", false},
      {".state.json.0123456789abcdef.tm", false},
      {".tmp-abcdef", false},
      {"state.json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(qn::platform::is_write_temp(c.name), c.temp) << c.name;
}

}  // namespace
