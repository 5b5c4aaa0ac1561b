// The Linux stand-ins the installer uses: files and their protection,
// accounts and the console's line ends.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <future>
#include <memory>

#include "platform/accounts.hpp"
#include "platform/console.hpp"
#include "platform/file_security.hpp"
#include "platform/session.hpp"
#include "support/account_name.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/proc.hpp"
#include "support/root_program_dir.hpp"
#include "support/system_account.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary, so line ends compare byte for byte. A file that can't be opened
// gives an empty string, which fails the comparisons with expected content below.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Uses lstat, so a link reports its own mode and not its target's. A path that can't be examined
// gives 0, which none of the modes expected below equals.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Writes to a new path, over a file that exists, and then to a link, where the write must fail and
// leave the target as it was.
TEST(SystemFiles, WritePrivateMakesAnOwnersOnlyFileAndNeverFollowsALink) {
  qn::testing::TempDir dir;
  qn::platform::SystemFiles files(::geteuid(), ::getegid());
  const fs::path p = dir.path() / "enrollment-token";
  ASSERT_TRUE(files.write_private(p, "qet_1"));
  EXPECT_EQ(slurp(p), "qet_1");
  EXPECT_EQ(mode_of(p), 0600u);
  // Loosened on purpose: the 0600 expected after the second write can then only come from that
  // write, not from the first one.
  fs::permissions(p, fs::perms(0666));
  // Written new and renamed into place: a descriptor held on the file that
  // was there reads its old bytes still, never the new ones.
  std::ifstream held(p, std::ios::binary);
  ASSERT_TRUE(files.write_private(p, "x"));
  EXPECT_EQ(slurp(p), "x");
  EXPECT_EQ(mode_of(p), 0600u);
  std::string old;
  // The stream was opened before the second write but is read only now, so a write in place would
  // show "x" here.
  held >> old;
  EXPECT_EQ(old, "qet_1");
  const fs::path target = dir.write("target", "keep");
  fs::create_symlink(target, dir.path() / "link");
  EXPECT_FALSE(files.write_private(dir.path() / "link", "overwritten"));
  EXPECT_EQ(slurp(target), "keep");
}

