// Root's desktop worker and the apps it starts run with root's own
// environment, whatever the caller's: as `sudo -E` keeps a user's, with her
// HOME, XDG_CONFIG_HOME and XDG_CONFIG_DIRS each holding a gtk-3.0/
// settings.ini that names a module of hers, her LIBGL_DRIVERS_PATH,
// GTK_MODULES and a variable of her own. The app is a program of root's that
// writes its own environment and its parent's (the worker's, as the agent
// gave it) to files, then becomes GTK's widget factory; each module is a
// copy of one whose loading shows (tests/fixtures/desktop/visible_module.cpp).
// An ordinary GTK program with her environment loads her modules; root's
// worker and its app see none of it, and only root's own variables, the
// locale by value, the display and the buses.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/app_entries.hpp"
#include "support/child_process.hpp"
#include "support/desktop_agent.hpp"
#include "support/root_program_dir.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Vars = std::map<std::string, std::string>;
using qn::testing::ChildOptions;
using qn::testing::ChildProcess;
using qn::testing::TempDir;

// A hang guard only: a loaded machine takes far longer than these steps alone.
constexpr auto kPatience = std::chrono::minutes(5);

Vars read_vars(const fs::path& file) {
  Vars out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

class RootEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the environment is built for a worker running as root";
    if (!qn::testing::DesktopAgent::get().why_not().empty()) GTEST_SKIP() << qn::testing::DesktopAgent::get().why_not();
    if (!programs_.why_not().empty()) GTEST_SKIP() << programs_.why_not();
    session_.emplace();
    entries_.emplace(*session_);
    if (!entries_->why_not().empty()) GTEST_SKIP() << entries_->why_not();

    // Her places: a settings.ini naming a module of hers in each folder GTK
    // reads one from, a drivers folder.
    auto settings = [&](const fs::path& config, const std::string& module) {
      const fs::path copy = hers_.path() / module;
      fs::copy_file(QN_VISIBLE_GTK_MODULE, copy);
      modules_.push_back(copy);
      fs::create_directories(config / "gtk-3.0");
      std::ofstream(config / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-modules=" << copy.string() << "\n";
    };
    settings(hers_.path() / "home" / ".config", "libhome.so");
    settings(hers_.path() / "config-home", "libconfighome.so");
    settings(hers_.path() / "config-dirs", "libconfigdirs.so");
    fs::create_directories(hers_.path() / "dri");
    fs::copy_file(QN_VISIBLE_GTK_MODULE, hers_.path() / "dri" / "swrast_dri.so");
    modules_.push_back(hers_.path() / "dri" / "swrast_dri.so");
    const fs::path env_module = hers_.path() / "libenv.so";
    fs::copy_file(QN_VISIBLE_GTK_MODULE, env_module);
    modules_.push_back(env_module);

    for (const auto& [k, v] : session_->env()) hers_env_[k] = v;
    hers_env_["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    hers_env_["HOME"] = (hers_.path() / "home").string();
    hers_env_["XDG_CONFIG_HOME"] = (hers_.path() / "config-home").string();
    hers_env_["XDG_CONFIG_DIRS"] = (hers_.path() / "config-dirs").string();
    hers_env_["LIBGL_DRIVERS_PATH"] = (hers_.path() / "dri").string();
    hers_env_["GTK_MODULES"] = env_module.string();
    hers_env_["QNT_HERS"] = "anything";
    hers_env_["LC_TIME"] = "C.UTF-8";
    hers_env_["LANGUAGE"] = "../../.." + hers_.path().string() + "/po";

    // Root's app: it says its environment and its parent's, then is the
    // widget factory.
    probe_ = programs_.program("qn-env-probe",
                               "#!/bin/sh\n"
                               "tr '\\0' '\\n' < /proc/$$/environ > " + (marks_.path() / "app").string() + "\n"
                               "tr '\\0' '\\n' < /proc/$PPID/environ > " + (marks_.path() / "worker").string() + "\n"
                               "exec /usr/bin/gtk3-widget-factory\n");
    entries_->write("qn-env-probe", "[Desktop Entry]\nType=Application\nName=qn-env-probe\nExec=" +
                                        probe_.string() + "\n");
  }

  std::vector<std::string> env_list(const Vars& vars) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
  }

  // The variables root's worker gives: root's own, her locale by value, the
  // session's display, runtime folder (root's) and bus.
  Vars roots_own() const {
    const passwd* pw = ::getpwuid(0);
    Vars v = {{"HOME", pw->pw_dir},
              {"USER", pw->pw_name},
              {"LOGNAME", pw->pw_name},
              {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
              {"LC_TIME", "C.UTF-8"},
              {"DISPLAY", session_->display()},
              {"XDG_RUNTIME_DIR", session_->env().at("XDG_RUNTIME_DIR")},
              {"DBUS_SESSION_BUS_ADDRESS", session_->bus_address()}};
    if (*pw->pw_shell != '\0') v["SHELL"] = pw->pw_shell;
    return v;
  }

  // The app's environment: root's own, and the accessibility bus the
  // worker checked and pinned.
  void expect_app_environment() {
    Vars app = read_vars(marks_.path() / "app");
    ASSERT_FALSE(app.empty()) << "the app did not run";
    EXPECT_TRUE(app.count("AT_SPI_BUS_ADDRESS"));
    app.erase("AT_SPI_BUS_ADDRESS");
    EXPECT_EQ(app, roots_own());
  }

  // None of her modules was loaded, by any process.
  void expect_no_module_loaded() {
    for (const auto& m : modules_) {
      EXPECT_FALSE(fs::exists(m.string() + ".loaded"))
          << m.filename() << " was loaded by " << qn::testing::read_text_file(m.string() + ".loaded");
    }
  }

  qn::testing::RootProgramDir programs_{"qn-root-env"};
  std::optional<qn::testing::X11Session> session_;
  std::optional<qn::testing::AppEntries> entries_;
  TempDir hers_{"qn-hers"};
  TempDir marks_{"qn-marks"};
  std::vector<fs::path> modules_;
  Vars hers_env_;
  fs::path probe_;
};

// What she names is real: an ordinary GTK program with her environment
// loads the modules her settings name.
TEST_F(RootEnvironment, HerEnvironmentLoadsHerModulesInAnOrdinaryProgram) {
  struct Source {
    const char* what;
    // Her variables left out, so that this one counts (GTK's user settings
    // override its system folders' ones).
    std::vector<std::string> drop;
    std::string module;
  };
  const std::vector<Source> sources = {
      {"HOME", {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "GTK_MODULES"}, "libhome.so"},
      {"XDG_CONFIG_HOME", {"XDG_CONFIG_DIRS", "GTK_MODULES"}, "libconfighome.so"},
      {"XDG_CONFIG_DIRS", {"XDG_CONFIG_HOME", "GTK_MODULES"}, "libconfigdirs.so"},
      {"GTK_MODULES", {}, "libenv.so"},
  };
  for (const auto& s : sources) {
    SCOPED_TRACE(s.what);
    Vars env = hers_env_;
    for (const auto& d : s.drop) env.erase(d);
    if (std::string(s.what) == "XDG_CONFIG_DIRS") env["HOME"] = marks_.path().string();
    ChildOptions o;
    o.argv = {"/usr/bin/python3", "-c",
              "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk; "
              "Gtk.Settings.get_default(); Gtk.Menu()"};
    o.env = env_list(env);
    o.env->push_back("NO_AT_BRIDGE=1");
    ChildProcess gtk(std::move(o));
    const auto status = gtk.wait(kPatience);
    EXPECT_TRUE(status && ChildProcess::exit_code(*status) == 0) << gtk.err();
    EXPECT_TRUE(fs::exists(hers_.path() / (s.module + ".loaded"))) << "an ordinary GTK program did not load it";
  }
}

// Root's `desktop inspect` on root's display: the agent gives the worker
// root's environment, and the worker its app.
TEST_F(RootEnvironment, TheAgentGivesRootsWorkerAndItsAppRootsOwn) {
  ChildOptions o;
  o.argv = {qn::testing::DesktopAgent::get().program().string(), "desktop", "inspect", "qn-env-probe"};
  o.env = env_list(hers_env_);
  o.binds = entries_->binds();
  const auto r = qn::testing::run_child(std::move(o), {kPatience, "", true});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("togglebutton"), std::string::npos) << r.out;
  const Vars worker = read_vars(marks_.path() / "worker");
  ASSERT_FALSE(worker.empty()) << "the app did not run";
  EXPECT_EQ(worker, roots_own()) << "the worker's environment as the agent gave it";
  expect_app_environment();
  expect_no_module_loaded();
}

