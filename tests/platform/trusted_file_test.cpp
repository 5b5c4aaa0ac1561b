// Files the agent trusts: a configuration file others may write, a file
// holding a credential others may read, either of them owned by another
// user or reached through a folder others may write, is refused with one
// sentence naming the file, its mode and owner, the rule and the mend.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/trusted_file.hpp"
#include "support/open_watch.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qn::platform::FileTrust;
using qn::platform::TrustedFileError;
using Fault = TrustedFileError::Fault;

// A user id no account has: a file given to it belongs to "another user".
constexpr std::uint32_t kStranger = 3210987;

// The three strings land in different places in a refusal. The first opens the sentence about the
// file, the second names the file in the sentence about a folder above it, and the third follows
// the semicolon as the reason. Every test passes this same value with either trust, so the words
// "enrollment token" also turn up in the configuration cases.
const qn::platform::TrustedFileName kName{"agent.toml", "configuration file", "it holds the enrollment token"};

// Both rule texts are compared word for word with the message, so a change to the wording in the
// platform code has to be made here as well.
constexpr std::string_view kCredentialRule =
    "a file that holds a credential must belong to root or to the agent's user and give its group and others no "
    "permission";
constexpr std::string_view kConfigurationRule =
    "a configuration file must belong to root or to the agent's user and be writable by no one else";

// The owner as the message prints it: the name for uid 0, the number for anyone else. The cases
// that expect "run chown ME PATH" run only as root, so there it reads "chown root".
std::string me() { return ::geteuid() == 0 ? "root" : "uid " + std::to_string(::geteuid()); }

// Each case writes one file, gives it an owner and a mode, reads it through read_trusted_file and
// compares either the bytes or the start of the refusal.
TEST(TrustedFile, ModesAndOwnersAreJudgedByTheRule) {
  struct Case {
    std::string name;
    unsigned mode;
    FileTrust trust;
    bool stranger;      // the file belongs to another user (root only)
    // It is matched as a prefix. Entries that stop after the owner leave the rest of the sentence
    // unchecked; the longer ones pin the reason, the rule and the command too.
    std::string error;  // with PATH for the file's path; "": read
  };
  // Must stay equal to the third string of kName, from which the message takes it.
  const std::string holds = "it holds the enrollment token";
  // The modes also fix which fault is named when there are several. With 0642 the group may read
  // and others may write, and the message speaks of the others' writing. With 0644 both may read,
  // and it names other users, while 0640 names the group. 0601 shows that even a lone execute bit
  // refuses a credential, and 0644 passes as configuration but not as a credential.
  const std::vector<Case> cases = {
      {"credential, owner only", 0600, FileTrust::credential, false, ""},
      {"credential, read only", 0400, FileTrust::credential, false, ""},
      {"credential readable by all", 0644, FileTrust::credential, false,
       "agent.toml PATH is readable by other users (mode 0644, owner ME); " + holds + ", and " +
           std::string(kCredentialRule) + ": run chmod 600 PATH"},
      {"credential readable by its group", 0640, FileTrust::credential, false,
       "agent.toml PATH is readable by its group (mode 0640, owner ME); " + holds + ", and " +
           std::string(kCredentialRule) + ": run chmod 600 PATH"},
      {"credential writable by its group", 0620, FileTrust::credential, false,
       "agent.toml PATH is writable by its group (mode 0620, owner ME)"},
      {"credential writable by others, readable by its group", 0642, FileTrust::credential, false,
       "agent.toml PATH is writable by other users (mode 0642, owner ME)"},
      {"credential executable by others", 0601, FileTrust::credential, false,
       "agent.toml PATH is executable by other users (mode 0601, owner ME)"},
      {"configuration readable by all", 0644, FileTrust::configuration, false, ""},
      {"configuration writable by its group", 0664, FileTrust::configuration, false,
       "agent.toml PATH is writable by its group (mode 0664, owner ME); " + holds + ", and " +
           std::string(kConfigurationRule) + ": run chmod go-w PATH"},
      {"configuration writable by others", 0646, FileTrust::configuration, false,
       "agent.toml PATH is writable by other users (mode 0646, owner ME)"},
      {"credential of another user", 0600, FileTrust::credential, true,
       "agent.toml PATH belongs to another user (mode 0600, owner uid 3210987); " + holds + ", and " +
           std::string(kCredentialRule) + ": check it, then run chown ME PATH"},
      {"configuration of another user", 0644, FileTrust::configuration, true,
       "agent.toml PATH belongs to another user (mode 0644, owner uid 3210987); " + holds + ", and " +
           std::string(kConfigurationRule) + ": check it, then run chown ME PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stranger && ::geteuid() != 0) {
      std::cout << "[ SKIPPED  ] " << c.name << ": giving a file to another user needs root\n";
      continue;
    }
    // A new folder for each case, so no owner or mode carries over from the one before.
    qn::testing::TempDir dir;
    const fs::path file = dir.write("agent.toml", "server_url = \"x\"\n");
    if (c.stranger) {
      ASSERT_EQ(::chown(file.c_str(), kStranger, kStranger), 0);
    }
    // Set explicitly because the mode a file gets at creation depends on the umask.
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    auto read = qn::platform::read_trusted_file(file, kName, c.trust);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(read->bytes, "server_url = \"x\"\n");
      // The mode comes back as permission bits alone, without the file type: 0600, not 0100600.
      EXPECT_EQ(read->ownership.mode, c.mode);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().fault, Fault::refused);
    std::string want = c.error;
    // PATH is filled in first, then ME. The search goes on behind the text just put in, so a
    // replacement that contained its own placeholder could not loop forever. "run chown ME PATH"
    // becomes "run chown root" and the file's full path.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"PATH", file.string()}, {"ME", me()}}) {
      for (auto at = want.find(from); at != std::string::npos; at = want.find(from, at + to.size())) {
        want.replace(at, from.size(), to);
      }
    }
    // A message shorter than the expected text fails as well, since substr then returns all of it
    // and the two differ.
    EXPECT_EQ(read.error().message.substr(0, want.size()), want);
  }
}