TEST(SystemFiles, CopyProgramReplacesAProgramThatRuns) {
  qn::testing::TempDir dir;
  qn::platform::SystemFiles files(::geteuid(), ::getegid());
  const fs::path from = dir.write("new", "#!/bin/sh\nexit 0\n");
  const fs::path to = dir.write("installed", "old");
  // A descriptor open on the old program (as a running one has) does not
  // stop the copy, and still reads the old bytes.
  std::ifstream running(to, std::ios::binary);
  ASSERT_TRUE(files.copy_program(from, to, 0711));
  EXPECT_EQ(slurp(to), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(mode_of(to), 0711u);
  std::string old;
  running >> old;
  EXPECT_EQ(old, "old");
  // The folder starts with "new" and "installed", and the copy replaces the second, so the count
  // stays at two.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);  // no temporary file left
  EXPECT_FALSE(files.copy_program(dir.path() / "missing", to, 0711));
}

// Works through the small queries in turn. The order matters near the end, as "a" is removed last
// and the earlier checks need it.
TEST(SystemFiles, SameFileOwnershipTrustAndRemoval) {
  qn::testing::TempDir dir;
  qn::platform::SystemFiles files(::geteuid(), ::getegid());
  const fs::path a = dir.write("a", "1");
  fs::create_symlink(a, dir.path() / "via-link");
  EXPECT_TRUE(files.same_file(a, dir.path() / "via-link"));
  EXPECT_TRUE(files.same_file(a, dir.path() / "." / "a"));
  // File b has the same content as a and still counts as another file, so identity decides and not
  // the bytes. The "./a" path above differs from a as text and still matches.
  EXPECT_FALSE(files.same_file(a, dir.write("b", "1")));
  EXPECT_FALSE(files.same_file(a, dir.path() / "missing"));
  auto owner = files.ownership(a);
  // Two levels of answer: the outer one says whether the lookup worked, the inner one whether
  // anything is there. A missing file is a lookup that worked and found nothing.
  ASSERT_TRUE(owner && owner->has_value());
  EXPECT_EQ((*owner)->uid, ::geteuid());
  EXPECT_FALSE(files.ownership(dir.path() / "missing").value().has_value());
  struct Case {
    std::uint32_t uid;
    std::uint32_t mode;
    bool trusted;
  };
  const std::uint32_t me = ::geteuid();
  // The write bits of group and others are 022. Mode 0644 has neither, 0620 has 020 and 0602 has
  // 002, so the last two are refused even for the right owner. The case with me + 1 has a strict
  // mode and fails by its owner alone.
  for (const Case& c : {Case{me, 0600, true}, Case{me, 0644, true}, Case{me, 0620, false}, Case{me, 0602, false},
                        Case{me + 1, 0600, false}}) {
    EXPECT_EQ(files.is_trusted({c.uid, 0, c.mode}), c.trusted) << c.uid << " " << c.mode;
  }
  auto self = files.running_program();
  ASSERT_TRUE(self);
  // Ties the test to the name of the test binary; renaming that target means changing this line
  // too.
  EXPECT_EQ(self->filename(), "platform_tests");
  dir.write("d/e/f", "x");
  files.remove_dir_if_empty(dir.path() / "d");  // not empty: stays
  EXPECT_TRUE(fs::exists(dir.path() / "d"));
  ASSERT_TRUE(files.remove_all(dir.path() / "d"));
  EXPECT_FALSE(fs::exists(dir.path() / "d"));
  ASSERT_TRUE(files.remove_file(a));
  // Removing a file that is already gone is a failure here, unlike asking for its ownership, where
  // absence is an ordinary answer.
  EXPECT_FALSE(files.remove_file(a));
}

// The places install would take over: the first one, walking folders whole
// and never through a link, that is not the owner's or that group or
// others may write (a link by its owner alone).
TEST(SystemFiles, ForeignPlaceFindsWhatAnotherUserOwnsOrMayWrite) {
  // One tree and the place expected in it. The folder top doesn't exist when put is called, so
  // each put makes it, along with whatever it needs beside it.
  struct Case {
    std::string name;
    std::function<void(const fs::path& top)> put;
    std::string found;  // relative to the case's folder; empty: none
    bool root_only = false;
  };
  const std::vector<Case> cases = {
      {"owner-only and readable places", [](const fs::path& top) {
         // These folders get 0777 less the umask, so the case counts on one that takes write from
         // group and others: with 022 they become 0755.
         fs::create_directories(top / "a" / "b");
         std::ofstream(top / "a" / "b" / "f") << "x";
         fs::permissions(top / "a" / "b" / "f", fs::perms(0644));
         // The link leads nowhere, so following it would find nothing to examine. Linux shows mode
         // 0777 for a link itself, which is why its mode bits can't count against it.
         fs::create_symlink("/nonexistent", top / "a" / "link");
       }, ""},
      {"a file its group may write", [](const fs::path& top) {
         fs::create_directories(top / "a");
         std::ofstream(top / "a" / "f") << "x";
         fs::permissions(top / "a" / "f", fs::perms(0620));
       }, "a/f"},
      {"a folder others may write, deep", [](const fs::path& top) {
         fs::create_directories(top / "a" / "b" / "c");
         // Just the innermost folder is opened up; the walk has to pass a and b before it finds
         // anything.
         fs::permissions(top / "a" / "b" / "c", fs::perms(0777));
       }, "a/b/c"},
      {"the place itself", [](const fs::path& top) {
         fs::create_directories(top);
         // Mode 0757 gives write to others but not to the group, so this case fails if only the
         // group's bit is looked at.
         fs::permissions(top, fs::perms(0757));
       }, "."},
      {"a link's target is not looked at", [](const fs::path& top) {
         // The open folder lies beside top, not below it. The link is the one way from top to it,
         // so a walk that follows links would report it.
         fs::create_directories(top.parent_path() / "elsewhere" / "open");
         fs::permissions(top.parent_path() / "elsewhere" / "open", fs::perms(0777));
         fs::create_directories(top / "a");
         fs::create_directory_symlink(top.parent_path() / "elsewhere", top / "a" / "link");
       }, ""},
      {"another user's file", [](const fs::path& top) {
         fs::create_directories(top / "a");
         std::ofstream(top / "a" / "f") << "x";
         // The mode is left alone, so the owner is what makes this file foreign. A failing
         // ASSERT_EQ returns from this lambda only, and the case goes on to its own checks.
         ASSERT_EQ(::chown((top / "a" / "f").c_str(), 65534, 65534), 0);
       }, "a/f", true},
      {"another user's link", [](const fs::path& top) {
         fs::create_directories(top / "a");
         fs::create_symlink("/etc/passwd", top / "a" / "link");
         // This has to be lchown: chown follows links and would give away /etc/passwd itself.
         ASSERT_EQ(::lchown((top / "a" / "link").c_str(), 65534, 65534), 0);
       }, "a/link", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && ::geteuid() != 0) continue;  // only root gives files away
    // A fresh folder for each case, so that a tree left by one, such as "elsewhere", can't affect
    // the next.
    qn::testing::TempDir dir;
    const fs::path top = dir.path() / "top";
    c.put(top);
    qn::platform::SystemFiles files(::geteuid(), ::getegid());
    auto found = files.foreign_place(top);
    ASSERT_TRUE(found) << found.error().message;
    if (c.found.empty()) {
      // The message is evaluated only when the expectation fails, which is when a place was found,
      // so the optional holds a value whenever it is read.
      EXPECT_FALSE(found->has_value()) << (*found)->path;
    } else {
      ASSERT_TRUE(found->has_value());
      // "." stands for top because an empty string already means that nothing is found. It is
      // mapped by hand, since paths compare by their parts and top / "." would not equal top.
      EXPECT_EQ((*found)->path, c.found == "." ? top : top / c.found);
    }
  }
  qn::platform::SystemFiles files(::geteuid(), ::getegid());
  qn::testing::TempDir dir;
  EXPECT_FALSE(files.foreign_place(dir.path() / "missing").value().has_value());
}

// Folders made get their mode whatever the umask; those there keep theirs.
TEST(SystemFiles, CreateDirsSetsTheModesWhateverTheUmask) {
  qn::testing::TempDir dir;
  fs::create_directories(dir.path() / "there");
  fs::permissions(dir.path() / "there", fs::perms(0750));
  qn::platform::SystemFiles files(::geteuid(), ::getegid());
  // With umask 0 nothing is masked out, so a folder made with a mode of 0777 would keep it and
  // show up below. The umask belongs to the whole process, so it is put back before the first
  // assertion that could leave the test.
  const mode_t old = ::umask(0);
  auto made = files.create_dirs(dir.path() / "there" / "a" / "b", 0700);
  // Asks for 0711 on a folder that now exists with 0700. The call must succeed and change nothing,
  // so b is still expected to be 0700, while a, made on the way to it, has 0755.
  auto again = files.create_dirs(dir.path() / "there" / "a" / "b", 0711);
  ::umask(old);
  ASSERT_TRUE(made) << made.error().message;
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(mode_of(dir.path() / "there"), 0750u);
  EXPECT_EQ(mode_of(dir.path() / "there" / "a"), 0755u);
  EXPECT_EQ(mode_of(dir.path() / "there" / "a" / "b"), 0700u);
  dir.write("file", "x");
  // A plain file where the folder should be is an error, not something that counts as already
  // there.
  EXPECT_FALSE(files.create_dirs(dir.path() / "file"));
}

// The running program is copied from the file that runs, never by the name
// /proc/self/exe reads: a copy of this test program replaces the file at its
// own name (as a user who may write its folder could) and then copies
// itself.
TEST(SystemFiles, TheRunningProgramIsCopiedFromTheFileThatRuns) {
  // The test plays two parts. With the variable set it is the child, which replaces its own file,
  // copies itself and exits here; without it, it is the parent that prepares the child and judges
  // the result.
  if (const char* to = std::getenv("QN_TEST_COPY_SELF_TO")) {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // Written beside the program and renamed over it, because Linux refuses to open a running
    // program's file for writing. The temporary stream closes at the end of the statement, so the
    // script is complete before the rename.
    std::ofstream(self.string() + ".new") << "#!/bin/sh\necho hers\n";
    fs::rename(self.string() + ".new", self, ec);
    qn::platform::SystemFiles files(::geteuid(), ::getegid());
    // Leaves at once, without the rest of the test run, so the exit code is the child's whole
    // answer: 0 when both the rename and the copy worked, 3 otherwise.
    std::_Exit(!ec && files.copy_running_program(to, 0700) ? 0 : 3);
  }
  qn::testing::TempDir dir;
  const fs::path copy = dir.path() / "build" / "program";
  fs::create_directories(copy.parent_path());
  // The child runs from a copy because it overwrites the file it was started from, which must not
  // be the real test binary.
  fs::copy_file("/proc/self/exe", copy);
  fs::permissions(copy, fs::perms(0755));
  // Read before the child starts, as afterwards this name holds the script.
  const std::string original = slurp(copy);
  qn::testing::ChildOptions o;
  // The filter must match this test's name. If the test is renamed without it, the child never
  // reaches its part above and "copied" is not made.
  o.argv = {copy.string(), "--gtest_filter=SystemFiles.TheRunningProgramIsCopiedFromTheFileThatRuns"};
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "QN_TEST_COPY_SELF_TO=" + (dir.path() / "copied").string()};
  auto outcome = qn::testing::run_child(o);
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(slurp(copy), "#!/bin/sh\necho hers\n");  // the name leads to hers now
  // A plain comparison inside EXPECT_TRUE, so that a mismatch doesn't print two whole binaries.
  EXPECT_TRUE(slurp(dir.path() / "copied") == original);
  EXPECT_EQ(mode_of(dir.path() / "copied"), 0700u);
}

