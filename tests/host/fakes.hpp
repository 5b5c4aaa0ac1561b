#pragma once
// Stand-ins for the system that the service host and the installer use:
// each records what it was asked and can be told to fail.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/accounts.hpp"
#include "platform/console.hpp"
#include "platform/file_security.hpp"
#include "platform/service_manager.hpp"

namespace qn::testing {

// ---------------------------------------------------------------------------
// Service manager (installer's side)

struct FakeServiceWorld {
  // Scripted behaviour.
  std::optional<std::string> connect_error;
  std::optional<std::string> query_error;
  std::optional<std::string> create_error, change_error, description_error, actions_error, flag_error, start_error,
      remove_error;
  int polls_until_stopped = 0;  // queries answered "running" after a stop request; -1: never stops

  // The service as the manager holds it.
  bool installed = false;
  std::uint32_t state = platform::service_state::stopped;
  std::optional<platform::ServiceRecord> record;
  std::string description;
  std::optional<platform::FailureActions> actions;
  bool flag = false;
  int stop_requests = 0;
  int polls_after_stop = 0;
  // The unit file's place: none while no service is installed, install's
  // own once it is, unless set here.
  std::optional<platform::UnitFile> unit_file;
  // The drop-ins applied to the unit, and the unit's own folders of them
  // (which remove_drop_ins removes, with their drop-ins). Looking at these
  // is not among the calls.
  std::vector<std::filesystem::path> drop_ins;
  std::vector<std::filesystem::path> drop_in_folders;

  // Every call, in order ("connect", "open", "query", "stop", "create",
  // "change", "description", "actions", "flag", "start", "remove").
  std::vector<std::string> calls;
};

class FakeService final : public platform::Service {
 public:
  explicit FakeService(FakeServiceWorld& w) : w_(w) {}
  Result<std::uint32_t> query_state() override {
    w_.calls.push_back("query");
    if (w_.query_error) return qn::make_error(*w_.query_error);
    if (w_.stop_requests > 0 && w_.state != platform::service_state::stopped) {
      if (w_.polls_until_stopped >= 0 && w_.polls_after_stop >= w_.polls_until_stopped) {
        w_.state = platform::service_state::stopped;
      }
      ++w_.polls_after_stop;
    }
    return w_.state;
  }
  Result<void> stop() override {
    w_.calls.push_back("stop");
    ++w_.stop_requests;
    return {};
  }
  Result<void> change(const platform::ServiceRecord& r) override {
    w_.calls.push_back("change");
    if (w_.change_error) return qn::make_error(*w_.change_error);
    w_.record = r;
    return {};
  }
  Result<void> set_description(std::string_view d) override {
    w_.calls.push_back("description");
    if (w_.description_error) return qn::make_error(*w_.description_error);
    w_.description = std::string(d);
    return {};
  }
  Result<void> set_failure_actions(const platform::FailureActions& a) override {
    w_.calls.push_back("actions");
    if (w_.actions_error) return qn::make_error(*w_.actions_error);
    w_.actions = a;
    return {};
  }
  Result<void> set_failure_actions_flag(bool on) override {
    w_.calls.push_back("flag");
    if (w_.flag_error) return qn::make_error(*w_.flag_error);
    w_.flag = on;
    return {};
  }
  Result<void> start() override {
    w_.calls.push_back("start");
    if (w_.start_error) return qn::make_error(*w_.start_error);
    w_.state = platform::service_state::running;
    w_.stop_requests = 0;
    w_.polls_after_stop = 0;
    return {};
  }
  Result<void> remove() override {
    w_.calls.push_back("remove");
    if (w_.remove_error) return qn::make_error(*w_.remove_error);
    w_.installed = false;
    w_.record.reset();
    return {};
  }

