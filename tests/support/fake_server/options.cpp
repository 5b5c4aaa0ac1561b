/*
 * Holds one table of command-line options and the two functions that read it: one lays the rows
 * out as help text, the other turns an argument list into settings. The parser looks each argument
 * up in the table, takes the next argument as its value, and stores it through a chain of name
 * comparisons. It stops at the first refusal or request for help, and checks which options go
 * together after the whole list is read.
 */
#include "support/fake_server/options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

namespace qn::testing {

namespace {

// A new row also needs a branch in parse_fake_server_args, since the table gives the name,
// placeholder and repeat rule but not where the value goes. The order here is the order of the
// help text.
constexpr std::array kOptions = {
    FakeServerOption{"--mode", "MODE", false,
                     "http (the default), https, or mtls (https that requires a client certificate)"},
    FakeServerOption{"--port", "N", false, "the port on 127.0.0.1 to listen on (default: a free one)"},
    FakeServerOption{"--dir", "FOLDER", false,
                     "where https and mtls write the test CA and certificates (default: a new temporary folder)"},
    FakeServerOption{"--pairing-code", "CODE", false, "a pairing code an agent may enroll with, besides the token"},
    FakeServerOption{"--journey", "FILE", true,
                     "a journey document (TOML, as `journey run` reads it) to hand out; repeat for more"},
    FakeServerOption{"--secrets", "FILE", false,
                     "the values of the journeys' secrets (TOML: name = \"value\", the journey's name for each)"},
    FakeServerOption{"--interval", "DURATION", false,
                     "hand out every --journey at this interval instead of its own (\"20s\")"},
    FakeServerOption{"--config", "FILE", false, "a configuration to hand out as it is (JSON), instead of --journey"},
    FakeServerOption{"--artifact", "NAME", false,
                     "the name of the configuration's artifact at check-in (default: artifact-1)"},
    FakeServerOption{"--reports", "FILE", false,
                     "append each report the server accepted to FILE, one line of JSON each with its run_id"},
    FakeServerOption{"--help", "", false, "print this help and exit"},
};

bool is_help(std::string_view a) { return a == "--help" || a == "-h"; }

}  // namespace

std::span<const FakeServerOption> fake_server_options() { return kOptions; }

std::string fake_server_help() {
  std::string out = "usage: fake-server [OPTIONS]\n\n"
                    "A fake of the runner API on 127.0.0.1 to try the agent against. It prints server_url and\n"
                    "the enrollment token (and the TLS files), then one line for each request it serves.\n\n"
                    "options:\n";
  std::size_t width = 0;
  // The extra 1 is the space between name and placeholder: "--interval DURATION" takes 10 + 1 + 8
  // = 19 columns, which sets the width for the present table.
  for (const auto& o : kOptions) width = std::max(width, o.name.size() + (o.value.empty() ? 0 : o.value.size() + 1));
  for (const auto& o : kOptions) {
    const std::string head = o.value.empty() ? std::string(o.name) : fmt::format("{} {}", o.name, o.value);
    // The inner braces take the padding width from the argument after head, so the help texts
    // start in one column.
    out += fmt::format("  {:<{}}  {}\n", head, width, o.help);
  }
  return out;
}

ParsedFakeServerArgs parse_fake_server_args(const std::vector<std::string>& args) {
  ParsedFakeServerArgs out;
  auto& o = out.options;
  // The views point at the names in the constant table, so they stay valid for the whole loop.
  std::set<std::string_view> seen;
  // Returns a copy of out that still carries the options read before the refusal, so a caller has
  // to look at error before using them.
  const auto refuse = [&out](std::string message) {
    out.error = std::move(message);
    return out;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Tested before the table lookup, so help needs no value. An earlier bad argument is still
    // refused first, and in "--port --help" the second word is consumed as the port's value and
    // refused as not a number.
    if (is_help(a)) {
      out.help = true;
      return out;
    }
    const auto row = std::find_if(kOptions.begin(), kOptions.end(), [&a](const auto& r) { return r.name == a; });
    if (row == kOptions.end()) return refuse(fmt::format("unknown option {}", a));
    // A repeatable option skips the insert because of the short circuit; for the others, insert
    // reports false on the second sight of a name.
    if (!row->repeats && !seen.insert(row->name).second) return refuse(fmt::format("{} given twice", a));
    if (i + 1 >= args.size()) return refuse(fmt::format("{} needs a value ({})", a, row->value));
    const std::string& v = args[++i];
    if (a == "--mode") {
      if (v != "http" && v != "https" && v != "mtls") return refuse(fmt::format("--mode: unknown mode {}", v));
      o.mode = v;
    } else if (a == "--port") {
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
      // The whole text has to be digits: "80x" stops before the end, "-1" does not parse as
      // unsigned, and "70000" parses but exceeds 65535. The range test comes before the cast,
      // which would otherwise wrap 70000 to 4464.
      if (v.empty() || ec != std::errc() || end != v.data() + v.size() || value > 65535)
        return refuse(fmt::format("--port: not a port number: {}", v));
      o.port = static_cast<std::uint16_t>(value);
    } else if (a == "--dir") {
      o.dir = v;
    } else if (a == "--pairing-code") {
      o.pairing_code = v;
    } else if (a == "--journey") {
      o.journeys.push_back(v);
    } else if (a == "--secrets") {
      o.secrets = v;
    } else if (a == "--interval") {
      o.interval = v;
    } else if (a == "--config") {
      o.config = v;
    } else if (a == "--artifact") {
      o.artifact = v;
    } else if (a == "--reports") {
      o.reports = v;
    } else {
      // Reached when a row of the table has no branch above, so a half-added option is reported
      // instead of being silently ignored.
      return refuse(fmt::format("{}: the parser does not know this option of its table", a));
    }
  }
  // These checks wait until the loop ends so that the order of the arguments does not matter:
  // --secrets may come before its --journey. An empty value counts as not given here.
  if (!o.config.empty() && !o.journeys.empty()) return refuse("--config and --journey exclude each other");
  if (!o.secrets.empty() && o.journeys.empty()) return refuse("--secrets needs --journey");
  if (!o.interval.empty() && o.journeys.empty()) return refuse("--interval needs --journey");
  return out;
}

}  // namespace qn::testing
