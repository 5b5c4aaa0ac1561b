/*
 * Follows desktop entries from raw text to apps that can be started: escapes are undone, the entry
 * group is parsed, the Exec line is split into arguments, data folders are ranked, and entries on
 * disk are read and filtered. The earlier tests pass plain strings and structs. The last one
 * writes entry files into temporary folders, reads them with read_entries and hands the result to
 * startable_apps. The search path and the data folder settings are passed as arguments, so no test
 * here changes the environment.
 */
#include "desktop_backend/entries.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace qn::desktop_backend {
namespace {

using qn::testing::TempDir;
using Args = std::vector<std::string>;

TEST(DesktopEntries, ValuesLoseTheirStringEscapes) {
  // The input is a raw string, so its backslashes are literal; the expected text holds a real
  // blank, tab, newline, carriage return and one backslash.
  EXPECT_EQ(unescape_value(R"(a\sb\tc\nd\re\\f)"), "a b\tc\nd\re\\f");
  // A backslash that is no string escape is kept for the Exec quoting.
  EXPECT_EQ(unescape_value(R"(\"x\$)"), R"(\"x\$)");
  EXPECT_EQ(unescape_value("end\\"), "end\\");
}

TEST(DesktopEntries, TheEntryGroupIsReadAndOtherGroupsAreNot) {
  const auto e = parse_entry(
      "# comment\n"
      "[Other]\nName=Not this\n"
      "[Desktop Entry]\r\n"
      "Type=Application\n"
      "Name = Widget\\sFactory \n"
      "Name[de]=Fabrik\n"
      "Name=Second\n"
      "Exec=tool --x\n"
      "TryExec=tool\n"
      "Path=/srv\n"
      "Icon=tool-icon\n"
      "NoDisplay=true\n"
      "Terminal=false\n"
      "Hidden=True\n"
      "[Desktop Action New]\nExec=other\n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, "Application");
  // Blanks around the equals sign and at the line's end go, while the escaped one inside the name
  // stays as a blank. Neither the translated name nor the later second one replaces the first.
  EXPECT_EQ(e->name, "Widget Factory");
  EXPECT_EQ(e->exec, "tool --x");
  EXPECT_EQ(e->try_exec, "tool");
  EXPECT_EQ(e->path, "/srv");
  EXPECT_EQ(e->icon, "tool-icon");
  EXPECT_TRUE(e->no_display);
  EXPECT_FALSE(e->terminal);
  EXPECT_FALSE(e->hidden);  // booleans are "true" or "false" exactly
  // Without the entry group there is no result at all, rather than an entry with empty fields.
  EXPECT_FALSE(parse_entry("[Desktop Action x]\nExec=a\n"));
  EXPECT_FALSE(parse_entry(""));
}

TEST(DesktopEntries, ExecLinesFollowTheQuotingAndFieldCodeRules) {
  DesktopEntry e;
  e.name = "My App";
  e.file = "/usr/share/applications/my.desktop";
  e.icon = "my-icon";
  struct Case {
    std::string exec;  // after the string escapes
    Args want;
  };
  // A file code standing alone adds no argument, not even an empty one, but inside a word only the
  // code goes: --file=%f leaves --file=. A value put in for a code is not split again, so %c stays
  // one argument, "My App". Within quotes a backslash escapes only the quote, backtick, dollar
  // sign and backslash: \\d gives \d, while \e keeps both characters.
  const Case cases[] = {
      {"tool", {"tool"}},
      {"  tool   -a\t-b  ", {"tool", "-a", "-b"}},
      {"tool %U", {"tool"}},
      {"tool %f %F %u --new-window %d %D %n %N %v %m", {"tool", "--new-window"}},
      {"tool --file=%f", {"tool", "--file="}},
      {"tool 100%%", {"tool", "100%"}},
      {"tool %c", {"tool", "My App"}},
      {"tool --title=%c", {"tool", "--title=My App"}},
      {"tool %k", {"tool", "/usr/share/applications/my.desktop"}},
      {"tool %i %U", {"tool", "--icon", "my-icon"}},
      {R"("/opt/my app/tool" "two words")", {"/opt/my app/tool", "two words"}},
      {R"(tool "a \"q\" \`b\` \$c \\d \e")", {"tool", R"(a "q" `b` $c \d \e)"}},
      {R"(tool "")", {"tool", ""}},
      {R"(tool pre"mid dle"post)", {"tool", "premid dlepost"}},
      {R"(tool "%U")", {"tool", "%U"}},  // no field codes inside quotes
      {"sh -c 'echo'", {"sh", "-c", "'echo'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exec);
    auto r = parse_exec(c.exec, e);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.want);
  }
  // %i stands for two arguments; with no icon both go, so no --icon is left without its value.
  e.icon.clear();
  auto no_icon = parse_exec("tool %i", e);
  ASSERT_TRUE(no_icon);
  EXPECT_EQ(*no_icon, Args{"tool"});

  // The program check comes after the codes are dropped: %U is a word in the line, yet leaves no
  // argument to serve as the program.
  const std::pair<std::string, std::string> bad[] = {
      {R"(tool "open)", "unclosed quote in the Exec line"},
      {"tool %x", "unknown field code %x in the Exec line"},
      {"tool 5%", "a lone % at the end of the Exec line"},
      {"   ", "the Exec line names no program"},
      {"%U", "the Exec line names no program"},
  };
  for (const auto& [exec, message] : bad) {
    SCOPED_TRACE(exec);
    auto r = parse_exec(exec, e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), message);
  }
}

TEST(DesktopEntries, DataFoldersComeInTheirOrderOfImportance) {
  using O = std::optional<std::string>;
  EXPECT_EQ(data_dirs(O(), O(), O("/home/u")),
            (Args{"/home/u/.local/share", "/usr/local/share", "/usr/share"}));
  // The first value replaces the folder under the home. Of the list, the relative and empty parts
  // and the repeated /a are dropped, leaving /a and /b in their order.
  EXPECT_EQ(data_dirs(O("/x/data"), O("/a:relative:/b::/a"), O("/home/u")), (Args{"/x/data", "/a", "/b"}));
  EXPECT_EQ(data_dirs(O("relative"), O(""), O()), (Args{"/usr/local/share", "/usr/share"}));
}

TEST(DesktopEntries, EntriesAreFoundShadowedAndTurnedIntoStartableApps) {
  TempDir home, system, bin;
  const auto tool = bin.write("tool", "#!/bin/sh\n");
  ::chmod(tool.c_str(), 0755);
  bin.write("not-executable", "x");
  const std::string path_var = "relative:" + bin.path().string();

  // The same id in the folder of higher importance wins, even when hidden there.
  home.write("applications/gone.desktop", "[Desktop Entry]\nType=Application\nName=Gone\nExec=tool\nHidden=true\n");
  // This copy could start on its own; only the hidden one of the same id keeps it out of the apps.
  system.write("applications/gone.desktop", "[Desktop Entry]\nType=Application\nName=Gone\nExec=tool\n");
  home.write("applications/tool.desktop", "[Desktop Entry]\nType=Application\nName=Tool Home\nExec=tool --home %U\n");
  system.write("applications/tool.desktop", "[Desktop Entry]\nType=Application\nName=Tool System\nExec=tool\n");
  // Sub-folders give ids with dashes.
  system.write("applications/vendor/sub.desktop",
               "[Desktop Entry]\nType=Application\nName=Sub\nExec=\"" + tool.string() + "\" -s\nPath=/tmp\nNoDisplay=true\n");
  // Not startable: no program, TryExec missing, a terminal program, a link, not executable, bad Exec.
  system.write("applications/missing.desktop", "[Desktop Entry]\nType=Application\nName=Missing\nExec=no-such-tool\n");
  system.write("applications/tryexec.desktop",
               "[Desktop Entry]\nType=Application\nName=Try\nExec=tool\nTryExec=no-such-tool\n");
  system.write("applications/term.desktop", "[Desktop Entry]\nType=Application\nName=Term\nExec=tool\nTerminal=true\n");
  system.write("applications/link.desktop", "[Desktop Entry]\nType=Link\nName=Link\nURL=https://x\n");
  // The file exists in the searched folder, so only its missing execute permission rules it out.
  system.write("applications/plain.desktop",
               "[Desktop Entry]\nType=Application\nName=Plain\nExec=not-executable\n");
  system.write("applications/badexec.desktop", "[Desktop Entry]\nType=Application\nName=Bad\nExec=tool \"x\n");
  system.write("applications/readme.txt", "[Desktop Entry]\nType=Application\nName=Txt\nExec=tool\n");

  // Folders are given from most to least important; one that does not exist adds nothing and does
  // not stop the reading.
  const auto entries = read_entries({home.path().string(), system.path().string(), "/nonexistent-folder"});
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  // Ids come sorted across the folders, each once. Entries that cannot start are still here, as
  // filtering is left to startable_apps; readme.txt is absent for its file ending.
  EXPECT_EQ(ids, (Args{"badexec.desktop", "gone.desktop", "link.desktop", "missing.desktop", "plain.desktop",
                       "term.desktop", "tool.desktop", "tryexec.desktop", "vendor-sub.desktop"}));

  const auto apps = startable_apps(entries, path_var);
  // Stops the test on a wrong count, since the lines below index both elements.
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].name, "Tool Home");
  // The bare name in Exec has become the full path found through path_var.
  EXPECT_EQ(apps[0].program, tool.string());
  EXPECT_EQ(apps[0].args, Args{"--home"});
  EXPECT_TRUE(apps[0].listed);
  EXPECT_EQ(apps[1].name, "Sub");
  EXPECT_EQ(apps[1].args, Args{"-s"});
  EXPECT_EQ(apps[1].working_dir, "/tmp");
  // NoDisplay only unlists an app, which can still be started; Hidden removes it from the result.
  EXPECT_FALSE(apps[1].listed);

  EXPECT_EQ(find_program("tool", path_var), tool.string());
  EXPECT_EQ(find_program(tool.string(), ""), tool.string());
  EXPECT_FALSE(find_program("bin/tool", path_var));
  EXPECT_FALSE(find_program("not-executable", path_var));
  EXPECT_FALSE(find_program("", path_var));
}

}  // namespace
}  // namespace qn::desktop_backend
