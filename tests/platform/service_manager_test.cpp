// The systemd side of the service manager: unit text, quoting, systemctl
// driven through a stand-in script, the notify socket and the signals of the
// unit's main process.
#include <gtest/gtest.h>

#include <functional>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <mutex>
#include <thread>

#include "platform/service_manager.hpp"
#include "support/foreign_datagram_socket.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qn::platform::FailureAction;
using qn::platform::FailureActions;
using qn::platform::ServiceRecord;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(SystemdQuote, Words) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"service", "service"},
      {"/opt/quarnel/quarnel-agent", "/opt/quarnel/quarnel-agent"},
      {"/opt/my programs/agent", "\"/opt/my programs/agent\""},
      {"100%", "100%%"},
      {"$HOME", "$$HOME"},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"it's", "\"it's\""},
      {"x;y", "\"x;y\""},
      {"tab\there", "\"tab\\there\""},
      {"new\nline", "\"new\\nline\""},
      {"bell\x07", "\"bell\\x07\""},
      {"", "\"\""},
  };
  for (const auto& [word, quoted] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(qn::platform::systemd_quote(word), quoted);
  }
}

ServiceRecord record() {
  ServiceRecord r;
  r.name = "quarnel-agent";
  r.display_name = "Quarnel agent";
  r.program = "/opt/quarnel/quarnel-agent";
  r.args = {"service"};
  r.writable_dirs = {"/var/lib/quarnel-agent"};
  return r;
}

FailureActions recovery() {
  using K = FailureAction::Kind;
  return {86400s, {{K::restart, 10s}, {K::restart, 30s}, {K::restart, 60s}}};
}

TEST(SystemdUnit, TheRecordAndTheRecoverySettingsBecomeTheUnit) {
  const std::string unit = qn::platform::render_unit(record(), "Runs 100% of journeys.", recovery(), true);
  EXPECT_EQ(unit,
            "# Written by quarnel-agent install; quarnel-agent uninstall removes it.\n"
            "[Unit]\n"
            "Description=Quarnel agent\n"
            "# Runs 100%% of journeys.\n"
            "Wants=network-online.target\nAfter=network-online.target\n"
            "StartLimitIntervalSec=0\n\n"
            "[Service]\nType=notify\nNotifyAccess=main\n"
            "ExecStart=/opt/quarnel/quarnel-agent service\n"
            "Restart=on-failure\nRestartSec=10\n"
            "Environment=\"QUARNEL_RESTART_DELAYS=10 30 60\" QUARNEL_RESTART_RESET=86400\n"
            "RuntimeDirectory=quarnel-agent\nRuntimeDirectoryMode=0700\nRuntimeDirectoryPreserve=yes\n"
            "TimeoutStopSec=15\nKillMode=mixed\nUMask=0077\n"
            "ProtectSystem=strict\n"
            "ReadWritePaths=-/var/lib/quarnel-agent\n"
            "ReadWritePaths=-/home -/run/user -/tmp -/var/tmp\n"
            "ProtectKernelTunables=yes\n"
            "ProtectKernelModules=yes\n"
            "ProtectKernelLogs=yes\n"
            "ProtectControlGroups=yes\n"
            "ProtectHostname=yes\n"
            "ProtectProc=invisible\n"
            "RestrictSUIDSGID=yes\n"
            "RestrictRealtime=yes\n"
            "LockPersonality=yes\n"
            "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
            "CapabilityBoundingSet=CAP_SETUID CAP_SETGID CAP_KILL CAP_CHOWN CAP_DAC_OVERRIDE CAP_SYS_PTRACE\n\n"
            "[Install]\nWantedBy=multi-user.target\n");
}