// A program for root's service only when nobody but root may change it
// (check_root_program), and the running one only while its name still
// leads to the file that runs.
TEST(SystemFiles, CheckProgramAppliesRootsRuleForPrograms) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule for programs root runs needs files of root's";
  qn::testing::RootProgramDir dir;
  if (!dir.why_not().empty()) GTEST_SKIP() << dir.why_not();
  qn::platform::SystemFiles files;
  const fs::path good = dir.program("good/quarnel-agent", "#!/bin/sh\n");
  ASSERT_TRUE(files.check_program(good, "program", false));
  // The same file that just passed is refused once the last argument is true, because this process
  // runs the test binary and not that script.
  auto not_running = files.check_program(good, "program", true);
  ASSERT_FALSE(not_running);
  EXPECT_EQ(not_running.error().message,
            "program " + good.string() +
                " is refused: it is not the file this process runs, which was replaced since it started; run "
                "install again from the program itself");
  const fs::path open_folder = dir.program("open/quarnel-agent", "#!/bin/sh\n");
  // The program file stays as it was; only its folder is opened. That is enough for a refusal,
  // since whoever may write a folder can swap the files in it.
  fs::permissions(open_folder.parent_path(), fs::perms(0777));
  auto refused = files.check_program(open_folder, "program", false);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("writable by others (mode 0777)"), std::string::npos)
      << refused.error().message;
  const fs::path hers = dir.program("hers/quarnel-desktop-x11.so", "module");
  ASSERT_EQ(::chown(hers.c_str(), 65534, 65534), 0);
  refused = files.check_program(hers, "desktop module", false);
  ASSERT_FALSE(refused);
  // Searching backwards from position 0 can only match at the start, so this checks how the
  // message begins and leaves its ending open.
  EXPECT_EQ(refused.error().message.rfind("desktop module " + hers.string() + " is refused: it is owned by uid 65534",
                                          0),
            0u)
      << refused.error().message;
}

