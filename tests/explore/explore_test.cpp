// Exploration records, sessions on a desktop app (over a scripted in-process
// worker), observation, trial-run evidence and the values of their reports.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>

#include "support/co_assert.hpp"
#include "support/browser_test_support.hpp"
#include "core/base64.hpp"
#include "browser/browser.hpp"
#include "script/check.hpp"
#include "explore/explore.hpp"
#include "surface/app.hpp"
#include "support/surface_support.hpp"

namespace qn {
namespace {

using namespace std::chrono_literals;
using desktop::Failure;
using desktop::Request;
using nlohmann::json;
using testing::FakeWorker;
using testing::run_on_runtime;
using Clock = std::chrono::steady_clock;

// ---- open options -------------------------------------------------------------------

TEST(OpenOptions, ReadsTheFiveKeys) {
  // Each body is parsed and read, and the result is compared as a whole, so a key that wrongly
  // changes another field is caught too.
  struct Case {
    const char* body;
    explore::OpenOptions expected;
  };
  explore::OpenOptions full;
  full.start_url = "https://shop.test/";
  full.app = std::nullopt;
  full.allow_hosts = {"cdn.test", "Api.Test"};
  full.viewport = spec::Viewport{1024, 768};
  full.screenshot = true;
  explore::OpenOptions app;
  app.app = "notepad";
  // Default options are what an empty object gives, and also what a null app gives.
  explore::OpenOptions empty;
  // The parser keeps the last of two equal keys, so in the body with width 1 and then width 800
  // the reader sees 800.
  explore::OpenOptions last_width;
  last_width.viewport = spec::Viewport{800, 600};
  // A viewport may be an object or a pair, null counts as absent for app and viewport, and an
  // unknown key at the top level is ignored. 4096 x 1024 and 2048 x 2048 both come to exactly
  // 4194304 pixels, the most that is accepted.
  const Case cases[] = {
      {R"({"start_url":"https://shop.test/","allow_hosts":["cdn.test","Api.Test"],
           "viewport":{"width":1024,"height":768},"screenshot":true,"other":5})", full},
      {R"({"start_url":"https://shop.test/","allow_hosts":["cdn.test","Api.Test"],
           "viewport":[1024,768],"screenshot":true})", full},
      {R"({"app":"notepad","viewport":null})", app},
      {R"({"app":null})", empty},
      {R"({})", empty},
      {R"({"viewport":{"width":1,"height":600,"width":800}})", last_width},
      // The largest pages the agent opens; an app session has no page.
      {R"({"viewport":[4096,1024]})", explore::OpenOptions{"", std::nullopt, {}, spec::Viewport{4096, 1024}, false}},
      {R"({"viewport":[2048,2048]})", explore::OpenOptions{"", std::nullopt, {}, spec::Viewport{2048, 2048}, false}},
      {R"({"app":"notepad","viewport":[8000,8000]})", explore::OpenOptions{"", "notepad", {}, spec::Viewport{8000, 8000}, false}},
      // Keys of another spelling are not the options' keys.
      {R"({"startUrl":"ignored","start_url":"s","app":"calc","allow_hosts":["h"],"screenshot":true})",
       explore::OpenOptions{"s", "calc", {"h"}, std::nullopt, true}},
  };
  for (const auto& c : cases) {
    auto read = explore::OpenOptions::read(json::parse(c.body));
    // The body is printed with the error, since the loop gives no other sign of which case failed.
    ASSERT_TRUE(read) << c.body << ": " << read.error().message;
    EXPECT_EQ(*read, c.expected) << c.body;
  }
}

