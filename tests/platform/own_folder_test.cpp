// A folder of the agent's own: what another user could have written, and
// links where the agent's folders and files belong, are refused with a
// message that names the path and the mend; the folders it makes are private.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/own_folder.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"

namespace {

namespace fs = std::filesystem;
using qn::platform::OwnEntry;
using Kind = OwnEntry::Kind;

// The entries that the folder check is told about: two files and one folder, whose contents are
// judged as well. An entry that is missing is accepted, since a newly made empty folder passes
// with this list, and a name outside the list is not judged, as the "notes" link in the first test
// shows.
const OwnEntry kEntries[] = {{"state.json", Kind::file}, {"config.json", Kind::file}, {"results", Kind::folder}};

// Uses lstat, so a link is described by its own mode and not its target's. The mask 07777 keeps
// the sticky and set-id bits, so 01777 and 0777 stay apart. A path that cannot be looked at gives
// 0, the same as a mode of 0000.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void write(const fs::path& p, const std::string& bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before its mode is set. An existing file is emptied first.
  std::ofstream(p, std::ios::binary) << bytes;
  // The mode is set outright because the one the stream creates depends on the umask. A case that
  // wants another mode has to set it after this call.
  fs::permissions(p, fs::perms(0600));
}

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// shows that the file is there.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A state folder as the agent leaves it, in `top`, a folder of the test.
struct Folder {
  // Members are initialised in the order they are declared: top is built from tmp and dir from
  // top, so this order has to stay.
  qn::testing::TempDir tmp{"qn-own"};
  // A level between the temporary folder and the state folder. The cases loosen its mode, give it
  // away or put link targets in it without touching the temporary folder itself.
  fs::path top = tmp.path() / "top";
  fs::path dir = top / "state";
  Folder() {
    fs::create_directories(dir / "results");
    // Modes are set after creation, since the umask cuts what create_directories gives. 0755 lets
    // others read the folder above but not write to it, which the check accepts, so an unspoiled
    // Folder passes and a refusal comes from what the case changed.
    fs::permissions(top, fs::perms(0755));
    fs::permissions(dir, fs::perms(0700));
    fs::permissions(dir / "results", fs::perms(0700));
    write(dir / "state.json", "{}");
    write(dir / "config.json", "{}");
    write(dir / "results" / "1.result", "r");
  }
  qn::Result<void> check() const { return qn::platform::check_own_folder(dir, "state folder", kEntries); }
};

