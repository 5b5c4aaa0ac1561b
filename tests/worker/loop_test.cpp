// The request loop: lines in, answers out, exit codes, and the operations as
// the loop dispatches them.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>

#include "desktop_backend/x11.hpp"
#include "worker/model_support.hpp"
#include "worker/tray.hpp"
#include "worker/worker.hpp"

namespace qn::worker {
namespace {

using testing::app_fixture;
using testing::Json;
using testing::ModelWorker;

const Json kControls = Json::array({
    {{"role", "edit"}, {"name", "Amount"}, {"automationId", "amount"}, {"value", ""}, {"rect", {110, 110, 100, 20}}},
    {{"role", "button"}, {"name", "Go"}, {"automationId", "go"}, {"rect", {110, 140, 60, 20}}},
    {{"role", "text"}, {"name", "Total"}, {"automationId", "total"}, {"rect", {110, 170, 60, 20}}},
});

std::FILE* file_with(const std::string& bytes) {
  std::FILE* f = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  return f;
}

std::string contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  return out;
}

struct LoopRun {
  int code = -1;
  std::vector<Json> answers;
  std::string out;
  std::string err;
};

LoopRun run(qn::testing::ModelDesktop& d, const std::string& input, bool paired = false,
           std::size_t max_answer = LoopOptions{}.max_answer) {
  std::FILE* in = file_with(input);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  LoopOptions o;
  o.paired = paired;
  o.max_answer = max_answer;
  o.version = "1.0.0-rc.2";
  LoopRun r;
  r.code = run_loop(d.desktop(), o, in, out, err);
  r.out = contents(out);
  r.err = contents(err);
  std::size_t start = 0;
  for (std::size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    r.answers.push_back(Json::parse(r.out.substr(start, nl - start)));
  }
  std::fclose(in);
  std::fclose(out);
  std::fclose(err);
  return r;
}

TEST(Loop, UnreadableLinesAreAnsweredAndTheLoopGoesOn) {
  ModelWorker m(Json::object());
  const std::string input =
      "   \t\n"
      "not json\n"
      "{\"id\":7,\"op\":\"fly\"}\n"
      "{\"id\":8,\"op\":\"open\"}\n"
      "{\"id\":9,\"op\":\"click\",\"element\":\"x\",\"count\":1}\n"
      "{\"id\":10,\"op\":\"hello\"} x\n"
      "{\"id\":11,\"op\":\"hello\",\"x\":\"\xFF\"}\n"
      "{\"id\":12,\"op\":\"hello\"}\r\n"
      "{\"id\":13,\"op\":\"close\"}";  // a last line without a line feed
  const auto r = run(m.model(), input);
  EXPECT_EQ(r.code, 0);
  ASSERT_EQ(r.answers.size(), 8u) << r.out;
  const std::vector<std::uint64_t> ids = {0, 7, 8, 9, 10, 11, 12, 13};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.answers[i]["id"], ids[i]);
    if (i < 6) {
      EXPECT_EQ(r.answers[i]["err"]["kind"], "error");
      EXPECT_EQ(r.answers[i]["err"]["message"].get<std::string>().rfind("unreadable request: ", 0), 0u);
    }
  }
  EXPECT_EQ(r.answers[5]["err"]["message"], "unreadable request: the line is not valid UTF-8");
  EXPECT_EQ(r.answers[6]["ok"]["version"], "1.0.0-rc.2");
  EXPECT_TRUE(r.answers[7].contains("ok"));
  EXPECT_TRUE(r.answers[7]["ok"].is_null());
  // compact lines, the id first
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')).rfind("{\"id\":0,\"err\":{\"kind\":\"error\",\"message\":", 0), 0u);
}

