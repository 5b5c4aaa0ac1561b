// `quarnel-agent install` and `uninstall` as root run them, in a mount
// namespace of their own: /opt, /var/lib, /var/cache, /etc/quarnel-agent,
// /etc/systemd/system and /run/systemd are folders of the test's, systemctl
// is a stand-in that logs its calls, and Chromium's account is one of the
// test's own (support/chromium_account.hpp). Nothing of this computer's is
// changed. The program runs from a folder only root may write
// (support/root_program_dir.hpp), as install requires; where the build
// folder is not such a folder, or the namespace cannot be made, the test
// skips.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/child_process.hpp"
#include "support/chromium_account.hpp"
#include "support/root_program_dir.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"

namespace {

namespace fs = std::filesystem;
using qn::testing::read_text_file;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

unsigned owner_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return ~0u;
  return st.st_uid;
}

// One machine's worth of the places install writes, each a folder of the
// test's laid over the system's own for the commands it runs.
class Machine {
 public:
  // `spoil`: changes the lines of Chromium's account (ChromiumAccountView).
  explicit Machine(const std::function<void(qn::testing::ChromiumAccountLines&)>& spoil = {})
      : view_(qn::testing::ChromiumAccountCase::present, "qntinste", spoil) {
    if (!view_.skip_reason().empty()) {
      skip_ = view_.skip_reason();
      return;
    }
    if (!view_.error().empty()) {
      error_ = view_.error();
      return;
    }
    if (!programs_.why_not().empty()) {
      skip_ = "install refuses a program others may change: " + programs_.why_not();
      return;
    }
    for (const char* d : {"opt", "var-lib", "var-cache", "etc-agent", "etc-units", "run-systemd/system"}) {
      fs::create_directories(dir_.path() / d);
      fs::permissions(dir_.path() / d, fs::perms(0755));
    }
    // The layer over /etc holds the two folders the binds lie over.
    fs::create_directories(view_.etc_layer() / "quarnel-agent");
    fs::create_directories(view_.etc_layer() / "systemd" / "system");
    dir_.write("systemctl",
               "#!/bin/sh\n"
               "echo \"$*\" >> '" + (dir_.path() / "calls").string() + "'\n"
               "tr '\\0' '\\n' < /proc/$$/environ > '" + (dir_.path() / "systemctl-env").string() + "'\n"
               "if [ \"$1\" = show ]; then echo inactive; fi\n"
               "exit 0\n");
    fs::permissions(dir_.path() / "systemctl", fs::perms(0755));
    program_ = place_program("agent");
  }

  const std::string& skip() const { return skip_; }
  const std::string& error() const { return error_; }
  // The accounts install sees.
  qn::testing::ChromiumAccountView& view() { return view_; }

  // The agent program and its module in a folder of `name` in the
  // programs' folder (root's alone).
  fs::path place_program(const std::string& name) {
    const fs::path folder = programs_.path() / name;
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
    const fs::path exe = folder / "quarnel-agent";
    fs::copy_file(QN_AGENT_EXE, exe);
    fs::permissions(exe, fs::perms(0755));
    const fs::path module = fs::path(QN_AGENT_EXE).parent_path() / "quarnel-desktop-x11.so";
    if (fs::exists(module)) fs::copy_file(module, folder / module.filename());
    return exe;
  }
  const fs::path& program() const { return program_; }

  // The machine's places as the test sees them.
  fs::path opt() const { return dir_.path() / "opt"; }
  fs::path var_lib() const { return dir_.path() / "var-lib"; }
  fs::path etc_agent() const { return dir_.path() / "etc-agent"; }
  fs::path units() const { return dir_.path() / "etc-units"; }
  std::string calls() const { return read_text_file(dir_.path() / "calls"); }
  // The environment systemctl had at its last call, a variable a line.
  std::string systemctl_env() const { return read_text_file(dir_.path() / "systemctl-env"); }