TEST(OwnFolder, WhatOthersCouldHaveWrittenAndLinksAreRefusedWithTheMend) {
  struct Case {
    std::string name;
    // Applied to a new Folder before the check. The expected text is a function too, because the
    // temporary path in the message is known only once that Folder exists.
    std::function<void(const Folder&)> spoil;
    std::function<std::string(const Folder&)> error;  // "": accepted
  };
  const std::vector<Case> cases = {
      {"as the agent leaves it", [](const Folder&) {}, [](const Folder&) { return ""; }},
      {"group and others may read", [](const Folder& f) { fs::permissions(f.dir, fs::perms(0755)); },
       [](const Folder&) { return ""; }},
      {"unknown entries are not the agent's business",
       [](const Folder& f) { fs::create_symlink("/etc/passwd", f.dir / "notes"); }, [](const Folder&) { return ""; }},
      {"world-writable folder", [](const Folder& f) { fs::permissions(f.dir, fs::perms(0777)); },
       [](const Folder& f) {
         // Mode 0777 opens the folder to its group as well, yet the message speaks of others: the
         // wider right is the one reported. The next case, 0770, gets the wording for the group.
         return "state folder " + f.dir.string() + " is writable by others (mode 0777); make it owner-only: chmod 700 " +
                f.dir.string();
       }},
      {"group-writable folder", [](const Folder& f) { fs::permissions(f.dir, fs::perms(0770)); },
       [](const Folder& f) {
         return "state folder " + f.dir.string() +
                " is writable by its group (mode 0770); make it owner-only: chmod 700 " + f.dir.string();
       }},
      {"the folder is a link",
       [](const Folder& f) {
         // The real folder keeps its contents and its mode under another name, so its target would
         // pass and the link alone is the reason for the refusal.
         fs::rename(f.dir, f.top / "real");
         fs::create_directory_symlink(f.top / "real", f.dir);
       },
       [](const Folder& f) {
         return "state folder " + f.dir.string() +
                " is a symbolic link, which the agent does not follow; name the folder it points to instead, or make "
                "it a folder of its own";
       }},
      {"the folder is a file",
       [](const Folder& f) {
         // The folder has to go first, because a file cannot be opened for writing where a
         // directory stands.
         fs::remove_all(f.dir);
         write(f.dir, "x");
       },
       [](const Folder& f) { return "state folder " + f.dir.string() + " is not a folder"; }},
      {"state.json is a link",
       [](const Folder& f) {
         fs::remove(f.dir / "state.json");
         // planted.json is never made, so the link leads nowhere. The refusal therefore has to
         // come from looking at the link itself; a check that followed it would find no file at
         // all.
         fs::create_symlink(f.top / "planted.json", f.dir / "state.json");
       },
       [](const Folder& f) {
         const auto p = (f.dir / "state.json").string();
         return p + " in the state folder is a symbolic link, which the agent does not follow; put the file itself "
                    "there, or remove the link: rm " + p;
       }},
      {"results is a link",
       [](const Folder& f) {
         fs::remove_all(f.dir / "results");
         // The target is a real folder, so a check that followed the link would find the kind it
         // expects and see nothing amiss.
         fs::create_directory(f.top / "elsewhere");
         fs::create_directory_symlink(f.top / "elsewhere", f.dir / "results");
       },
       [](const Folder& f) {
         const auto p = (f.dir / "results").string();
         return p + " in the state folder is a symbolic link, which the agent does not follow; put the folder itself "
                    "there, or remove the link: rm " + p;
       }},
      {"results is a file",
       [](const Folder& f) {
         fs::remove_all(f.dir / "results");
         write(f.dir / "results", "");
       },
       [](const Folder& f) {
         const auto p = (f.dir / "results").string();
         return p + " in the state folder is not a folder; remove it: rm " + p;
       }},
      {"state.json is a fifo",
       [](const Folder& f) {
         // mkfifo fails when the name exists, so the file is removed first. A plain open of a fifo
         // for reading waits for a writer, so a check that opened the entry before looking at its
         // kind would hang here.
         fs::remove(f.dir / "state.json");
         ASSERT_EQ(::mkfifo((f.dir / "state.json").c_str(), 0600), 0);
       },
       [](const Folder& f) {
         const auto p = (f.dir / "state.json").string();
         return p + " in the state folder is not a regular file; remove it: rm " + p;
       }},
      {"config.json writable by its group", [](const Folder& f) { fs::permissions(f.dir / "config.json", fs::perms(0620)); },
       [](const Folder& f) {
         // Of 0620 the group's write bit (020) is what is refused. The mend is 600 for a file,
         // where a folder is told 700, because a folder needs the owner's execute bit to be
         // entered.
         const auto p = (f.dir / "config.json").string();
         return p + " in the state folder is writable by its group (mode 0620); make it owner-only: chmod 600 " + p;
       }},
      {"a report writable by others",
       [](const Folder& f) { fs::permissions(f.dir / "results" / "1.result", fs::perms(0666)); },
       [](const Folder& f) {
         // 1.result is not named in kEntries: it is judged because it lies in a listed folder. The
         // same holds for 2.result in the next case.
         const auto p = (f.dir / "results" / "1.result").string();
         return p + " in the state folder is writable by others (mode 0666); make it owner-only: chmod 600 " + p;
       }},
      {"a link among the reports",
       [](const Folder& f) { fs::create_symlink(f.top / "planted", f.dir / "results" / "2.result"); },
       [](const Folder& f) {
         const auto p = (f.dir / "results" / "2.result").string();
         return p + " in the state folder is a symbolic link, which the agent does not follow; put the file itself "
                    "there, or remove the link: rm " + p;
       }},
      {"results writable by others", [](const Folder& f) { fs::permissions(f.dir / "results", fs::perms(0777)); },
       [](const Folder& f) {
         const auto p = (f.dir / "results").string();
         return p + " in the state folder is writable by others (mode 0777); make it owner-only: chmod 700 " + p;
       }},
      {"a folder above writable by others", [](const Folder& f) { fs::permissions(f.top, fs::perms(0777)); },
       [](const Folder& f) {
         // The mend takes away just the others' write bit and not the rest of the mode, as this
         // folder may serve other users too. With the sticky bit added (01777, the next case) it
         // is accepted, since there others cannot rename or remove entries that are not theirs.
         return "folder " + f.top.string() + " above the state folder " + f.dir.string() +
                " is writable by others (mode 0777), so anyone could replace the state folder; remove that right "
                "(chmod o-w " + f.top.string() + ") or choose a state folder elsewhere";
       }},
      {"a sticky folder above, as /tmp", [](const Folder& f) { fs::permissions(f.top, fs::perms(01777)); },
       [](const Folder&) { return ""; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a folder of its own, so what one case spoils cannot reach the next.
    Folder f;
    c.spoil(f);
    const auto r = f.check();
    const std::string want = c.error(f);
    if (want.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      // The error may be read only after a failure, so this has to stop the test and not merely
      // note the mismatch. The text is then compared whole, so a change of wording in the code has
      // to be made here too.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, want);
    }
  }
}

// A link in the folder's place is refused however the folder is written: a
// final "/" or "/." would make the system follow the link before the last
// name is looked at.
TEST(OwnFolder, ALinkInItsPlaceIsRefusedHoweverTheFolderIsWritten) {
  Folder f;
  fs::rename(f.dir, f.top / "real");
  // The link belongs to the user running the test, so its owner is no ground for refusal; being a
  // link in the folder's place is.
  fs::create_directory_symlink(f.top / "real", f.dir);
  const std::string named = f.dir.string();
  // Built from the path without an ending and expected for all four spellings, so the message has
  // to name the folder with the final "/", "/." or "//" taken off.
  const std::string link_text = "state folder " + named + " is a symbolic link, which the agent does not follow";
  for (const std::string& written : {named, named + "/", named + "/.", named + "//"}) {
    SCOPED_TRACE(written);
    const auto checked = qn::platform::check_own_folder(written, "state folder", kEntries);
    ASSERT_FALSE(checked);
    // rfind with position 0 looks at the start of the text alone: 0 means that the message begins
    // with link_text, and what follows it is left open.
    EXPECT_EQ(checked.error().message.rfind(link_text, 0), 0u) << checked.error().message;
    // Opening the folder has to refuse the link in the same words as the check, although it is
    // given no list of entries.
    const auto opened = qn::platform::open_checked_folder(written, "state folder");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message.rfind(link_text, 0), 0u) << opened.error().message;
  }
}

TEST(OwnFolder, AFolderAboveIsJudgedWhereALinkLeads) {
  // The path goes through a link into a folder anyone may write: the folder
  // at the end of the link is what a stranger could swap.
  Folder f;
  const fs::path open_dir = f.tmp.path() / "open";
  fs::create_directories(open_dir / "inner");
  fs::permissions(open_dir, fs::perms(0777));
  // The path as written is top/via/state, but it leads to open/inner/state. top stays at 0755 and
  // "open" is not in the written path, so "open" is found only by walking the folders where the
  // link leads.
  fs::create_directory_symlink(open_dir / "inner", f.top / "via");
  const fs::path dir = f.top / "via" / "state";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms(0700));
  const auto r = qn::platform::check_own_folder(dir, "state folder", kEntries);
  ASSERT_FALSE(r);
  // The message names the folder at fault by its real path, and the state folder by the path it
  // was given.
  EXPECT_EQ(r.error().message.rfind("folder " + open_dir.string() + " above the state folder " + dir.string() +
                                        " is writable by others (mode 0777)",
                                    0),
            0u)
      << r.error().message;
}