 private:
  FakeServiceWorld& w_;
};

class FakeServiceManager final : public platform::ServiceManager {
 public:
  explicit FakeServiceManager(FakeServiceWorld& w) : w_(w) {}
  Result<std::unique_ptr<platform::Service>> open(std::string_view) override {
    w_.calls.push_back("open");
    if (!w_.installed) return qn::make_error("The specified service does not exist as an installed service.");
    return std::unique_ptr<platform::Service>(std::make_unique<FakeService>(w_));
  }
  Result<std::unique_ptr<platform::Service>> create(const platform::ServiceRecord& r) override {
    w_.calls.push_back("create");
    if (w_.create_error) return qn::make_error(*w_.create_error);
    if (w_.installed) return qn::make_error("The specified service already exists.");
    w_.installed = true;
    w_.record = r;
    return std::unique_ptr<platform::Service>(std::make_unique<FakeService>(w_));
  }
  Result<platform::UnitFile> unit_file(std::string_view) override {
    if (w_.unit_file) return *w_.unit_file;
    return w_.installed ? platform::UnitFile::ours : platform::UnitFile::none;
  }
  Result<std::vector<std::filesystem::path>> drop_ins(std::string_view) override {
    return w_.drop_ins;
  }
  Result<std::vector<std::filesystem::path>> remove_drop_ins(std::string_view) override {
    std::vector<std::filesystem::path> removed = std::exchange(w_.drop_in_folders, {});
    std::erase_if(w_.drop_ins, [&](const std::filesystem::path& p) {
      return std::find(removed.begin(), removed.end(), p.parent_path()) != removed.end();
    });
    return removed;
  }

 private:
  FakeServiceWorld& w_;
};

class FakeServiceControl final : public platform::ServiceControl {
 public:
  FakeServiceWorld world;
  Result<std::unique_ptr<platform::ServiceManager>> connect(bool) override {
    world.calls.push_back("connect");
    if (world.connect_error) return qn::make_error(*world.connect_error);
    return std::unique_ptr<platform::ServiceManager>(std::make_unique<FakeServiceManager>(world));
  }
};

// ---------------------------------------------------------------------------
// Accounts, console

class FakeAccounts final : public platform::Accounts {
 public:
  bool elevated = true;
  std::map<std::string, std::string> domains;  // account text -> domain
  bool is_elevated() override { return elevated; }
  // The accounts of `domains`, and the system accounts (this computer's).
  Result<std::string> lookup(std::string_view name) override {
    if (system.count(std::string(name)) > 0) return Result<std::string>(boost::system::in_place_value, "HOST");
    auto it = domains.find(std::string(name));
    if (it == domains.end()) return qn::make_error("No mapping between account names and security IDs was done.");
    return Result<std::string>(boost::system::in_place_value, it->second);
  }
  // The system accounts there are, and the calls that change them or their
  // processes ("create NAME", "remove NAME", "end NAME"), in order.
  std::set<std::string> system;
  std::vector<std::string> account_calls;
  std::optional<std::string> create_error, remove_error, end_error;
  // The processes running as each account: those end_processes ends, and
  // those it cannot. userdel refuses an account while any runs.
  std::map<std::string, unsigned> processes, lasting;
  Result<bool> create_system_account(std::string_view name) override {
    account_calls.push_back("create " + std::string(name));
    if (create_error) return qn::make_error(*create_error);
    return system.insert(std::string(name)).second;
  }
  Result<bool> remove_system_account(std::string_view name) override {
    const std::string n(name);
    account_calls.push_back("remove " + n);
    if (remove_error) return qn::make_error(*remove_error);
    if (system.count(n) > 0 && processes[n] + lasting[n] > 0) {
      return qn::make_error("removing the account " + n + ": exit code 8: userdel: user " + n +
                            " is currently used by process 42");
    }
    return system.erase(n) > 0;
  }
  Result<unsigned> end_processes(std::string_view name) override {
    const std::string n(name);
    account_calls.push_back("end " + n);
    if (end_error) return qn::make_error(*end_error);
    return std::exchange(processes[n], 0u);
  }
  // What is wrong with each account that is not a sound system account.
  std::map<std::string, std::string> unsound;
  Result<void> check_system_account(std::string_view name) override {
    auto it = unsound.find(std::string(name));
    if (it != unsound.end()) return qn::make_error(it->second);
    return {};
  }
};

class FakeConsole final : public platform::Console {
 public:
  std::string out_text, err_text;
  std::deque<Result<std::string>> inputs;  // answers of read_secret, in order
  std::vector<std::string> prompts;
  void out(std::string_view t) override { out_text += t; }
  void err(std::string_view t) override { err_text += t; }
  Result<std::string> read_secret(std::string_view prompt) override {
    prompts.emplace_back(prompt);
    if (inputs.empty()) return qn::make_error("end of input");
    auto r = std::move(inputs.front());
    inputs.pop_front();
    return r;
  }
};

// ---------------------------------------------------------------------------
// Files: the real ones under a temporary root, owned by whoever runs the
// tests, with scripted copy failures and a stand-in running program.

class ScriptedFiles final : public platform::SystemFiles {
 public:
  explicit ScriptedFiles(std::filesystem::path running) : SystemFiles(::geteuid(), ::getegid()), running_(std::move(running)) {}
  int copy_failures = 0;  // the next copies that fail
  int copies = 0;
  std::optional<std::string> remove_all_error;
  Result<void> copy_program(const std::filesystem::path& from, const std::filesystem::path& to,
                            std::uint32_t mode) override {
    ++copies;
    if (copy_failures > 0) {
      --copy_failures;
      return qn::make_error("The process cannot access the file because it is being used by another process. (os error 32)");
    }
    return SystemFiles::copy_program(from, to, mode);
  }
  // The stand-in running program is copied by its name, as a copy of it
  // like the others (counted, failing when told to).
  Result<void> copy_running_program(const std::filesystem::path& to, std::uint32_t mode) override {
    return copy_program(running_, to, mode);
  }
  // What check_program is asked, and a refusal to give for a program path;
  // the programs of a test's temporary folder are no root's, so the rule
  // itself is platform's to test.
  std::vector<std::string> checked_programs;
  std::map<std::filesystem::path, std::string> program_refusals;
  Result<void> check_program(const std::filesystem::path& program, std::string_view what, bool running) override {
    checked_programs.push_back(std::string(what) + " " + program.string() + (running ? " (running)" : ""));
    if (auto it = program_refusals.find(program); it != program_refusals.end()) return qn::make_error(it->second);
    return {};
  }
  Result<std::filesystem::path> running_program() override {
    return Result<std::filesystem::path>(boost::system::in_place_value, running_);
  }
  Result<void> remove_all(const std::filesystem::path& dir) override {
    if (remove_all_error) return qn::make_error(*remove_all_error);
    return SystemFiles::remove_all(dir);
  }
  void set_running(std::filesystem::path p) { running_ = std::move(p); }

