// App discovery: short names, argument splitting, candidate checks, merging,
// unique names, lookup and the cache.
#include <gtest/gtest.h>

#include "worker/apps.hpp"
#include "worker/model_support.hpp"

namespace qn::worker {
namespace {

using testing::Json;
using testing::ModelWorker;

// Letters are lowercased beyond ASCII too: É becomes é, and the capital sigma that ends the Greek
// word becomes the final form ς. Any run of other characters turns into one hyphen, with none left
// at either end, so "Notepad++" is "notepad" and "!!!" is empty.
TEST(Apps, Slugs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Microsoft Edge", "microsoft-edge"}, {"Notepad++", "notepad"}, {"7-Zip File Manager", "7-zip-file-manager"},
      {"!!!", ""},                          {"ÉCRAN noir", "écran-noir"}, {"  Calc.exe  ", "calc-exe"},
      {"ΟΔΟΣ", "οδος"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(apps::slug(in), out) << in;
}

// Backslashes are special only in front of a quote. Two of them and a quote give one backslash and
// open a quoted part, one and a quote give a literal quote, while the two in a\\b both stay. A
// doubled quote inside quotes is one quote, "" is an empty argument, and blanks alone give no
// argument.
TEST(Apps, ArgumentsSplitLikeTheCommandLine) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a b\tc", {"a", "b", "c"}},
      {"\"C:\\Program Files\\x\" -n", {"C:\\Program Files\\x", "-n"}},
      {"a\\\\\"b c\"", {"a\\b c"}},
      {"a\\\"b", {"a\"b"}},
      {"a\\\\b", {"a\\\\b"}},
      {"\"\"", {""}},
      {"\"a\"\"b\"", {"a\"b"}},
      {"  ", {}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(apps::split_arguments(in), out) << in;
}

// Nineteen entries from three sources, nearly all there for one rule of the listing. The targets
// of "Uninstall Foo", "Setup" and "Batch" are in "files", so a missing file is not why they drop
// out; "Relative" has no full path and "Folder" points at a directory. Several tests count on the
// exact names that come out, so a new entry here can change their results.
Json sources() {
  return Json{
      {"env", {{"ProgramFiles", "C:\\Program Files"}}},
      {"files",
       {"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", "C:\\Program Files\\App\\app.exe",
        "C:\\Tools\\Code.exe", "C:\\Tools\\unins000.exe", "C:\\Tools\\setup.exe", "C:\\Tools\\run.bat",
        "C:\\Note\\notepad.exe", "D:\\Note\\notepad.exe", "C:\\Tools\\viewer.exe"}},
      {"dirs", {"C:\\Work"}},
      {"shortcuts",
       {{{"name", "Google Chrome"}, {"target", "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe"}},
        {{"name", "App"}, {"target", "%ProgramFiles%\\App\\app.exe"}, {"working_dir", "C:\\Missing"}},
        {{"name", "App Work"}, {"target", "\"%ProgramFiles%\\App\\app.exe\""}, {"arguments", "--profile work"}, {"working_dir", "C:\\Work"}},
        {{"name", "Visual Code"}, {"target", "C:\\Tools\\Code.exe"}},
        {{"name", "Uninstall Foo"}, {"target", "C:\\Program Files\\App\\app.exe"}, {"arguments", "/x"}},
        {{"name", "Foo setup"}, {"target", "C:\\Tools\\unins000.exe"}},
        {{"name", "Setup"}, {"target", "C:\\Tools\\setup.exe"}},
        {{"name", "Batch"}, {"target", "C:\\Tools\\run.bat"}},
        {{"name", "Relative"}, {"target", "Tools\\viewer.exe"}},
        {{"name", "Folder"}, {"target", "C:\\Work"}},
        {{"name", "Notepad"}, {"target", "C:\\Note\\notepad.exe"}},
        {{"name", "Notepad"}, {"target", "D:\\Note\\notepad.exe"}},
        {{"name", "..."}, {"target", "C:\\Tools\\viewer.exe"}},
        {{"name", "   "}, {"target", "C:\\Tools\\viewer.exe"}, {"arguments", "-x"}}}},
      {"registered",
       {{{"key", "chrome.exe"}, {"value", "\"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe\""}, {"description", "Google Chrome"}},
        {{"key", "withargs.exe"}, {"value", "\"C:\\Tools\\viewer.exe\" --flag"}}}},
      {"packaged",
       {{{"display_name", "Calculator"}, {"parsing_name", "Calc_8wekyb!App"}},
        {{"display_name", "Repair Tool"}, {"parsing_name", "Fix_1!App"}},
        {{"display_name", "Bad"}, {"parsing_name", "C:\\not\\packaged"}}}},
  };
}

// Runs the whole listing over the shared fixture, then looks at single entries by their unique
// name.
TEST(Apps, ListMergesNamesAndFilters) {
  ModelWorker m(sources());
  std::map<std::string, AppEntry> by_name;
  std::vector<std::string> names;
  // The names are kept in list order as well as in the map, because the map would sort them itself
  // and hide a wrong order.
  for (auto& e : apps::list_apps(m.worker())) {
    names.push_back(e.name);
    by_name[e.name] = e;
  }
  // Nine names remain of the nineteen entries. The chrome shortcut and the registered chrome.exe
  // share one, and the registered command with a flag after its path adds none.
  EXPECT_EQ(names, (std::vector<std::string>{"app", "app-work", "calculator", "google-chrome", "notepad", "notepad-2",
                                             "repair-tool", "viewer", "visual-code"}));
  const auto& chrome = by_name["google-chrome"];
  EXPECT_EQ(chrome.title, "Google Chrome");
  EXPECT_EQ(chrome.kind, "exe");
  EXPECT_EQ(chrome.target, "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe");
  // The title comes first, then the short alias that lets a query of just "chrome" find the app.
  EXPECT_EQ(chrome.aliases, (std::vector<std::string>{"Google Chrome", "chrome"}));
  // an expanded target; a missing working folder is dropped, an existing one kept
  EXPECT_EQ(std::get<ExeLaunch>(by_name["app"].launch), (ExeLaunch{"C:\\Program Files\\App\\app.exe", {}, std::nullopt}));
  // The quotes around the shortcut's target are gone and its variable is expanded. The different
  // arguments keep this entry apart from "app", which starts the same program.
  EXPECT_EQ(std::get<ExeLaunch>(by_name["app-work"].launch),
            (ExeLaunch{"C:\\Program Files\\App\\app.exe", {"--profile", "work"}, std::string("C:\\Work")}));
  EXPECT_EQ(by_name["app-work"].target, "C:\\Program Files\\App\\app.exe --profile work");
  // The shortcut has no arguments, so the switch is added by the listing for Code.exe; chrome's
  // target above carries none.
  EXPECT_EQ(by_name["visual-code"].target, "C:\\Tools\\Code.exe --force-renderer-accessibility");
  // the shorter target keeps the plain name
  EXPECT_EQ(by_name["notepad"].target, "C:\\Note\\notepad.exe");
  // These two paths are equally long, so length cannot separate them: the C: one, first in the
  // fixture and in sort order, has the plain name and the D: one gets the number.
  EXPECT_EQ(by_name["notepad-2"].target, "D:\\Note\\notepad.exe");
  EXPECT_EQ(by_name["calculator"].kind, "packaged");
  // A packaged app has no path, so its target is the parsing name as it stands.
  EXPECT_EQ(by_name["calculator"].target, "Calc_8wekyb!App");
  EXPECT_TRUE(by_name["calculator"].aliases == std::vector<std::string>{"Calculator"});
  // the nameless shortcut takes the file name; the punctuation title gives nothing
  EXPECT_EQ(by_name["viewer"].title, "viewer");
}

// Queries are trimmed and matched without regard to ASCII case, but only as a whole: "calc" does
// not find "calculator". "code" finds Visual Code although neither its name nor its title is that
// word.
TEST(Apps, FindByNameTitleOrAlias) {
  ModelWorker m(sources());
  struct Case {
    std::string query;
    std::string name;     // the found app, or
    std::string failure;  // the failure text
  };
  const std::vector<Case> cases = {
      {"  CHROME ", "google-chrome", ""},
      {"google-chrome", "google-chrome", ""},
      {"Visual Code", "visual-code", ""},
      {"NOTEPAD-2", "notepad-2", ""},
      {"Notepad", "notepad", ""},  // the name wins before titles are compared
      {"code", "visual-code", ""},
      {"app", "app", ""},
      {"calc", "", "no app \"calc\" on this runner (quarnel-agent desktop apps lists them)"},
      {"", "", "no app \"\" on this runner (quarnel-agent desktop apps lists them)"},
      {"a\"b", "", "no app \"a\\\"b\" on this runner (quarnel-agent desktop apps lists them)"},
  };
  // An empty failure text marks a case that must find an app. In the last case the quote inside
  // the query comes back escaped in the message.
  for (const auto& c : cases) {
    auto r = apps::find_app(m.worker(), c.query);
    if (c.failure.empty()) {
      ASSERT_TRUE(r) << c.query << ": " << r.error().message;
      EXPECT_EQ(r->name, c.name) << c.query;
    } else {
      ASSERT_FALSE(r) << c.query;
      EXPECT_EQ(r.error(), Failure::fail(c.failure));
    }
  }
}

// The query has a space where the unique names have a hyphen, so no name matches and the shared
// title decides. The message lists the unique names, either of which can then be used as a query.
TEST(Apps, ATitleSharedByTwoAppsNamesBoth) {
  Json f = sources();
  f["shortcuts"].push_back({{"name", "Viewer Pro"}, {"target", "C:\\Tools\\viewer.exe"}, {"arguments", "--pro"}});
  f["shortcuts"].push_back({{"name", "Viewer Pro"}, {"target", "C:\\Tools\\viewer.exe"}, {"arguments", "--pro2"}});
  ModelWorker m(f);
  auto r = apps::find_app(m.worker(), "viewer pro");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Failure::fail("\"viewer pro\" names several apps: viewer-pro, viewer-pro-2"));
  // only ASCII case is ignored
  Json g = sources();
  g["shortcuts"].push_back({{"name", "Écran Noir"}, {"target", "C:\\Tools\\viewer.exe"}, {"arguments", "-e"}});
  ModelWorker m2(g);
  // É is typed as in the title and only ASCII letters differ, so this matches. With a small é the
  // title no longer matches, and the name "écran-noir" does not either because of its hyphen.
  auto exact = apps::find_app(m2.worker(), "Écran NOIR");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->name, "écran-noir");
  EXPECT_FALSE(apps::find_app(m2.worker(), "écran noir"));
}

// The model's clock is moved by hand, so the test does not wait. At 59999 ms the old list is still
// served; at exactly 60000 ms the sources are read again.
TEST(Apps, TheListIsReusedForSixtySeconds) {
  ModelWorker m(sources());
  const auto first = apps::list_apps(m.worker());
  EXPECT_EQ(m.model().source_reads(), 1);
  // Its own arguments make this a separate app, so the list grows by exactly one once it is read
  // again.
  m.model().add_shortcut(backend::ShortcutEntry{"Fresh", "C:\\Tools\\viewer.exe", "--fresh", "", true, std::nullopt});
  m.model().model_clock().sleep(std::chrono::milliseconds(59999));
  EXPECT_EQ(apps::list_apps(m.worker()).size(), first.size());
  EXPECT_EQ(m.model().source_reads(), 1);
  m.model().model_clock().sleep(std::chrono::milliseconds(1));
  EXPECT_EQ(apps::list_apps(m.worker()).size(), first.size() + 1);
  EXPECT_EQ(m.model().source_reads(), 2);
}

}  // namespace
}  // namespace qn::worker

