// The browser connection with the real headless Chromium of this computer:
// launch, commands and their errors, events of a page session, close and
// drop, and nothing left behind (no process of Chromium's group, no profile
// folder). As root Chromium runs as root only with --no-sandbox (where its
// account does not exist), so the tests pass it then.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "support/browser_test_support.hpp"
#include "support/proc.hpp"
#include "support/scoped_env.hpp"
#include "support/test_account.hpp"
#include "core/async/timeout.hpp"
#include "browser/account.hpp"
#include "browser/browser.hpp"

namespace qn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_view_literals;
using json = nlohmann::json;
using testing::eventually;
using testing::folder_gone;
using testing::process_gone;
using testing::profile_folders;
using testing::run_on_runtime;

browser::LaunchOptions real_options() {
  browser::LaunchOptions options;
  options.no_sandbox = ::geteuid() == 0;
  // Not Chromium's account, where this computer has one: its profile folders
  // would lie outside the test's temporary folder.
  options.account.clear();
  return options;
}

// Live processes whose process group is `group`.
std::vector<long> group_members(long group) {
  std::vector<long> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (auto* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string text = qn::testing::read_proc_file(fmt::format("/proc/{}/stat", pid));
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == group && state != "Z") out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

// The names in a folder, sorted.
std::vector<std::string> entries_of(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

asio::awaitable<std::optional<browser::CdpEvent>> next_event(browser::cdp::EventReceiver& rx, std::string_view method) {
  const auto until = async::Clock::now() + 10s;
  while (async::Clock::now() < until) {
    auto got = co_await async::with_deadline(until, rx.recv());
    if (!got || !*got) co_return std::nullopt;
    if ((*got)->method == method) co_return std::move(**got);
  }
  co_return std::nullopt;
}

TEST(ChromiumBrowser, LaunchCommandsEventsAndClose) {
  ASSERT_TRUE(browser::find_chromium(std::nullopt, browser::Display::headless).has_value()) << "no Chromium on this computer";
  testing::ScopedTempDir temp;
  long pid = -1;
  std::filesystem::path profile;
  run_on_runtime([&]() -> asio::awaitable<void> {
    auto launched = co_await browser::launch(real_options());
    EXPECT_TRUE(launched.has_value()) << (launched ? "" : launched.error().text());
    if (!launched) co_return;
    browser::BrowserHandle handle = std::move(*launched);
    pid = static_cast<long>(handle.process().pid());
    profile = handle.profile_dir();
    EXPECT_EQ(profile.parent_path(), temp.path());
    EXPECT_TRUE(std::regex_match(handle.version(), std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << handle.version();
    EXPECT_TRUE(browser::is_alive(handle));
    EXPECT_FALSE(group_members(pid).empty());

    auto& conn = handle.cdp();
    // A browser-level command and an error answer.
    auto version = co_await browser::cdp::send_command(conn, "Browser.getVersion"sv, json::object());
    EXPECT_TRUE(version && (*version)["product"].is_string());
    auto unknown = co_await browser::cdp::send_command(conn, "Nothing.here"sv, json::object());
    EXPECT_TRUE(unknown.has_error());
    if (unknown.has_error()) {
      EXPECT_EQ(unknown.error().kind, browser::CdpError::Kind::command);
      EXPECT_EQ(unknown.error().text().rfind("Nothing.here: ", 0), 0u) << unknown.error().text();
    }

    // The browser starts without any tab of its own.
    auto before = co_await browser::cdp::send_command(conn, "Target.getTargets"sv, json::object());
    EXPECT_TRUE(before.has_value());
    if (before) {
      for (const auto& info : (*before)["targetInfos"]) EXPECT_NE(info["type"], "page") << info.dump();
    }

    // A page with its own session; its events reach the subscribed queue.
    json blank = {{"url", "about:blank"}};
    auto target = co_await browser::cdp::send_command(conn, "Target.createTarget"sv, std::move(blank));
    EXPECT_TRUE(target.has_value());
    if (!target) co_return;
    json attach = {{"targetId", (*target)["targetId"]}, {"flatten", true}};
    auto attached = co_await browser::cdp::send_command(conn, "Target.attachToTarget"sv, std::move(attach));
    EXPECT_TRUE(attached.has_value());
    if (!attached) co_return;
    const std::string session = (*attached)["sessionId"].get<std::string>();
    auto [tx, rx] = browser::cdp::make_event_queue();
    browser::cdp::subscribe_session(conn, session, std::move(tx));
    auto enabled = co_await browser::cdp::send_command(conn, "Page.enable"sv, json::object(), session);
    EXPECT_TRUE(enabled.has_value());
    json navigate = {{"url", "data:text/html,<title>t</title><p>hello</p>"}};
    auto navigated = co_await browser::cdp::send_command(conn, "Page.navigate"sv, std::move(navigate), session);
    EXPECT_TRUE(navigated.has_value());
    auto load = co_await next_event(rx, "Page.loadEventFired"sv);
    EXPECT_TRUE(load.has_value());
    if (load) {
      EXPECT_EQ(load->session_id, session);
    }
    json evaluate = {{"expression", "document.title + document.body.textContent"}};
    auto title = co_await browser::cdp::send_command(conn, "Runtime.evaluate"sv, std::move(evaluate), session);
    EXPECT_TRUE(title.has_value());
    if (title) {
      EXPECT_EQ((*title)["result"]["value"], "thello");
    }
    // The network stack runs inside the browser: none of the browser's
    // processes is a network service of its own.
    for (const long member : group_members(pid)) {
      const std::string command = qn::testing::read_proc_file(fmt::format("/proc/{}/cmdline", member));
      EXPECT_EQ(command.find("--utility-sub-type=network."), std::string::npos) << member;
    }
    browser::cdp::unsubscribe_session(conn, session);
    // Closing the only page leaves the browser running: it still answers.
    json close_params = {{"targetId", (*target)["targetId"]}};
    auto closed = co_await browser::cdp::send_command(conn, "Target.closeTarget"sv, std::move(close_params));
    EXPECT_TRUE(closed.has_value());
    json again = {{"url", "about:blank"}};
    auto second = co_await browser::cdp::send_command(conn, "Target.createTarget"sv, std::move(again));
    EXPECT_TRUE(second.has_value()) << (second ? "" : second.error().text());
    EXPECT_TRUE(browser::is_alive(handle));
    // The queue ends with its route, after the events still queued.
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
      auto got = co_await async::with_timeout(5s, rx.recv());
      if (!got) break;
      ended = !*got;
    }
    EXPECT_TRUE(ended);

    const auto start = async::Clock::now();
    co_await browser::close(std::move(handle));
    EXPECT_LT(async::Clock::now() - start, 5s);  // Chromium exits on Browser.close
  });
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(eventually([&] { return group_members(pid).empty(); }));
  EXPECT_TRUE(eventually([&] { return folder_gone(profile); }));
  EXPECT_TRUE(profile_folders(temp.path()).empty());
  // Nothing of Chromium's is left in TMPDIR either (its singleton socket's folder).
  EXPECT_TRUE(eventually([&] { return entries_of(temp.path()).empty(); }))
      << fmt::format("{}", fmt::join(entries_of(temp.path()), ", "));
}

TEST(ChromiumBrowser, DroppedHandleEndsEverything) {
  testing::ScopedTempDir temp;
  long pid = -1;
  std::filesystem::path profile;
  std::shared_ptr<browser::CdpConnection> kept;
  run_on_runtime([&]() -> asio::awaitable<void> {
    auto launched = co_await browser::launch(real_options());
    EXPECT_TRUE(launched.has_value()) << (launched ? "" : launched.error().text());
    if (!launched) co_return;
    pid = static_cast<long>(launched->process().pid());
    profile = launched->profile_dir();
    kept = launched->connection();  // a page would hold the connection like this
    { browser::BrowserHandle dropped = std::move(*launched); }
    // The process group is gone and the connection ends on its own.
    for (int i = 0; i < 500 && !browser::cdp::is_closed(*kept); ++i) co_await async::sleep_for(10ms);
    EXPECT_TRUE(browser::cdp::is_closed(*kept));
    auto late = co_await browser::cdp::send_command(*kept, "Browser.getVersion"sv, json::object());
    EXPECT_TRUE(late.has_error() && late.error().is_closed());
  });
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(eventually([&] { return group_members(pid).empty(); }));
  EXPECT_TRUE(eventually([&] { return folder_gone(profile); }));
  EXPECT_TRUE(profile_folders(temp.path()).empty());
  // Nothing of Chromium's is left in TMPDIR either (its singleton socket's folder).
  EXPECT_TRUE(eventually([&] { return entries_of(temp.path()).empty(); }))
      << fmt::format("{}", fmt::join(entries_of(temp.path()), ", "));
}

// As root Chromium is never started as root unless no_sandbox asks for it:
// without its account the start fails before anything is made.
TEST(ChromiumBrowser, RootWithoutItsAccountOrNoSandboxIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root is refused without --no-sandbox";
  testing::ScopedTempDir temp;
  browser::LaunchOptions options;  // no --no-sandbox
  options.account = "qnt-no-such-account";
  std::optional<Result<browser::BrowserHandle>> out;
  run_on_runtime([&]() -> asio::awaitable<void> { out.emplace(co_await browser::launch(options)); });
  ASSERT_TRUE(out->has_error());
  EXPECT_EQ(out->error().text(),
            "chromium must not run as root (there is no account qnt-no-such-account): create its account with "
            "`quarnel-agent install` or `useradd --system --no-create-home --shell /usr/sbin/nologin "
            "qnt-no-such-account`, or set no_sandbox = true (--no-sandbox) to run it as root without its sandbox");
  EXPECT_TRUE(entries_of(temp.path()).empty()) << fmt::format("{}", fmt::join(entries_of(temp.path()), ", "));
}

// Root's own Chromium (no account, no_sandbox) makes its profile folder, and
// writes its cache and site data, only in a folder whose way root alone
// decides: where TMPDIR is another user's folder, one she may write, or
// reached through a link of hers, it goes to a short folder of root's own,
// and nothing is made in, or through, what she holds. She holds each case's
// folder before the start, so a swap after it is no different.
TEST(ChromiumBrowser, RootsOwnProfileFolderIsNeverInAFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's own profile folder, and another account's folders, need root";
  qn::testing::TestAccount her("qntrootprof");
  ASSERT_TRUE(her.made()) << her.error();
  enum class Temp { roots_own, hers, roots_open_to_all, her_link_to_roots, roots_link_to_hers };
  struct Case {
    std::string name;
    Temp temp;
  };
  const std::vector<Case> cases = {
      {"a folder of root's own: used", Temp::roots_own},
      {"her folder", Temp::hers},
      {"a folder of root's that she may write", Temp::roots_open_to_all},
      {"her link to a folder of root's", Temp::her_link_to_roots},
      {"root's link to her folder", Temp::roots_link_to_hers},
  };
  const std::vector<std::filesystem::path> short_temps = browser::short_account_temps();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("qn-root-profile");
    const std::filesystem::path hers = dir.path() / "hers";
    const std::filesystem::path roots = dir.path() / "roots";
    const std::filesystem::path temp = dir.path() / "tmp";
    std::filesystem::create_directory(hers);
    std::filesystem::create_directory(roots);
    ASSERT_EQ(::chown(hers.c_str(), her.uid(), her.gid()), 0);
    ASSERT_EQ(::chmod(hers.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(roots.c_str(), 0700), 0);
    switch (c.temp) {
      case Temp::roots_own: std::filesystem::create_directory_symlink(roots, temp); break;
      case Temp::hers: std::filesystem::create_directory_symlink(hers, temp); break;
      case Temp::roots_open_to_all:
        std::filesystem::create_directory(temp);
        ASSERT_EQ(::chmod(temp.c_str(), 0777), 0);
        break;
      case Temp::her_link_to_roots:
        std::filesystem::create_directory_symlink(roots, temp);
        ASSERT_EQ(::lchown(temp.c_str(), her.uid(), her.gid()), 0);
        break;
      case Temp::roots_link_to_hers: std::filesystem::create_directory_symlink(hers, temp); break;
    }
    qn::testing::ScopedEnv tmpdir("TMPDIR", temp.c_str());
    std::filesystem::path profile;
    run_on_runtime([&]() -> asio::awaitable<void> {
      auto launched = co_await browser::launch(real_options());
      EXPECT_TRUE(launched.has_value()) << (launched ? "" : launched.error().text());
      if (!launched) co_return;
      browser::BrowserHandle handle = std::move(*launched);
      profile = handle.profile_dir();
      // A page, so that Chromium writes its profile (cache, storage) as a run does.
      json blank = {{"url", "data:text/html,<script>localStorage.setItem('k','v')</script><p>hello</p>"}};
      auto target = co_await browser::cdp::send_command(handle.cdp(), "Target.createTarget"sv, std::move(blank));
      EXPECT_TRUE(target.has_value());
      struct stat st {};
      EXPECT_EQ(::lstat(profile.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_FALSE(entries_of(profile).empty()) << "chromium wrote nothing in its profile folder";
      // What it writes outside its profile goes there too: its TMPDIR is
      // the profile folder where hers was refused.
      std::string tmpdir;
      std::istringstream environ(qn::testing::read_proc_file(fmt::format("/proc/{}/environ", handle.process().pid())));
      for (std::string entry; std::getline(environ, entry, '\0');) {
        if (entry.rfind("TMPDIR=", 0) == 0) tmpdir = entry.substr(7);
      }
      EXPECT_EQ(tmpdir, c.temp == Temp::roots_own ? temp.string() : profile.string());
      // While it runs, nothing of it is in her folder, nor in root's through her link.
      EXPECT_TRUE(entries_of(hers).empty()) << fmt::format("{}", fmt::join(entries_of(hers), ", "));
      if (c.temp != Temp::roots_own) {
        EXPECT_TRUE(entries_of(roots).empty()) << fmt::format("{}", fmt::join(entries_of(roots), ", "));
      }
      co_await browser::close(std::move(handle));
    });
    if (c.temp == Temp::roots_own) {
      EXPECT_EQ(profile.parent_path(), temp);
    } else {
      EXPECT_NE(std::find(short_temps.begin(), short_temps.end(), profile.parent_path()), short_temps.end())
          << profile;
    }
    EXPECT_TRUE(eventually([&] { return folder_gone(profile); })) << profile;
    // Nor afterwards.
    EXPECT_TRUE(entries_of(hers).empty()) << fmt::format("{}", fmt::join(entries_of(hers), ", "));
    if (c.temp != Temp::roots_own) {
      EXPECT_TRUE(entries_of(roots).empty()) << fmt::format("{}", fmt::join(entries_of(roots), ", "));
    }
  }
}

}  // namespace
}  // namespace qn