// A file is judged before it is opened: one the rule refuses is never
// opened (so a pipe or a device of another user's never holds the reader),
// while one it lets in is opened and read.
TEST(TrustedFile, ARefusedFileIsNeverOpened) {
  struct Case {
    std::string name;
    unsigned mode;
    FileTrust trust;
    bool stranger;  // the file belongs to another user (root only)
    // Whether the rule lets the file in; judging and reading must both agree with it.
    bool read;
  };
  const std::vector<Case> cases = {
      {"credential of another user", 0600, FileTrust::credential, true, false},
      {"configuration of another user", 0644, FileTrust::configuration, true, false},
      {"credential readable by others", 0644, FileTrust::credential, false, false},
      {"configuration writable by its group", 0664, FileTrust::configuration, false, false},
      {"sound credential", 0600, FileTrust::credential, false, true},
      {"sound configuration", 0644, FileTrust::configuration, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stranger && ::geteuid() != 0) {
      std::cout << "[ SKIPPED  ] " << c.name << ": giving a file to another user needs root\n";
      continue;
    }
    qn::testing::TempDir dir;
    const fs::path file = dir.write("agent.toml", "server_url = \"x\"\n");
    if (c.stranger) {
      ASSERT_EQ(::chown(file.c_str(), kStranger, kStranger), 0);
    }
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    // The watch starts after the file is written and given its mode, so the opening done by the
    // set-up is not counted.
    qn::testing::OpenWatch watch;
    ASSERT_TRUE(watch.watch(file));
    // Judging alone must leave the file unopened even when the verdict is good, which is why the
    // empty set is expected for every case here and only for the refused ones after the read.
    auto judged = qn::platform::judge_trusted_file(file, kName, c.trust);
    EXPECT_EQ(static_cast<bool>(judged), c.read);
    EXPECT_TRUE(watch.opened().empty());
    auto read = qn::platform::read_trusted_file(file, kName, c.trust);
    ASSERT_EQ(static_cast<bool>(read), c.read);
    if (c.read) {
      EXPECT_EQ(read->bytes, "server_url = \"x\"\n");
      // This also proves that the watch notices an open; without it, the empty sets expected
      // elsewhere would show nothing.
      EXPECT_EQ(watch.opened(), std::set<fs::path>{file});
    } else {
      EXPECT_EQ(read.error().fault, Fault::refused);
      EXPECT_TRUE(watch.opened().empty());
    }
  }
}

