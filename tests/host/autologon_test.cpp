// The display manager's automatic login: finding the manager, the key edits
// in its files and their undoing, and the record kept to undo them.
#include "host/autologon.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace al = qn::host::autologon;

// Runs the autologon functions on small texts and temporary folder trees and compares results in
// full, error messages included. An edit returns the new text together with a change, and that
// change is what the undo later works from. The record tests render a Restore to text and parse it
// back, since parsing is where a record is accepted or refused. The tables pair an input with its
// expected result, and the loops name the running case through SCOPED_TRACE.
struct EditCase {
  std::string name;
  std::string text;
  std::string section, key, value;
  std::string expected;
};

// Each edit sets the key as asked, keeps every other line, and its undo
// gives the text back byte for byte.
TEST(AutologonKeys, SetKeepsTheRestAndUndoGivesTheTextBack) {
  // The rows also fix what the change has to remember. Replacing "k=old\r\n" gives "k=v\n", so the
  // carriage return must come back from the change; "[t]\na=b" gains a line end that the undo has
  // to take away again; and a section added to an empty file must vanish with its key.
  const std::vector<EditCase> cases = {
      {"a set key is replaced, its old spacing gone", "[daemon]\nAutomaticLogin = bob\n[x]\n", "daemon",
       "AutomaticLogin", "alice", "[daemon]\nAutomaticLogin=alice\n[x]\n"},
      {"the last line of a key set twice is the one that counts", "[s]\nk=1\n#c\nk=2\n", "s", "k", "v",
       "[s]\nk=1\n#c\nk=v\n"},
      {"a commented key is not the key: added after the section's last line", "[s]\n#k=old\n\n[t]\nk=other\n", "s",
       "k", "v", "[s]\n#k=old\nk=v\n\n[t]\nk=other\n"},
      {"a semicolon comment neither", "[s]\n; k=old\n", "s", "k", "v", "[s]\n; k=old\nk=v\n"},
      {"the same key in another section is left alone", "[t]\nk=other\n", "s", "k", "v",
       "[t]\nk=other\n[s]\nk=v\n"},
      {"no line end at the end", "[t]\na=b", "s", "k", "v", "[t]\na=b\n[s]\nk=v\n"},
      {"an empty file", "", "Seat:*", "autologin-user", "alice", "[Seat:*]\nautologin-user=alice\n"},
      {"carriage returns stay", "[s]\r\nk=old\r\nx=y\r\n", "s", "k", "v", "[s]\r\nk=v\nx=y\r\n"},
      {"a header with blanks around it", "  [s]  \n", "s", "k", "v", "  [s]  \nk=v\n"},
      {"an empty section", "[s]\n[t]\n", "s", "k", "v", "[s]\nk=v\n[t]\n"},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    const al::Edited e = al::set_key(c.text, c.section, c.key, c.value);
    EXPECT_EQ(e.text, c.expected);
    // Reading back must agree with writing: with k=1 left in place above k=v, the lookup has to
    // answer v, the last one.
    EXPECT_EQ(al::key_value(e.text, c.section, c.key), c.value);
    // The undo gets the edited text and the change, never the original, so whatever the edit
    // dropped must be held in the change.
    EXPECT_EQ(al::undo_key(e.text, e.change), c.text);
  }
}

TEST(AutologonKeys, UndoKeepsWhatOthersChangedSince) {
  const std::string original = "[daemon]\nAutomaticLogin=bob\n\n[security]\n";
  // This key is not set yet, so it is added after AutomaticLogin=bob, ahead of the blank line; the
  // next edit then replaces bob's line in that text.
  al::Edited first = al::set_key(original, "daemon", "AutomaticLoginEnable", "true");
  al::Edited second = al::set_key(first.text, "daemon", "AutomaticLogin", "alice");
  // Someone adds a key of their own, and a section, after the install.
  std::string changed = second.text;
  // The new line lands between the blank line and [security], so it still belongs to [daemon], the
  // section being undone.
  changed.insert(changed.find("[security]"), "WaylandEnable=false\n");
  changed += "[debug]\nEnable=true\n";
  // Undone newest first: the second change was made on a text that already held the first one's
  // line.
  std::string undone = al::undo_key(changed, second.change);
  undone = al::undo_key(undone, first.change);
  EXPECT_EQ(undone, "[daemon]\nAutomaticLogin=bob\n\nWaylandEnable=false\n[security]\n[debug]\nEnable=true\n");

  // A section that was added keeps its header once others put keys in it.
  al::Edited added = al::set_key("[x]\n", "Autologin", "User", "alice");
  // The text before the undo is [x], [Autologin], User=alice, Session=plasma. Taking the header
  // away with User would move Session into [x].
  EXPECT_EQ(al::undo_key(added.text + "Session=plasma\n", added.change), "[x]\n[Autologin]\nSession=plasma\n");
}