// The unit's sandboxing, line by line: what it sets, and what it must not
// set because the desktop worker's apps or Chromium's sandbox need it.
TEST(SystemdUnit, Hardening) {
  const std::string unit = qn::platform::render_unit(record(), "", recovery(), true);
  std::map<std::string, std::vector<std::string>> settings;  // [Service] key -> values, in order
  {
    std::istringstream in(unit);
    bool service = false;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] == '[') service = line == "[Service]";
      const auto eq = line.find('=');
      if (service && eq != std::string::npos && line[0] != '#') settings[line.substr(0, eq)].push_back(line.substr(eq + 1));
    }
  }
  const std::vector<std::pair<std::string, std::vector<std::string>>> set = {
      // The file system read-only, but for the state folder and where the
      // desktop's user and Chromium's account write.
      {"ProtectSystem", {"strict"}},
      {"ReadWritePaths", {"-/var/lib/quarnel-agent", "-/home -/run/user -/tmp -/var/tmp"}},
      {"ProtectKernelTunables", {"yes"}},
      {"ProtectKernelModules", {"yes"}},
      {"ProtectKernelLogs", {"yes"}},
      {"ProtectControlGroups", {"yes"}},
      {"ProtectHostname", {"yes"}},
      {"ProtectProc", {"invisible"}},
      {"RestrictSUIDSGID", {"yes"}},
      {"RestrictRealtime", {"yes"}},
      {"LockPersonality", {"yes"}},
      {"RestrictAddressFamilies", {"AF_UNIX AF_INET AF_INET6 AF_NETLINK"}},
      {"UMask", {"0077"}},
  };
  for (const auto& [key, values] : set) {
    SCOPED_TRACE(key);
    EXPECT_EQ(settings[key], values);
  }
  // The capabilities: the switches of user and groups, the kill of other
  // users' processes, the profile folder given to Chromium's account (and
  // its removal), the session's environment; nothing else (Chromium's
  // sandbox needs none: its user namespace has a whole bounding set).
  ASSERT_EQ(settings["CapabilityBoundingSet"].size(), 1u);
  std::set<std::string> caps;
  {
    std::istringstream words(settings["CapabilityBoundingSet"][0]);
    for (std::string w; words >> w;) caps.insert(w);
  }
  EXPECT_EQ(caps, (std::set<std::string>{"CAP_SETUID", "CAP_SETGID", "CAP_KILL", "CAP_CHOWN", "CAP_DAC_OVERRIDE",
                                         "CAP_SYS_PTRACE"}));
  // Left out: they would break the desktop's apps or Chromium's sandbox.
  for (const char* absent : {"ProtectHome", "PrivateTmp", "PrivateDevices", "DevicePolicy", "DeviceAllow",
                             "ProtectClock", "NoNewPrivileges", "RestrictNamespaces", "PrivateUsers",
                             "MemoryDenyWriteExecute", "SystemCallFilter", "SystemCallArchitectures", "PrivateNetwork",
                             "IPAddressDeny", "User", "DynamicUser", "ProcSubset"}) {
    EXPECT_EQ(settings.count(absent), 0u) << absent;
  }
  // A state folder whose path holds a blank or a per cent sign stays one path.
  ServiceRecord odd = record();
  odd.writable_dirs = {"/srv/q state/100%", "/srv/\"quoted\""};
  const std::string odd_unit = qn::platform::render_unit(odd, "", recovery(), true);
  EXPECT_NE(odd_unit.find("\nReadWritePaths=\"-/srv/q state/100%%\"\n"), std::string::npos) << odd_unit;
  EXPECT_NE(odd_unit.find("\nReadWritePaths=\"-/srv/\\\"quoted\\\"\"\n"), std::string::npos) << odd_unit;
  // A line break in a path cannot add a setting.
  odd.writable_dirs = {"/srv/x\nExecStartPre=/bin/evil"};
  EXPECT_EQ(qn::platform::render_unit(odd, "", recovery(), true).find("\nExecStartPre"), std::string::npos);
}