// A worker started with her environment by any other means makes root's
// own its environment before it starts an app.
TEST_F(RootEnvironment, AWorkerStartedOtherwiseGivesItsAppRootsOwn) {
  ChildOptions o;
  o.argv = {qn::testing::DesktopAgent::get().program().string(), "desktop-worker"};
  o.env = env_list(hers_env_);
  o.binds = entries_->binds();
  o.input_pipe = true;
  o.output_pipe = true;
  ChildProcess worker(std::move(o));
  ASSERT_TRUE(worker.send(Json{{"op", "open"}, {"app", "qn-env-probe"}, {"id", 1}}.dump() + "\n"));
  const auto opened = worker.read_line(kPatience);
  ASSERT_TRUE(opened) << worker.err();
  EXPECT_TRUE(Json::parse(*opened).contains("ok")) << *opened << worker.err();
  ASSERT_TRUE(worker.send(Json{{"op", "close"}, {"id", 2}}.dump() + "\n"));
  EXPECT_TRUE(worker.read_line(kPatience)) << worker.err();
  worker.close_input();
  const auto status = worker.wait(kPatience);
  ASSERT_TRUE(status.has_value()) << worker.err();
  EXPECT_EQ(ChildProcess::exit_code(*status), 0) << worker.err();
  expect_app_environment();
  expect_no_module_loaded();
}

}  // namespace