// Callers see these messages, so the exact words are compared. Each body holds the smallest input
// that brings out its message, or two faults where the order of the checks is the point.
TEST(OpenOptions, RefusesWithTheReadersWords) {
  struct Case {
    const char* body;
    const char* message;
  };
  // Unlike app and viewport, the keys start_url, allow_hosts and screenshot refuse null. Inside a
  // viewport unknown keys are errors, and 4294967296 is one more than a u32 holds. An element is
  // read before the length is judged, so [-5] complains of the value. Each side is checked before
  // the area: 8000 x 8000 names the width, while 3840 x 2160 passes both sides and fails on its
  // 8294400 pixels.
  const Case cases[] = {
      {"null", "invalid type: null, expected struct OpenOptions"},
      {"[1]", "invalid type: sequence, expected struct OpenOptions"},
      // Not a sequence of the five values either, empty or full.
      {"[]", "invalid type: sequence, expected struct OpenOptions"},
      {R"(["",null,[],null,false])", "invalid type: sequence, expected struct OpenOptions"},
      {R"({"start_url":null})", "invalid type: null, expected a string"},
      {R"({"start_url":5})", "invalid type: integer `5`, expected a string"},
      {R"({"allow_hosts":null})", "invalid type: null, expected a sequence"},
      {R"({"allow_hosts":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"screenshot":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"screenshot":null})", "invalid type: null, expected a boolean"},
      {R"({"viewport":{"width":1024,"height":768,"zoom":2}})", "unknown field `zoom`, expected `width` or `height`"},
      {R"({"viewport":{"Width":1024,"height":768}})", "unknown field `Width`, expected `width` or `height`"},
      {R"({"viewport":{"width":1024}})", "missing field `height`"},
      {R"({"viewport":{}})", "missing field `width`"},
      {R"({"viewport":{"width":-1,"height":5}})", "invalid value: integer `-1`, expected u32"},
      {R"({"viewport":{"width":4294967296,"height":5}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"viewport":{"width":1024.0,"height":5}})", "invalid type: floating point `1024.0`, expected u32"},
      {R"({"viewport":{"width":"1024","height":5}})", "invalid type: string \"1024\", expected u32"},
      {R"({"viewport":[]})", "invalid length 0, expected struct Viewport with 2 elements"},
      {R"({"viewport":[1024]})", "invalid length 1, expected struct Viewport with 2 elements"},
      {R"({"viewport":[1024,768,1]})", "invalid length 3, expected fewer elements in array"},
      {R"({"viewport":[-5]})", "invalid value: integer `-5`, expected u32"},
      {R"({"viewport":"big"})", "invalid type: string \"big\", expected struct Viewport"},
      {R"({"viewport":7})", "invalid type: integer `7`, expected struct Viewport"},
      // Keys are visited in byte order: width before zoom, depth before height.
      {R"({"viewport":{"width":-1,"height":5,"zoom":1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"viewport":{"width":5,"height":-1,"depth":1}})", "unknown field `depth`, expected `width` or `height`"},
      // Pages larger than the agent opens (their screenshots cost it memory).
      {R"({"viewport":{"width":8000,"height":8000},"screenshot":true})", "viewport width 8000 is larger than 4096 pixels"},
      {R"({"viewport":[4096,4097]})", "viewport height 4097 is larger than 4096 pixels"},
      {R"({"viewport":[3840,2160]})", "viewport 3840x2160 has more than 4194304 pixels"},
  };
  for (const auto& c : cases) {
    auto read = explore::OpenOptions::read(json::parse(c.body));
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error().message, c.message) << c.body;
  }
}

// ---- outcomes and deadlines ------------------------------------------------------------