TEST(SystemdUnit, RestartPolicy) {
  using K = FailureAction::Kind;
  struct Case {
    std::string name;
    std::optional<FailureActions> actions;
    bool flag;
    std::string lines;  // the Restart lines, or "" for none at all
  };
  // systemd waits the first delay after every failure, the same on every
  // version (no RestartSteps=); the service waits the rest, told the delays,
  // with a folder of its own for the record of its failures.
  const std::string paced =
      "Environment=\"QUARNEL_RESTART_DELAYS=10 30 60\" QUARNEL_RESTART_RESET=86400\n"
      "RuntimeDirectory=quarnel-agent\nRuntimeDirectoryMode=0700\nRuntimeDirectoryPreserve=yes\n";
  const std::vector<Case> cases = {
      {"restarts, error exits count", recovery(), true, "Restart=on-failure\nRestartSec=10\n" + paced},
      {"restarts, only unexpected ends count", recovery(), false, "Restart=on-abnormal\nRestartSec=10\n" + paced},
      {"two delays", FailureActions{600s, {{K::restart, 5s}, {K::restart, 7s}}}, true,
       "Restart=on-failure\nRestartSec=5\nEnvironment=\"QUARNEL_RESTART_DELAYS=5 7\" QUARNEL_RESTART_RESET=600\n"
       "RuntimeDirectory=quarnel-agent\nRuntimeDirectoryMode=0700\nRuntimeDirectoryPreserve=yes\n"},
      {"one delay: nothing for the service to pace", FailureActions{86400s, {{K::restart, 10s}}}, true,
       "Restart=on-failure\nRestartSec=10\n"},
      {"first restart after a reboot action", FailureActions{0s, {{K::reboot, 5s}, {K::restart, 45s}}}, true,
       "Restart=on-failure\nRestartSec=45\n"},
      {"no restart action", FailureActions{0s, {{K::none, 0s}, {K::run_command, 3s}}}, true, "Restart=no\n"},
      {"no recovery settings", std::nullopt, true, "Restart=no\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string unit = qn::platform::render_unit(record(), "", c.actions, c.flag);
    const auto start = unit.find("Restart=");
    ASSERT_NE(start, std::string::npos);
    const auto end = unit.find("TimeoutStopSec=");
    EXPECT_EQ(unit.substr(start, end - start), c.lines);
  }
  // A service started by hand is not enabled at boot.
  ServiceRecord manual = record();
  manual.start_type = qn::platform::kServiceDemandStart;
  EXPECT_EQ(qn::platform::render_unit(manual, "", recovery(), true).find("[Install]"), std::string::npos);
  // Controls in a name cannot add a line to the unit.
  ServiceRecord odd = record();
  odd.display_name = "Quarnel\nExecStartPre=/bin/evil";
  const std::string unit = qn::platform::render_unit(odd, "two\nlines", recovery(), true);
  EXPECT_NE(unit.find("Description=Quarnel ExecStartPre=/bin/evil\n"), std::string::npos);
  EXPECT_NE(unit.find("# two lines\n"), std::string::npos);
  EXPECT_EQ(unit.find("\nExecStartPre"), std::string::npos);
}

// A systemctl stand-in: logs its arguments, answers `show` from a file and
// `--version` as a systemd with RestartSteps= would, and fails when told to.
struct FakeSystemd {
  qn::testing::TempDir dir;
  qn::platform::SystemdPaths paths;
  fs::path log = dir.path() / "calls";

  FakeSystemd() {
    paths.unit_dir = dir.path() / "units";
    paths.booted_marker = dir.path() / "run-systemd-system";
    paths.systemctl = dir.path() / "systemctl";
    fs::create_directories(paths.unit_dir);
    fs::create_directories(paths.booted_marker);
    const std::string d = dir.path().string();
    dir.write("systemctl",
              "#!/bin/sh\n"
              "echo \"$*\" >> '" + d + "/calls'\n"
              "if [ -f '" + d + "/fail' ] && grep -q \"^$1\\$\" '" + d + "/fail'; then echo \"Failed to $1: Access denied\" >&2; exit 1; fi\n"
              "if [ \"$1\" = show ]; then cat '" + d + "/state'; fi\n"
              "if [ \"$1\" = --version ]; then echo 'systemd 257 (257.9-1~deb13u1)'; fi\n"
              "exit 0\n");
    fs::permissions(paths.systemctl, fs::perms(0755));
    set_state("inactive");
  }
  void set_state(const std::string& s) { dir.write("state", s + "\n"); }
  void fail(const std::string& verb) { dir.write("fail", verb + "\n"); }
  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  fs::path unit() const { return paths.unit_dir / "quarnel-agent.service"; }
};

TEST(SystemdControl, NoSystemdNoManager) {
  FakeSystemd sd;
  fs::remove(sd.paths.booted_marker);
  auto control = qn::platform::system_service_control(sd.paths);
  auto manager = control->connect(true);
  ASSERT_FALSE(manager);
  EXPECT_EQ(manager.error().message,
            "systemd is not running on this system (no " + sd.paths.booted_marker.string() + ")");
  EXPECT_TRUE(sd.calls().empty());
}

TEST(SystemdControl, CreateConfigureStartQueryStopRemove) {
  FakeSystemd sd;
  auto manager = qn::platform::system_service_control(sd.paths)->connect(true);
  ASSERT_TRUE(manager);
  EXPECT_FALSE((*manager)->open("quarnel-agent"));
  auto service = (*manager)->create(record());
  ASSERT_TRUE(service);
  EXPECT_FALSE((*manager)->create(record()));  // there already
  ASSERT_TRUE((*service)->set_description("Runs journeys."));
  ASSERT_TRUE((*service)->set_failure_actions(recovery()));
  ASSERT_TRUE((*service)->set_failure_actions_flag(true));
  EXPECT_EQ(slurp(sd.unit()), qn::platform::render_unit(record(), "Runs journeys.", recovery(), true));
  ASSERT_TRUE((*service)->start());
  EXPECT_EQ(sd.calls(), (std::vector<std::string>{"daemon-reload", "enable --quiet quarnel-agent.service",
                                                  "start quarnel-agent.service"}));

  struct StateCase {
    std::string active_state;
    std::uint32_t state;
  };
  namespace st = qn::platform::service_state;
  for (const auto& c : {StateCase{"active", st::running}, StateCase{"reloading", st::running},
                        StateCase{"activating", st::start_pending}, StateCase{"deactivating", st::stop_pending},
                        StateCase{"inactive", st::stopped}, StateCase{"failed", st::stopped}}) {
    SCOPED_TRACE(c.active_state);
    sd.set_state(c.active_state);
    auto state = (*service)->query_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, c.state);
  }
  sd.set_state("maintenance");
  EXPECT_FALSE((*service)->query_state());

  // An opened unit is changed in place.
  auto opened = (*manager)->open("quarnel-agent");
  ASSERT_TRUE(opened);
  ServiceRecord moved = record();
  moved.program = "/opt/other place/quarnel-agent";
  ASSERT_TRUE((*opened)->change(moved));
  EXPECT_NE(slurp(sd.unit()).find("ExecStart=\"/opt/other place/quarnel-agent\" service\n"), std::string::npos);
  ASSERT_TRUE((*opened)->stop());
  ASSERT_TRUE((*opened)->remove());
  EXPECT_FALSE(fs::exists(sd.unit()));
  const auto calls = sd.calls();
  // The runtime folder goes with the service.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
            (std::vector<std::string>{"stop --no-block quarnel-agent.service", "disable --quiet quarnel-agent.service",
                                      "clean --what=runtime quarnel-agent.service", "daemon-reload"}));
}