// A name may carry a computer part before the backslash: none, "." and this host's name all lead
// to the local account. Another computer's name is refused, and so is "root\", where root is the
// computer part and the account part is empty.
TEST(LinuxAccounts, LookupOfTheAccountPart) {
  auto accounts = qn::platform::system_accounts();
  const std::string host = qn::platform::session::computer_name();
  struct Case {
    std::string name;
    bool found;
  };
  for (const Case& c : {Case{"root", true}, Case{".\\root", true}, Case{host + "\\root", true},
                        Case{"quarnel-no-such-user", false}, Case{"OTHER-COMPUTER-X\\root", false},
                        Case{"root\\", false}, Case{"", false}}) {
    SCOPED_TRACE(c.name);
    auto domain = accounts->lookup(c.name);
    EXPECT_EQ(static_cast<bool>(domain), c.found);
    if (domain) {
      EXPECT_EQ(*domain, host);
    }
  }
}

// An unknown or empty name is a successful search without a result here, whereas lookup above
// gives a failure for both.
TEST(LinuxAccounts, FindAccount) {
  auto root = qn::platform::find_account("root");
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->has_value());
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(**root, (qn::platform::AccountIds{0, 0}));
  for (const char* none : {"quarnel-no-such-user", ""}) {
    auto missing = qn::platform::find_account(none);
    ASSERT_TRUE(missing) << none;
    EXPECT_FALSE(missing->has_value()) << none;
  }
}

