// Root's own Chromium (no account, no_sandbox; and a window shown as root)
// runs with root's own environment, whatever the caller's: as `sudo -E`
// keeps a user's, her HOME (NSS's database, fontconfig's and Vulkan's files
// below it), her XDG_* folders, Vulkan's layer variables, GTK's module
// variables, her proxy and a variable of her own. The real Chromium of this
// computer starts on a display of root's own (Xvfb, its runtime folder and
// an authority file of root's); what it was started with is written down by
// a program of root's that the agent takes for Chromium and that then
// becomes the real one. Headless, it has root's HOME, USER, LOGNAME and SHELL, the fixed
// PATH, her locale by value and TMPDIR, and nothing else; with a window,
// also the display, root's authority file and root's runtime folder.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "browser/browser.hpp"
#include "support/browser_test_support.hpp"
#include "support/root_program_dir.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_session.hpp"

namespace qn {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Entries = std::vector<std::pair<std::string, std::string>>;

// The environment a wrapper recorded, one NAME=value a line, sorted.
Entries recorded(const fs::path& file) {
  Entries out;
  std::ifstream in(file);
  for (std::string entry; std::getline(in, entry);) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RootChromium, GetsRootsOwnEnvironmentAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's own Chromium runs only for root";
  // Chromium rewrites the memory its environment was in (its process
  // titles), so what the agent started it with is recorded by a program of
  // root's that then becomes the real Chromium.
  testing::RootProgramDir programs("qn-root-chromium");
  if (!programs.why_not().empty()) GTEST_SKIP() << programs.why_not();
  testing::TempDir marks("qn-root-chromium-env");
  auto wrapper = [&](const std::string& name, browser::Display display) {
    const auto real = browser::find_chromium(std::nullopt, display);
    EXPECT_TRUE(real) << "no chromium";
    return programs.program(name, "#!/bin/sh\ntr '\\0' '\\n' < /proc/$$/environ > " + (marks.path() / name).string() +
                                      "\nexec " + (real ? real->string() : "false") + " \"$@\"\n");
  };
  const fs::path headless = wrapper("headless", browser::Display::headless);
  const fs::path headed = wrapper("headed", browser::Display::headed);
  testing::X11Session session;
  testing::TempDir hers("qn-her-env");
  testing::TempDir roots("qn-root-auth");
  const fs::path authority = roots.write("Xauthority", "");
  fs::permissions(authority, fs::perms::owner_read | fs::perms::owner_write);

  // Her environment, over the session's (the display, root's runtime folder).
  const std::string her = hers.path().string();
  std::vector<std::unique_ptr<testing::ScopedEnv>> vars;
  for (const char* name : {"LANG", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LC_NUMERIC", "LC_COLLATE", "LC_MONETARY",
                           "LC_PAPER", "LC_NAME", "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT",
                           "LC_IDENTIFICATION", "TMPDIR", "SHELL", "USER", "LOGNAME"}) {
    vars.push_back(std::make_unique<testing::ScopedEnv>(name, nullptr));
  }
  const std::vector<std::pair<const char*, std::string>> hers_vars = {
      {"HOME", her},
      {"XDG_CONFIG_HOME", her + "/config"},
      {"XDG_DATA_HOME", her + "/data"},
      {"XDG_CACHE_HOME", her + "/cache"},
      {"XDG_CONFIG_DIRS", her + "/config-dirs"},
      {"XDG_DATA_DIRS", her + "/data-dirs"},
      {"VK_ADD_LAYER_PATH", her + "/layers"},
      {"VK_INSTANCE_LAYERS", "VK_LAYER_her"},
      {"VK_ICD_FILENAMES", her + "/icd.json"},
      {"GTK_MODULES", her + "/libgtk-her.so"},
      {"GTK_PATH", her + "/gtk"},
      {"FONTCONFIG_FILE", her + "/fonts.conf"},
      {"LD_LIBRARY_PATH", her + "/lib"},
      {"http_proxy", "http://127.0.0.1:9"},
      {"TZ", ":" + her + "/zone"},
      {"QNT_HERS", "anything"},
      {"PATH", her + "/bin:/usr/bin:/bin"},
      {"LC_TIME", "C.UTF-8"},
      {"LANGUAGE", "../../.." + her + "/po"},
      {"XAUTHORITY", authority.string()},
  };
  for (const auto& [name, value] : hers_vars) vars.push_back(std::make_unique<testing::ScopedEnv>(name, value.c_str()));

  const passwd* pw = ::getpwuid(0);
  ASSERT_NE(pw, nullptr);
  Entries roots_own = {{"HOME", pw->pw_dir},
                       {"USER", pw->pw_name},
                       {"LOGNAME", pw->pw_name},
                       {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
                       {"LC_TIME", "C.UTF-8"},
                       {"TMPDIR", fs::temp_directory_path().string()}};
  if (*pw->pw_shell != '\0') roots_own.emplace_back("SHELL", pw->pw_shell);

  struct Case {
    const char* name;
    bool headed;
  };
  for (const Case c : {Case{"headless", false}, Case{"with a window", true}}) {
    SCOPED_TRACE(c.name);
    Entries want = roots_own;
    if (c.headed) {
      want.emplace_back("DISPLAY", session.display());
      want.emplace_back("XDG_RUNTIME_DIR", session.env().at("XDG_RUNTIME_DIR"));
      want.emplace_back("XAUTHORITY", authority.string());
    }
    std::sort(want.begin(), want.end());
    testing::run_on_runtime([&]() -> asio::awaitable<void> {
      browser::LaunchOptions options;
      options.no_sandbox = true;
      options.headed = c.headed;
      options.chromium = c.headed ? headed : headless;
      // Root's own Chromium, whether or not this computer has the account.
      options.account.clear();
      auto launched = co_await browser::launch(options);
      EXPECT_TRUE(launched.has_value()) << (launched ? "" : launched.error().text());
      if (!launched) co_return;
      browser::BrowserHandle handle = std::move(*launched);
      EXPECT_EQ(recorded(marks.path() / (c.headed ? "headed" : "headless")), want);
      co_await browser::close(std::move(handle));
    });
  }
}

}  // namespace
}  // namespace qn
