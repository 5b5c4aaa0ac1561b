#include "host/install.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/lines.hpp"
#include "core/mask.hpp"
#include "core/unicode_props.hpp"
#include "core/utf8.hpp"
#include "host/autologon.hpp"
#include "host/names.hpp"
#include "host/toml_string.hpp"
#include "platform/own_folder.hpp"

namespace qn::host {

namespace fs = std::filesystem;
using platform::service_state::stopped;

// ---------------------------------------------------------------------------
// Places and records

Layout Layout::system() { return under("/"); }

Layout Layout::under(const fs::path& root) {
  Layout l;
  l.program_dir = root / "opt" / "quarnel";
  l.program_name = "quarnel-agent";
  l.config_dir = root / "etc" / "quarnel-agent";
  l.state_dir = root / "var" / "lib" / "quarnel-agent";
  l.access_note = "root only";
  l.system_root = root;
  return l;
}

platform::ServiceRecord service_record(const Layout& layout) {
  platform::ServiceRecord r;
  r.name = std::string(kServiceName);
  r.display_name = std::string(kDisplayName);
  r.program = layout.program();
  r.args = {"service"};
  r.writable_dirs = {layout.state_dir};
  return r;
}

platform::FailureActions failure_actions() {
  using K = platform::FailureAction::Kind;
  using std::chrono::seconds;
  return {seconds(86'400), {{K::restart, seconds(10)}, {K::restart, seconds(30)}, {K::restart, seconds(60)}}};
}

std::string_view account_part(std::string_view desktop_user) {
  const auto slash = desktop_user.rfind('\\');
  return slash == std::string_view::npos ? desktop_user : desktop_user.substr(slash + 1);
}

std::string render_record(const InstallRecord& record) {
  std::string out = "# What quarnel-agent install turned on; uninstall turns off exactly this.\n";
  if (record.autologon) out += "autologon\n";
  return out;
}

Result<InstallRecord> parse_record(std::string_view text) {
  InstallRecord r;
  std::size_t n = 0;
  while (!text.empty()) {
    ++n;
    std::string_view line = qn::text::take_line(text);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line == "autologon") {
      r.autologon = true;
    } else {
      return qn::make_error(fmt::format("line {}: unknown entry", n));
    }
  }
  return r;
}

std::string render_account_record(std::string_view account) {
  return fmt::format("# quarnel-agent install made this system account; uninstall --purge removes it.\n{}\n", account);
}

bool records_account(std::string_view text, std::string_view account) {
  while (!text.empty()) {
    std::string_view line = qn::text::take_line(text);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == account) return true;
  }
  return false;
}

namespace {

// ---------------------------------------------------------------------------
// Text helpers

std::string path_text(const fs::path& p) { return qn::utf8::lossy(p.string()); }

qn::Error service_error(const qn::Error& cause) {
  return qn::make_error(fmt::format("{}: {}", platform::kServiceCallError, cause.message));
}

std::optional<std::string> unicode_env(const InstallContext& ctx, std::string_view name) {
  if (!ctx.env) return std::nullopt;
  auto v = ctx.env(name);
  if (!v || !qn::utf8::is_valid(*v)) return std::nullopt;
  return v;
}

// Asks a running service to stop and waits up to 60 polls, 500 ms apart.
void stop_and_wait(platform::Service& service, InstallContext& ctx) {
  (void)service.stop();
  for (int i = 0; i < 60; ++i) {
    auto state = service.query_state();
    if (!state || *state == stopped) return;
    ctx.sleep(std::chrono::milliseconds(500));
  }
}

// The token of a first install: from the file, else the environment, else
// the prompt; it must carry the enrollment prefix.
Result<std::string> read_token(const InstallRequest& request, InstallContext& ctx) {
  std::string token;
  if (request.enrollment_token_file) {
    auto bytes = ctx.files->read(*request.enrollment_token_file);
    if (!bytes) return qn::make_error(fmt::format("{}: {}", path_text(*request.enrollment_token_file), bytes.error().message));
    if (!qn::utf8::is_valid(*bytes)) {
      return qn::make_error(
          fmt::format("{}: stream did not contain valid UTF-8", path_text(*request.enrollment_token_file)));
    }
    token = std::string(qn::unicode::trim_white(*bytes));
  } else if (auto env = unicode_env(ctx, "QUARNEL_ENROLLMENT_TOKEN")) {
    token = std::move(*env);
  } else {
    auto typed = ctx.console->read_secret(fmt::format("Enrollment token ({}…): ", kEnrollmentTokenPrefix));
    if (!typed) return typed.error();
    token = std::move(*typed);
    // Nothing typed, or no terminal and nothing on standard input.
    if (qn::unicode::trim_white(token).empty()) {
      return qn::make_error(
          "no enrollment token was given: name a file that holds it with --enrollment-token-file, set "
          "QUARNEL_ENROLLMENT_TOKEN, or run install on a terminal and type it at the prompt");
    }
  }
  if (!has_token_prefix(token, kEnrollmentTokenPrefix)) {
    return qn::make_error(fmt::format("an enrollment token starts with {}", kEnrollmentTokenPrefix));
  }
  qn::protect_value("enrollment_token", token);
  return Result<std::string>(boost::system::in_place_value, std::move(token));
}

autologon::Writer autologon_writer(const Layout& layout, const InstallContext& ctx) {
  autologon::Writer w;
  w.root = layout.system_root;
  w.owner = ctx.system_file_owner;
  return w;
}

Result<std::optional<autologon::Restore>> read_autologon_restore(const Layout& layout, InstallContext& ctx) {
  const fs::path file = layout.autologon_restore_file();
  if (!ctx.files->exists(file)) return std::optional<autologon::Restore>();
  auto text = ctx.files->read(file);
  if (!text) return qn::make_error(fmt::format("{}: {}", path_text(file), text.error().message));
  auto restore = autologon::parse_restore(*text);
  if (!restore) return qn::make_error(fmt::format("{}: {}", path_text(file), restore.error().message));
  return std::optional<autologon::Restore>(std::move(*restore));
}

Result<InstallRecord> read_record(const Layout& layout, InstallContext& ctx) {
  if (!ctx.files->exists(layout.record_file())) return InstallRecord{};
  auto text = ctx.files->read(layout.record_file());
  if (!text) return qn::make_error(fmt::format("{}: {}", path_text(layout.record_file()), text.error().message));
  auto record = parse_record(*text);
  if (!record) return qn::make_error(fmt::format("{}: {}", path_text(layout.record_file()), record.error().message));
  return record;
}

// A place that a user other than root owns or may write: never taken over
// or obeyed, since she may hold it open or have put it there.
qn::Error foreign_place_error(const platform::ForeignPlace& place, std::string_view command) {
  return qn::make_error(fmt::format(
      "{} is {}owned by uid {}{} with mode {:04o}: {} takes over no place that a user other than root owns or may "
      "write, since she may have put it there or still hold it open; check what it holds, then remove it "
      "(rm -r -- {}) and run {} again",
      path_text(place.path), place.link ? "a symbolic link " : "", place.ownership.uid,
      platform::account_of(place.ownership.uid), place.ownership.mode, command, path_text(place.path), command));
}

// The way to `path` (each link on it root's, each folder root's and
// writable by no one else unless sticky), then `path` itself and, for a
// folder, everything in it, by foreign_place's rule.
Result<void> check_place(const fs::path& path, std::string_view what, std::string_view command,
                         InstallContext& ctx) {
  if (auto r = platform::check_way_to_file(path, what); !r) return r;
  auto found = ctx.files->foreign_place(path);
  if (!found) return qn::make_error(fmt::format("{} {}: {}", what, path_text(path), found.error().message));
  if (*found) return foreign_place_error(**found, command);
  return {};
}

std::string folders_text(const Layout& layout) {
  if (layout.config_dir == layout.state_dir) return path_text(layout.state_dir);
  return fmt::format("{} and {}", path_text(layout.config_dir), path_text(layout.state_dir));
}

}  // namespace

std::vector<std::string> options_not_applied(const InstallRequest& request, const WrittenSettings& kept) {
  std::vector<std::string> names;
  const auto differs = [&](std::string_view name, bool given, bool held) {
    if (given && !held) names.emplace_back(name);
  };
  differs("--server-url", true, kept.server_url == request.server_url);
  differs("--desktop-user", request.desktop_user.has_value(), kept.desktop_user == request.desktop_user);
  differs("--desktop-apps", request.desktop_apps.has_value(),
          request.desktop_apps && split_apps(*request.desktop_apps) == kept.desktop_apps);
  differs("--explore", request.explore, kept.explore);
  differs("--ca-cert", request.ca_cert.has_value(), kept.ca_cert == request.ca_cert);
  differs("--client-cert", request.client_cert.has_value(), kept.client_cert == request.client_cert);
  differs("--client-key", request.client_key.has_value(), kept.client_key == request.client_key);
  return names;
}

std::vector<std::string> split_apps(std::string_view typed) {
  std::vector<std::string> apps;
  for (;;) {
    const auto comma = typed.find(',');
    const std::string_view piece = qn::unicode::trim_white(typed.substr(0, comma));
    if (!piece.empty()) apps.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    typed.remove_prefix(comma + 1);
  }
  return apps;
}

Result<std::string> render_agent_toml(const InstallRequest& request, const std::optional<fs::path>& token_file) {
  std::string out = "# quarnel-agent (docs/operations.md §11); written by quarnel-agent install.\n";
  out += "server_url = " + toml_string(request.server_url) + "\n";
  if (token_file) out += "enrollment_token_file = " + toml_string(path_text(*token_file)) + "\n";
  if (request.ca_cert) out += "ca_cert = " + toml_string(path_text(*request.ca_cert)) + "\n";
  if (request.client_cert) out += "client_cert = " + toml_string(path_text(*request.client_cert)) + "\n";
  if (request.client_key) out += "client_key = " + toml_string(path_text(*request.client_key)) + "\n";
  if (request.explore) out += "explore = true\n";
  if (request.desktop_user) {
    const auto apps = split_apps(request.desktop_apps.value_or(""));
    if (apps.empty()) {
      return qn::make_error(
          "--desktop-user needs --desktop-apps: the apps desktop journeys may start (`quarnel-agent desktop apps`), "
          "or \"*\"");
    }
    out += "desktop_user = " + toml_string(*request.desktop_user) + "\n";
    std::string list;
    for (const auto& app : apps) list += (list.empty() ? "" : ", ") + toml_string(app);
    out += "desktop_apps = [" + list + "]\n";
  }
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

// ---------------------------------------------------------------------------
// install

namespace {

// What the checks found that later steps use.
struct CheckedRequest {
  std::optional<autologon::Manager> display_manager;  // with --autologon
};

// The checks made before anything changes: elevation, the URL, what
// autologon needs (a desktop user, a display manager it can set up, a name
// its configuration can hold), and that the desktop user resolves.
Result<CheckedRequest> check_install_request(const InstallRequest& request, const Layout& layout,
                                             InstallContext& ctx) {
  if (!ctx.accounts->is_elevated()) return qn::make_error("run install as root");
  if (request.server_url.rfind("https://", 0) != 0 && request.server_url.rfind("http://", 0) != 0) {
    return qn::make_error("--server-url must be an http(s) URL");
  }
  if (request.autologon && !request.desktop_user) return qn::make_error("--autologon logs on the --desktop-user");
  CheckedRequest checked;
  if (request.autologon) {
    auto manager = autologon::detect(layout.system_root);
    if (!manager) return manager.error();
    checked.display_manager = *manager;
  }
  // The places of the agent's that are there already: none is taken over
  // unless only root can have written it.
  for (const auto& [dir, what] : {std::pair<fs::path, std::string_view>{layout.program_dir, "program folder"},
                                  {layout.config_dir, "configuration folder"},
                                  {layout.state_dir, "state folder"}}) {
    if (auto r = check_place(dir, what, "install", ctx); !r) return r.error();
    // Not even root's link: the folder is the one made there.
    std::error_code ec;
    if (fs::is_symlink(dir, ec)) {
      return qn::make_error(fmt::format("access control of {}: a link, not a folder", path_text(dir)));
    }
  }
  // What root's service will run: the program that runs now and the
  // desktop's module beside it, only if nobody but root may change them.
  auto self = ctx.files->running_program();
  if (!self) return self.error();
  if (auto r = ctx.files->check_program(*self, "program", true); !r) return r.error();
  const fs::path module = self->parent_path() / layout.desktop_module().filename();
  if (ctx.files->exists(module)) {
    if (auto r = ctx.files->check_program(module, "desktop module", false); !r) return r.error();
  }
  if (request.desktop_user) {
    auto found = ctx.accounts->lookup(*request.desktop_user);
    if (!found) return qn::make_error(fmt::format("account {}: {}", *request.desktop_user, found.error().message));
    if (request.autologon && !autologon::fits_config(account_part(*request.desktop_user))) {
      return qn::make_error(fmt::format("autologon: {} cannot be written in {}'s configuration",
                                        *request.desktop_user, autologon::manager_name(*checked.display_manager)));
    }
  }
  return checked;
}

// The service manager. Without it, the way out is another supervisor. A
// unit file that install did not write is replaced only with --force, as
// agent.toml is.
Result<std::unique_ptr<platform::ServiceManager>> connect_service_manager(const InstallRequest& request,
                                                                          const Layout& layout, InstallContext& ctx) {
  auto manager = ctx.services->connect(true);
  if (!manager) {
    const std::string config = path_text(layout.config_file());
    return qn::make_error(fmt::format(
        "{}; under another supervisor, write {} (docs/agent-config.md) and have it run `{} service --config {}`",
        service_error(manager.error()).message, config, layout.program_name, config));
  }
  auto unit = (*manager)->unit_file(kServiceName);
  if (!unit) return service_error(unit.error());
  if (*unit == platform::UnitFile::foreign && !request.force) {
    return qn::make_error(fmt::format(
        "the unit file of {}.service was not written by quarnel-agent install (`systemctl cat {}` shows it): check "
        "it, then install with --force to replace it",
        kServiceName, kServiceName));
  }
  return manager;
}

// The service already there, stopped first; null when there is none.
Result<std::unique_ptr<platform::Service>> stop_existing_service(platform::ServiceManager& manager,
                                                                 InstallContext& ctx) {
  std::unique_ptr<platform::Service> existing;
  if (auto opened = manager.open(kServiceName)) existing = std::move(*opened);
  if (existing) {
    auto state = existing->query_state();
    if (!state) return service_error(state.error());
    if (*state != stopped) {
      ctx.console->err(fmt::format("stopping {}…\n", kServiceName));
      stop_and_wait(*existing, ctx);
    }
  }
  return existing;
}

// The program copy, and the desktop's module beside it, where the service's
// desktop workers load it from; nothing to copy when the running program is
// the installed one. Every account may run the program, none but root may
// read it: a desktop worker that root starts from it as the desktop's user
// is then out of that user's reach from its exec on (see
// platform/out_of_reach.hpp). The worker reads the module.
// An unoptimised build (the default one of a build folder) is copied all
// the same, with a warning: the service would run it for good.
// The running program is copied from the file that runs (checked before
// anything changed), never by the name it was started by.
Result<void> copy_program(const Layout& layout, InstallContext& ctx) {
  if (auto r = ctx.files->create_dirs(layout.program_dir, 0755); !r) return r;
  auto self = ctx.files->running_program();
  if (!self) return self.error();
  if (!ctx.program_optimised) {
    ctx.console->err(fmt::format(
        "warning: {} is an unoptimised build, and the service runs it as it is: slower and several times "
        "larger; build the optimised program with `make release` and install from {}\n",
        path_text(*self), kReleaseProgram));
  }
  if (ctx.files->same_file(*self, layout.program())) return {};
  const auto copy = [&](const std::optional<fs::path>& from, const fs::path& to, std::uint32_t mode) -> Result<void> {
    Result<void> copied = qn::make_error("no attempt");
    for (int attempt = 1; attempt <= 40; ++attempt) {
      copied = from ? ctx.files->copy_program(*from, to, mode) : ctx.files->copy_running_program(to, mode);
      if (copied) break;
      if (attempt < 40) ctx.sleep(std::chrono::milliseconds(250));
    }
    if (!copied) return qn::make_error(fmt::format("copying to {}: {}", path_text(to), copied.error().message));
    return {};
  };
  if (auto r = copy(std::nullopt, layout.program(), 0711); !r) return r;
  const fs::path module = self->parent_path() / layout.desktop_module().filename();
  if (ctx.files->exists(module)) {
    if (auto r = copy(module, layout.desktop_module(), 0644); !r) return r;
  }
  return {};
}

// The folders, owner-only with everything in them (all of it root's
// already: check_place refused anything else).
Result<void> make_protected_folders(const Layout& layout, InstallContext& ctx) {
  for (const fs::path& dir : {layout.state_dir, layout.config_dir}) {
    if (auto r = ctx.files->create_dirs(dir, 0700); !r) return r;
    if (auto r = ctx.files->protect_dir(dir); !r) return r;
  }
  return {};
}

// The enrollment token, read and checked before anything changes (a
// refused one leaves the machine as it was); none once the runner has
// enrolled.
Result<std::optional<std::string>> token_to_store(const InstallRequest& request, const Layout& layout,
                                                  InstallContext& ctx) {
  if (ctx.files->exists(layout.enrollment_marker())) return std::optional<std::string>();
  auto token = read_token(request, ctx);
  if (!token) return token.error();
  return std::optional<std::string>(std::move(*token));
}

// The enrollment token, unless the runner has enrolled (the service stopped
// just now may have enrolled since the token was read).
Result<void> store_enrollment_token(const std::optional<std::string>& token, const Layout& layout,
                                    InstallContext& ctx) {
  if (!token || ctx.files->exists(layout.enrollment_marker())) return {};
  return ctx.files->write_private(layout.token_file(), *token);
}

// agent.toml, written and loaded back; one already there (root's: one that
// is not was refused before anything changed) is kept unless --force, and
// the options given now that it does not hold are named: the service goes
// on without them.
Result<void> write_agent_toml(const InstallRequest& request, const Layout& layout, InstallContext& ctx) {
  if (!request.force && ctx.files->exists(layout.config_file())) {
    const std::string file = path_text(layout.config_file());
    WrittenSettings kept;
    if (ctx.read_settings) {
      if (auto read = ctx.read_settings(layout.config_file())) kept = std::move(*read);
    }
    const auto ignored = options_not_applied(request, kept);
    if (ignored.empty()) {
      ctx.console->err(fmt::format("keeping {} (--force replaces it)\n", file));
    } else {
      const bool one = ignored.size() == 1;
      ctx.console->err(fmt::format(
          "warning: keeping {}, so {} given now {} not applied: {}; to apply {}, install again with --force "
          "(agent.toml is then written anew from this command line alone, dropping every edit) or edit {}\n",
          file, one ? "this option" : "these options", one ? "is" : "are", fmt::join(ignored, ", "),
          one ? "it" : "them", file));
    }
    return {};
  }
  // The token file is named only when there is one: an enrolled runner
  // whose token is gone must still start.
  std::optional<fs::path> token_file;
  if (ctx.files->exists(layout.token_file())) token_file = layout.token_file();
  auto text = render_agent_toml(request, token_file);
  if (!text) return text.error();
  if (auto r = ctx.files->write_private(layout.config_file(), *text); !r) return r;
  return ctx.load_config(layout.config_file());
}

// Autologon: the display manager logs the desktop user on at boot. What it
// changes is recorded first, so that uninstall gives it back; an earlier
// install's change is given back before, so that the record keeps what was
// there before the agent.
Result<void> turn_on_autologon(const InstallRequest& request, autologon::Manager manager, const Layout& layout,
                               InstallContext& ctx) {
  const auto writer = autologon_writer(layout, ctx);
  auto earlier = read_autologon_restore(layout, ctx);
  if (!earlier) return earlier.error();
  if (*earlier) {
    if (auto r = autologon::turn_off(writer, **earlier); !r) return r;
  }
  const std::string account(account_part(*request.desktop_user));
  auto restore = autologon::turn_on(writer, manager, account);
  if (!restore) return restore.error();
  if (auto r = ctx.files->write_private(layout.autologon_restore_file(), autologon::render_restore(*restore)); !r) {
    // Without the record uninstall could not give it back: undone.
    (void)autologon::turn_off(writer, *restore);
    return qn::make_error(fmt::format("{}: {}", path_text(layout.autologon_restore_file()), r.error().message));
  }
  auto record = read_record(layout, ctx);
  InstallRecord updated = record ? *record : InstallRecord{};
  updated.autologon = true;
  if (auto r = ctx.files->write_private(layout.record_file(), render_record(updated)); !r) return r;
  ctx.console->err(fmt::format("autologon: {} is logged on at boot by {} ({}; no password is needed or kept)\n",
                               account, autologon::manager_name(manager),
                               path_text(autologon::login_file(writer, *restore))));
  return {};
}

// Chromium's account: the service, running as root, starts Chromium as this
// unprivileged system account with Chromium's sandbox on. One made now is
// recorded, so that uninstall --purge removes it; one that was there (an
// administrator's, or an earlier install's, which is recorded already) is
// left as it is, and used only when it is a sound system account (a
// person's account, or one anybody can log in as, would get every page's
// processes): otherwise install stops here, before the service, saying what
// is wrong with it.
Result<void> make_chromium_account(const Layout& layout, InstallContext& ctx) {
  auto account = ctx.accounts->create_system_account(kChromiumAccount);
  if (!account) {
    return qn::make_error(fmt::format("chromium's account {}: {}", kChromiumAccount, account.error().message));
  }
  if (*account) {
    if (auto r = ctx.files->write_private(layout.account_record_file(), render_account_record(kChromiumAccount));
        !r) {
      // Without the record uninstall would keep it for good: undone.
      (void)ctx.accounts->remove_system_account(kChromiumAccount);
      return qn::make_error(fmt::format("{}: {}", path_text(layout.account_record_file()), r.error().message));
    }
    ctx.console->err(fmt::format("created the system account {} for chromium\n", kChromiumAccount));
  }
  if (auto sound = ctx.accounts->check_system_account(kChromiumAccount); !sound) {
    return qn::make_error(fmt::format("chromium's account {} is not used: {}", kChromiumAccount,
                                      sound.error().message));
  }
  return {};
}

// The service, created or changed (`existing`), with its description and
// recovery settings, and started.
Result<void> set_up_service(platform::ServiceManager& manager, std::unique_ptr<platform::Service> existing,
                            const Layout& layout) {
  const auto record = service_record(layout);
  std::unique_ptr<platform::Service> service;
  if (existing) {
    if (auto r = existing->change(record); !r) return service_error(r.error());
    service = std::move(existing);
  } else {
    auto created = manager.create(record);
    if (!created) return service_error(created.error());
    service = std::move(*created);
  }
  if (auto r = service->set_description(kDescription); !r) return service_error(r.error());
  if (auto r = service->set_failure_actions(failure_actions()); !r) return service_error(r.error());
  if (auto r = service->set_failure_actions_flag(true); !r) return service_error(r.error());
  if (auto r = service->start(); !r) return service_error(r.error());
  return {};
}

void print_install_summary(const InstallRequest& request, const Layout& layout,
                           const std::vector<fs::path>& drop_ins, InstallContext& ctx) {
  ctx.console->out(fmt::format("installed {} as the service {}\n", path_text(layout.program()), kServiceName));
  ctx.console->out(fmt::format("chromium runs as {} with its sandbox\n", kChromiumAccount));
  ctx.console->out(fmt::format("config and state: {} ({})\n", folders_text(layout), layout.access_note));
  ctx.console->out(fmt::format("logs: {}\n", path_text(layout.state_dir / "logs" / "agent.log")));
  if (request.desktop_user && !request.autologon) {
    ctx.console->out(fmt::format("desktop journeys run while {} is logged on at the console (or use --autologon)\n",
                                 *request.desktop_user));
  }
  // Whatever they change in the unit (what it runs, as whom, with which
  // environment) is in force as well.
  for (const fs::path& drop_in : drop_ins) {
    ctx.console->out(fmt::format("drop-in in force for {}.service: {} (`systemctl cat {}` shows it)\n", kServiceName,
                                 path_text(drop_in), kServiceName));
  }
}

}  // namespace

Result<void> install(const InstallRequest& request, const Layout& layout, InstallContext& ctx) {
  auto checked = check_install_request(request, layout, ctx);
  if (!checked) return checked.error();
  auto manager = connect_service_manager(request, layout, ctx);
  if (!manager) return manager.error();
  auto token = token_to_store(request, layout, ctx);
  if (!token) return token.error();
  auto existing = stop_existing_service(**manager, ctx);
  if (!existing) return existing.error();
  if (auto r = copy_program(layout, ctx); !r) return r;
  if (auto r = make_protected_folders(layout, ctx); !r) return r;
  if (auto r = store_enrollment_token(*token, layout, ctx); !r) return r;
  if (auto r = write_agent_toml(request, layout, ctx); !r) return r;
  if (request.autologon) {
    if (auto r = turn_on_autologon(request, *checked->display_manager, layout, ctx); !r) return r;
  }
  if (auto r = make_chromium_account(layout, ctx); !r) return r;
  if (auto r = set_up_service(**manager, std::move(*existing), layout); !r) return r;
  auto drop_ins = (*manager)->drop_ins(kServiceName);
  if (!drop_ins) return service_error(drop_ins.error());
  print_install_summary(request, layout, *drop_ins, ctx);
  return {};
}

// ---------------------------------------------------------------------------
// uninstall

namespace {

// Whether install recorded that it made Chromium's account.
Result<bool> account_made_by_install(const Layout& layout, InstallContext& ctx) {
  const fs::path file = layout.account_record_file();
  if (!ctx.files->exists(file)) return false;
  auto text = ctx.files->read(file);
  if (!text) return qn::make_error(fmt::format("{}: {}", path_text(file), text.error().message));
  return records_account(*text, kChromiumAccount);
}

// Chromium's account, removed when install made it, after its processes
// (all of them Chromiums of this agent's: the service's, or those of a
// `run` or `journey run` as root) are ended. An account install did not make
// is kept and said to be. Why the account install made stays (the removal
// failed); none when it went or was kept on purpose. An error when the
// record cannot be read: nothing more is done, for a second run.
Result<std::optional<std::string>> remove_chromium_account(const Layout& layout, InstallContext& ctx) {
  using Stayed = std::optional<std::string>;
  auto made = account_made_by_install(layout, ctx);
  if (!made) return made.error();
  if (!*made) {
    if (ctx.accounts->lookup(kChromiumAccount)) {
      ctx.console->out(fmt::format(
          "kept the account {}: install has no record of making it (if nothing else uses it, `userdel {}` removes "
          "it)\n",
          kChromiumAccount, kChromiumAccount));
    }
    return Stayed();
  }
  auto ended = ctx.accounts->end_processes(kChromiumAccount);
  if (!ended) return Stayed(fmt::format("its processes cannot be ended: {}", ended.error().message));
  if (*ended > 0) {
    ctx.console->out(fmt::format("ended {} process{} of the account {}\n", *ended, *ended == 1 ? "" : "es",
                                 kChromiumAccount));
  }
  auto removed = ctx.accounts->remove_system_account(kChromiumAccount);
  if (!removed) return Stayed(removed.error().message);
  if (*removed) ctx.console->out(fmt::format("removed the account {}\n", kChromiumAccount));
  return Stayed();
}

}  // namespace

Result<void> uninstall(bool purge, const Layout& layout, InstallContext& ctx) {
  if (!ctx.accounts->is_elevated()) return qn::make_error("run uninstall as root");
  // Its records are acted on only where nobody but root could have written
  // them; looked at before anything changes.
  for (const fs::path& record :
       {layout.record_file(), layout.autologon_restore_file(), layout.account_record_file()}) {
    if (auto r = platform::check_way_to_file(record, "install's record"); !r) return r;
    auto found = ctx.files->foreign_place(record);
    if (!found) return qn::make_error(fmt::format("{}: {}", path_text(record), found.error().message));
    if (*found) return foreign_place_error(**found, "uninstall");
  }
  // What autologon is to give back, read and judged before anything
  // changes: a record that names a file or a line autologon does not write
  // stops it all.
  const bool keep_autologon = ctx.env && ctx.env("QUARNEL_KEEP_AUTOLOGON");
  std::optional<InstallRecord> record;
  std::optional<autologon::Restore> restore;
  if (!keep_autologon) {
    auto read = read_record(layout, ctx);
    if (!read) return read.error();
    record = *read;
    if (record->autologon) {
      auto found = read_autologon_restore(layout, ctx);
      if (!found) return found.error();
      restore = std::move(*found);
    }
  }
  auto manager = ctx.services->connect(false);
  if (!manager) return service_error(manager.error());

  // The service.
  if (auto opened = (*manager)->open(kServiceName); !opened) {
    ctx.console->out(fmt::format("the service {} is not installed\n", kServiceName));
  } else {
    platform::Service& service = **opened;
    auto state = service.query_state();
    if (!state) return service_error(state.error());
    if (*state != stopped) stop_and_wait(service, ctx);
    if (auto r = service.remove(); !r) return service_error(r.error());
    ctx.console->out(fmt::format("removed the service {}\n", kServiceName));
  }

  // The program copy, unless it is what runs now.
  if (ctx.files->exists(layout.program())) {
    auto self = ctx.files->running_program();
    if (!self) return self.error();
    if (!ctx.files->same_file(*self, layout.program())) {
      if (auto r = ctx.files->remove_file(layout.program()); !r) return r;
      if (ctx.files->exists(layout.desktop_module())) {
        if (auto r = ctx.files->remove_file(layout.desktop_module()); !r) return r;
      }
      ctx.files->remove_dir_if_empty(layout.program_dir);
    }
  }

  // Autologon: only what install turned on, unless it is to be kept.
  if (record) {
    if (record->autologon) {
      if (restore) {
        if (auto r = autologon::turn_off(autologon_writer(layout, ctx), *restore); !r) return r;
        if (auto r = ctx.files->remove_file(layout.autologon_restore_file()); !r) return r;
      }
      InstallRecord rest = *record;
      rest.autologon = false;
      if (auto r = ctx.files->write_private(layout.record_file(), render_record(rest)); !r) return r;
      ctx.console->out("autologon is off\n");
    }
  }

  // Chromium's account, with the rest of what install made; the service
  // that ran Chromium as it has stopped. Why it stays, when it does.
  std::optional<std::string> account_stayed;
  if (purge) {
    auto stayed = remove_chromium_account(layout, ctx);
    if (!stayed) return stayed.error();
    account_stayed = std::move(*stayed);
  }

  // The unit's own drop-ins: a next install would inherit them.
  if (purge) {
    auto removed = (*manager)->remove_drop_ins(kServiceName);
    if (!removed) return service_error(removed.error());
    for (const fs::path& folder : *removed) ctx.console->out(fmt::format("removed {}\n", path_text(folder)));
  }

  // The folders.
  std::vector<fs::path> dirs = {layout.state_dir};
  if (layout.config_dir != layout.state_dir) dirs.push_back(layout.config_dir);
  for (const fs::path& dir : dirs) {
    if (purge) {
      if (auto r = ctx.files->remove_all(dir); !r) return r;
      ctx.console->out(fmt::format("removed {}\n", path_text(dir)));
    } else {
      ctx.console->out(fmt::format("kept {} (--purge removes the enrollment, config and logs)\n", path_text(dir)));
    }
  }
  if (account_stayed) {
    return qn::make_error(fmt::format(
        "the account {} stayed: {}; remove it with `userdel {}` once no process runs as it", kChromiumAccount,
        *account_stayed, kChromiumAccount));
  }
  return {};
}

}  // namespace qn::host