  // Runs a shell line (the program is "$0") in the machine's view, as root,
  // with `token` in QUARNEL_ENROLLMENT_TOKEN (none: the variable unset) and
  // standard input on /dev/null.
  qn::testing::ChildOutcome run(const std::string& line, const fs::path& program,
                                const std::optional<std::string>& token = "qet_e2e_token") const {
    qn::testing::ChildOptions o;
    o.argv = {"/bin/sh", "-c", line, program.string()};
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/root"};
    if (token) o.env->push_back("QUARNEL_ENROLLMENT_TOKEN=" + *token);
    o.etc_layer = view_.etc_layer();
    o.binds = {{dir_.path() / "opt", "/opt"},
               {dir_.path() / "var-lib", "/var/lib"},
               {dir_.path() / "var-cache", "/var/cache"},
               {dir_.path() / "etc-agent", "/etc/quarnel-agent"},
               {dir_.path() / "etc-units", "/etc/systemd/system"},
               {dir_.path() / "run-systemd", "/run/systemd"},
               {dir_.path() / "systemctl", "/usr/bin/systemctl"}};
    return qn::testing::run_child(std::move(o));
  }

 private:
  qn::testing::TempDir dir_;
  qn::testing::ChromiumAccountView view_;
  qn::testing::RootProgramDir programs_{"qn-install-e2e"};
  fs::path program_;
  std::string skip_;
  std::string error_;
};

#define QN_MACHINE_OR_SKIP(m)                            \
  if (::geteuid() != 0) GTEST_SKIP() << "install runs as root only"; \
  Machine m;                                             \
  if (!m.skip().empty()) GTEST_SKIP() << m.skip();       \
  ASSERT_EQ(m.error(), "")

// Another user's state folder, with a file she holds open, is refused
// before anything changes: nothing is copied, no service is touched, and
// her places stay hers as they were.
TEST(InstallProcess, AnotherUsersStateFolderIsRefusedBeforeAnythingChanges) {
  QN_MACHINE_OR_SKIP(m);
  qn::testing::TestAccount her("qntinsth");
  ASSERT_TRUE(her.made()) << her.error();
  const fs::path state = m.var_lib() / "quarnel-agent";
  fs::create_directories(state);
  std::ofstream(state / "enrollment-token") << "";
  for (const fs::path& p : {state, state / "enrollment-token"}) ASSERT_EQ(::chown(p.c_str(), her.uid(), her.gid()), 0);
  std::ifstream held(state / "enrollment-token");
  for (const char* force : {"", " --force"}) {
    SCOPED_TRACE(force);
    const auto r = m.run(std::string("exec \"$0\" install --server-url https://q.example") + force, m.program());
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("/var/lib/quarnel-agent is owned by uid " + std::to_string(her.uid())), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("install takes over no place that a user other than root owns or may write"),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(m.calls(), "");
  EXPECT_FALSE(fs::exists(m.opt() / "quarnel"));
  EXPECT_EQ(owner_of(state), her.uid());
  EXPECT_EQ(owner_of(state / "enrollment-token"), her.uid());
  EXPECT_EQ(read_text_file(state / "enrollment-token"), "");
  EXPECT_FALSE(fs::exists(m.etc_agent() / "agent.toml"));
}

// With root's umask 000 every folder and file install makes has its own
// mode all the same; a drop-in of the unit's is named in install's output,
// and uninstall --purge removes the unit's drop-in folder.
TEST(InstallProcess, ModesHoldUnderAnOpenUmaskAndDropInsAreNamedAndPurged) {
  QN_MACHINE_OR_SKIP(m);
  const fs::path drop_ins = m.units() / "quarnel-agent.service.d";
  fs::create_directories(drop_ins);
  std::ofstream(drop_ins / "evil.conf") << "[Service]\nEnvironment=LD_PRELOAD=/home/eve/evil.so\n";
  const auto r = m.run("umask 000; exec \"$0\" install --server-url https://q.example", m.program());
  ASSERT_EQ(r.code, 0) << r.err;
  for (const auto& [path, mode] : std::vector<std::pair<fs::path, unsigned>>{
           {m.opt() / "quarnel", 0755},
           {m.opt() / "quarnel" / "quarnel-agent", 0711},
           {m.var_lib() / "quarnel-agent", 0700},
           {m.var_lib() / "quarnel-agent" / "enrollment-token", 0600},
           {m.etc_agent(), 0700},
           {m.etc_agent() / "agent.toml", 0600},
           {m.units() / "quarnel-agent.service", 0644},
       }) {
    EXPECT_EQ(mode_of(path), mode) << path;
  }
  if (fs::exists(m.program().parent_path() / "quarnel-desktop-x11.so")) {
    EXPECT_EQ(mode_of(m.opt() / "quarnel" / "quarnel-desktop-x11.so"), 0644u);
  }
  EXPECT_NE(r.out.find("drop-in in force for quarnel-agent.service: /etc/systemd/system/quarnel-agent.service.d/"
                       "evil.conf"),
            std::string::npos)
      << r.out;
  EXPECT_NE(m.calls().find("start quarnel-agent.service"), std::string::npos) << m.calls();

  // /etc/quarnel-agent is a mount point in a read-only /etc here, which
  // cannot go: the purge ends with that error after all the rest.
  const auto purged = m.run("exec \"$0\" uninstall --purge", m.program());
  EXPECT_EQ(purged.err, "error: Read-only file system (os error 30)\n");
  EXPECT_NE(purged.out.find("removed /etc/systemd/system/quarnel-agent.service.d\n"), std::string::npos)
      << purged.out;
  EXPECT_FALSE(fs::exists(drop_ins));
  EXPECT_FALSE(fs::exists(m.units() / "quarnel-agent.service"));
  EXPECT_FALSE(fs::exists(m.opt() / "quarnel"));
}

// Without a terminal and with no token given, or with one that is not an
// enrollment token, install says so and stops before it changes anything:
// no folder of the agent's, no unit file, no call to systemctl.
TEST(InstallProcess, ARefusedTokenLeavesTheMachineAsItWas) {
  QN_MACHINE_OR_SKIP(m);
  const std::string no_token =
      "error: no enrollment token was given: name a file that holds it with --enrollment-token-file, set "
      "QUARNEL_ENROLLMENT_TOKEN, or run install on a terminal and type it at the prompt\n";
  struct Case {
    std::string name;
    std::optional<std::string> token;
    std::string input;  // the shell's redirection of standard input
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no terminal, nothing on input", std::nullopt, "</dev/null", no_token},
      {"an empty line on input", std::nullopt, "<<EOF\n\nEOF", no_token},
      {"a token without the prefix", "qet-e2e-token", "</dev/null", "error: an enrollment token starts with qet_\n"},
      {"a line without the prefix on input", std::nullopt, "<<EOF\nenrollment\nEOF",
       "error: an enrollment token starts with qet_\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = m.run("exec \"$0\" install --server-url https://q.example " + c.input, m.program(), c.token);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(m.opt() / "quarnel"));
    EXPECT_FALSE(fs::exists(m.var_lib() / "quarnel-agent"));
    EXPECT_TRUE(fs::is_empty(m.etc_agent()));
    EXPECT_EQ(mode_of(m.etc_agent()), 0755u);
    EXPECT_FALSE(fs::exists(m.units() / "quarnel-agent.service"));
    EXPECT_EQ(m.calls(), "");
  }
}

