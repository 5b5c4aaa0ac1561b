#pragma once
// The command line of quarnel-agent: eight subcommands (desktop-worker and
// service hidden from the general help, each answering its own --help), their
// options, and the environment variables that stand for options. Parsing never prints or exits by itself: parse_args() gives either
// the parsed command or what to print and the exit code (help and version 0,
// usage errors 2); Cli::parse does the printing and ends the process.
//
// Rules over the parser's own: numbers are decimal unsigned 32-bit; a path
// may not be empty; a text must be valid UTF-8; an option given twice is an
// error; a flag's variable must read exactly "true" or "false"; the command
// line wins over the environment. Help shows each variable with its current
// value, except the enrollment token and the pairing code, whose values are
// never printed, nor left readable in the process's command line beyond the
// first instructions of the executable's own.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/config.hpp"
#include "core/error.hpp"
#include "explore/paired_args.hpp"
#include "host/install_request.hpp"

namespace qn::agent {

using EnvGetter = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> process_env(std::string_view name);

// Where a console command writes.
struct Console {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Writes all of `text` and flushes.
void write_text(std::FILE* to, std::string_view text);

// "quarnel-agent 1.0.0-rc.2 (<commit>)".
// The program's version without its build identifier ("1.0.0-rc.2").
std::string version_text();
std::string version_line();

// `journey run FILE`.
struct JourneyRunArgs {
  std::filesystem::path file;
  std::optional<std::filesystem::path> out;
  bool headed = false;
  std::optional<std::string> step;
  std::optional<std::filesystem::path> chromium;
  bool no_sandbox = false;
  std::optional<std::filesystem::path> secrets;
  friend bool operator==(const JourneyRunArgs&, const JourneyRunArgs&) = default;
};

// `desktop apps`.
struct DesktopAppsArgs {
  bool json = false;
  friend bool operator==(const DesktopAppsArgs&, const DesktopAppsArgs&) = default;
};

// `desktop inspect APP`.
struct DesktopInspectArgs {
  std::string app;
  std::optional<std::filesystem::path> screenshot;
  friend bool operator==(const DesktopInspectArgs&, const DesktopInspectArgs&) = default;
};

struct DesktopWorkerArgs {
  bool paired = false;
  friend bool operator==(const DesktopWorkerArgs&, const DesktopWorkerArgs&) = default;
};

struct UninstallArgs {
  bool purge = false;
  friend bool operator==(const UninstallArgs&, const UninstallArgs&) = default;
};

struct ServiceArgs {
  std::optional<std::filesystem::path> config;
  friend bool operator==(const ServiceArgs&, const ServiceArgs&) = default;
};

// The subcommands in their fixed order (journey and desktop carry their own
// subcommand's record). Each command's record is the one its module takes:
// `run`'s goes to the configuration, `explore`'s to paired mode, `install`'s
// to the installer.
using Command = std::variant<RunArgs, JourneyRunArgs, qn::explore::paired::Args, DesktopAppsArgs, DesktopInspectArgs,
                             DesktopWorkerArgs, qn::host::InstallRequest, UninstallArgs, ServiceArgs>;

// A command line that does not lead to a command: what to print on standard
// output and standard error, and the exit code.
struct ParseExit {
  int code = 2;
  std::string out;
  std::string err;
};

struct Cli {
  Command command;

  // Parses the process's arguments and environment. Prints and ends the
  // process on help, version and usage errors.
  static Cli parse(int argc, char** argv);
};

// Overwrites the values of the options that carry a secret (--enrollment-token
// and --pair, as "--opt value" and "--opt=value"; the option names stay) with
// 'x' in the process's own argument memory, which every local user can read
// in /proc/<pid>/cmdline. Arguments after "--" are left alone. Cli::parse
// calls it as soon as it has copied the arguments.
void hide_secret_arguments(int argc, char** argv);

// Moves each argument that carries a secret value (the rule above) into pages
// of its own and points argv at the copy, so that the parse still reads it as
// given, and overwrites the value in the argument memory. It takes no heap
// memory, no lock and writes nothing, for the executable calls it before any
// library of the process is set up (its pre-initialisation hook). Where no
// pages can be had the arguments stay as they are, hidden once read.
void move_secret_arguments(int argc, char** argv) noexcept;

// The parse over explicit arguments (the first one is the program path) and
// an environment lookup.
std::variant<Cli, ParseExit> parse_args(const std::vector<std::string>& args, const EnvGetter& env);

// The value readers of the command line, shared with the tests. Each gives
// the value or the reason it is refused.
qn::Result<std::uint32_t> read_u32(std::string_view text);
// A flag's environment value: exactly "true" or "false".
qn::Result<bool> read_env_flag(std::string_view text);

}  // namespace qn::agent
