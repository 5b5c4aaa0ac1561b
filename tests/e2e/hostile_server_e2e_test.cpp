// The agent against a hostile server of the runner API: poll answers at the
// bounds the agent takes, over and over, oversize ones, a page as large as
// the agent opens showing noise (the worst screenshot there is) observed with
// screenshots whose answers are held while they are posted, and a page larger
// than that. The agent stays small (its peak resident memory, VmHWM, under
// 256 MiB) and refuses what is too large with messages that say why.
//
// `quarnel-agent explore` runs here (paired mode: no state folder, pages
// only); `run` serves exploration through the same loop and client.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/http_server.hpp"
#include "support/proc.hpp"
#include "support/sanitizers.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qn::testing::eventually;
using qn::testing::FakeReply;
using qn::testing::FakeServer;
using qn::testing::TempDir;
using qn::testing::processes_mentioning;

constexpr std::string_view kPollPath = "/agent/v1/helper/explore/poll";
constexpr std::string_view kAnswersPath = "/agent/v1/helper/explore/answers";
constexpr std::size_t kPollBytes = std::size_t{1} << 20;  // what a poll answer may hold
constexpr std::size_t kPollValues = 10'000;
constexpr std::size_t kMiB = std::size_t{1} << 20;

// A "Name:   123 kB" figure of /proc/<pid>/status, in bytes; 0 when absent.
std::size_t status_bytes(pid_t pid, std::string_view name) {
  const std::string status = qn::testing::read_proc_file(fs::path("/proc") / std::to_string(pid) / "status");
  const std::string key = std::string(name) + ":";
  const auto at = status.find(key);
  if (at == std::string::npos) return 0;
  return static_cast<std::size_t>(std::stoull(status.substr(at + key.size()))) * 1024;
}

std::string request_id(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }
std::string session_id(int n) { return fmt::format("00000000-0000-4000-9000-{:012}", n); }

std::string request(int id, int session, std::string_view op, const std::string& body) {
  return fmt::format(R"({{"id":"{}","session":"{}","op":"{}","body":{}}})", request_id(id), session_id(session), op,
                     body);
}

// A poll answer of exactly `size` bytes: one "do" for a session the agent
// does not hold, whose script fills the answer.
std::string poll_of_bytes(int id, std::size_t size) {
  const std::string head = R"({"requests":[)" + request(id, 1, "do", R"({"script":")");
  const std::string tail = R"("}}]})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// A poll answer of one request whose body is a list of `n` empty lists: a
// small text of many values (each costs many times its three bytes once
// read). With n = kPollValues - 12 the answer holds as many values as the
// agent reads.
std::string poll_of_values(int id, std::size_t n) {
  std::string body;
  body.reserve(3 * n + 2);
  body += '[';
  for (std::size_t i = 0; i < n; ++i) body += i ? ",[]" : "[]";
  body += ']';
  return R"({"requests":[)" + request(id, 1, "do", body) + "]}";
}

// A page of noise as large as its viewport: its PNG is about as large as an
// image of that size can be.
constexpr std::string_view kNoisePage = R"(<!doctype html><title>noise</title>
<body style="margin:0;overflow:hidden"><canvas id=c></canvas><script>
const c = document.getElementById('c');
c.width = innerWidth; c.height = innerHeight;
const g = c.getContext('2d');
const img = g.createImageData(c.width, c.height);
const px = new Uint32Array(img.data.buffer);
let s = 2463534242;
for (let i = 0; i < px.length; i++) { s ^= s << 13; s ^= s >>> 17; s ^= s << 5; px[i] = (s >>> 0) | 0xff000000; }
g.putImageData(img, 0, 0);
</script>)";

std::optional<nlohmann::json> answer_of(const FakeServer& fake, int id, std::chrono::milliseconds limit = 60s) {
  auto body = fake.wait_for_explore_answer(request_id(id), limit);
  if (!body) return std::nullopt;
  auto parsed = nlohmann::json::parse(*body, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("answer")) return std::nullopt;
  return parsed["answer"];
}