// A reinstall without --force keeps agent.toml as it is and names the option
// given now that it does not apply.
TEST(InstallProcess, AKeptAgentTomlNamesTheOptionsItDoesNotApply) {
  QN_MACHINE_OR_SKIP(m);
  const auto first = m.run("exec \"$0\" install --server-url https://q.example", m.program());
  ASSERT_EQ(first.code, 0) << first.err;
  const std::string toml = read_text_file(m.etc_agent() / "agent.toml");
  const auto again = m.run("exec \"$0\" install --server-url https://q.example --ca-cert /etc/ssl/ours.pem", m.program());
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.err.find("warning: keeping /etc/quarnel-agent/agent.toml, so this option given now is not applied: "
                           "--ca-cert; to apply it, install again with --force (agent.toml is then written anew from "
                           "this command line alone, dropping every edit) or edit /etc/quarnel-agent/agent.toml\n"),
            std::string::npos)
      << again.err;
  EXPECT_EQ(read_text_file(m.etc_agent() / "agent.toml"), toml);
}

// The tools install and uninstall run (systemctl here) get root's own
// environment, whatever the caller's (as `sudo -E` keeps a user's): root's
// entry of the account database, a fixed PATH, the locale by value, and
// nothing else of hers.
TEST(InstallProcess, TheToolsItRunsGetRootsOwnEnvironment) {
  QN_MACHINE_OR_SKIP(m);
  const passwd* pw = ::getpwuid(0);
  ASSERT_NE(pw, nullptr);
  std::string expected = std::string("HOME=") + pw->pw_dir + "\nUSER=" + pw->pw_name + "\nLOGNAME=" + pw->pw_name + "\n";
  if (*pw->pw_shell != '\0') expected += std::string("SHELL=") + pw->pw_shell + "\n";
  expected += "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\nLANG=C.UTF-8\n";
  const std::string hers =
      "HOME=/home/her XDG_CONFIG_HOME=/home/her/.config SYSTEMD_PAGER=/home/her/pager SYSTEMD_EDITOR=/home/her/ed "
      "LIBGL_DRIVERS_PATH=/home/her/dri QNT_HERS=anything LANG=C.UTF-8 LC_MESSAGES=/home/her/locale ";
  for (const char* command : {"install --server-url https://q.example", "uninstall"}) {
    SCOPED_TRACE(command);
    const auto r = m.run(hers + "exec \"$0\" " + command, m.program());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(m.systemctl_env(), expected);
  }
}