// The greeting says whether input reaches the session's apps: not while the
// screen is locked, from the fixture on and as the lock comes and goes.
TEST(Loop, HelloIsInteractiveOnlyWhileTheScreenIsUnlocked) {
  struct Case {
    const char* what;
    Json fixture;
    std::optional<bool> lock_after_start;
    bool interactive;
  };
  const std::vector<Case> cases = {
      {"unlocked", Json::object(), std::nullopt, true},
      {"locked from the start", Json{{"screen_locked", true}}, std::nullopt, false},
      {"locked later", Json::object(), true, false},
      {"unlocked later", Json{{"screen_locked", true}}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelWorker m(c.fixture);
    if (c.lock_after_start) m.model().set_screen_locked(*c.lock_after_start);
    const auto r = run(m.model(), "{\"id\":1,\"op\":\"hello\"}\n");
    ASSERT_EQ(r.answers.size(), 1u) << r.out;
    EXPECT_EQ(r.answers[0]["ok"]["interactive"], c.interactive) << r.out;
  }
}

// Where the account database does not name the user, the greeting names the
// environment's USERNAME alone: a domain variable in the session's
// environment is no part of a user's name here.
TEST(Loop, HelloNamesTheUserOfTheSessionsEnvironment) {
  struct Case {
    Json env;
    std::string user;
  };
  const std::vector<Case> cases = {
      {Json{{"USERNAME", "ada"}}, "ada"},
      {Json{{"USERNAME", "ada"}, {"USERDOMAIN", "CORP"}}, "ada"},
      {Json{{"USERDOMAIN", "CORP"}}, ""},
      {Json::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.dump());
    ModelWorker m(Json{{"env", c.env}});
    const auto r = run(m.model(), "{\"id\":1,\"op\":\"hello\"}\n");
    ASSERT_EQ(r.answers.size(), 1u) << r.out;
    EXPECT_EQ(r.answers[0]["ok"]["user"], c.user) << r.out;
  }
}

TEST(Loop, StreamErrorsEndWithANonZeroCode) {
  ModelWorker m(app_fixture(kControls));
  // standard input that cannot be read
  std::FILE* unreadable = std::tmpfile();
  std::FILE* writable_only = std::fopen("/dev/null", "w");
  std::FILE* out = std::tmpfile();
  LoopOptions o;
  EXPECT_EQ(run_loop(m.model().desktop(), o, writable_only, out, out), 1);
  std::fclose(writable_only);
  std::fclose(unreadable);
  // standard output that cannot be written; the started app is still closed
  std::FILE* in = file_with("{\"id\":1,\"op\":\"open\",\"app\":\"pay\"}\n{\"id\":2,\"op\":\"hello\"}\n");
  std::FILE* readonly_out = std::fopen("/dev/null", "r");
  EXPECT_EQ(run_loop(m.model().desktop(), o, in, readonly_out, out), 1);
  EXPECT_FALSE(m.model().process_running(4000));
  std::fclose(in);
  std::fclose(readonly_out);
  std::fclose(out);
}

TEST(Loop, AJourneyThroughTheOperations) {
  // "kg" lies in the 12-pixel margin around "42", outside its rectangle.
  Json f = app_fixture(kControls, {{"words", Json::array({{{"text", "Total"}, {"rect", {110, 170, 40, 12}}},
                                                          {{"text", "42"}, {"rect", {160, 170, 20, 12}}},
                                                          {{"text", "kg"}, {"rect", {183, 172, 8, 8}}}})}});
  ModelWorker m(f);
  const std::string input = R"({"id":1,"op":"hello"}
{"id":2,"op":"apps"}
{"id":3,"op":"open","app":" PAY ","context":"journey pay"}
{"id":4,"op":"find","query":{"role":"textbox"}}
{"id":5,"op":"fill","element":1,"value":"12"}
{"id":6,"op":"find","query":{"name":"go"}}
{"id":7,"op":"click","element":2,"count":1}
{"id":8,"op":"find","query":{"ocr":"42"}}
{"id":9,"op":"read_text","element":3}
{"id":10,"op":"read_text"}
{"id":11,"op":"windows"}
{"id":12,"op":"click_at","x":10,"y":20,"count":1}
{"id":13,"op":"press","key":"Control+s"}
{"id":14,"op":"type","text":"ab"}
{"id":15,"op":"screenshot","jpeg_quality":80}
{"id":16,"op":"snapshot"}
{"id":17,"op":"find","query":{"name":"nothing"}}
{"id":18,"op":"clear","element":1}
{"id":19,"op":"drag","from":1,"to":2}
{"id":20,"op":"click_at","x":400,"y":0,"count":1}
{"id":21,"op":"close"}
{"id":22,"op":"click","element":1,"count":1}
{"id":23,"op":"windows"}
)";
  const auto r = run(m.model(), input);
  EXPECT_EQ(r.code, 0);
  ASSERT_EQ(r.answers.size(), 23u) << r.out;
  auto ok = [&](int id) { return r.answers[static_cast<std::size_t>(id - 1)]["ok"]; };
  EXPECT_EQ(ok(1)["protocol"], 1);
  EXPECT_EQ(ok(1)["user"], "ada");
  EXPECT_EQ(ok(1)["interactive"], true);
  EXPECT_EQ(ok(2)[0]["name"], "pay");
  EXPECT_EQ(ok(3)["title"], "Pay");
  EXPECT_EQ(ok(4)["role"], "edit");
  EXPECT_EQ(ok(5), (Json{{"method", "value"}}));
  EXPECT_EQ(ok(7), (Json{{"method", "invoke"}}));
  EXPECT_EQ(ok(8)["id"], 3);
  EXPECT_EQ(ok(8)["name"], "42");
  EXPECT_EQ(ok(8)["role"], "text");
  EXPECT_EQ(ok(9), "42");  // the recognised word, not its neighbours in the margin or beyond
  EXPECT_EQ(ok(10), "Total 42 kg");
  EXPECT_EQ(ok(11).size(), 1u);
  EXPECT_TRUE(ok(12).is_null());
  EXPECT_EQ(ok(15)["media_type"], "image/jpeg");
  EXPECT_EQ(ok(15)["width"], 400);
  EXPECT_EQ(ok(16)["role"], "application");
  EXPECT_EQ(ok(16)["name"], "Pay");
  EXPECT_TRUE(ok(17).is_null());
  EXPECT_EQ(ok(18), (Json{{"method", "value"}}));
  EXPECT_TRUE(ok(19).is_null());
  EXPECT_EQ(r.answers[19]["err"], (Json{{"kind", "error"}, {"message", "(400, 0) is outside the window (400\u00d7300)"}}));
  EXPECT_TRUE(ok(21).is_null());
  EXPECT_EQ(r.answers[21]["err"], (Json{{"kind", "error"}, {"message", "unknown element; find it again"}}));
  EXPECT_EQ(ok(23), Json::array());
  EXPECT_EQ(m.model().element_props("amount"), std::nullopt);  // the app is gone
  EXPECT_NE(r.err.find("Pay started (pid 4000), window \"Pay\" after"), std::string::npos) << r.err;
  // the click at (10, 20) of the window
  bool clicked = false;
  for (const auto& e : m.events("move")) clicked |= e["x"] == 110 && e["y"] == 120;
  EXPECT_TRUE(clicked);
}