 private:
  std::filesystem::path running_;
};

// ---------------------------------------------------------------------------
// Dispatcher (host side): runs the service main on a thread of its own and
// lets the test send controls and watch the status reports.

class FakeDispatcher final : public platform::ServiceDispatcher {
 public:
  std::optional<std::string> run_error;
  std::optional<std::string> register_error;
  // Called with each report before it is recorded (may send controls).
  std::function<void(const platform::ServiceStatus&)> on_status;

  Result<void> run(std::string_view, std::function<void()> service_main) override {
    if (run_error) return qn::make_error(*run_error);
    std::thread t(std::move(service_main));
    t.join();
    return {};
  }
  Result<void> register_handler(std::string_view, platform::ControlHandler h) override {
    if (register_error) return qn::make_error(*register_error);
    std::lock_guard lock(mutex_);
    handler_ = std::move(h);
    cv_.notify_all();
    return {};
  }
  Result<void> set_status(const platform::ServiceStatus& s) override {
    if (on_status) on_status(s);
    std::lock_guard lock(mutex_);
    statuses_.push_back(s);
    cv_.notify_all();
    return {};
  }
  // Sends a control to the registered handler (waits for the registration).
  std::uint32_t control(std::uint32_t code) {
    platform::ControlHandler h;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return static_cast<bool>(handler_); });
      h = handler_;
    }
    return h(code);
  }
  bool has_handler() {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(handler_);
  }
  std::vector<platform::ServiceStatus> statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  // Waits until `n` reports were made.
  void wait_statuses(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return statuses_.size() >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  platform::ControlHandler handler_;
  std::vector<platform::ServiceStatus> statuses_;
};

}  // namespace qn::testing