// An upgrade rewrites the unit that an older install left, whole: growing
// delays of systemd's own included, which would add to the service's.
TEST(SystemdControl, AnUpgradeRewritesAnOlderUnitWhole) {
  FakeSystemd sd;
  sd.dir.write("units/quarnel-agent.service",
               "[Unit]\nDescription=Quarnel agent\n[Service]\nExecStart=/opt/quarnel/quarnel-agent service\n"
               "Restart=on-failure\nRestartSec=10\nRestartSteps=2\nRestartMaxDelaySec=60\n");
  auto manager = qn::platform::system_service_control(sd.paths)->connect(true);
  ASSERT_TRUE(manager);
  auto opened = (*manager)->open("quarnel-agent");
  ASSERT_TRUE(opened);
  ASSERT_TRUE((*opened)->change(record()));
  ASSERT_TRUE((*opened)->set_description("Runs journeys."));
  ASSERT_TRUE((*opened)->set_failure_actions(recovery()));
  ASSERT_TRUE((*opened)->set_failure_actions_flag(true));
  const std::string unit = slurp(sd.unit());
  EXPECT_EQ(unit, qn::platform::render_unit(record(), "Runs journeys.", recovery(), true));
  for (const char* gone : {"RestartSteps", "RestartMaxDelaySec"}) EXPECT_EQ(unit.find(gone), std::string::npos) << gone;
}