TEST(ExploreOutcome, SerializesInKeyOrder) {
  // The keys come out sorted, because the JSON object keeps them so. An unset app is left out
  // altogether, while an unset output or screenshot is written as null.
  explore::ExploreOutcome o;
  o.result = run::RunResult::failed;
  o.message = "no visible element matches { text: \"Pay\" }";
  o.line = 3;
  o.url = "https://shop.test/";
  o.title = "Shop";
  o.snapshot = "(empty page)\n";
  EXPECT_EQ(o.serialize().dump(),
            R"({"line":3,"message":"no visible element matches { text: \"Pay\" }","output":null,"result":"failed",)"
            R"("screenshot":null,"snapshot":"(empty page)\n","title":"Shop","url":"https://shop.test/"})");
  // The same outcome is changed and written again, now with the optional fields set.
  o.app = "notepad";
  o.result = run::RunResult::not_run;  // anything but passed and failed is written as error
  o.screenshot = "aGk=";
  const json v = o.serialize();
  // Once it is set, app sorts before line and so becomes the first key.
  EXPECT_EQ(v.begin().key(), "app");
  EXPECT_EQ(v["result"], "error");
  EXPECT_EQ(v["screenshot"], "aGk=");
}

// The deadline is the earlier of 10 minutes after the last use and 30 minutes after the opening.
TEST(ExploreSession, DeadlineIsIdleOrLifeWhicheverComesFirst) {
  // The surface has nothing behind it: the test only does arithmetic on the session's times and
  // never asks the app anything.
  auto app = std::make_unique<surface::AppSurface>("a", nullptr, nullptr);
  explore::ExploreSession s(run::JourneyPlan{}, std::move(app), nullptr);
  // Every time below is counted from the session's own opening, so the test neither waits nor
  // depends on the clock.
  const auto t = s.opened_at;
  struct Case {
    std::chrono::minutes last_used;
    std::chrono::minutes deadline;
  };
  // Last used at 14 minutes gives 24. At 20 both limits meet at 30, and at 25 the idle limit would
  // be 35, so the life limit of 30 wins.
  const Case cases[] = {{0min, 10min}, {5min, 15min}, {14min, 24min}, {20min, 30min}, {25min, 30min}};
  for (const auto& c : cases) {
    s.last_used = t + c.last_used;
    EXPECT_EQ(s.deadline(), t + c.deadline) << c.last_used.count();
  }
}

// ---- trial-run evidence ---------------------------------------------------------------

run::EvidenceItem item(run::EvidenceKind kind, std::uint64_t step, std::string part, std::string data = "x") {
  // Builds one piece of evidence. The part serves the tests as a label to recognise an item by
  // after the list has been changed.
  run::EvidenceItem e;
  e.kind = kind;
  e.step = step;
  e.part = std::move(part);
  e.media_type = kind == run::EvidenceKind::snapshot ? "application/json" : "image/png";
  // The bytes are copied one by one from the string, so data may hold bytes that are not text.
  e.data.assign(data.begin(), data.end());
  return e;
}

// Thinning removes items from the middle of the list, so the indexes held by the steps must be
// moved along with the items they point to.
TEST(TrialEvidence, KeepsSnapshotsAndTheLastScreenshotRenumbered) {
  using K = run::EvidenceKind;
  run::RunReport r;
  // Screenshots stand at 0, 2 and 4, snapshots at 1, 3 and 5. Only the screenshot at 4 is to stay.
  r.evidence = {item(K::screenshot, 0, "s0"), item(K::snapshot, 0, "n0"), item(K::screenshot, 1, "s1"),
                item(K::snapshot, 1, "n1"), item(K::screenshot, 2, "s2"), item(K::snapshot, 2, "n2")};
  r.steps.resize(3);
  r.steps[0].evidence = {0, 1};
  r.steps[1].evidence = {2, 3};
  r.steps[2].evidence = {4, 5};
  // Items 0 and 2 go, so the old indexes 1, 3, 4 and 5 become 0, 1, 2 and 3. Steps 0 and 1 lose
  // the index of their screenshot, and step 2 keeps both of its own.
  explore::thin_evidence(r);
  std::vector<std::string> parts;
  for (const auto& e : r.evidence) parts.push_back(e.part);
  EXPECT_EQ(parts, (std::vector<std::string>{"n0", "n1", "s2", "n2"}));
  EXPECT_EQ(r.steps[0].evidence, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(r.steps[1].evidence, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(r.steps[2].evidence, (std::vector<std::uint64_t>{2, 3}));

  // With no screenshot in the list there is nothing to drop or renumber.
  run::RunReport snapshots_only;
  snapshots_only.evidence = {item(K::snapshot, 0, "a"), item(K::snapshot, 1, "b")};
  snapshots_only.steps.resize(2);
  snapshots_only.steps[0].evidence = {0};
  snapshots_only.steps[1].evidence = {1};
  // thin_evidence changes the report in place, so a copy is needed to compare with.
  const run::RunReport before = snapshots_only;
  explore::thin_evidence(snapshots_only);
  EXPECT_EQ(snapshots_only, before);
}

// A snapshot's value holds the document as base64 and, if it parses, a readable rendering of it as
// text.
TEST(TrialEvidence, EvidenceValuesCarryDataAndReadableText) {
  struct Case {
    std::string document;
    std::optional<std::string> text;
  };
  // The cases go from a full document to one that is no JSON. A quote in the title is escaped, a
  // url that is not a string and a missing title turn into empty text, a root without children
  // reads "(empty page)", and a missing tree reads "- ?". Text that does not parse gives no text
  // key, rather than an empty one.
  const Case cases[] = {
      {R"({"url":"https://shop.test/","title":"Say \"hi\"","tree":{"role":"RootWebArea","children":[{"role":"button","name":"Go"}]}})",
       "page: https://shop.test/ \"Say \\\"hi\\\"\"\n- button \"Go\"\n"},
      {R"({"url":5,"tree":{"role":"RootWebArea"}})", "page:  \"\"\n(empty page)\n"},
      {R"({"url":"u"})", "page: u \"\"\n- ?\n"},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto e = item(run::EvidenceKind::snapshot, 4, "04-step.json", c.document);
    const json v = explore::evidence_value(e);
    std::vector<std::string> keys;
    // JSON objects iterate in sorted order, and "text" sorts after "step", so adding it at the end
    // of the wanted list keeps that list in order.
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> want{"data", "kind", "media_type", "part", "step"};
    if (c.text) want.push_back("text");
    EXPECT_EQ(keys, want);
    // The data is the document unchanged, even where no text could be made from it.
    EXPECT_EQ(v["data"], base64_encode(c.document));
    EXPECT_EQ(v["kind"], "snapshot");
    EXPECT_EQ(v["step"], 4);
    if (c.text) { EXPECT_EQ(v["text"], *c.text); }
  }
  // A screenshot has no readable form, so the text key is left out for it.
  const json shot = explore::evidence_value(item(run::EvidenceKind::screenshot, 1, "01.png", "\x89PNG"));
  EXPECT_EQ(shot["kind"], "screenshot");
  EXPECT_FALSE(shot.contains("text"));
}

// The report's value is that of to_value, with the evidence list replaced by full items that carry
// their data.
TEST(TrialEvidence, ReportValueHasTheEvidenceInline) {
  run::RunReport r;
  r.journey = "checkout";
  r.evidence = {item(run::EvidenceKind::screenshot, 0, "00.png", "png")};
  r.steps.resize(1);
  r.steps[0].name = "start";
  r.steps[0].evidence = {0};
  const json v = explore::run_report_value(r);
  // Starting from to_value makes the test follow any change in the other fields, so only the
  // evidence is pinned here.
  json expected = r.to_value();
  expected["evidence"] = json::array({explore::evidence_value(r.evidence[0])});
  EXPECT_EQ(v, expected);
  EXPECT_EQ(v["evidence"][0]["data"], base64_encode("png"));
}

TEST(TrialEvidence, SecretsInSnapshotDocumentsAreMaskedInTheTree) {
  // A value with a quote, a backslash and a line break: in the serialized
  // document it stands escaped, where text masking would never find it.
  const std::string secret = "pa\"ss\\wo\nrd";
  // The secret is the value of a text box, as it would be after a script typed it into a page.
  json document{{"url", "https://shop.test/"},
                {"title", "Login"},
                {"tree", {{"role", "textbox"}, {"name", "Password"}, {"value", secret}}}};
  // Serializing escapes the quote, the backslash and the line break, so the secret's own
  // characters no longer stand in this text as one run.
  const std::string text = document.dump();
  run::RunReport r;
  r.message = "typed " + secret;
  // The first item parses as JSON and must be masked value by value. The second does not parse, so
  // its bytes have to be masked as plain text.
  r.evidence = {item(run::EvidenceKind::snapshot, 0, "00.json", text),
                item(run::EvidenceKind::snapshot, 0, "01.json", "raw " + secret)};
  // The name "pw" is what appears in place of the value, as <secret:pw>.
  explore::mask_report(r, SecretValues{{"pw", secret}});
  // Parsing the result again also shows that masking left a valid document behind.
  const json masked = json::parse(std::string(r.evidence[0].data.begin(), r.evidence[0].data.end()));
  EXPECT_EQ(masked["tree"]["value"], "<secret:pw>");
  EXPECT_EQ(masked["title"], "Login");
  EXPECT_EQ(std::string(r.evidence[1].data.begin(), r.evidence[1].data.end()), "raw <secret:pw>");
  EXPECT_EQ(r.message, "typed <secret:pw>");
  // The readable text is made from the document already masked, so it carries the placeholder too.
  EXPECT_EQ(explore::evidence_value(r.evidence[0])["text"],
            "page: https://shop.test/ \"Login\"\n- textbox \"Password\" value=\"<secret:pw>\"\n");
}

// ---- app sessions ------------------------------------------------------------------------

desktop::Window window(std::string title) {
  // The title is the part that varies between answers. The process is the same for each window.
  desktop::Window w;
  w.title = std::move(title);
  w.process = "C:\\pay.exe";
  return w;
}

// 158 plain characters come before the quote and the backslash, 167 in all. Masking has to happen
// before the rendering escapes or cuts the value, or the whole secret would no longer be there to
// match.
const std::string kSecret = std::string(158, 's') + "\"cut\\here";

// A worker with one app whose tree shows a secret value that is long and
// holds a quote and a backslash.
FakeWorker::Reply desktop_answer(const Request& r) {
  // Opening answers with the title "Pay" and the window list with "Pay - ready", so a test can
  // tell from the title that the observation asked for the windows afresh.
  if (std::holds_alternative<desktop::op::Open>(r.op)) return FakeWorker::ok(r, window("Pay").to_value());
  if (std::holds_alternative<desktop::op::Windows>(r.op))
    return FakeWorker::ok(r, json::array({window("Pay - ready").to_value()}));
  if (std::holds_alternative<desktop::op::Snapshot>(r.op))
    return FakeWorker::ok(r, json{{"role", "window"},
                                  {"name", "Pay"},
                                  {"children", {{{"role", "edit"}, {"name", "Token"}, {"value", kSecret}}}}});
  // The image is not a real PNG: the tests compare its base64 text and do not decode it.
  if (std::holds_alternative<desktop::op::Screenshot>(r.op)) {
    desktop::Image image;
    image.data = base64_encode("\x89PNG-bytes");
    image.media_type = "image/png";
    return FakeWorker::ok(r, image.to_value());
  }
  // Any other request, such as close, succeeds with no value.
  return FakeWorker::ok(r, nullptr);
}

explore::Timings fast_timings() {
  // Short limits keep the tests that run into one quick. The 300 ms for app_open shows up as
  // "0.3s" in the message of an app that does not open.
  explore::Timings t;
  t.look = 500ms;
  t.screenshot_pause = 10ms;
  t.app_open = 300ms;
  return t;
}

// Runs `body(opened)` with an exploration session opened on the app
// "payments" of `worker` (the open must succeed).
template <class F>
void with_app_session(FakeWorker& worker, F body, explore::Timings timings = fast_timings(), bool screenshot = false) {
  // The session lives in this coroutine's frame, so the reference given to the body is good until
  // the body has finished and no longer.
  run_on_runtime([&]() -> boost::asio::awaitable<void> {
    auto client = co_await worker.connect();
    CO_ASSERT(client.has_value());
    explore::OpenOptions options;
    options.app = "payments";
    options.screenshot = screenshot;
    // The session is opened through the real open, so the worker has already received the requests
    // of the first observation when the body starts. Counts of requests must therefore be taken
    // relative to that.
    auto opened = co_await explore::open(runner::RunEngine::desktop(*client), options, timings);
    CO_ASSERT(opened.has_value());
    co_await body(*opened);
  });
}

std::size_t count_ops(const FakeWorker& worker, std::string_view op) {
  // Counts in the raw request lines. The closing quote is part of the pattern, so an operation
  // whose name merely begins with the same letters is not counted.
  std::size_t n = 0;
  for (const auto& line : worker.requests()) n += line.find(fmt::format("\"op\":\"{}\"", op)) != std::string::npos;
  return n;
}

// Follows one app session from opening to a call after closing. The steps build on each other: the
// secret set midway affects the later scripts, and the request counts depend on what ran before.
TEST(ExploreApp, OpenObservesTheAppAndActRunsScripts) {
  FakeWorker worker(desktop_answer);
  with_app_session(worker, [&](explore::Opened& opened) -> boost::asio::awaitable<void> {
    auto& session = opened.session;
    const auto& first = opened.outcome;
    EXPECT_EQ(first.result, run::RunResult::passed);
    EXPECT_EQ(first.app, "payments");
    EXPECT_EQ(first.url, "");
    // The title comes from the window list, not from the answer to the opening.
    EXPECT_EQ(first.title, "Pay - ready");
    EXPECT_EQ(first.screenshot, base64_encode("\x89PNG-bytes"));
    EXPECT_EQ(session.plan.name, "explore");
    CO_ASSERT(session.plan.target.desktop() != nullptr);
    EXPECT_EQ(session.plan.target.desktop()->app, "payments");
    // The first request tells the worker what the app is being opened for.
    EXPECT_NE(worker.requests()[0].find("\"context\":\"exploration session\""), std::string::npos);

    // With a secret in the plan, the observed snapshot hides it even though
    // it holds a quote and a backslash and is cut in the rendered text.
    session.plan.secrets.values["token"] = kSecret;
    // The opening already took a screenshot, so the check is that the count does not grow.
    const auto shots_before = count_ops(worker, "screenshot");
    auto printed = co_await explore::act(session, "print('hello');\nprint('host guard blocked requests to: x.test');\nthrow new Error('boom');", false,
                                         fast_timings());
    EXPECT_EQ(printed.result, run::RunResult::error);
    EXPECT_EQ(printed.line, 3u);
    CO_ASSERT(printed.output.has_value());
    // A script that prints the guard's words blocked nothing: no hint.
    EXPECT_EQ(*printed.output, "hello\nhost guard blocked requests to: x.test\n");
    // The placeholder stands for the whole value, with no remainder of the long secret after it.
    EXPECT_EQ(printed.snapshot, "- window \"Pay\"\n  - edit \"Token\" value=\"<secret:token>\"\n");
    EXPECT_FALSE(printed.screenshot.has_value());
    EXPECT_EQ(count_ops(worker, "screenshot"), shots_before);  // no screenshot asked, none taken

    // Refused by the script check: two problems joined, nothing run.
    const auto lines_before = worker.requests().size();
    const std::string bad_script = "app.teleport();\nfetch('https://x.test/');\n";
    // The expected problems are taken from the checker itself, so its wording can change without
    // breaking this test. What is fixed here is the prefix and the "; " between problems.
    const auto problems = script::check::check_script(bad_script);
    CO_ASSERT(problems.size() >= 2u);
    auto refused = co_await explore::act(session, bad_script, false, fast_timings());
    EXPECT_EQ(refused.result, run::RunResult::error);
    std::string joined = problems[0];
    for (std::size_t i = 1; i < problems.size(); ++i) joined += "; " + problems[i];
    EXPECT_EQ(refused.message, "script check: " + joined);
    // A script that never ran has no output at all, which differs from a script that ran and
    // printed nothing.
    EXPECT_FALSE(refused.output.has_value());
    EXPECT_EQ(refused.title, "Pay - ready");  // still observed
    // Only the observation's windows and snapshot requests reached the worker.
    EXPECT_EQ(worker.requests().size(), lines_before + 2);

    EXPECT_FALSE(explore::session_is_dead(session));
    // Closing marks the session closed, which alone makes it dead, although the worker is still
    // there.
    co_await explore::close(session, fast_timings());
    EXPECT_TRUE(session.closed);
    EXPECT_TRUE(explore::session_is_dead(session));
    EXPECT_EQ(count_ops(worker, "close"), 1u);
    // A second close is allowed and must not send another request to the worker.
    co_await explore::close(session, fast_timings());
    EXPECT_EQ(count_ops(worker, "close"), 1u);  // closed once

    // A closed session answers with an error and is not observed: snapshot, title and url are
    // empty, and there is no screenshot although one was asked for.
    auto after = co_await explore::act(session, "print(1)", true, fast_timings());
    EXPECT_EQ(after.serialize().dump(),
              R"({"line":null,"message":"the session is closed","output":null,"result":"error","screenshot":null,)"
              R"("snapshot":"","title":"","url":""})");
  }, fast_timings(), /*screenshot=*/true);
}

// Each way to fail has its own words: the worker's refusal, an answer that never comes, and
// options without an app.
TEST(ExploreApp, OpenFailuresAndMismatchedEngines) {
  struct Case {
    FakeWorker::Handler open_answer;
    std::optional<std::string> app;
    std::string error;
  };
  // The "start: " prefix marks the failures of opening the app itself. The last worker would
  // accept anything, so its error can only come from the check made before asking it.
  const Case cases[] = {
      {[](const Request& r) { return FakeWorker::fail(r, Failure::fail("no app named payments")); }, "payments",
       "start: no app named payments"},
      {[](const Request&) { return FakeWorker::silent(); }, "payments", "start: payments did not open within 0.3s"},
      {[](const Request& r) { return FakeWorker::ok(r, nullptr); }, std::nullopt,
       "runner: the session's target does not match the engine"},
  };
  for (const auto& c : cases) {
    // Each case gets a worker of its own, since one that fell silent could not serve the next
    // case.
    FakeWorker worker(c.open_answer);
    run_on_runtime([&]() -> boost::asio::awaitable<void> {
      auto client = co_await worker.connect();
      CO_ASSERT(client.has_value());
      explore::OpenOptions options;
      options.app = c.app;
      auto opened = co_await explore::open(runner::RunEngine::desktop(*client), options, fast_timings());
      CO_ASSERT(!opened.has_value());
      EXPECT_EQ(opened.error().message, c.error);
    });
    if (!c.app) { EXPECT_TRUE(worker.requests().empty()); }  // nothing opened
  }
}

// An engine with nothing behind it (no browser handle, a handle never started
// or moved from, no worker client) opens nothing and says why.
TEST(ExploreApp, AnEngineWithNothingBehindItOpensNothing) {
  // Default-constructed and never started, so it has no connection, yet it is a real handle. That
  // is why its error differs from that of a null one.
  browser::BrowserHandle no_connection;
  struct Case {
    runner::RunEngine engine;
    std::string error;
  };
  // A null handle or client counts as a mismatch, whereas a handle without a connection gets as
  // far as the browser layer, which reports the closed connection.
  const std::vector<Case> cases = {
      {runner::RunEngine{runner::RunEngine::Browser{nullptr, nullptr}}, "runner: the session's target does not match the engine"},
      {runner::RunEngine::browser(no_connection), "browser: browser connection closed"},
      {runner::RunEngine::desktop(nullptr), "runner: the session's target does not match the engine"},
  };
  for (const auto& c : cases) {
    run_on_runtime([&]() -> boost::asio::awaitable<void> {
      explore::OpenOptions options;
      options.start_url = "http://127.0.0.1:9/";
      // The desktop engine is given an app, so that its refusal comes from the missing client and
      // not from options without an app.
      if (!c.engine.is_browser()) options.app = "payments";
      auto opened = co_await explore::open(c.engine, options, fast_timings());
      CO_ASSERT(!opened.has_value());
      EXPECT_EQ(opened.error().message, c.error);
    });
  }
}

TEST(ExploreApp, ASessionWhoseWorkerEndedIsDead) {
  // The worker behaves normally until the script reads text and then ends, so the session opens
  // properly and is lost in the middle of an act.
  FakeWorker worker([](const Request& r) {
    if (std::holds_alternative<desktop::op::ReadText>(r.op)) return FakeWorker::exit();
    return desktop_answer(r);
  });
  with_app_session(worker, [&](explore::Opened& opened) -> boost::asio::awaitable<void> {
    EXPECT_FALSE(explore::session_is_dead(opened.session));
    auto outcome = co_await explore::act(opened.session, "print(app.readText());", false, fast_timings());
    EXPECT_EQ(outcome.result, run::RunResult::error);
    // Only a part of the message is compared, as other words may surround it.
    EXPECT_NE(outcome.message.value_or("").find("the worker has stopped"), std::string::npos)
        << outcome.message.value_or("");
    // The observation after the script finds no worker either, and a fixed text takes the place of
    // the snapshot.
    EXPECT_EQ(outcome.snapshot, explore::kNoSnapshot);
    EXPECT_TRUE(explore::session_is_dead(opened.session));
    // Dead and closed are separate states: losing the worker makes the session dead, but close has
    // not been called on it.
    EXPECT_FALSE(opened.session.closed);
  });
}

// Calls observe directly with made-up reports, so that blocked hosts and output text can be
// combined freely, even in ways a script would not produce.
TEST(ExploreApp, TheHostGuardHintFollowsBlockedHostsNotTheOutputText) {
  FakeWorker worker([](const Request& r) { return desktop_answer(r); });
  with_app_session(worker, [&](explore::Opened& opened) -> boost::asio::awaitable<void> {
    auto& session = opened.session;
    const std::string hint(explore::kHostGuardHint);
    struct Case {
      const char* why;
      bool blocked;
      std::optional<std::string> output;
      std::optional<std::string> want;
    };
    // The second and third cases are opposites: a hint without the guard's words in the output,
    // and the guard's words without a hint. Without output there is nothing to add the hint to, so
    // it stays absent.
    const Case cases[] = {
        {"blocked hosts: the hint follows the output", true, "host guard blocked requests to: cdn.test\n",
         "host guard blocked requests to: cdn.test\n" + hint},
        {"blocked hosts, output cut before the guard's line", true, "a\n", "a\n" + hint},
        {"nothing blocked", false, "host guard blocked requests to: cdn.test\n",
         "host guard blocked requests to: cdn.test\n"},
        {"no output (a refused script)", true, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
      // Hosts are recorded on the session's control, which is where observe looks for them.
      if (c.blocked) session.control->add_blocked_host("cdn.test");
      run::RunReport report;
      report.output = c.output;
      auto outcome = co_await explore::observe(session, report, false, fast_timings());
      EXPECT_EQ(outcome.output, c.want) << c.why;
      // observe empties the list of blocked hosts. The cases share one session, so the "nothing
      // blocked" case would get a hint if hosts from the case before it were still there.
      EXPECT_TRUE(session.control->blocked_hosts().empty()) << c.why << ": the observation starts afresh";
    }
  });
}

TEST(ExploreApp, ObservationOfAnAppThatStopsAnsweringIsBounded) {
  // The flag is shared by the worker's handler and the test's body. The handler holds its own
  // shared_ptr, so the flag lives as long as either needs it.
  auto answering = std::make_shared<std::atomic<bool>>(true);
  FakeWorker worker([answering](const Request& r) {
    if (answering->load()) return desktop_answer(r);
    return FakeWorker::silent();
  });
  // 200 ms for a look is the lower bound checked below. The same timings open the session, while
  // the worker still answers.
  auto timings = fast_timings();
  timings.look = 200ms;
  with_app_session(worker, [&](explore::Opened& opened) -> boost::asio::awaitable<void> {
    // Switched off only after the opening has succeeded, so the silence hits the observation
    // alone.
    answering->store(false);
    run::RunReport report;
    report.result = run::RunResult::failed;
    report.message = "it failed";
    report.output = "out\n";
    // Only the first of the three steps is given a line, and the outcome still has to report that
    // line, 4.
    report.steps.resize(3);
    report.steps[0].line = 4;
    const auto start = Clock::now();
    auto outcome = co_await explore::observe(opened.session, report, true, timings);
    const auto took = Clock::now() - start;
    // The title's look runs out; the client then takes the silent worker out
    // of service, so the later looks fail at once.
    EXPECT_GE(took, 200ms);
    // A generous upper bound: it leaves room for a slow machine but still catches an observation
    // that hangs.
    EXPECT_LT(took, 3s);
    // What the run itself reported passes through unchanged, even though nothing could be seen of
    // the app.
    EXPECT_EQ(outcome.result, run::RunResult::failed);
    EXPECT_EQ(outcome.message, "it failed");
    EXPECT_EQ(outcome.output, "out\n");
    EXPECT_EQ(outcome.line, 4u);
    EXPECT_EQ(outcome.url, "");
    EXPECT_EQ(outcome.title, "");
    // The app's name is reported when the app can be observed, as after a normal opening. Here it
    // stays unset, like the screenshot that was asked for.
    EXPECT_FALSE(outcome.app.has_value());
    EXPECT_EQ(outcome.snapshot, explore::kNoSnapshot);
    EXPECT_FALSE(outcome.screenshot.has_value());
  }, timings);
}

}  // namespace
}  // namespace qn