TEST(OwnFolder, ForeignOwnersAreRefused) {
  // Besides giving files away, the expected messages need root: they hold "this user (0)", the uid
  // of the one who runs the check.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user (uid 65534) needs root";
  struct Case {
    std::string name;
    std::function<fs::path(const Folder&)> given;  // the path given to uid 65534
    std::function<std::string(const Folder&)> error;
  };
  const std::vector<Case> cases = {
      {"the folder", [](const Folder& f) { return f.dir; },
       [](const Folder& f) {
         const auto p = f.dir.string();
         // For the folder the mend covers its contents (rm -r, chown -R); for a single file, in
         // the cases below, it is plain rm and chown.
         return "state folder " + p + " is owned by uid 65534, not by this user (0); check what is in it, then remove "
                "it (rm -r " + p + ") or give it to this user (chown -R 0 " + p + ")";
       }},
      {"config.json", [](const Folder& f) { return f.dir / "config.json"; },
       [](const Folder& f) {
         const auto p = (f.dir / "config.json").string();
         return p + " in the state folder is owned by uid 65534, not by this user (0); check it, then remove it (rm " +
                p + ") or give it to this user (chown 0 " + p + ")";
       }},
      {"a report", [](const Folder& f) { return f.dir / "results" / "1.result"; },
       [](const Folder& f) {
         const auto p = (f.dir / "results" / "1.result").string();
         return p + " in the state folder is owned by uid 65534, not by this user (0); check it, then remove it (rm " +
                p + ") or give it to this user (chown 0 " + p + ")";
       }},
      {"a folder above", [](const Folder& f) { return f.top; },
       [](const Folder& f) {
         return "folder " + f.top.string() + " above the state folder " + f.dir.string() +
                " is owned by uid 65534, neither root nor this user (0), so its owner could replace the state folder; "
                "choose a state folder elsewhere";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    // One path changes owner and everything else stays root's, so the message has to point at
    // exactly that path.
    ASSERT_EQ(::lchown(c.given(f).c_str(), 65534, 65534), 0);
    const auto r = f.check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error(f));
  }
}

// The way to a state folder through symbolic links: a link is followed only
// when root or the agent's own user owns it, wherever it lies (in a sticky
// folder as /tmp too), and nothing is made through one that is refused.
TEST(OwnFolder, LinksOfAnotherUserOnTheWayAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "a link owned by another account needs root to make";
  qn::testing::TestAccount other("qntownlink");
  ASSERT_TRUE(other) << "useradd failed for " << other.name();
  // The refusal of a link gives the uid and the account's name, so the owner has to be a real
  // account. The refusal of a folder above gives the bare uid.
  const std::string owner = "uid " + std::to_string(other.uid()) + " (" + other.name() + ")";
  // dir is the path as given and link is the link at fault. They are separate because the link
  // need not lie on the written path: it can be met while following another one.
  auto refusal = [&](const fs::path& dir, const fs::path& link) {
    return "state folder " + dir.string() + " is reached through the symbolic link " + link.string() +
           ", which is owned by " + owner +
           ", neither root nor this user (0), so its owner decides where it leads; name the folder itself, on a path "
           "without links of other users";
  };
  // sticky: root's, anyone may add to it (as /tmp); plain: root's, 0755;
  // theirs: the other account's own sticky folder; target/state: the folder.
  struct Layout {
    Folder f;  // f.dir is top/state: the real state folder
    fs::path sticky = f.tmp.path() / "sticky";
    fs::path plain = f.tmp.path() / "plain";
    fs::path theirs = f.tmp.path() / "theirs";
    Layout() {
      // This folder lies above all the others, so its mode is set to one that passes whatever the
      // temporary folder was made with.
      fs::permissions(f.tmp.path(), fs::perms(0755));
      for (const fs::path& p : {sticky, plain, theirs}) fs::create_directory(p);
      fs::permissions(sticky, fs::perms(01777));
      fs::permissions(plain, fs::perms(0755));
      // Still root's at this point; the case that needs it to be the other account's gives it away
      // itself.
      fs::permissions(theirs, fs::perms(01777));
    }
    // A link at `at` to `to`, owned by `uid`.
    void link(const fs::path& at, const fs::path& to, std::uint32_t uid) const {
      fs::create_directory_symlink(to, at);
      // lchown changes the link itself. chown would follow it and give the target away, and the
      // case would then be refused for a foreign folder instead of a foreign link.
      ASSERT_EQ(::lchown(at.c_str(), uid, uid), 0);
    }
  };
  struct Case {
    std::string name;
    std::function<fs::path(const Layout&)> dir;       // the state folder as given, after making links
    std::function<std::string(const Layout&)> error;  // "": accepted
  };
  const std::uint32_t them = other.uid();
  const std::vector<Case> cases = {
      {"root's link in a sticky folder",
       [](const Layout& l) {
         l.link(l.sticky / "via", l.f.top, 0);
         return l.sticky / "via" / "state";
       },
       [](const Layout&) { return ""; }},
      {"root's link with a relative target",
       [](const Layout& l) {
         // A relative target is read from the folder that holds the link: sticky/../top is top, so
         // this reaches the same state folder as the case before. Read from the working directory
         // it would lead elsewhere.
         l.link(l.sticky / "via", fs::path("..") / "top", 0);
         return l.sticky / "via" / "state";
       },
       [](const Layout&) { return ""; }},
      {"another user's link in a sticky folder",
       [them](const Layout& l) {
         l.link(l.sticky / "via", l.f.top, them);
         return l.sticky / "via" / "state";
       },
       [&](const Layout& l) { return refusal(l.sticky / "via" / "state", l.sticky / "via"); }},
      {"another user's link in root's folder",
       [them](const Layout& l) {
         // The folder around the link is plain 0755 and root's, so the link's owner alone decides,
         // sticky folder or not.
         l.link(l.plain / "via", l.f.top, them);
         return l.plain / "via" / "state";
       },
       [&](const Layout& l) { return refusal(l.plain / "via" / "state", l.plain / "via"); }},
      {"the folder itself is another user's link",
       [them](const Layout& l) {
         // Here the link is the last name of the path, and the expected text is still the one
         // about its owner, not the general one for a link in the folder's place.
         l.link(l.sticky / "state", l.f.dir, them);
         return l.sticky / "state";
       },
       [&](const Layout& l) { return refusal(l.sticky / "state", l.sticky / "state"); }},
      {"root's link that leads through another user's link",
       [them](const Layout& l) {
         l.link(l.sticky / "theirs", l.f.top, them);
         // plain/mine is root's and may be followed, but it leads to sticky/theirs, which is the
         // other user's. The owner is checked at each step, and the message names the second link
         // though the given path does not contain it.
         l.link(l.plain / "mine", l.sticky / "theirs", 0);
         return l.plain / "mine" / "state";
       },
       [&](const Layout& l) { return refusal(l.plain / "mine" / "state", l.sticky / "theirs"); }},
      {"another user's link with a relative target",
       [them](const Layout& l) {
         l.link(l.sticky / "via", fs::path("..") / "top", them);
         return l.sticky / "via" / "state";
       },
       [&](const Layout& l) { return refusal(l.sticky / "via" / "state", l.sticky / "via"); }},
      {"another user's link in that user's own sticky folder",
       [them](const Layout& l) {
         // EXPECT and not ASSERT, because the lambda returns a path and ASSERT works only in
         // functions that return void.
         EXPECT_EQ(::chown(l.theirs.c_str(), them, them), 0);
         l.link(l.theirs / "via", l.f.top, them);
         return l.theirs / "via" / "state";
       },
       [&](const Layout& l) {
         // Both the folder and the link in it belong to the other user. The folder comes first on
         // the way, so it is the one reported.
         return "folder " + l.theirs.string() + " above the state folder " + (l.theirs / "via" / "state").string() +
                " is owned by uid " + std::to_string(them) + ", neither root nor this user (0), so its owner could "
                "replace the state folder; choose a state folder elsewhere";
       }},
      {"links that lead to each other",
       [](const Layout& l) {
         // Each link leads to the other and both are root's, so ownership lets them pass. The walk
         // has to end by itself with ELOOP, which is error 40 on Linux. The first link is made
         // before its target exists, which symlink allows.
         l.link(l.plain / "a", l.plain / "b", 0);
         l.link(l.plain / "b", l.plain / "a", 0);
         return l.plain / "a" / "state";
       },
       [](const Layout& l) {
         return "state folder " + (l.plain / "a" / "state").string() +
                " cannot be checked: Too many levels of symbolic links (os error 40)";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    // Has to run before the check, since this call also makes the links.
    const fs::path dir = c.dir(l);
    const auto r = qn::platform::check_own_folder(dir, "state folder", kEntries);
    const std::string want = c.error(l);
    if (want.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, want);
    }
  }

  // Nothing is made through a refused link: the state folder that is not
  // there yet stays away from where the link leads.
  Layout l;
  l.link(l.sticky / "via", l.f.top, them);
  // Neither "new" nor "state" exists, so the path has to be refused at the link, before the first
  // missing folder is made.
  const auto made = qn::platform::make_private_dir(l.sticky / "via" / "new" / "state");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message,
            (l.sticky / "via" / "new" / "state").string() + " is reached through the symbolic link " +
                (l.sticky / "via").string() + ", which is owned by " + owner +
                ", neither root nor this user (0), so its owner decides where it leads; name the folder itself, on "
                "a path without links of other users");
  // "new" would be the first folder made, so its absence shows that the refusal left nothing half
  // done.
  EXPECT_FALSE(fs::exists(l.f.top / "new"));
  // Through root's own link it is made where the link leads.
  l.link(l.sticky / "mine", l.f.top, 0);
  ASSERT_TRUE(qn::platform::make_private_dir(l.sticky / "mine" / "new" / "state"));
  EXPECT_EQ(mode_of(l.f.top / "new" / "state"), 0700u);
}

TEST(OwnFolder, MadeFoldersArePrivateAndALinkIsLeftForTheCheck) {
  qn::testing::TempDir tmp("qn-own");
  // What the folders get is the code's choice, not the umask's: neither one
  // that opens them nor one that takes their owner's rights.
  for (const ::mode_t mask : {0000, 0277}) {
    // 0000 takes nothing away and would show a mode left too open. 0277 takes the owner's write
    // right: a plain mkdir with 0755 would give 0500, in which an ordinary user could not make the
    // next folder down.
    SCOPED_TRACE(mask);
    for (const std::uint32_t parents : {0755u, 0700u}) {
      // The numbers are printed in decimal: mask 0277 with parents 0755 gives "top-191-493". Each
      // pair has its own tree, so all its folders are newly made.
      const fs::path top = tmp.path() / ("top-" + std::to_string(mask) + "-" + std::to_string(parents));
      const fs::path dir = top / "a" / "b" / "state";
      // The umask belongs to the whole process, so it is changed for this one call and put back
      // before an assertion can leave the test.
      const auto old = ::umask(mask);
      const auto made = qn::platform::make_private_dir(dir, parents);
      ::umask(old);
      ASSERT_TRUE(made) << made.error().message;
      // The parents argument sets the mode of the missing folders on the way, while the last
      // folder is 0700 with either value.
      EXPECT_EQ(mode_of(top), parents);
      EXPECT_EQ(mode_of(top / "a" / "b"), parents);
      EXPECT_EQ(mode_of(dir), 0700u);
    }
  }
  const fs::path dir = tmp.path() / "a" / "b" / "state";
  ASSERT_TRUE(qn::platform::make_private_dir(dir));
  // The new folder is empty, so this also shows that the listed entries may be absent.
  EXPECT_TRUE(qn::platform::check_own_folder(dir, "state folder", kEntries));

  fs::create_directory(tmp.path() / "target");
  fs::create_directory_symlink(tmp.path() / "target", tmp.path() / "link");
  // A link already in the folder's place counts as success here and is left as it is. Refusing it
  // is up to check_own_folder, so a caller has to run that check after making the folder.
  ASSERT_TRUE(qn::platform::make_private_dir(tmp.path() / "link"));
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "link"));
  EXPECT_FALSE(qn::platform::check_own_folder(tmp.path() / "link", "state folder", kEntries));
}

}  // namespace