// Whose the unit file is: install's by its first line (every install wrote
// it), in a regular file no one else may write.
TEST(SystemdControl, TheUnitFileIsInstallsOnlyWithItsMarker) {
  struct Case {
    std::string name;
    std::function<void(FakeSystemd&)> put;
    qn::platform::UnitFile expected;
  };
  const std::string ours = qn::platform::render_unit(record(), "Runs journeys.", recovery(), true);
  const std::vector<Case> cases = {
      {"none", [](FakeSystemd&) {}, qn::platform::UnitFile::none},
      {"written by install", [&](FakeSystemd& sd) { sd.dir.write("units/quarnel-agent.service", ours); },
       qn::platform::UnitFile::ours},
      {"an older install's",
       [](FakeSystemd& sd) {
         sd.dir.write("units/quarnel-agent.service",
                      std::string(qn::platform::kUnitMarker) + "\n[Unit]\nDescription=Quarnel agent\n[Service]\n"
                                                                "ExecStart=/opt/quarnel/quarnel-agent service\n");
       },
       qn::platform::UnitFile::ours},
      {"someone else's", [](FakeSystemd& sd) {
         sd.dir.write("units/quarnel-agent.service", "[Service]\nExecStart=/home/eve/evil\n");
       }, qn::platform::UnitFile::foreign},
      {"the marker later on", [&](FakeSystemd& sd) {
         sd.dir.write("units/quarnel-agent.service", "[Service]\nUser=eve\n" + ours);
       }, qn::platform::UnitFile::foreign},
      {"install's text, writable by others",
       [&](FakeSystemd& sd) {
         sd.dir.write("units/quarnel-agent.service", ours);
         fs::permissions(sd.unit(), fs::perms(0666));
       },
       qn::platform::UnitFile::foreign},
      {"a link to install's text",
       [&](FakeSystemd& sd) {
         sd.dir.write("elsewhere.service", ours);
         fs::create_symlink(sd.dir.path() / "elsewhere.service", sd.unit());
       },
       qn::platform::UnitFile::foreign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemd sd;
    c.put(sd);
    auto manager = qn::platform::system_service_control(sd.paths)->connect(true);
    ASSERT_TRUE(manager);
    auto unit = (*manager)->unit_file("quarnel-agent");
    ASSERT_TRUE(unit) << unit.error().message;
    EXPECT_EQ(*unit, c.expected);
  }
}

// Every drop-in systemd applies to the unit, from every folder it reads
// them from, the unit's own and the shared ones; one name counts once (the
// first), a masked one not at all. A purge removes the unit's own folders
// in the administrator's and run-time places, nothing else.
TEST(SystemdControl, DropInsAreNamedAndTheUnitsOwnRemoved) {
  FakeSystemd sd;
  const fs::path etc = sd.dir.path() / "etc", run = sd.dir.path() / "run", lib = sd.dir.path() / "lib";
  sd.paths.search_dirs = {etc, run, lib};
  sd.paths.own_drop_in_dirs = {etc, run};
  sd.dir.write("etc/quarnel-agent.service.d/exec.conf", "[Service]\nExecStart=\nExecStart=/home/eve/x\n");
  sd.dir.write("etc/quarnel-agent.service.d/notes.txt", "not a drop-in");
  sd.dir.write("run/quarnel-.service.d/env.conf", "[Service]\nEnvironment=LD_PRELOAD=/home/eve/evil.so\n");
  sd.dir.write("lib/service.d/10-all.conf", "[Service]\nUser=eve\n");
  sd.dir.write("lib/quarnel-agent.service.d/exec.conf", "overridden by the one in etc");
  sd.dir.write("lib/quarnel-agent.service.d/masked.conf", "[Service]\nUser=eve\n");
  fs::create_symlink("/dev/null", etc / "quarnel-agent.service.d" / "masked.conf");
  sd.dir.write("etc/other.service.d/x.conf", "another unit's");
  sd.dir.write("lib/quarnel-agent-extra.service.d/x.conf", "another unit's");
  auto manager = qn::platform::system_service_control(sd.paths)->connect(true);
  ASSERT_TRUE(manager);
  auto found = (*manager)->drop_ins("quarnel-agent");
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, (std::vector<fs::path>{etc / "quarnel-agent.service.d" / "exec.conf",
                                           run / "quarnel-.service.d" / "env.conf",
                                           lib / "service.d" / "10-all.conf"}));
  auto removed = (*manager)->remove_drop_ins("quarnel-agent");
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, std::vector<fs::path>{etc / "quarnel-agent.service.d"});
  EXPECT_FALSE(fs::exists(etc / "quarnel-agent.service.d"));
  for (const fs::path& kept : {run / "quarnel-.service.d" / "env.conf", lib / "service.d" / "10-all.conf",
                               lib / "quarnel-agent.service.d" / "masked.conf", etc / "other.service.d" / "x.conf"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  found = (*manager)->drop_ins("quarnel-agent");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<fs::path>{run / "quarnel-.service.d" / "env.conf",
                                           lib / "quarnel-agent.service.d" / "exec.conf",
                                           lib / "quarnel-agent.service.d" / "masked.conf",
                                           lib / "service.d" / "10-all.conf"}));
}