TEST(HostileServer, AnswersAtTheBoundsKeepTheAgentSmallAndLargerOnesAreRefused) {
  qn::testing::HttpServer site;
  site.page("/noise.html", std::string(kNoisePage));
  const std::string noise = site.url("/noise.html");
  FakeServer fake;
  fake.add_pairing_code("qpc_hostile");
  const std::string poll(kPollPath);

  // Poll answers in this order, then the queue. First a page larger than the
  // agent opens, and one as large as it opens, showing noise, with a
  // screenshot. While that page opens: answers at the bounds (the bytes, the
  // values), one far beyond the bytes whose length is not announced (16 MiB
  // of empty lists: once read they would take hundreds of MiB), one value
  // beyond the values. A refused poll waits two seconds; each is followed by
  // one that is read, so none waits longer.
  int next_id = 1;
  const int open_big = next_id++;
  const int open_max = next_id++;
  fake.push(poll, FakeReply{200, {},
                            R"({"requests":[)" +
                                request(open_big, 2, "open",
                                        R"({"start_url":")" + noise +
                                            R"(","allow_hosts":["127.0.0.1"],"viewport":{"width":8000,"height":8000},"screenshot":true})") +
                                "," +
                                request(open_max, 3, "open",
                                        R"({"start_url":")" + noise +
                                            R"(","allow_hosts":["127.0.0.1"],"viewport":[2048,2048],"screenshot":true})") +
                                "]}"});
  std::vector<int> served;  // requests of the answers that are read
  for (int round = 0; round < 2; ++round) {
    served.push_back(next_id);
    fake.push(poll, FakeReply{200, {}, poll_of_bytes(next_id++, kPollBytes)});
    served.push_back(next_id);
    fake.push(poll, FakeReply{200, {}, poll_of_values(next_id++, kPollValues - 12)});
  }
  FakeReply endless{200, {}, poll_of_values(next_id++, (16 * kMiB) / 3)};
  endless.chunked = true;
  fake.push(poll, std::move(endless));
  served.push_back(next_id);
  fake.push(poll, FakeReply{200, {}, poll_of_bytes(next_id++, kPollBytes)});
  fake.push(poll, FakeReply{200, {}, poll_of_values(next_id++, kPollValues - 11)});
  served.push_back(next_id);
  fake.push(poll, FakeReply{200, {}, poll_of_values(next_id++, kPollValues - 12)});

  TempDir dir("qn-hostile-e2e");
  const fs::path home = dir.path() / "home";
  const fs::path tmp = dir.passable_folder("tmp");
  fs::create_directories(home);
  qn::testing::ChildOptions options;
  options.argv = {QN_AGENT_EXE, "explore", "--pair", "qpc_hostile", "--server-url", fake.url()};
  if (::geteuid() == 0) options.argv.push_back("--no-sandbox");
  options.env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home.string(),
                                         "TMPDIR=" + tmp.string(), "NO_COLOR=1"};
  qn::testing::ChildProcess agent(options);
  struct Cleanup {
    qn::testing::ChildProcess& agent;
    fs::path tmp;
    ~Cleanup() {
      agent.kill();
      qn::testing::kill_processes_mentioning(tmp.string());
    }
  } cleanup{agent, tmp};

  auto refused = answer_of(fake, open_big);
  ASSERT_TRUE(refused) << agent.out();
  EXPECT_EQ(*refused, (nlohmann::json{{"error", "invalid open request: viewport width 8000 is larger than 4096 pixels"}}));

  // Every request of the answers read is answered (none of these sessions
  // is held).
  for (int id : served) {
    auto answer = answer_of(fake, id);
    ASSERT_TRUE(answer) << "request " << id << "\n" << agent.out();
    EXPECT_EQ((*answer)["error"], "this runner does not hold the session (it restarted, or the session expired)");
  }
  // The two refused answers, each logged with what was wrong (the agent
  // logs to its standard output).
  const std::string poll_url = fake.url() + poll;
  ASSERT_TRUE(eventually([&] { return agent.out().find("more than 10000 values") != std::string::npos; }, 20s))
      << agent.out();
  const std::string log = agent.out();
  EXPECT_NE(log.find(fmt::format("exploration poll: error reading response body for url ({}): the answer is larger "
                                 "than 1 MiB",
                                 poll_url)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(fmt::format("exploration poll: error decoding response body for url ({}): more than 10000 "
                                 "values at line 1 column ",
                                 poll_url)),
            std::string::npos)
      << log;

  // The largest screenshot there is: about 3 bytes a pixel, in base64. A
  // look at the page has 10 s; on a busy machine Chromium may take longer to
  // make so large an image, and the answer then comes without it.
  // While Chromium is still making the image of a look that ran out of
  // time, the next look's title may run out of its time too: it is then
  // empty, and so is the screenshot.
  std::size_t screenshots = 0;
  auto count_screenshot = [&](const nlohmann::json& outcome) {
    if (outcome["screenshot"].is_string() || outcome["title"] != "") {
      EXPECT_EQ(outcome["title"], "noise") << outcome.dump().substr(0, 2000);
    }
    if (!outcome["screenshot"].is_string()) return;
    EXPECT_GT(outcome["screenshot"].get<std::string>().size(), 12 * kMiB);
    ++screenshots;
  };
  auto opened = answer_of(fake, open_max, 120s);
  ASSERT_TRUE(opened) << agent.out();
  count_screenshot(*opened);

  // Screenshots again; the answers are slow to be taken, so the agent holds
  // one while it makes the next. Three looks, and more (up to twelve) while
  // none has come: on a busy machine each look may run out of its time.
  for (int attempt = 0; screenshots < 3 && (attempt < 3 || (screenshots == 0 && attempt < 12)); ++attempt) {
    FakeReply slow{202, {}, ""};
    slow.delay = 2s;
    fake.push(std::string(kAnswersPath), std::move(slow));
    const int observe = next_id++;
    fake.queue_explore_request(request(observe, 3, "observe", R"({"screenshot":true})"));
    auto seen = answer_of(fake, observe, 120s);
    ASSERT_TRUE(seen) << "observe " << observe << "\n" << agent.out();
    count_screenshot(*seen);
  }
  EXPECT_GE(screenshots, 1u) << "none of the page's screenshots came in time";
  const int close = next_id++;
  fake.queue_explore_request(request(close, 3, "close", "null"));
  ASSERT_TRUE(answer_of(fake, close));

  const std::size_t peak = status_bytes(agent.pid(), "VmHWM");
  RecordProperty("agent_peak_rss_kib", static_cast<int>(peak / 1024));
  std::size_t bound = 256 * kMiB;
#if defined(QN_TEST_ASAN)
  // AddressSanitizer's shadow memory (an eighth of what is touched) and its
  // quarantine of freed blocks (up to 256 MiB); about 450 MiB was seen.
  bound = bound * 9 / 8 + 256 * kMiB;
#elif defined(QN_TEST_TSAN)
  // ThreadSanitizer's shadow memory: up to four times what is touched;
  // about 250 MiB was seen.
  bound *= 5;
#endif
  ASSERT_GT(peak, 0u);
  EXPECT_LT(peak, bound) << "peak resident memory of the agent: " << peak / kMiB << " MiB";

  // The agent still stops as it should.
  agent.signal(SIGINT);
  const auto status = agent.wait(30s);
  ASSERT_TRUE(status.has_value()) << agent.out();
  EXPECT_EQ(qn::testing::ChildProcess::exit_code(*status), 0) << agent.out();
  EXPECT_TRUE(eventually([&] { return processes_mentioning(tmp.string()).empty(); }, 30s));
}

}  // namespace