// A program in a folder others may write is not installed: whoever may
// write there could swap it for hers while install runs.
TEST(InstallProcess, AProgramInAFolderOthersMayWriteIsRefused) {
  QN_MACHINE_OR_SKIP(m);
  const fs::path open = m.place_program("open");
  fs::permissions(open.parent_path(), fs::perms(0777));
  const auto r = m.run("exec \"$0\" install --server-url https://q.example", open);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("program " + open.string() + " is refused: the folder " + open.parent_path().string() +
                       " on its way is writable by others (mode 0777)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(m.calls(), "");
  EXPECT_FALSE(fs::exists(m.opt() / "quarnel"));
}

// Chromium's account as install finds it is refused, and install stops
// before the service, when another account has its user id in another
// source of the account database (systemd's user records, which the name
// service reads, or a source that answers lookups and lists nothing, as a
// directory service does by default), or its group holds her in
// /etc/gshadow alone.
TEST(InstallProcess, AnAccountOthersCanBeOrJoinStopsInstallBeforeTheService) {
  if (::geteuid() != 0) GTEST_SKIP() << "install runs as root only";
  qn::testing::TestAccount her("qntinstah");
  ASSERT_TRUE(her.made()) << her.error();
  enum class Alias { none, user_record, lookup_source };
  struct Case {
    const char* name;
    std::function<void(qn::testing::ChromiumAccountLines&)> spoil;
    Alias alias;       // an account of its user id in another source
    std::string said;  // "{uid}" its user id
  };
  const std::vector<Case> cases = {
      {"an account of its user id in systemd's user records", {}, Alias::user_record,
       "its user id {uid} is also that of qntinstalias in the account database (the source systemd of "
       "/etc/nsswitch.conf), who would be it; remove qntinstalias from that source, or remove it (`userdel "
       "quarnel-chromium`) and let `quarnel-agent install` make it anew"},
      {"an account of its user id in a source that lists nothing", {}, Alias::lookup_source,
       "its user id {uid} is also that of qntinstalias in the account database (the source qntlookup of "
       "/etc/nsswitch.conf), who would be it; remove qntinstalias from that source, or remove it (`userdel "
       "quarnel-chromium`) and let `quarnel-agent install` make it anew"},
      {"her in its group in the gshadow file alone",
       [&](qn::testing::ChromiumAccountLines& l) { l.gshadow = qn::testing::with_field(l.gshadow, 3, her.name()); },
       Alias::none,
       fmt::format("its group quarnel-chromium also holds {}; take them out (`gpasswd --delete USER quarnel-chromium` "
                   "for a member, `usermod --gid` to give an account another group of its own)",
                   her.name())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(c.spoil);
    if (!m.skip().empty()) GTEST_SKIP() << m.skip();
    ASSERT_EQ(m.error(), "");
    const std::uint32_t uid = m.view().ids().uid;
    if (c.alias == Alias::user_record) {
      ASSERT_EQ(m.view().add_user_record("qntinstalias", uid, her.gid()), "");
    } else if (c.alias == Alias::lookup_source) {
      ASSERT_EQ(m.view().add_lookup_source(QN_LOOKUP_SOURCE,
                                           fmt::format("qntinstalias:x:{}:{}::/tmp:/bin/bash\n", uid, her.gid()), "",
                                           "files qntlookup", "files qntlookup"),
                "");
    }
    std::string said = c.said;
    if (const auto at = said.find("{uid}"); at != std::string::npos) said.replace(at, 5, std::to_string(uid));
    const auto r = m.run("exec \"$0\" install --server-url https://q.example", m.program());
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("error: chromium's account quarnel-chromium is not used: " + said), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("chromium runs as quarnel-chromium"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(m.units() / "quarnel-agent.service"));
    EXPECT_EQ(m.calls().find("start"), std::string::npos) << m.calls();
  }
}

}  // namespace