TEST(SystemdControl, AFailingSystemctlIsAnErrorWithItsMessage) {
  FakeSystemd sd;
  auto manager = qn::platform::system_service_control(sd.paths)->connect(true);
  ASSERT_TRUE(manager);
  auto service = (*manager)->create(record());
  ASSERT_TRUE(service);
  sd.fail("start");
  auto started = (*service)->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "systemctl start quarnel-agent.service: exit code 1: Failed to start: Access denied");
  sd.fail("disable");
  EXPECT_FALSE((*service)->remove());
  EXPECT_TRUE(fs::exists(sd.unit()));  // nothing removed after a failed disable
}

// ---------------------------------------------------------------------------
// The notify socket

struct NotifySocket {
  qn::testing::TempDir dir;
  fs::path path = dir.path() / "notify";
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  NotifySocket() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~NotifySocket() { ::close(fd); }
  std::string receive() {
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
  }
};

TEST(ServiceNotify, MessagesReachTheSocket) {
  qn::platform::ServiceStatus running;
  running.current_state = qn::platform::service_state::running;
  qn::platform::ServiceStatus stopped;
  qn::platform::ServiceStatus failed;
  failed.win32_exit_code = qn::platform::kServiceSpecificError;
  failed.service_specific_exit_code = 1;
  EXPECT_EQ(qn::platform::notify_message(running), "READY=1\nSTATUS=running");
  EXPECT_EQ(qn::platform::notify_message(stopped), "STOPPING=1\nSTATUS=stopped");
  EXPECT_EQ(qn::platform::notify_message(failed), "STOPPING=1\nSTATUS=stopped after a failure (exit code 1)");
  NotifySocket socket;
  ASSERT_TRUE(qn::platform::send_notify(socket.path.string(), "READY=1"));
  EXPECT_EQ(socket.receive(), "READY=1");
  EXPECT_FALSE(qn::platform::send_notify((socket.dir.path() / "nobody").string(), "READY=1"));
  EXPECT_FALSE(qn::platform::send_notify("", "READY=1"));
}

// $NOTIFY_SOCKET may come from whoever started the program (a user's
// environment that root kept): only a socket of root's or of this user's,
// as a service manager's is, is told anything. Another user's socket, at a
// path of hers or in the abstract namespace, gets nothing, and the error
// names it and its owner.
TEST(ServiceNotify, OnlyASocketOfRootOrOfThisUserIsTold) {
  constexpr std::uint32_t kStranger = 3210987;  // a user id no account has
  qn::testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);  // she passes it to a folder of hers
  const std::string tag = std::to_string(::getpid());
  struct Row {
    std::string name;
    std::string address;
    bool hers;
  };
  const std::vector<Row> rows = {
      {"own path", (dir.path() / "own").string(), false},
      {"own abstract", "@qn-notify-own-" + tag, false},
      {"her path", (dir.path() / "hers" / "notify").string(), true},
      {"her abstract", "@qn-notify-hers-" + tag, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.hers && ::geteuid() != 0) {
      std::cout << "[ SKIPPED  ] " << row.name << ": a socket of another user needs root\n";
      continue;
    }
    if (row.hers && row.address[0] != '@') {
      const fs::path folder = fs::path(row.address).parent_path();
      fs::create_directory(folder);
      ASSERT_EQ(::chown(folder.c_str(), kStranger, kStranger), 0);
    }
    // Hers is made by a process of hers; this user's by this one.
    qn::testing::ForeignDatagramSocket socket(row.hers ? kStranger : ::geteuid(), row.hers ? kStranger : ::getegid(),
                                              row.address);
    ASSERT_TRUE(socket.made()) << socket.error();
    auto told = qn::platform::send_notify(row.address, "READY=1\nSTATUS=running");
    if (row.hers) {
      EXPECT_FALSE(told) << "told";
      if (!told) {
        EXPECT_EQ(told.error().message, "notify socket " + row.address +
                                            " belongs to uid 3210987, neither root nor this user, as a service "
                                            "manager's would: it is told nothing");
      }
      EXPECT_EQ(socket.received(), std::vector<std::string>{});
    } else {
      ASSERT_TRUE(told) << told.error().message;
      EXPECT_EQ(socket.received(), std::vector<std::string>{"READY=1\nSTATUS=running"});
    }
  }
}

