#pragma once
// The command line of the fake-server program: one table of its options,
// which both the parser and the help text read, so that --help lists every
// option the parser takes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qn::testing {

struct FakeServerOptions {
  std::string mode = "http";  // http, https or mtls
  std::uint16_t port = 0;     // 0: a free port
  std::string dir;            // the TLS files' folder; empty: a new one
  std::string pairing_code;
  std::string config;         // a configuration's JSON file
  std::vector<std::string> journeys;  // journey documents (TOML)
  std::string secrets;        // the secrets file of the journeys
  std::string interval;       // every journey's interval instead of its own
  std::string artifact;       // the artifact named at check-in; empty: "artifact-1"
  std::string reports;        // the file of accepted reports
};

struct FakeServerOption {
  std::string_view name;   // "--mode"
  std::string_view value;  // the value's placeholder ("MODE"), or empty for a flag
  bool repeats;            // may be given more than once
  std::string_view help;   // one line
};

// Every option the parser takes, in the order --help lists them (--help
// itself last).
std::span<const FakeServerOption> fake_server_options();

// "usage: fake-server [OPTIONS]" and one line per option of the table.
std::string fake_server_help();

// The options of `args` (the arguments after the program's name), or why
// they are refused ("--port: not a port number: x"); `help` is set when
// --help or -h asked for the help.
struct ParsedFakeServerArgs {
  FakeServerOptions options;
  bool help = false;
  std::optional<std::string> error;
};
ParsedFakeServerArgs parse_fake_server_args(const std::vector<std::string>& args);

}  // namespace qn::testing
