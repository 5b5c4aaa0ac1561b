// The engine generates no machine code: after scripts that an engine with a
// JIT would compile (a hot loop, a hot function, regular expressions run
// thousands of times), the process holds no executable memory besides the
// files it was loaded from. Each test case runs in a process of its own.
#include "script/engine_host.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using qn::testing::run_with_host;

// The lines of /proc/self/maps of memory that may hold generated code: an
// executable mapping of no file (anonymous, named or not, or of a memfd),
// and any mapping both writable and executable.
std::vector<std::string> generated_code_mappings() {
  std::ifstream maps("/proc/self/maps");
  std::vector<std::string> out;
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, path);
    if (perms.size() < 3) continue;
    const bool exec = perms[2] == 'x';
    const bool write = perms[1] == 'w';
    const bool no_file = path.empty() || path.starts_with("[anon") || path.starts_with("/memfd:");
    if (exec && (write || no_file)) out.push_back(line);
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

TEST(EngineJit, HotScriptsLeaveNoGeneratedCodeInTheProcess) {
  // Read before any script: the test's own process holds none either.
  ASSERT_EQ(generated_code_mappings(), std::vector<std::string>{}) << joined(generated_code_mappings());
  const struct {
    const char* name;
    const char* script;
    const char* printed;
  } cases[] = {
      {"a hot loop calling a hot function",
       "function mix(i) { return (i * 31 + 7) % 1009 }\n"
       "let sum = 0;\n"
       "for (let i = 0; i < 300000; i++) sum = (sum + mix(i)) % 1000003;\n"
       "print(String(sum))",
       nullptr},
      {"regular expressions run thousands of times",
       "const re = /([a-z]+)-(\\d+)/g;\n"
       "let n = 0;\n"
       "for (let i = 0; i < 5000; i++) {\n"
       "  const text = 'item-' + i + ' other-' + (i * 2) + ' none';\n"
       "  for (const m of text.matchAll(re)) n += m[2].length;\n"
       "  if (/^item-\\d+ other/.test(text)) n += 1;\n"
       "}\n"
       "print(String(n))",
       "43335"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read while the script waits for the answer to its print, with its
    // engine and whatever the engine made still there: a context's code goes
    // when the context does.
    std::vector<std::string> while_running{"not read"};
    auto ran = run_with_host(c.script, [&](const qn::testing::SeenCall&, qn::script::HostCallReceiver&) {
      while_running = generated_code_mappings();
      return std::optional(qn::script::HostAnswer::value(nullptr));
    });
    ASSERT_TRUE(ran.outcome.has_value()) << ran.outcome.error().message;
    // The script ran to its end: its print is its last call.
    ASSERT_EQ(ran.calls.size(), 1u);
    EXPECT_EQ(ran.calls[0].op, "print");
    if (c.printed) {
      EXPECT_EQ(ran.calls[0].args, std::vector<nlohmann::json>{c.printed});
    }
    EXPECT_EQ(while_running, std::vector<std::string>{}) << joined(while_running);
  }
}

}  // namespace
