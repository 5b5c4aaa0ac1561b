// Fuzz target: the agent's own readers of outside text. Any text gives an
// agent.toml record or one error that starts with the reader's position line;
// any text gives a secrets table or an error; any argument list (the input
// split at NUL bytes) gives a command or what to print with exit code 0 or 2,
// never an exception, and help never shows the secret variables' values.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cli.hpp"
#include "agent/file_config.hpp"
#include "agent/local.hpp"
#include "core/utf8.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "agent_config_fuzz: %s\n--- input ---\n%.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

constexpr std::string_view kSecret = "fuzz-secret-value";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto cfg = qn::agent::FileConfig::from_toml(text);
  if (!cfg) {
    if (cfg.error().message.rfind("TOML parse error at line ", 0) != 0) fail("error without its position", text);
    if (qn::utf8::is_valid(text) && !qn::utf8::is_valid(cfg.error().message)) fail("error not UTF-8", text);
  } else {
    if (cfg->server_url && !qn::utf8::is_valid(*cfg->server_url)) fail("text field not UTF-8", text);
  }

  (void)qn::agent::local::read_secrets_text(text);

  std::vector<std::string> args{"quarnel-agent"};
  std::string current;
  for (char c : text) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  args.push_back(current);
  const qn::agent::EnvGetter env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "QUARNEL_ENROLLMENT_TOKEN" || name == "QUARNEL_PAIRING_CODE") return std::string(kSecret);
    if (name == "QUARNEL_STATE_DIR") return std::string("/fuzz/state");
    return std::nullopt;
  };
  try {
    auto parsed = qn::agent::parse_args(args, env);
    if (const auto* exit = std::get_if<qn::agent::ParseExit>(&parsed)) {
      if (exit->code != 0 && exit->code != 2) fail("exit code other than 0 or 2", text);
      // (An argument may hold the same text; errors quote arguments.)
      const bool typed = text.find(kSecret) != std::string_view::npos;
      if (!typed && (exit->out.find(kSecret) != std::string::npos || exit->err.find(kSecret) != std::string::npos)) {
        fail("a secret variable's value was printed", text);
      }
    }
  } catch (...) {
    fail("the command line reader threw", text);
  }
  return 0;
}