TEST(AutologonKeys, NamesTheConfigurationsCanHold) {
  // A trailing dollar sign and bytes outside ASCII are accepted, so the check cannot be a plain
  // list of ASCII letters and digits.
  for (const char* ok : {"alice", "a.b-c_d", "user$", "Émile"}) EXPECT_TRUE(al::fits_config(ok)) << ok;
  // The empty name, blanks, control characters and the signs that configuration syntax uses are
  // refused. A name with a line end, for one, would spill onto a second line of the file.
  for (const char* bad : {"", "a b", "a=b", "a#b", "a;b", "[a]", "a\\b", "a\"b", "a\nb", "a\tb", "a\x7f"}) {
    EXPECT_FALSE(al::fits_config(bad)) << bad;
  }
}

// ---------------------------------------------------------------------------
// Which display manager

struct DetectCase {
  std::string name;
  std::map<std::string, std::string> files;  // "LINK x": a link to x
  // Empty when detection must fail; error then holds the whole message.
  std::optional<al::Manager> found;
  std::string error;
};

TEST(AutologonDetect, TheLinkThenDebiansChoiceThenTheOnlyConfiguration) {
  const std::string unit = "etc/systemd/system/display-manager.service";
  const std::string supported = " (autologon supports GDM, LightDM and SDDM)";
  const std::vector<DetectCase> cases = {
      {"gdm3.service", {{unit, "LINK /lib/systemd/system/gdm3.service"}}, al::Manager::gdm, ""},
      {"gdm.service", {{unit, "LINK /usr/lib/systemd/system/gdm.service"}}, al::Manager::gdm, ""},
      {"lightdm.service, relative", {{unit, "LINK lightdm.service"}}, al::Manager::lightdm, ""},
      {"sddm.service", {{unit, "LINK /lib/systemd/system/sddm.service"}}, al::Manager::sddm, ""},
      {"the link wins over other configurations",
       {{unit, "LINK /lib/systemd/system/sddm.service"}, {"etc/gdm3/daemon.conf", ""}, {"etc/lightdm/lightdm.conf", ""}},
       al::Manager::sddm, ""},
      {"an unknown unit",
       {{unit, "LINK /lib/systemd/system/xdm.service"}, {"etc/gdm3/daemon.conf", ""}},
       std::nullopt,
       "autologon: display-manager.service starts xdm.service, a display manager it cannot set up" + supported},
      {"Debian's choice", {{"etc/X11/default-display-manager", "/usr/sbin/lightdm\n"}, {"etc/sddm.conf", ""}},
       al::Manager::lightdm, ""},
      {"Debian's choice of another", {{"etc/X11/default-display-manager", "/usr/bin/slim\n"}}, std::nullopt,
       "autologon: the display manager slim cannot be set up" + supported},
      {"GDM's file alone", {{"etc/gdm/custom.conf", ""}}, al::Manager::gdm, ""},
      {"LightDM's drop-ins alone", {{"etc/lightdm/lightdm.conf.d/a.conf", ""}}, al::Manager::lightdm, ""},
      {"SDDM's drop-ins alone", {{"etc/sddm.conf.d/a.conf", ""}}, al::Manager::sddm, ""},
      {"none", {{"etc/hostname", "h\n"}}, std::nullopt, "autologon: no display manager found" + supported},
      {"two configured, nothing says which",
       {{"etc/gdm3/daemon.conf", ""}, {"etc/sddm.conf", ""}},
       std::nullopt,
       "autologon: GDM and SDDM are all configured and no display-manager.service says which one runs" + supported},
  };
  for (const DetectCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case, so that no configuration left by an earlier one counts as a
    // second manager.
    qn::testing::TempDir root("qn-autologon");
    for (const auto& [name, text] : c.files) {
      const fs::path p = root.path() / name;
      // Needed for links too: create_symlink does not make the folders above the link.
      fs::create_directories(p.parent_path());
      if (text.rfind("LINK ", 0) == 0) {
        // Drops the five characters of "LINK ". The target is not created under the root, so
        // detection has to go by the name the link holds, not by the file behind it.
        fs::create_symlink(text.substr(5), p);
      } else {
        root.write(name, text);
      }
    }
    auto found = al::detect(root.path());
    if (c.found) {
      // A failed ASSERT leaves the whole test, so found is not read without a value, and the later
      // cases do not run.
      ASSERT_TRUE(found) << found.error().message;
      EXPECT_EQ(*found, *c.found);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message, c.error);
    }
  }
}

// ---------------------------------------------------------------------------
// The record kept to undo

