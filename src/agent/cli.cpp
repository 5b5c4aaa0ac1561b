#include "agent/cli.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <sys/mman.h>
#include <unistd.h>

#include "core/utf8.hpp"
#include "core/version.hpp"
#include "host/autologon.hpp"

#ifndef QN_GIT_COMMIT
#define QN_GIT_COMMIT "unknown"
#endif

namespace qn::agent {

void write_text(std::FILE* to, std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string version_text() { return std::string(kVersion); }

std::string version_line() { return fmt::format("quarnel-agent {} ({})", kVersion, QN_GIT_COMMIT); }

qn::Result<std::uint32_t> read_u32(std::string_view text) {
  if (text.empty()) return qn::make_error("cannot parse integer from empty string");
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return qn::make_error("invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return qn::make_error("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(value);
}

qn::Result<bool> read_env_flag(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return qn::make_error("expected true or false");
}

namespace {

enum class Type { path, text, number, flag };

// One argument of a subcommand, in declaration order.
struct Arg {
  std::string name;        // "--config", or the positional's value name ("FILE")
  std::string value_name;  // empty for flags
  Type type = Type::text;
  std::string env;         // empty: none
  bool hide_env_value = false;
  bool required = false;
  std::string help;
  std::string default_value;  // empty: none

  bool positional() const { return name.rfind("--", 0) != 0; }
};

// The value of one argument after the command line and the environment.
struct Value {
  bool present = false;
  std::string text;      // options
  bool flag = false;     // flags
};

using Values = std::vector<Value>;

// What a field of a command's record makes of its argument: the argument's
// type follows the field's, and an optional field takes the type it holds.
template <class F>
struct FieldKind;
template <>
struct FieldKind<std::filesystem::path> {
  static constexpr Type type = Type::path;
  static std::filesystem::path read(const Value& v) { return v.text; }
};
template <>
struct FieldKind<std::string> {
  static constexpr Type type = Type::text;
  static std::string read(const Value& v) { return v.text; }
};
template <>
struct FieldKind<std::uint32_t> {
  static constexpr Type type = Type::number;
  // collect has refused a value that does not read.
  static std::uint32_t read(const Value& v) { return read_u32(v.text).value(); }
};
template <>
struct FieldKind<bool> {
  static constexpr Type type = Type::flag;
  static bool read(const Value& v) { return v.flag; }
};
template <class F>
struct FieldKind<std::optional<F>> : FieldKind<F> {};

// "--server-url" shows its value as "SERVER_URL".
std::string value_name_of(std::string_view option) {
  std::string name(option.substr(2));
  for (char& c : name) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// The arguments of one subcommand, each bound to the field of the
// subcommand's record `R` that it fills. An argument not given leaves its
// field as the record has it: absent, false, or its default.
template <class R>
class Fields {
 public:
  // An option (a flag for a bool field) with its environment variable
  // ("" for none) and help text.
  template <class F, class C>
  Fields& option(std::string name, F C::*field, std::string env, std::string help) {
    Arg a;
    a.type = FieldKind<F>::type;
    if (a.type != Type::flag) a.value_name = value_name_of(name);
    a.name = std::move(name);
    a.env = std::move(env);
    a.help = std::move(help);
    return add(std::move(a), field);
  }

  // A required positional argument.
  template <class F, class C>
  Fields& positional(std::string value_name, F C::*field, std::string help = "") {
    Arg a;
    a.name = value_name;
    a.value_name = std::move(value_name);
    a.type = FieldKind<F>::type;
    a.required = true;
    a.help = std::move(help);
    return add(std::move(a), field);
  }

  // Modifiers of the argument added last.
  Fields& required() {
    args_.back().required = true;
    return *this;
  }
  // Help names its variable but never shows the variable's value.
  Fields& env_value_hidden() {
    args_.back().hide_env_value = true;
    return *this;
  }
  Fields& default_value(std::string text) {
    args_.back().default_value = std::move(text);
    return *this;
  }

  const std::vector<Arg>& args() const { return args_; }

  // The record the values fill, one value per argument.
  std::function<Command(const Values&)> reader() const {
    return [stores = stores_](const Values& values) -> Command {
      R record;
      for (std::size_t i = 0; i < stores.size(); ++i) stores[i](record, values[i]);
      return record;
    };
  }

 private:
  template <class F, class C>
  Fields& add(Arg a, F C::*member) {
    static_assert(std::is_base_of_v<C, R>, "the field belongs to another record");
    F R::*field = member;
    args_.push_back(std::move(a));
    stores_.push_back([field](R& record, const Value& v) {
      if (v.present) record.*field = FieldKind<F>::read(v);
    });
    return *this;
  }

  std::vector<Arg> args_;
  std::vector<std::function<void(R&, const Value&)>> stores_;
};

const std::string kServerUrlHelp =
    "Quarnel agent listener, for example https://quarnel.example.com:8443";
const std::string kSecretsHelp = R"(Secret values by name (TOML, name = "value"); else QUARNEL_SECRET_<NAME>)";
const std::string kDesktopAppsHelp = R"(The apps desktop journeys may start, comma-separated, or "*")";
const std::string kDesktopUserHelp = "The account whose X11 session runs desktop journeys";

Fields<RunArgs> run_args() {
  Fields<RunArgs> f;
  f.option("--config", &RunArgs::config, "QUARNEL_AGENT_CONFIG",
           "Config file (TOML); default /etc/quarnel-agent/agent.toml if present")
      .option("--server-url", &RunArgs::server_url, "QUARNEL_SERVER_URL", kServerUrlHelp)
      .option("--enrollment-token", &RunArgs::enrollment_token, "QUARNEL_ENROLLMENT_TOKEN",
              "Enrollment token (qet_...); used on first start only. Safer in the variable or in agent.toml's "
              "enrollment_token_file: other users may read a command line before the agent hides it")
      .env_value_hidden()
      .option("--state-dir", &RunArgs::state_dir, "QUARNEL_STATE_DIR",
              "Directory for the runner token and the applied config")
      .option("--chromium", &RunArgs::chromium, "QUARNEL_CHROMIUM", "Chromium executable; auto-detected when unset")
      .option("--no-sandbox", &RunArgs::no_sandbox, "QUARNEL_NO_SANDBOX", "Start Chromium without its sandbox (as root: only where its account quarnel-chromium is missing, and then as root)")
      .option("--concurrency", &RunArgs::concurrency, "QUARNEL_CONCURRENCY", "Journeys run at once (default 2)")
      .option("--client-cert", &RunArgs::client_cert, "QUARNEL_CLIENT_CERT", "Client certificate (PEM) for mTLS")
      .option("--client-key", &RunArgs::client_key, "QUARNEL_CLIENT_KEY", "Client key (PEM) for mTLS")
      .option("--ca-cert", &RunArgs::ca_cert, "QUARNEL_CA_CERT",
              "Additional CA certificates (PEM) to trust for the server")
      .option("--explore", &RunArgs::explore, "QUARNEL_EXPLORE", "Serve exploration sessions and trial runs")
      .option("--explore-sessions", &RunArgs::explore_sessions, "QUARNEL_EXPLORE_SESSIONS",
              "Exploration sessions and trial runs at once (default 2)")
      .option("--desktop-user", &RunArgs::desktop_user, "QUARNEL_DESKTOP_USER", kDesktopUserHelp)
      .option("--desktop-apps", &RunArgs::desktop_apps, "QUARNEL_DESKTOP_APPS", kDesktopAppsHelp);
  return f;
}

Fields<JourneyRunArgs> journey_run_args() {
  using A = JourneyRunArgs;
  Fields<A> f;
  f.positional("FILE", &A::file, "The journey document to run (TOML)")
      .option("--out", &A::out, "", "Write result.json and full evidence per step here")
      .option("--headed", &A::headed, "", "Show the browser window")
      .option("--step", &A::step, "", "Stop after the step of this name (a name no step has runs the whole journey, with a warning)")
      .option("--chromium", &A::chromium, "QUARNEL_CHROMIUM", "Chromium executable; auto-detected when unset")
      .option("--no-sandbox", &A::no_sandbox, "", "Start Chromium without its sandbox (as root: only where its account quarnel-chromium is missing, and then as root)")
      .option("--secrets", &A::secrets, "", kSecretsHelp);
  return f;
}

Fields<qn::explore::paired::Args> explore_args() {
  using A = qn::explore::paired::Args;
  Fields<A> f;
  f.option("--server-url", &A::server_url, "QUARNEL_SERVER_URL",
           "Quarnel agent listener, as shown with the pairing code")
      .required()
      .option("--pair", &A::pair, "QUARNEL_PAIRING_CODE",
              "Pairing code (qpc_...) from the Journeys page. Safer in the variable: other users may read a "
              "command line before the agent hides it")
      .required()
      .env_value_hidden()
      .option("--sessions", &A::sessions, "", "Sessions and trial runs at once")
      .default_value(fmt::format("{}", A{}.sessions))
      .option("--headed", &A::headed, "", "Show the browser windows")
      .option("--chromium", &A::chromium, "QUARNEL_CHROMIUM", "Chromium executable; auto-detected when unset")
      .option("--no-sandbox", &A::no_sandbox, "", "Start Chromium without its sandbox (as root: only where its account quarnel-chromium is missing, and then as root)")
      .option("--ca-cert", &A::ca_cert, "QUARNEL_CA_CERT", "Additional CA certificates (PEM) to trust for the server")
      .option("--desktop", &A::desktop, "", "Also explore apps of this X11 session (DISPLAY)");
  return f;
}

Fields<qn::host::InstallRequest> install_args() {
  using A = qn::host::InstallRequest;
  Fields<A> f;
  f.option("--server-url", &A::server_url, "", kServerUrlHelp)
      .required()
      .option("--enrollment-token-file", &A::enrollment_token_file, "",
              "File with the enrollment token (qet_...); without it QUARNEL_ENROLLMENT_TOKEN or a prompt supplies it")
      .option("--desktop-user", &A::desktop_user, "", kDesktopUserHelp)
      .option("--desktop-apps", &A::desktop_apps, "", kDesktopAppsHelp)
      .option("--autologon", &A::autologon, "",
              fmt::format("Log the desktop user on at boot through the display manager (supported: {}); no "
                          "password is asked for or kept",
                          qn::host::autologon::kSupported))
      .option("--explore", &A::explore, "", "Serve exploration sessions and trial runs")
      .option("--ca-cert", &A::ca_cert, "", "Additional CA certificates (PEM) to trust for the server")
      .option("--client-cert", &A::client_cert, "", "Client certificate (PEM) for mTLS")
      .option("--client-key", &A::client_key, "", "Client key (PEM) for mTLS")
      .option("--force", &A::force, "", "Replace an existing agent.toml");
  return f;
}

// A leaf command: its arguments, the parser's options for them (one per
// argument) and the reading of their values into the command's record.
struct LeafDef {
  std::vector<Arg> args;
  std::function<Command(const Values&)> read;
  CLI::App* app = nullptr;
  std::vector<CLI::Option*> options;
};

struct Definition {
  std::unique_ptr<CLI::App> app;
  CLI::Option* version = nullptr;
  CLI::App* journey = nullptr;
  CLI::App* desktop = nullptr;
  std::vector<LeafDef> leaves;
};

std::string describe(const Arg& a, const EnvGetter& env) {
  std::string text = a.help;
  auto add = [&](const std::string& part) {
    if (!text.empty()) text += ' ';
    text += part;
  };
  if (!a.env.empty()) {
    std::optional<std::string> value = env(a.env);
    if (a.hide_env_value || !value) {
      add(fmt::format("[env: {}]", a.env));
    } else {
      add(fmt::format("[env: {}={}]", a.env, qn::utf8::lossy(*value)));
    }
  }
  if (!a.default_value.empty()) add(fmt::format("[default: {}]", a.default_value));
  return text;
}

// Whether the general help lists a command. A hidden one is still accepted
// and answers its own --help: the programs that start it (the runner, systemd
// or another supervisor) name it, people do not type it.
enum class Listed : bool { in_help, hidden };

template <class R>
void add_leaf(Definition& def, CLI::App* parent, std::string name, std::string about, const Fields<R>& fields,
              const EnvGetter& env, Listed listed = Listed::in_help) {
  CLI::App* sub = parent->add_subcommand(std::move(name), std::move(about));
  if (listed == Listed::hidden) sub->group("");
  LeafDef ld{fields.args(), fields.reader(), sub, {}};
  for (const Arg& a : ld.args) {
    CLI::Option* o = nullptr;
    const std::string text = describe(a, env);
    if (a.type == Type::flag) {
      o = sub->add_flag(a.name);
      o->description(text);
    } else if (a.positional()) {
      o = sub->add_option(a.name, text);
      o->type_name("");
      if (a.required) o->required();
    } else {
      o = sub->add_option(a.name, text);
      o->type_name(a.value_name);
      // An option given twice is refused, never read as a list.
      o->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    }
    ld.options.push_back(o);
  }
  def.leaves.push_back(std::move(ld));
}

// Listed in help; the line is answered before the parse (help_request).
void add_help(Definition&, CLI::App* parent) {
  CLI::App* help = parent->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("SUBCOMMAND", "The subcommand whose help to print, and a subcommand of its own after it")
      ->type_name("")
      ->expected(0, CLI::detail::expected_max_vector_size);
}

Definition build(const std::string& program, const EnvGetter& env) {
  Definition def;
  def.app = std::make_unique<CLI::App>("Quarnel host helper: the journey runner", program);
  CLI::App& app = *def.app;
  app.require_subcommand(0, 1);
  def.version = app.add_flag("-V,--version");
  def.version->description("Print version");

  add_leaf(def, &app, "run", "Run the runner service: enroll, check in, run journeys, post results", run_args(), env);

  def.journey = app.add_subcommand("journey", "Journeys");
  def.journey->require_subcommand(0, 1);
  add_leaf(def, def.journey, "run", "Run a Journey file once, locally, without enrollment or server",
           journey_run_args(), env);
  add_help(def, def.journey);

  add_leaf(def, &app, "explore", "Lend this computer as your exploration runner until stopped (Ctrl-C)",
           explore_args(), env);

  def.desktop = app.add_subcommand("desktop", "What desktop journeys can drive, seen from this X11 session");
  def.desktop->require_subcommand(0, 1);
  add_leaf(def, def.desktop, "apps", "The apps a desktop journey can name",
           Fields<DesktopAppsArgs>().option("--json", &DesktopAppsArgs::json, "",
                                            "Print the list as JSON: each app's name, title, aliases, kind and "
                                            "target"),
           env);
  add_leaf(def, def.desktop, "inspect", "Start an app, print its snapshot as a journey sees it, end it",
           Fields<DesktopInspectArgs>()
               .positional("APP", &DesktopInspectArgs::app, "The app to start: a name `desktop apps` lists (its "
                                                              "name, its title or another of its names)")
               .option("--screenshot", &DesktopInspectArgs::screenshot, "", "Also save a screenshot (PNG)"),
           env);
  add_help(def, def.desktop);

  add_leaf(def, &app, "desktop-worker", "The desktop worker: started by the runner, speaks on stdin and stdout",
           Fields<DesktopWorkerArgs>().option("--paired", &DesktopWorkerArgs::paired, "",
                                              "Started by a paired runner (explore --desktop)"),
           env, Listed::hidden);
  add_leaf(def, &app, "install", "Install (or upgrade) the runner as the systemd service quarnel-agent.service",
           install_args(), env);
  add_leaf(def, &app, "uninstall", "Stop and remove the systemd service quarnel-agent.service and its program copy",
           Fields<UninstallArgs>().option("--purge", &UninstallArgs::purge, "",
                                          "Also remove /etc/quarnel-agent and /var/lib/quarnel-agent (the enrollment, "
                                          "config and logs) and the account quarnel-chromium where install made it "
                                          "(ending its Chromiums first); an account made otherwise stays"),
           env);
  add_leaf(def, &app, "service",
           "The runner service as systemd (or another supervisor) starts it, from agent.toml alone",
           Fields<ServiceArgs>().option("--config", &ServiceArgs::config, "",
                                        "Config file (TOML); default /etc/quarnel-agent/agent.toml"),
           env, Listed::hidden);
  add_help(def, &app);
  return def;
}

std::string usage_error(const std::string& message) {
  return fmt::format("error: {}\n\nFor more information, try '--help'.\n", message);
}

ParseExit fail(const std::string& message) { return ParseExit{2, "", usage_error(message)}; }

std::string display(const Arg& a) {
  if (a.positional()) return fmt::format("<{}>", a.value_name);
  if (a.type == Type::flag) return a.name;
  return fmt::format("{} <{}>", a.name, a.value_name);
}

std::variant<Values, ParseExit> collect(const LeafDef& leaf, const std::vector<std::string>& raw,
                                        const EnvGetter& env) {
  Values values(leaf.args.size());
  for (std::size_t i = 0; i < leaf.args.size(); ++i) {
    const Arg& a = leaf.args[i];
    CLI::Option* o = leaf.options[i];
    Value& v = values[i];
    if (o->count() > 1) {
      return fail(fmt::format("the argument '{}' cannot be used multiple times", display(a)));
    }
    if (a.type == Type::flag) {
      if (o->count() == 1) {
        // A flag takes no value: "--headed=false" is refused, not read.
        const std::string with_value = a.name + "=";
        for (const std::string& r : raw) {
          if (r == "--") break;
          if (r.rfind(with_value, 0) == 0) {
            return fail(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                    r.substr(with_value.size()), a.name));
          }
        }
        v.present = true;
        v.flag = true;
      } else if (!a.env.empty()) {
        if (auto e = env(a.env)) {
          auto b = read_env_flag(*e);
          if (!b) {
            return fail(fmt::format("invalid value '{}' for '{}' (from {}): {}", qn::utf8::lossy(*e), a.name, a.env,
                                    b.error().message));
          }
          v.present = true;
          v.flag = *b;
        }
      }
      continue;
    }
    std::string source = display(a);
    if (o->count() == 1) {
      v.present = true;
      v.text = o->results().empty() ? std::string() : o->results().front();
    } else if (!a.env.empty()) {
      if (auto e = env(a.env)) {
        v.present = true;
        v.text = *e;
        source = fmt::format("{} (from {})", display(a), a.env);
      }
    }
    if (!v.present && !a.default_value.empty()) {
      v.present = true;
      v.text = a.default_value;
    }
    if (!v.present) {
      if (a.required) {
        return fail(fmt::format("the following required argument was not provided: {}", display(a)));
      }
      continue;
    }
    const auto shown = [&] { return a.hide_env_value ? std::string("***") : qn::utf8::lossy(v.text); };
    switch (a.type) {
      case Type::path:
        if (v.text.empty()) return fail(fmt::format("a value is required for '{}' but none was supplied", source));
        break;
      case Type::text:
        if (!qn::utf8::is_valid(v.text)) return fail(fmt::format("invalid UTF-8 was detected in '{}'", source));
        break;
      case Type::number: {
        auto n = read_u32(v.text);
        if (!n) return fail(fmt::format("invalid value '{}' for '{}': {}", shown(), source, n.error().message));
        break;
      }
      case Type::flag:
        break;
    }
  }
  return values;
}

// The help of the command reached by `path` from the top, rendered on a
// fresh definition (nothing selected) with its full usage name.
std::variant<std::string, ParseExit> help_for(const std::string& program, const std::vector<std::string>& path,
                                              const EnvGetter& env) {
  Definition def = build(program, env);
  CLI::App* target = def.app.get();
  std::string prefix;
  for (const std::string& name : path) {
    CLI::App* next = nullptr;
    // `help` names itself only last ("help --help", "help help").
    const bool last = &name == &path.back();
    for (CLI::App* sub : target->get_subcommands([](CLI::App*) { return true; })) {
      if (sub->get_name() == name && (name != "help" || last)) next = sub;
    }
    if (next == nullptr) return fail(fmt::format("unrecognized subcommand '{}'", qn::utf8::lossy(name)));
    prefix = prefix.empty() ? target->get_name() : prefix + " " + target->get_name();
    target = next;
  }
  return target->help(prefix);
}

// The `help` subcommand (of the top command, `journey` or `desktop`): the
// path of the command whose help it asks for, when the line is one. A help
// flag right after `help` asks for the help of `help` itself; further on, it
// asks for what the line asks anyway.
std::optional<std::vector<std::string>> help_request(const std::vector<std::string>& args) {
  std::size_t at = 0;  // where "help" is
  if (args.size() >= 2 && args[1] == "help") {
    at = 1;
  } else if (args.size() >= 3 && (args[1] == "journey" || args[1] == "desktop") && args[2] == "help") {
    at = 2;
  } else {
    return std::nullopt;
  }
  std::vector<std::string> path(args.begin() + 1, args.begin() + static_cast<std::ptrdiff_t>(at));
  for (std::size_t i = at + 1; i < args.size(); ++i) {
    if (args[i] != "-h" && args[i] != "--help") {
      path.push_back(args[i]);
    } else if (i == at + 1) {
      path.emplace_back("help");
    }
  }
  return path;
}

// A command that only groups others (`journey`, `desktop`) given a word that
// is none of its subcommands, as in `journey checkout.toml`: the message
// names the subcommands it takes and, for a word that is no option, the
// line with the subcommand that takes a positional argument.
std::optional<std::string> missing_subcommand(const Definition& def, const std::string& program,
                                              const std::vector<std::string>& args) {
  for (CLI::App* group : {def.journey, def.desktop}) {
    if (!group->parsed()) continue;
    std::vector<std::string> names;
    const LeafDef* takes_word = nullptr;
    for (const LeafDef& leaf : def.leaves) {
      if (leaf.app->get_parent() != group) continue;
      if (leaf.app->parsed()) return std::nullopt;  // the subcommand is there: the word is its own fault
      names.push_back(leaf.app->get_name());
      if (takes_word == nullptr && std::any_of(leaf.args.begin(), leaf.args.end(), [](const Arg& a) { return a.positional(); }))
        takes_word = &leaf;
    }
    const auto at = std::find(args.begin(), args.end(), group->get_name());
    if (at == args.end() || at + 1 == args.end()) return std::nullopt;
    const std::string word = qn::utf8::lossy(*(at + 1));
    std::string list;
    for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
    std::string out = fmt::format("'{}' takes a subcommand ({}) before '{}'", group->get_name(), list, word);
    const bool plain = !word.empty() && word.front() != '-' && word.find_first_of(" \t\n") == std::string::npos;
    if (takes_word != nullptr && plain) {
      out += fmt::format("; for example: {} {} {} {}", program, group->get_name(), takes_word->app->get_name(), word);
    }
    return out;
  }
  return std::nullopt;
}

// The parser's message for arguments nobody takes, with the arguments in the
// order they were given (the parser's own message lists them backwards).
std::string unexpected_arguments(const Definition& def, const CLI::ExtrasError& e) {
  std::vector<CLI::App*> apps = {def.app.get(), def.journey, def.desktop};
  for (const LeafDef& leaf : def.leaves) apps.push_back(leaf.app);
  for (CLI::App* app : apps) {
    if (!app->parsed()) continue;
    const std::vector<std::string> extra = app->remaining(false);
    if (extra.empty()) continue;
    std::string list;
    for (const std::string& a : extra) list += (list.empty() ? "" : " ") + qn::utf8::lossy(a);
    return fmt::format("The following argument{} not expected: {}", extra.size() > 1 ? "s were" : " was", list);
  }
  return e.what();
}

}  // namespace

std::variant<Cli, ParseExit> parse_args(const std::vector<std::string>& args, const EnvGetter& env) {
  std::string program = "quarnel-agent";
  if (!args.empty()) {
    std::string file = std::filesystem::path(args.front()).filename().string();
    if (!file.empty()) program = qn::utf8::lossy(file);
  }
  if (auto path = help_request(args)) {
    auto text = help_for(program, *path, env);
    if (auto* exit = std::get_if<ParseExit>(&text)) return *exit;
    return ParseExit{0, std::get<std::string>(text), ""};
  }
  Definition def = build(program, env);
  if (args.size() <= 1) return ParseExit{2, "", def.app->help()};

  // "--name=" gives the option an empty value, as "--name ''" does.
  std::vector<std::string> expanded;
  bool options_end = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") options_end = true;
    if (!options_end && a.size() > 3 && a.rfind("--", 0) == 0 && a.find('=') == a.size() - 1) {
      expanded.push_back(a.substr(0, a.size() - 1));
      expanded.emplace_back();
      continue;
    }
    expanded.push_back(a);
  }
  std::vector<std::string> reversed(expanded.rbegin(), expanded.rend());
  try {
    def.app->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return ParseExit{0, def.app->help(), ""};
  } catch (const CLI::CallForAllHelp&) {
    return ParseExit{0, def.app->help("", CLI::AppFormatMode::All), ""};
  } catch (const CLI::ExtrasError& e) {
    if (auto said = missing_subcommand(def, program, expanded)) return fail(*said);
    return fail(unexpected_arguments(def, e));
  } catch (const CLI::ParseError& e) {
    return fail(e.what());
  }
  if (def.version->count() > 0) return ParseExit{0, version_line() + "\n", ""};

  const std::vector<std::string> raw(args.begin() + 1, args.end());
  for (const LeafDef& leaf : def.leaves) {
    if (!leaf.app->parsed()) continue;
    auto values = collect(leaf, raw, env);
    if (auto* exit = std::get_if<ParseExit>(&values)) return *exit;
    return Cli{leaf.read(std::get<Values>(values))};
  }
  if (def.journey->parsed()) return ParseExit{2, "", std::get<std::string>(help_for(program, {"journey"}, env))};
  if (def.desktop->parsed()) return ParseExit{2, "", std::get<std::string>(help_for(program, {"desktop"}, env))};
  // Options of the top command alone (none but help and version exist).
  return ParseExit{2, "", def.app->help()};
}

namespace {

// Calls on(i, at) for each argument i that carries a secret value, the value
// starting at its offset `at`. Reads only: no heap, no lock, so the hook that
// runs before the process's libraries are set up may use it.
template <class On>
void for_each_secret_value(int argc, char** argv, On on) {
  static constexpr std::string_view kSecretOptions[] = {"--enrollment-token", "--pair"};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--") break;  // what follows is no option
    for (const std::string_view option : kSecretOptions) {
      if (arg == option) {
        // The next argument is the value (the parser takes it, or refuses the line).
        if (i + 1 < argc) on(++i, std::size_t{0});
        break;
      }
      if (arg.size() > option.size() && arg.substr(0, option.size()) == option && arg[option.size()] == '=') {
        on(i, option.size() + 1);
        break;
      }
    }
  }
}

void overwrite(char* value) {
  for (; *value != '\0'; ++value) *value = 'x';
}

}  // namespace

void hide_secret_arguments(int argc, char** argv) {
  for_each_secret_value(argc, argv, [argv](int i, std::size_t at) { overwrite(argv[i] + at); });
}

void move_secret_arguments(int argc, char** argv) noexcept {
  std::size_t size = 0;
  for_each_secret_value(argc, argv, [&](int i, std::size_t) { size += std::strlen(argv[i]) + 1; });
  if (size == 0) return;
  // Pages of their own, mapped directly: at this point nothing of the
  // process may be set up (no allocator tuning, no sanitizer runtime).
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  char* to = static_cast<char*>(memory);
  for_each_secret_value(argc, argv, [&](int i, std::size_t at) {
    const std::size_t length = std::strlen(argv[i]) + 1;
    std::memcpy(to, argv[i], length);
    overwrite(argv[i] + at);
    argv[i] = to;
    to += length;
  });
}

Cli Cli::parse(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  // Read: no copy in the process's memory shows them any more (the argument
  // memory, or the pages move_secret_arguments moved them to).
  hide_secret_arguments(argc, argv);
  auto parsed = parse_args(args, process_env);
  if (auto* cli = std::get_if<Cli>(&parsed)) return std::move(*cli);
  const ParseExit& exit = std::get<ParseExit>(parsed);
  std::fputs(exit.out.c_str(), stdout);
  std::fputs(exit.err.c_str(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(exit.code);
}

}  // namespace qn::agent