namespace qn::worker {
namespace {

// Desktop entries hand over their arguments already split, and entries kept
// out of the menus lose a name clash to listed ones.
TEST(Apps, SplitArgumentsAreKeptAndUnlistedEntriesComeSecond) {
  // The unlisted entry stands first, so input order alone would give it the plain name. The other
  // has both argument forms, to show that the ready-made list wins over the text.
  testing::ModelWorker m(testing::Json{
      {"files", {"/usr/bin/tool", "/usr/bin/other"}},
      {"shortcuts",
       {{{"name", "Tool"}, {"target", "/usr/bin/other"}, {"listed", false}},
        {{"name", "Tool"},
         {"target", "/usr/bin/tool"},
         {"arguments", "ignored \"text\""},
         {"argument_list", {"two words", "a\\\"b"}}}}},
  });
  const auto list = apps::list_apps(m.worker());
  // Stops the test here if the count is off, since the checks below index both entries.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "tool");
  // "two words" stays one argument and a\"b keeps its backslash; splitting them again would break
  // the first in two and turn the second into a"b.
  EXPECT_EQ(list[0].launch, (std::variant<ExeLaunch, PackagedLaunch>(
                                ExeLaunch{"/usr/bin/tool", {"two words", "a\\\"b"}, std::nullopt})));
  EXPECT_EQ(list[1].name, "tool-2");
  EXPECT_EQ(list[1].target, "/usr/bin/other");
}

}  // namespace
}  // namespace qn::worker