TEST(AutologonRestore, RoundTripsAnyBytesAndRefusesPathsOutsideTheRoot) {
  al::Restore r;
  r.manager = al::Manager::lightdm;
  al::FileChange f;
  f.path = "etc/lightdm/lightdm.conf";
  // The length is given because the text holds a zero byte: built from the bare literal, the
  // string would end after 17 of its 21 bytes. The byte 0xff is not valid UTF-8, so the record
  // must carry more than plain text.
  f.keys.push_back({"Seat:*", "autologin-user", std::string("autologin-user=b\xff\x00ob\r", 21), false, false});
  // The same key again, now with no previous line and both flags set: no previous line must stay
  // distinct from an empty one, and repeated entries must keep their order.
  f.keys.push_back({"Seat:*", "autologin-user", std::nullopt, true, true});
  r.files.push_back(f);
  r.files.push_back({"etc/lightdm/lightdm.conf.d/90-quarnel-autologon.conf", true, true, {}});
  auto parsed = al::parse_restore(al::render_restore(r));
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(*parsed, r);

  // An absolute path, one that climbs out with "..", and an empty one.
  for (const char* path : {"/etc/gdm3/daemon.conf", "etc/../../x", ""}) {
    al::Restore bad;
    bad.files.push_back({path, false, false, {}});
    auto refused = al::parse_restore(al::render_restore(bad));
    EXPECT_FALSE(refused) << path;
  }
  // An unknown manager name is refused even when no files are listed.
  EXPECT_FALSE(al::parse_restore("{\"manager\":\"xdm\",\"files\":[]}"));

  // Only the files autologon writes for the manager, the keys it sets and
  // lines that set them: what uninstall gives back can change nothing else.
  struct Case {
    al::Manager manager;
    std::string path;
    std::string section, key;
    // The whole line as it stood, key included; nullopt when the key was not set.
    std::optional<std::string> previous;
    std::string error;  // empty: accepted
  };
  // The refusals cover the file, the key and the previous line in turn.
  // "AutomaticLogin=bob\n[x]\ny=1" starts with the right key but is three lines, and putting it
  // back would add a section. "autologin-user=" is accepted: an empty value still sets the key.
  const std::vector<Case> cases = {
      {al::Manager::gdm, "etc/gdm3/daemon.conf", "daemon", "AutomaticLogin", "AutomaticLogin = bob", ""},
      {al::Manager::gdm, "etc/gdm/custom.conf", "daemon", "AutomaticLoginEnable", std::nullopt, ""},
      {al::Manager::lightdm, "etc/lightdm/lightdm.conf.d/50-site.conf", "Seat:*", "autologin-user", "autologin-user=", ""},
      {al::Manager::sddm, "etc/sddm.conf.d/95-site.conf", "Autologin", "User", "User=carol", ""},
      {al::Manager::sddm, "etc/sddm.conf", "Autologin", "User", std::nullopt, ""},
      {al::Manager::gdm, "etc/systemd/system.conf", "daemon", "AutomaticLogin", std::nullopt,
       "etc/systemd/system.conf: not a file autologon writes for GDM"},
      {al::Manager::gdm, "etc/sddm.conf", "daemon", "AutomaticLogin", std::nullopt,
       "etc/sddm.conf: not a file autologon writes for GDM"},
      {al::Manager::lightdm, "etc/lightdm/lightdm.conf.d/sub/x.conf", "Seat:*", "autologin-user", std::nullopt,
       "etc/lightdm/lightdm.conf.d/sub/x.conf: not a file autologon writes for LightDM"},
      {al::Manager::sddm, "etc/sddm.conf.d/x.sh", "Autologin", "User", std::nullopt,
       "etc/sddm.conf.d/x.sh: not a file autologon writes for SDDM"},
      {al::Manager::gdm, "etc/gdm3/daemon.conf", "daemon", "DefaultEnvironment", std::nullopt,
       "[daemon] DefaultEnvironment: not a key autologon sets for GDM"},
      {al::Manager::sddm, "etc/sddm.conf", "General", "User", std::nullopt,
       "[General] User: not a key autologon sets for SDDM"},
      {al::Manager::gdm, "etc/gdm3/daemon.conf", "daemon", "AutomaticLogin", "DefaultEnvironment=LD_PRELOAD=/x.so",
       "a previous line of [daemon] AutomaticLogin does not set that key"},
      {al::Manager::gdm, "etc/gdm3/daemon.conf", "daemon", "AutomaticLogin", "AutomaticLogin=bob\n[x]\ny=1",
       "a previous line of [daemon] AutomaticLogin does not set that key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.key);
    al::Restore restore;
    restore.manager = c.manager;
    // One file with one key and all flags false, so that a refusal can come from nothing but the
    // path, the key or the previous line.
    restore.files.push_back({c.path, false, false, {{c.section, c.key, c.previous, false, false}}});
    // Rendering lets bad records through; the refusal is expected from parsing.
    auto got = al::parse_restore(al::render_restore(restore));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, restore);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  EXPECT_FALSE(al::parse_restore("not json"));
}

}  // namespace