// An answer longer than the agent takes is never written (the agent would
// end the worker for it): its request fails instead, and the loop goes on.
TEST(Loop, AnAnswerOverTheBoundIsReplacedByAFailure) {
  ModelWorker m(app_fixture(kControls));
  const std::string input = R"({"id":1,"op":"hello"}
{"id":2,"op":"apps"}
{"id":3,"op":"windows"}
)";
  const auto whole = run(m.model(), input);
  ASSERT_EQ(whole.answers.size(), 3u) << whole.out;
  const std::size_t hello_size = whole.out.find('\n');
  const std::size_t apps_size = whole.out.find('\n', hello_size + 1) - hello_size - 1;
  ASSERT_GT(hello_size, apps_size) << whole.out;

  // The bound is the apps answer's length: that one goes out whole, the
  // longer greeting does not.
  const auto bounded = run(m.model(), input, false, apps_size);
  ASSERT_EQ(bounded.answers.size(), 3u) << bounded.out;
  const std::string over = "the answer is over " + std::to_string(apps_size) + " bytes";
  EXPECT_EQ(bounded.answers[0], (Json{{"id", 1}, {"err", {{"kind", "error"}, {"message", over}}}}));
  EXPECT_EQ(bounded.answers[1], whole.answers[1]);
  EXPECT_EQ(bounded.answers[2], (Json{{"id", 3}, {"ok", Json::array()}}));
  EXPECT_EQ(bounded.code, 0);
  // What ships is the protocol's bound.
  EXPECT_EQ(LoopOptions{}.max_answer, qn::desktop::kMaxAnswerBytes);
}

TEST(Loop, OpenFailuresAndPause) {
  ModelWorker m(app_fixture(kControls));
  const auto r = run(m.model(), R"({"id":1,"op":"open","app":"pay"}
{"id":2,"op":"find","query":{"automationId":"go"}}
{"id":3,"op":"open","app":"nope"}
{"id":4,"op":"click","element":1,"count":1}
{"id":5,"op":"windows"}
)");
  ASSERT_EQ(r.answers.size(), 5u);
  EXPECT_EQ(r.answers[2]["err"]["message"], "no app \"nope\" on this runner (quarnel-agent desktop apps lists them)");
  EXPECT_EQ(r.answers[2]["err"]["kind"], "fail");
  EXPECT_EQ(r.answers[3]["err"]["message"], "unknown element; find it again");  // ids are gone
  EXPECT_EQ(r.answers[4]["ok"].size(), 1u);                                      // the app is still open
  // the end of input closed it
  EXPECT_FALSE(m.model().process_running(4000));
}