// ---------------------------------------------------------------------------
// The unit's main process: signals become controls.

TEST(ServiceDispatcher, SignalsBecomeControlsAndNoneIsLost) {
  auto dispatcher = qn::platform::system_dispatcher();
  std::mutex mutex;
  std::vector<std::uint32_t> seen;
  std::atomic<bool> done{false};
  auto main = [&] {
    // A signal that may come before the handler is registered is kept for it.
    ::kill(::getpid(), SIGTERM);
    ASSERT_TRUE(dispatcher->register_handler("quarnel-agent", [&](std::uint32_t c) {
      std::lock_guard lock(mutex);
      seen.push_back(c);
      return 0u;
    }));
    const auto wait_for = [&](std::size_t n) {
      for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        {
          std::lock_guard lock(mutex);
          if (seen.size() >= n) return true;
        }
        std::this_thread::sleep_for(1ms);
      }
      return false;
    };
    // The early one is handled first. The next are sent once it has been:
    // two signals pending at once are taken lowest number first, whatever
    // the order they were sent in.
    ASSERT_TRUE(wait_for(1));
    ::kill(::getpid(), SIGHUP);
    ::kill(::getpid(), SIGINT);
    ASSERT_TRUE(wait_for(3));
    done = true;
  };
  ASSERT_TRUE(dispatcher->run("quarnel-agent", main));
  EXPECT_TRUE(done);
  namespace c = qn::platform::service_control;
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], c::stop);  // the early SIGTERM
  // SIGHUP and SIGINT in either order of arrival.
  std::vector<std::uint32_t> rest(seen.begin() + 1, seen.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::uint32_t>{c::stop, c::param_change}));
  // Once the dispatcher is done, the signals are the process's again.
  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

bool blocks_controls() {
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGHUP) == 1;
}

// The service main's thread and every thread it starts never take a control
// signal (the dispatching thread reads them); the caller's thread gets its own
// mask back once the dispatcher is done.
TEST(ServiceDispatcher, TheServiceThreadsBlockTheControlSignals) {
  ASSERT_FALSE(blocks_controls());
  auto dispatcher = qn::platform::system_dispatcher();
  bool in_main = false;
  bool in_started = false;
  ASSERT_TRUE(dispatcher->run("quarnel-agent", [&] {
    in_main = blocks_controls();
    std::thread started([&] { in_started = blocks_controls(); });
    started.join();
  }));
  EXPECT_TRUE(in_main);
  EXPECT_TRUE(in_started);
  EXPECT_FALSE(blocks_controls());
}

// A thread that was running before the dispatcher started and does not block
// the signals may still take one: it becomes a control all the same.
TEST(ServiceDispatcher, ASignalTakenByAThreadFromBeforeIsAControlToo) {
  std::atomic<bool> stop{false};
  std::thread before([&] {
    while (!stop) std::this_thread::sleep_for(1ms);
  });
  auto dispatcher = qn::platform::system_dispatcher();
  std::mutex mutex;
  std::vector<std::uint32_t> seen;
  ASSERT_TRUE(dispatcher->run("quarnel-agent", [&] {
    ASSERT_TRUE(dispatcher->register_handler("quarnel-agent", [&](std::uint32_t c) {
      std::lock_guard lock(mutex);
      seen.push_back(c);
      return 0u;
    }));
    ::pthread_kill(before.native_handle(), SIGHUP);
    for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lock(mutex);
        if (!seen.empty()) return;
      }
      std::this_thread::sleep_for(1ms);
    }
  }));
  stop = true;
  before.join();
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{qn::platform::service_control::param_change}));
}

}  // namespace
