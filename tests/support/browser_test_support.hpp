#pragma once
// Helpers shared by the browser connection tests: running a coroutine on a
// run time, waiting for a condition, and checking that processes and folders
// are gone.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include "core/async/runtime.hpp"
#include "core/async/timeout.hpp"
#include "support/proc.hpp"
#include "support/eventually.hpp"

namespace qn::testing {

// Runs `body()` as the main task of a fresh run time and blocks until it ends.
template <class F>
void run_on_runtime(F body, unsigned threads = 4) {
  async::Runtime runtime(async::RuntimeOptions{threads, std::chrono::milliseconds(5000)});
  auto main = [&]() -> boost::asio::awaitable<int> {
    co_await body();
    co_return 0;
  };
  runtime.run(main());
}

// Polls `done` inside a coroutine until it holds or `limit` passes, without
// holding the thread: what `done` waits for may have to run on the same
// strand (the blocking eventually() would keep it from running).
inline boost::asio::awaitable<bool> eventually_async(std::function<bool()> done,
                                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    co_await async::sleep_for(std::chrono::milliseconds(10));
  }
  co_return true;
}

// True when no live process has this id (a zombie left to init counts as gone).
inline bool process_gone(long pid) {
  if (pid <= 0) return true;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
  // Read without a stream, which throws when the process ends meanwhile.
  const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (text.empty()) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

inline bool folder_gone(const std::filesystem::path& dir) {
  std::error_code ec;
  return !std::filesystem::exists(dir, ec);
}

// Profile folders of ours in the temporary folder.
inline std::vector<std::filesystem::path> profile_folders(const std::filesystem::path& temp) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(temp, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().rfind("quarnel-chromium-", 0) == 0) out.push_back(it->path());
  }
  return out;
}

// A private temporary folder for one test, set as TMPDIR while it lives so
// launched browsers put their profile folders there.
class ScopedTempDir {
 public:
  ScopedTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qn-browser-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", path_.c_str(), 1);
  }
  ~ScopedTempDir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    // A closed browser's profile folder is removed by a thread of its own a
    // moment later: removing the same tree at the same time makes both fail
    // and leaves this folder behind, so wait for that removal first.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!profile_folders(path_).empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_;
};

}  // namespace qn::testing