// The system account install makes for Chromium: made once (a second call
// finds it), without login shell or home, with a group of its own; removed
// with that group.
TEST(LinuxAccounts, SystemAccountIsMadeAndRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "making an account needs root";
  const std::string name = qn::testing::run_account_name("qntplsysacct");
  auto accounts = qn::platform::system_accounts();
  // Gone on every path, also when an expectation fails.
  struct Cleanup {
    std::string name;
    qn::platform::Accounts* accounts;
    // Also runs when an ASSERT leaves the test early. It is declared after accounts and so
    // destroyed before it, which keeps the pointer valid. On the normal path the account is gone
    // by then, and the result is ignored.
    ~Cleanup() { (void)accounts->remove_system_account(name); }
  } cleanup{name, accounts.get()};
  ASSERT_FALSE(qn::platform::find_account(name)->has_value()) << "a test account is left from before: userdel " << name;

  auto made = accounts->create_system_account(name);
  ASSERT_TRUE(made) << made.error().message;
  // The value tells whether this call made the account: true the first time, false when it was
  // there already. Both are successes.
  EXPECT_TRUE(*made);
  auto again = accounts->create_system_account(name);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE(*again);

  errno = 0;
  // The entry lies in storage of the C library that later lookups may overwrite. Until its last
  // use below, this account is the only one looked up.
  const passwd* pw = ::getpwnam(name.c_str());
  ASSERT_NE(pw, nullptr);
  EXPECT_LT(pw->pw_uid, 1000u);  // a system account
  EXPECT_NE(pw->pw_uid, 0u);
  EXPECT_STREQ(pw->pw_shell, "/usr/sbin/nologin");
  EXPECT_STREQ(pw->pw_dir, "/nonexistent");
  EXPECT_FALSE(fs::exists("/nonexistent"));
  const group* gr = ::getgrgid(pw->pw_gid);
  ASSERT_NE(gr, nullptr);
  EXPECT_EQ(std::string(gr->gr_name), name);
  auto found = qn::platform::find_account(name);
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((**found).uid, pw->pw_uid);
  EXPECT_EQ((**found).gid, pw->pw_gid);

  auto removed = accounts->remove_system_account(name);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(qn::platform::find_account(name)->has_value());
  // The group is looked up by name on its own, as removing the account entry doesn't prove that
  // its group went too.
  EXPECT_EQ(::getgrnam(name.c_str()), nullptr);
  auto none = accounts->remove_system_account(name);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);
}