// The worker skips the lines the protocol calls blank (Unicode white space)
// and answers every other, so the agent is never left waiting on a line the
// worker thought blank.
TEST(Loop, BlankLinesByTheProtocolsRuleGetNoAnswer) {
  ModelWorker m(Json::object());
  const std::string input =
      "\xC2\xA0\xE3\x80\x80\n"     // no-break and ideographic spaces: blank
      "\xE2\x80\xA8\x0B\r\n"       // line separator, vertical tab: blank
      "\xE2\x80\x8B\n"             // a zero-width space is not: answered
      "\xA0\n"                     // nor a lone byte that is not UTF-8
      "{\"id\":3,\"op\":\"hello\"}\n";
  for (const auto& line : {std::string("\xC2\xA0\xE3\x80\x80"), std::string("\xE2\x80\xA8\x0B")}) {
    EXPECT_TRUE(qn::desktop::is_blank_line(line));
    EXPECT_EQ(answer_line(m.worker(), line, "v"), std::nullopt);
  }
  const auto r = run(m.model(), input);
  EXPECT_EQ(r.code, 0);
  ASSERT_EQ(r.answers.size(), 3u) << r.out;
  EXPECT_EQ(r.answers[0]["id"], 0);
  EXPECT_EQ(r.answers[0]["err"]["message"].get<std::string>().rfind("unreadable request: ", 0), 0u);
  EXPECT_EQ(r.answers[1]["err"]["message"], "unreadable request: the line is not valid UTF-8");
  EXPECT_EQ(r.answers[2]["id"], 3);
  EXPECT_TRUE(r.answers[2].contains("ok"));
}

TEST(Loop, PausedOpenIsRefusedAndIdsStay) {
  ModelWorker m(app_fixture(kControls));
  auto& w = m.worker();
  auto answer = [&](const std::string& line) { return answer_line(w, line, "v")->ok; };
  ASSERT_TRUE(answer(R"({"id":1,"op":"open","app":"pay"})"));
  ASSERT_TRUE(answer(R"({"id":2,"op":"find","query":{"automationId":"go"}})"));
  w.tray->paused = true;
  auto refused = answer_line(w, R"({"id":3,"op":"open","app":"pay"})", "v");
  ASSERT_TRUE(refused->err);
  EXPECT_EQ(*refused->err, Failure::error("journeys are paused on this desktop (its Quarnel tray icon)"));
  auto click = answer_line(w, R"({"id":4,"op":"click","element":1,"count":1})", "v");
  EXPECT_TRUE(click->ok) << click->err->message;
  {
    std::lock_guard lock(w.tray->status_mu);
    EXPECT_EQ(w.tray->status, "Pay");
  }
  w.tray->paused = false;
  ASSERT_TRUE(answer(R"({"id":5,"op":"open","app":"pay","context":""})"));
  std::lock_guard lock(w.tray->status_mu);
  EXPECT_EQ(w.tray->status, " in Pay");
}

TEST(Loop, NoDesktopMeansNoAnswerAndExitOne) {
  ::unsetenv("DISPLAY");
  auto d = backend::open_x11();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), std::string(backend::kNoDesktopHere));

  // The worker process over that backend, a request waiting on its input:
  // it answers nothing, says why on its error stream and exits with 1. Its
  // standard streams are files here for the length of the call.
  std::FILE* in = file_with("{\"id\":1,\"op\":\"hello\"}\n");
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved[] = {::dup(STDIN_FILENO), ::dup(STDOUT_FILENO), ::dup(STDERR_FILENO)};
  ::dup2(::fileno(in), STDIN_FILENO);
  ::dup2(::fileno(out), STDOUT_FILENO);
  ::dup2(::fileno(err), STDERR_FILENO);
  const int code = run_worker_process(backend::open_x11, false, "1.0.0-rc.2");
  std::fflush(stdout);
  std::fflush(stderr);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    ::dup2(saved[fd], fd);
    ::close(saved[fd]);
  }
  std::clearerr(stdin);
  // The worker makes its process non-dumpable first of all; this one goes on.
  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(contents(out), "");
  EXPECT_EQ(contents(err), "desktop worker: " + std::string(backend::kNoDesktopHere) + "\n");
  std::fclose(in);
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
}  // namespace qn::worker