// The file is sound in both folders, so a refusal can only come from the way that leads to it.
TEST(TrustedFile, TheWayToTheFileIsJudgedToo) {
  qn::testing::TempDir dir;
  const fs::path open = dir.path() / "open";
  const fs::path sticky = dir.path() / "sticky";
  fs::create_directories(open);
  fs::create_directories(sticky);
  // create_directories is subject to the umask, so the write bits for others have to be set
  // afterwards. The two folders differ only in the sticky bit, 01000.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  for (const fs::path& folder : {open, sticky}) {
    // TempDir::write is given a path relative to its own folder, here "open/agent.toml" and then
    // "sticky/agent.toml".
    const fs::path file = dir.write(fs::relative(folder / "agent.toml", dir.path()).string(), "x = 1\n");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  }
  // A folder anyone may write: anyone may put another file in its place.
  auto refused = qn::platform::read_trusted_file(open / "agent.toml", kName, FileTrust::credential);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fault, Fault::refused);
  // rfind with position 0 finds the text only at the very start, so 0 means "begins with". The
  // message says "configuration file" although the trust asked is credential, because the noun
  // comes from kName.
  EXPECT_EQ(refused.error().message.rfind("folder " + open.string() + " above the configuration file " +
                                              (open / "agent.toml").string() + " is writable by others (mode 0777)",
                                          0),
            0u)
      << refused.error().message;
  // A sticky one (as /tmp) lets no one replace another's file.
  auto read = qn::platform::read_trusted_file(sticky / "agent.toml", kName, FileTrust::credential);
  EXPECT_TRUE(read) << read.error().message;

  // A link on the way that another user owns decides where the way leads.
  if (::geteuid() == 0) {
    // The link leads to the sticky folder, through which the same file has just been read, so only
    // the link's owner can be the cause of the refusal.
    const fs::path link = dir.path() / "link";
    fs::create_directory_symlink(sticky, link);
    // lchown changes the link itself; chown would follow it and give the sticky folder away
    // instead.
    ASSERT_EQ(::lchown(link.c_str(), kStranger, kStranger), 0);
    auto through = qn::platform::read_trusted_file(link / "agent.toml", kName, FileTrust::configuration);
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().fault, Fault::refused);
    // The phrase is searched for anywhere in the message, so what stands before it is left open.
    EXPECT_NE(through.error().message.find("through the symbolic link " + link.string() + ", which is owned by uid " +
                                           std::to_string(kStranger)),
              std::string::npos)
        << through.error().message;
  }
}

TEST(TrustedFile, AFileThatCannotBeReadIsUnreadableWithTheSystemsText) {
  qn::testing::TempDir dir;
  // The folder is there and only the file is missing, which must count as unreadable and not as a
  // breach of the rule.
  auto missing = qn::platform::read_trusted_file(dir.path() / "none.toml", kName, FileTrust::configuration);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().fault, Fault::unreadable);
  EXPECT_EQ(missing.error().error, ENOENT);
  // The whole message is compared: it holds the system's text and number, with neither the path
  // nor anything from kName.
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST(TrustedFile, ReadableByOthers) {
  qn::testing::TempDir dir;
  const fs::path file = dir.write("secrets.toml", "a = \"b\"\n");
  struct Case {
    unsigned mode;
    // The mode when group or others may read the file, otherwise empty.
    std::optional<std::uint32_t> seen;
  };
  // One read bit is enough: 0640 has only the group's and 0604 only the others'. 0622 lets both
  // write but neither read, so it gives nothing.
  for (const Case& c : {Case{0600, std::nullopt}, Case{0644, 0644u}, Case{0640, 0640u}, Case{0604, 0604u},
                        Case{0622, std::nullopt}}) {
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    // std::oct affects only how the mode is printed when the check fails.
    EXPECT_EQ(qn::platform::readable_by_others(file), c.seen) << std::oct << c.mode;
  }
  // A missing file gives the same empty answer as a private one, so an empty result does not prove
  // that the file exists.
  EXPECT_EQ(qn::platform::readable_by_others(dir.path() / "none"), std::nullopt);
  // Only a file that holds what it holds: not a device everyone reads.
  EXPECT_EQ(qn::platform::readable_by_others("/dev/zero"), std::nullopt);
}

}  // namespace