// The account's processes, whichever of their user ids is the account's,
// are ended, and no other process; the account can go then. The processes
// are the test's own children, which it reaps meanwhile, as the agent's
// Chromiums are the agent's.
TEST(LinuxAccounts, TheProcessesOfAnAccountAreEnded) {
  if (::geteuid() != 0) GTEST_SKIP() << "making an account and running as it needs root";
  qn::testing::ScopedSystemAccount account("qntplends");
  ASSERT_TRUE(account.made()) << account.error();
  const std::string uid = std::to_string(account.ids().uid), gid = std::to_string(account.ids().gid);
  // setpriv changes the ids and then executes sleep in the same process, so the child's pid stays
  // valid for the checks below. The sleep of 600 seconds outlasts the waits of 60, so a child that
  // ends in time was ended from outside.
  const auto started = [](std::vector<std::string> ids) {
    qn::testing::ChildOptions o;
    o.argv = {"/usr/bin/setpriv"};
    o.argv.insert(o.argv.end(), ids.begin(), ids.end());
    o.argv.insert(o.argv.end(), {"--", "/bin/sleep", "600"});
    return std::make_unique<qn::testing::ChildProcess>(std::move(o));
  };
  std::vector<std::unique_ptr<qn::testing::ChildProcess>> theirs;
  theirs.push_back(started({"--reuid=" + uid, "--regid=" + gid, "--clear-groups"}));
  theirs.push_back(started({"--reuid=" + uid, "--regid=" + gid, "--clear-groups"}));
  // Root's real user id, the account's effective (and so saved) one.
  theirs.push_back(started({"--euid=" + uid}));
  // The control: a process with root's ids that must survive.
  auto others = started({"--reuid=0"});
  // Each runs sleep, as its account, once the account's processes count them.
  ASSERT_TRUE(qn::testing::eventually(
      [&] { return qn::testing::processes_of_user(account.ids().uid).size() == 2; }, std::chrono::seconds(60)));
  // The count of 2 above covers the first two children, not the third, whose real user id is
  // root's, nor root's own. For those the command line is the sign: it starts with /bin/sleep only
  // after setpriv has set the ids and executed it.
  const auto sleeping = [](const qn::testing::ChildProcess& c) {
    return qn::testing::read_proc_file("/proc/" + std::to_string(c.pid()) + "/cmdline").rfind("/bin/sleep", 0) == 0;
  };
  ASSERT_TRUE(qn::testing::eventually(
      [&] { return sleeping(*theirs[2]) && sleeping(*others); }, std::chrono::seconds(60)));

  auto accounts = qn::platform::system_accounts();
  // Needs a thread of its own: a killed child remains as a zombie until its parent waits for it,
  // and that parent is this thread, in the loop below. A deferred call would not start before
  // get(). If an assertion leaves early, the future's destructor still waits for the call, while
  // the objects it refers to exist.
  auto ended = std::async(std::launch::async, [&] { return accounts->end_processes(account.name()); });
  for (auto& child : theirs) {
    const auto status = child->wait(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
  }
  const auto count = ended.get();
  ASSERT_TRUE(count) << count.error().message;
  // Two children with all ids of the account and one with just the effective and saved ones make
  // three; root's sleep is not counted.
  EXPECT_EQ(*count, 3u);
  // A wait of zero milliseconds merely asks: no status means that the process still runs.
  EXPECT_FALSE(others->wait(std::chrono::milliseconds(0))) << "root's process was ended too";
  auto again = accounts->end_processes(account.name());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, 0u);
  auto removed = accounts->remove_system_account(account.name());
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_TRUE(*removed);
  // The account no longer exists at this point, and that too gives a count of 0 and not an error.
  auto none = accounts->end_processes(account.name());
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(*none, 0u);
}

// Line feeds and carriage returns are taken off the end in any mix, so "qet_x\n\r\n\r" loses four
// characters. Spaces stay, and so does a line feed with text after it: "a\nb\n" becomes "a\nb".
TEST(Console, LineEndsAreStripped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"qet_x\n", "qet_x"}, {"qet_x\r\n", "qet_x"}, {"qet_x\n\r\n\r", "qet_x"}, {" qet_x \n", " qet_x "},
      {"", ""},             {"\n", ""},              {"a\nb\n", "a\nb"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(qn::platform::strip_line_end(in), out) << in;
}

}  // namespace
