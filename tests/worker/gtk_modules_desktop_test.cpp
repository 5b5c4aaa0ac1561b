// The desktop worker's GTK (its tray icon's menu) loads no module that the
// desktop names: not those of GTK_MODULES or GTK3_MODULES in its
// environment, nor those of the display's settings manager (Gtk/Modules),
// nor those of its user's settings.ini. Each is a copy of a module whose
// loading shows (tests/fixtures/desktop/visible_module.cpp); an ordinary GTK
// program of the same session loads each of them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/desktop_agent.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_session.hpp"
#include "support/xsettings_blob.hpp"
#include "support/xsettings_manager.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using qn::testing::ChildOptions;
using qn::testing::ChildProcess;
using qn::testing::TempDir;
using qn::testing::X11Session;

// Waits that only catch a hang: what is tested is which modules are loaded.
// A loaded machine (sanitizer suites beside this one) takes far longer than
// the few seconds these steps take alone.
constexpr auto kPatience = std::chrono::minutes(5);

// The lines of the mark file: which process loaded which copy.
std::multimap<pid_t, std::string> loads(const fs::path& mark) {
  std::multimap<pid_t, std::string> out;
  std::ifstream in(mark);
  pid_t pid = 0;
  std::string file;
  while (in >> pid >> file) out.emplace(pid, fs::path(file).filename().string());
  return out;
}

// A GTK program as any app of the session is: it starts GTK, makes the
// screen's settings and a menu, and ends.
pid_t run_gtk_program(const std::vector<std::string>& env) {
  ChildOptions o;
  o.argv = {"/usr/bin/python3", "-c",
            "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk; "
            "Gtk.Settings.get_default(); Gtk.Menu()"};
  o.env = env;
  o.env->push_back("NO_AT_BRIDGE=1");
  ChildProcess gtk(std::move(o));
  const auto status = gtk.wait(kPatience);
  EXPECT_TRUE(status && ChildProcess::exit_code(*status) == 0) << gtk.err();
  return gtk.pid();
}

TEST(GtkModules, TheWorkerLoadsNoneThatTheDesktopNames) {
  QN_SKIP_WITHOUT_DESKTOP_AGENT();
  X11Session session;
  TempDir dir;
  const fs::path mark = dir.path() / "loaded";
  auto module = [&](const std::string& name) {
    const fs::path copy = dir.path() / name;
    fs::copy_file(QN_VISIBLE_GTK_MODULE, copy);
    return copy.string();
  };
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "QNT_MODULE_MARK=" + mark.string()};
  for (const auto& [k, v] : session.env()) env.push_back(k + "=" + v);

  struct Source {
    std::string what;
    std::string module;
    // The desktop names the module there: in a variable of the session's
    // environment ("NAME=" + module), or by what name_it does.
    std::string variable;
    std::function<void(const std::string&)> name_it;
  };
  std::vector<std::string> named_in_env;
  qn::testing::SettingsManager manager(session.display());
  ASSERT_TRUE(manager.ok());
  const std::vector<Source> sources = {
      {"GTK_MODULES", module("libenv.so"), "GTK_MODULES=", nullptr},
      {"GTK3_MODULES", module("libenv3.so"), "GTK3_MODULES=", nullptr},
      {"settings.ini", module("libini.so"), "",
       [&](const std::string& m) {
         fs::create_directories(session.home() / ".config" / "gtk-3.0");
         std::ofstream(session.home() / ".config" / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-modules=" << m
                                                                                << "\n";
       }},
      {"the settings manager's Gtk/Modules", module("libxsettings.so"), "",
       [&](const std::string& m) {
         manager.publish(qn::testing::XSettingsBlob().encode({{"Gtk/Modules", m}}));
         manager.own();
       }},
  };
  // One source after the other, each with an ordinary GTK program that loads
  // the module named there.
  std::set<pid_t> programs;
  for (const auto& s : sources) {
    SCOPED_TRACE(s.what);
    std::vector<std::string> program_env = env;
    if (s.name_it) {
      s.name_it(s.module);
    } else {
      named_in_env.push_back(s.variable + s.module);
      program_env.push_back(named_in_env.back());
    }
    const pid_t program = run_gtk_program(program_env);
    programs.insert(program);
    const auto loaded = loads(mark);
    const auto [first, last] = loaded.equal_range(program);
    std::set<std::string> files;
    for (auto it = first; it != last; ++it) files.insert(it->second);
    EXPECT_TRUE(files.count(fs::path(s.module).filename().string())) << "an ordinary GTK program did not load it";
  }

  // The worker, with all of them named, puts its tray icon up (GTK makes its
  // menu) for a panel of the session.
  ChildOptions panel_options;
  panel_options.argv = {"/usr/bin/python3", QN_FIXTURES_DIR "/status_notifier_watcher.py"};
  panel_options.env = env;
  panel_options.output_pipe = true;
  ChildProcess panel(std::move(panel_options));
  const auto ready = panel.read_line(kPatience);
  ASSERT_TRUE(ready && Json::parse(*ready) == (Json{{"ready", true}})) << panel.err();

  ChildOptions worker_options;
  worker_options.argv = {qn::testing::DesktopAgent::get().program().string(), "desktop-worker"};
  worker_options.env = env;
  worker_options.env->insert(worker_options.env->end(), named_in_env.begin(), named_in_env.end());
  worker_options.input_pipe = true;
  worker_options.output_pipe = true;
  ChildProcess worker(std::move(worker_options));
  const auto registered = panel.read_line(kPatience);
  ASSERT_TRUE(registered && Json::parse(*registered).contains("registered")) << worker.err();
  ASSERT_TRUE(worker.send(Json{{"op", "hello"}, {"id", 1}}.dump() + "\n"));
  const auto hello = worker.read_line(kPatience);
  ASSERT_TRUE(hello) << worker.err();
  EXPECT_EQ(Json::parse(*hello)["ok"]["tray"], true) << *hello;
  worker.close_input();
  const auto status = worker.wait(kPatience);
  ASSERT_TRUE(status.has_value()) << worker.err();
  EXPECT_EQ(ChildProcess::exit_code(*status), 0) << worker.err();

  // Every module that was loaded, an ordinary GTK program loaded.
  for (const auto& [pid, file] : loads(mark)) {
    EXPECT_TRUE(programs.count(pid)) << "process " << pid << " (the worker is " << worker.pid() << ") loaded "
                                     << file;
  }
}

}  // namespace