// A file that a user names for the agent to write (a screenshot): written
// only in a folder that passes the way's check, never through a link, never
// over another user's file, and owner-only. As root, with a second account
// of the test's own to own the links, files and folders another user could
// have put there.
TEST(CheckedFile, WrittenOnlyWhereNoOtherUserDecidesAndOwnerOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "files and links of another account need root to make";
  qn::testing::TestAccount other("qntownfile");
  ASSERT_TRUE(other) << other.error();
  const std::uint32_t them = other.uid();
  const std::string who = "uid " + std::to_string(them) + " (" + other.name() + ")";

  // sticky: root's, anyone may add to it (as /tmp); open: root's, anyone may
  // write, not sticky; theirs: the other account's own folder; mine: root's.
  // secret: a file of root's elsewhere that a link could lead to.
  struct Layout {
    qn::testing::TempDir tmp{"qn-file"};
    fs::path sticky = tmp.path() / "sticky";
    fs::path open = tmp.path() / "open";
    fs::path theirs = tmp.path() / "theirs";
    fs::path mine = tmp.path() / "mine";
    fs::path secret = tmp.path() / "secret";
    Layout() {
      fs::permissions(tmp.path(), fs::perms(0755));
      for (const fs::path& p : {sticky, open, theirs, mine}) fs::create_directory(p);
      fs::permissions(sticky, fs::perms(01777));
      fs::permissions(open, fs::perms(0777));
      fs::permissions(theirs, fs::perms(0755));
      fs::permissions(mine, fs::perms(0755));
      // The contents are compared after each refused write, to show that nothing was written
      // through a link.
      write(secret, "root's own");
    }
    // Gives away the link itself and not its target, so a link to secret leaves secret root's.
    static void give(const fs::path& p, std::uint32_t uid) { ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0); }
  };
  struct Case {
    std::string name;
    // Puts what is there before the write; the path to write.
    std::function<fs::path(const Layout&)> given;
    std::function<std::string(const Layout&, const fs::path&)> error;  // "": written
  };
  const std::vector<Case> cases = {
      {"a new file in root's folder",
       [](const Layout& l) { return l.mine / "shot.png"; }, [](const Layout&, const fs::path&) { return ""; }},
      {"a new file in a sticky folder",
       [](const Layout& l) { return l.sticky / "shot.png"; }, [](const Layout&, const fs::path&) { return ""; }},
      {"this user's file open to others is replaced",
       [](const Layout& l) {
         write(l.mine / "shot.png", "old picture");
         // The old mode is wide open so that the 0600 expected afterwards cannot have been carried
         // over from the file that was there.
         fs::permissions(l.mine / "shot.png", fs::perms(0666));
         return l.mine / "shot.png";
       },
       [](const Layout&, const fs::path&) { return ""; }},
      {"a relative path",
       [](const Layout& l) {
         // Changes the working directory of the whole process; the loop below puts it back right
         // after the write.
         fs::current_path(l.mine);
         return fs::path("shot.png");
       },
       [](const Layout&, const fs::path&) { return ""; }},
      {"another user's link to root's file in a sticky folder",
       [them](const Layout& l) {
         fs::create_symlink(l.secret, l.sticky / "shot.png");
         Layout::give(l.sticky / "shot.png", them);
         return l.sticky / "shot.png";
       },
       [](const Layout&, const fs::path& p) {
         return "screenshot " + p.string() + " is a symbolic link, which the agent does not follow; remove it (rm " +
                p.string() + ") or name another file";
       }},
      {"root's own link to root's file",
       [](const Layout& l) {
         // A link of root's own is followed when it is a folder on the way, but not in the file's
         // place: there the owner makes no difference.
         fs::create_symlink(l.secret, l.mine / "shot.png");
         return l.mine / "shot.png";
       },
       [](const Layout&, const fs::path& p) {
         return "screenshot " + p.string() + " is a symbolic link, which the agent does not follow; remove it (rm " +
                p.string() + ") or name another file";
       }},
      {"another user's file in a sticky folder",
       [them](const Layout& l) {
         write(l.sticky / "shot.png", "hers");
         fs::permissions(l.sticky / "shot.png", fs::perms(0644));
         Layout::give(l.sticky / "shot.png", them);
         return l.sticky / "shot.png";
       },
       [&who](const Layout&, const fs::path& p) {
         return "screenshot " + p.string() + " is owned by " + who +
                ", not by this user (0), and is left as it is; name another file";
       }},
      {"a folder others may write, not sticky",
       [](const Layout& l) { return l.open / "shot.png"; },
       [](const Layout& l, const fs::path& p) {
         return "folder " + l.open.string() + " above the screenshot " + p.string() +
                " is writable by others (mode 0777), so anyone could replace the screenshot; remove that right "
                "(chmod o-w " + l.open.string() + ") or choose a screenshot elsewhere";
       }},
      {"another user's folder",
       [them](const Layout& l) {
         Layout::give(l.theirs, them);
         return l.theirs / "shot.png";
       },
       [&](const Layout& l, const fs::path& p) {
         return "folder " + l.theirs.string() + " above the screenshot " + p.string() + " is owned by uid " +
                std::to_string(them) + ", neither root nor this user (0), so its owner could replace the screenshot; "
                "choose a screenshot elsewhere";
       }},
      {"a folder reached through another user's link",
       [them](const Layout& l) {
         // The link leads to root's own 0755 folder, where a write is accepted in the first case,
         // so the link's owner is the only ground for refusal.
         fs::create_directory_symlink(l.mine, l.sticky / "via");
         Layout::give(l.sticky / "via", them);
         return l.sticky / "via" / "shot.png";
       },
       [&](const Layout& l, const fs::path& p) {
         return "screenshot " + p.string() + " is reached through the symbolic link " + (l.sticky / "via").string() +
                ", which is owned by " + who +
                ", neither root nor this user (0), so its owner decides where it leads; name the folder itself, on a "
                "path without links of other users";
       }},
      {"a folder in the file's place",
       [](const Layout& l) {
         fs::create_directory(l.mine / "shot.png");
         return l.mine / "shot.png";
       },
       [](const Layout&, const fs::path& p) { return "screenshot " + p.string() + " is not a regular file; name another file"; }},
      {"a name that is no file's",
       [](const Layout& l) { return l.mine / "."; },
       [](const Layout& l, const fs::path&) { return "screenshot " + l.mine.string() + "/ is not a file name"; }},
  };
  const fs::path cwd = fs::current_path();
  const ::mode_t umask_was = ::umask(0);  // a plain creat would give 0666
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    const fs::path given = c.given(l);
    // Has to be worked out while the case's working directory still holds, or "shot.png" would
    // stand for another place. fs::absolute does not resolve links, so a link in the file's place
    // is still seen as one.
    const fs::path whole = fs::absolute(given);
    // What the write must leave alone when refused.
    const bool was_there = fs::exists(fs::symlink_status(whole));
    // symlink_status does not follow links, so a link is not taken for a regular file and its
    // target's contents are not recorded as its own.
    const std::string before = fs::is_regular_file(fs::symlink_status(whole)) ? read_text(whole) : "";
    // Stays zero when nothing is there; it is compared further down only if was_there is set.
    struct stat st_before {};
    (void)::lstat(whole.c_str(), &st_before);

    const auto r = qn::platform::write_checked_file(given, "screenshot", "PNG bytes");
    // Put back before the assertions, which may end the test, and before the Layout that holds the
    // folder goes.
    fs::current_path(cwd);
    const std::string want = c.error(l, whole);
    if (want.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(read_text(whole), "PNG bytes");
      // The umask is 0 here, so the code itself has to ask for 0600; nothing else would narrow the
      // mode.
      EXPECT_EQ(mode_of(whole), 0600u);
      struct stat st {};
      ASSERT_EQ(::lstat(whole.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, want);
      EXPECT_EQ(read_text(l.secret), "root's own");
      struct stat st_after {};
      if (was_there) {
        ASSERT_EQ(::lstat(whole.c_str(), &st_after), 0);
        // The same inode shows that the entry was not removed and made again, which equal contents
        // alone could not tell.
        EXPECT_EQ(st_after.st_ino, st_before.st_ino) << "what was there is left in place";
        EXPECT_EQ(st_after.st_uid, st_before.st_uid);
        EXPECT_EQ(st_after.st_mode, st_before.st_mode);
        // A link is not read here, because read_text would follow it to the target.
        if (S_ISREG(st_after.st_mode)) {
          EXPECT_EQ(read_text(whole), before);
        }
      } else {
        // lstat has to fail, so even a link that leads nowhere would count as something made.
        EXPECT_NE(::lstat(whole.c_str(), &st_after), 0) << "nothing is made where it is refused";
      }
    }
  }
  ::umask(umask_was);
}
