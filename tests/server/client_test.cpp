// The API client against the fake server on loopback: every endpoint's
// request and answer, the status check and its error texts, transport
// faults, redirects, the connection pool, TLS trust and identity, proxies,
// and who may hold the port of a plain http server on this computer.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include <thread>

#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "core/log.hpp"
#include "core/async/timeout.hpp"
#include "core/mask.hpp"
#include "server/client.hpp"
#include "server/curl_lib.hpp"
#include "server/plain_http.hpp"
#include "server/tokens.hpp"
#include "support/child_process.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/foreign_listener.hpp"
#include "support/system_account.hpp"
#include "support/temp_dir.hpp"
#include "support/log_capture.hpp"
#include "support/open_watch.hpp"

namespace qn::server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeServer;
using testing::FakeServerMode;

// The run time is given one coroutine type, awaitable<int>, so this adapter parks the real result
// in *out and returns a dummy 0. The optional lets T be a type without a default constructor. The
// caller owns *out and must keep it alive until the coroutine has finished.
template <class T>
asio::awaitable<int> store(asio::awaitable<T> a, std::optional<T>* out) {
  out->emplace(co_await std::move(a));
  co_return 0;
}

// Runs one call on a fresh run time and returns its result.
template <class T>
T run(asio::awaitable<T> a) {
  async::Runtime rt(async::RuntimeOptions{2, std::chrono::milliseconds(2000)});
  std::optional<T> out;
  rt.run(store(std::move(a), &out));
  // Reading the optional unchecked relies on rt.run having blocked until store() filled it. The
  // value is moved out, since a result may hold a whole answer body.
  return std::move(*out);
}

// The certificates are made once, on the first call, and shared by the tests of this process that
// need them. The directory is declared before the set made in it, so it is destroyed after it;
// swapping the two statics would end the directory's life first.
const testing::Pki& pki() {
  static testing::TempDir dir("qn-pki");
  static testing::Pki p = testing::Pki::make(dir.path());
  return p;
}

// A construction fault becomes an exception, which gtest reports as a failure of the running test
// with the client's own message. Tests that expect construction to fail call client::new_client
// themselves and look at the error.
ApiClient make_client(const std::string& url, TlsFiles tls = {}, ClientOptions options = {}) {
  auto c = client::new_client(url, tls, options);
  if (!c) throw std::runtime_error(c.error().message);
  return *c;
}

// The body of an exploration answer, written once as the poll loop does.
std::shared_ptr<const std::string> answer_body(const UuidBytes& id, const Json& answer) {
  return std::make_shared<const std::string>(explore_answer_body(id, answer));
}

// Enrolls with the server's enrollment token and returns the runner token.
std::string enrolled(const ApiClient& c, const FakeServer& s) {
  // This call is the first request the server records. A test that starts with enrolled()
  // therefore finds its own first call at wait_for_request(2), and one request more or less in
  // here would shift the numbers in those tests.
  auto r = run(client::enroll(c, s.enrollment_token(), EnrollRequest{}));
  if (!r) throw std::runtime_error(r.error().text());
  return r->token;
}

// Clears the eight proxy variables around each test, so that a proxy set in the developer's shell
// cannot change how a call reaches its server. The environment belongs to the whole process:
// values found there are removed, not put back afterwards.
class ApiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                          "no_proxy"}) {
      ::unsetenv(v);
    }
  }
  // Clearing again removes what a test set for itself, so it cannot leak into the next test,
  // including the plain TEST cases that have no fixture to clear it.
  void TearDown() override { SetUp(); }
};

// The server takes the request and closes the connection without a word, which the client must
// report as a transport error and not as a status.
FakeReply closing_reply() {
  FakeReply r;
  r.close_without_reply = true;
  return r;
}

// The request arrives, but its answer waits for release_held(). That lets a test decide when a
// call ends, or make sure that only the client's own limit or a cancellation can end it.
FakeReply held_reply() {
  FakeReply r;
  r.hold = true;
  return r;
}

// The run id is pasted into the JSON unescaped, so it must hold no quote or backslash. The JSON
// text is kept as it stands, and the upload test later expects it byte for byte in the request.
UploadReport report(const std::string& run_id, std::vector<EvidencePart> evidence = {}) {
  return UploadReport{R"({"run_id":")" + run_id + R"(","journey":"j"})", std::move(evidence)};
}

// ---------------------------------------------------------------------------

TEST_F(ApiClientTest, EnrollSendsItsRequestAndReadsTheRunnerToken) {
  FakeServer s;
  // The two slashes at the end must be dropped before the endpoint's path is added. The target
  // checked below starts with a single slash; plain joining would give three.
  const ApiClient c = make_client(s.url() + "//");
  EnrollRequest req;
  req.hostname = "h";
  req.os = "linux";
  req.arch = "x86_64";
  req.browser.concurrency = 2;
  auto r = run(client::enroll(c, s.enrollment_token(), req));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(is_runner_token(r->token)) << r->token;
  EXPECT_TRUE(s.token_valid(r->token));
  EXPECT_FALSE(r->pending_approval);
  // Requests are counted from 1 in the order the server received them, so this is the enrollment
  // just made.
  auto got = s.wait_for_request(1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->method, "POST");
  EXPECT_EQ(got->target, "/agent/v1/helper/enroll");
  EXPECT_EQ(got->header("authorization"), "Bearer " + s.enrollment_token());
  EXPECT_EQ(got->header("user-agent"), "quarnel-agent/1.0.0-rc.2");
  EXPECT_EQ(got->header("accept"), "*/*");
  EXPECT_EQ(got->header("content-type"), "application/json");
  // With no accept-encoding the server has no leave to send a compressed answer, so the bytes that
  // arrive are the bytes that the size bounds count and the decoder reads.
  EXPECT_FALSE(got->has_header("accept-encoding"));
  EXPECT_FALSE(got->has_header("cookie"));
  EXPECT_EQ(got->body, to_json(req));
  EXPECT_TRUE(is_runner_token(s.issued_tokens().front()));
  // rfind with start position 0 can match only at the very beginning, so comparing it with 0 asks
  // whether the text starts with the prefix. The tests below use the same form wherever the rest
  // of a text varies.
  EXPECT_TRUE(s.enrollment_token().rfind(std::string(kEnrollmentTokenPrefix), 0) == 0);

  // A wrong enrollment token: the server's 401 comes back as Status.
  auto denied = run(client::enroll(c, "qet_wrong", req));
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().is_status());
  EXPECT_EQ(denied.error().status, 401);
  EXPECT_EQ(denied.error().text(), R"(HTTP 401: {"error":"unauthorized"})");
}

TEST_F(ApiClientTest, PathOfTheServerUrlIsKept) {
  FakeServer s;
  // The tenant path stays in front of the endpoint, and its final slash is not doubled:
  // "/tenant/a/" and "/agent/v1/helper/enroll" join with one slash between them.
  const ApiClient c = make_client(s.url() + "/tenant/a/");
  (void)enrolled(c, s);
  EXPECT_EQ(s.wait_for_request(1)->target, "/tenant/a/agent/v1/helper/enroll");
}

// One runner token goes through its whole life here, and the order of calls matters: enrollment is
// request 1, the check-in 2, the configuration pull 3 and unpair 4. Unpair revokes the token, so
// it has to come after the calls that need it, and the last check-in shows the revocation.
TEST_F(ApiClientTest, CheckinConfigAndUnpairWithTheRunnerToken) {
  FakeServer s;
  const ApiClient c = make_client(s.url());
  const std::string token = enrolled(c, s);
  // The name given here comes back as the check-in's desired_artifact, and the JSON is what the
  // following pull returns. This way one call sets up both halves of the exchange.
  s.assign_config("art-1", R"({"abi":1,"revision":4,"journeys":[],"secrets":{"pw":"v"}})");
  s.set_next_checkin(15);

  CheckinRequest req;
  req.explore = ExploreFacts{2};
  auto ck = run(client::checkin(c, token, req));
  ASSERT_TRUE(ck) << ck.error().text();
  EXPECT_EQ(ck->desired_artifact, "art-1");
  EXPECT_EQ(ck->next_checkin_s, 15u);
  auto sent = s.wait_for_request(2);
  EXPECT_EQ(sent->target, "/agent/v1/helper/checkin");
  EXPECT_EQ(sent->header("authorization"), "Bearer " + token);
  EXPECT_EQ(sent->body, to_json(req));

  auto cfg = run(client::fetch_config(c, token));
  ASSERT_TRUE(cfg) << cfg.error().text();
  // The result has two layers. The outer one says whether the pull worked, the inner one whether
  // there is a configuration at all, so both must be checked before the members are read.
  ASSERT_TRUE(*cfg);
  EXPECT_EQ((*cfg)->revision, 4);
  EXPECT_EQ((*cfg)->secrets.at("pw"), "v");
  auto get = s.wait_for_request(3);
  EXPECT_EQ(get->method, "GET");
  EXPECT_TRUE(get->body.empty());
  EXPECT_FALSE(get->has_header("content-type"));

  auto bye = run(client::unpair(c, token));
  ASSERT_TRUE(bye) << bye.error().text();
  auto up = s.wait_for_request(4);
  EXPECT_EQ(up->method, "POST");
  EXPECT_EQ(up->target, "/agent/v1/helper/unpair");
  EXPECT_TRUE(up->body.empty());
  EXPECT_FALSE(s.token_valid(token));
  // Revoked: the next call is refused.
  auto after = run(client::checkin(c, token, req));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().status, 401);
}

TEST_F(ApiClientTest, ConfigPullStatuses) {
  FakeServer s;
  const ApiClient c = make_client(s.url());
  const std::string token = enrolled(c, s);
  const std::string path(client::kConfigPath);
  // Answers pushed for a path are used up in the order they were pushed, one for each request.
  // When the queue is empty the server goes back to its own answer, which is why the fifth pull at
  // the end gets something that was not scripted.
  s.push(path, FakeReply{403, {{"Retry-After", "30"}}, R"({"why":"none"})"});
  s.push(path, FakeReply{404, {}, "no"});
  s.push(path, FakeReply{401, {}, ""});
  s.push(path, FakeReply{200, {}, R"({"abi":1,"journeys":[]})"});

  auto none = run(client::fetch_config(c, token));
  ASSERT_TRUE(none) << none.error().text();
  // A 403 on this path means that no configuration is assigned: the call succeeds with an empty
  // inner value. The 404 and 401 that follow stay errors, so a caller can tell "nothing to run"
  // from "refused".
  EXPECT_FALSE(*none);
  auto missing = run(client::fetch_config(c, token));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "HTTP 404: no");
  auto unauthorized = run(client::fetch_config(c, token));
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error().text(), "HTTP 401: ");
  auto broken = run(client::fetch_config(c, token));
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().is_status());
  // The answer was a 200, so this is a decoding error and not a status. Column 23 is the closing
  // brace of {"abi":1,"journeys":[]}, a text of 23 characters: that a field is missing is known
  // only once the object ends.
  EXPECT_EQ(broken.error().text(), "error decoding response body for url (" + s.url() +
                                       "/agent/v1/helper/config): missing field `revision` at line 1 column 23");
  // Nothing was served to the config path after 403 by default: a 403 again.
  auto default_none = run(client::fetch_config(c, token));
  ASSERT_TRUE(default_none);
  EXPECT_FALSE(*default_none);
}

TEST_F(ApiClientTest, ExplorePollAndAnswerBodies) {
  FakeServer s;
  const ApiClient c = make_client(s.url());
  const std::string token = enrolled(c, s);
  s.queue_explore_request(
      R"({"id":"0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8b","session":"0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8c","op":"open","body":{"start_url":"u"}})");
  // The open session's id differs from the request's id in its last digit, 8c against 8b. The body
  // checked below would show it if the poll sent the wrong one of the two.
  const UuidBytes a = *parse_uuid("0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8c");
  auto poll = run(client::explore_poll(c, token, {a}, 1));
  ASSERT_TRUE(poll) << poll.error().text();
  ASSERT_EQ(poll->requests.size(), 1u);
  EXPECT_EQ(poll->requests[0].op, "open");
  EXPECT_EQ(poll->requests[0].body["start_url"], "u");
  EXPECT_EQ(s.wait_for_request(2)->body, R"({"capacity":1,"sessions":["0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8c"]})");

  Json answer = Json::object();
  // The title is set before the result on purpose of the check below: the body sent has its keys
  // in sorted order, "result" before "title" and "answer" before "id", whatever order they were
  // set in.
  answer["title"] = "T";
  answer["result"] = "passed";
  // The answer is not JSON, and the call must still succeed. For this endpoint the 2xx status
  // alone decides, so a decoder added here would break against such a server.
  s.push(std::string(client::kExploreAnswersPath), FakeReply{202, {}, "anything at all"});
  auto ok = run(client::explore_answer_text(c, token, answer_body(poll->requests[0].id, answer)));
  ASSERT_TRUE(ok) << ok.error().text();
  auto sent = s.wait_for_request(3);
  EXPECT_EQ(sent->target, "/agent/v1/helper/explore/answers");
  EXPECT_EQ(sent->header("content-type"), "application/json");
  EXPECT_EQ(sent->body, R"({"answer":{"result":"passed","title":"T"},"id":"0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8b"})");
}

TEST_F(ApiClientTest, ResultsUploadIsOneMultipartBodyInOrder) {
  FakeServer s;
  const ApiClient c = make_client(s.url());
  const std::string token = enrolled(c, s);
  const std::string r1 = "0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a81";
  const std::string r2 = "0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a82";
  // The explicit length of 12 keeps the bytes from the NUL on; without it the string would end
  // after 8. CR, LF, 0xff and "--" are also bytes that a multipart writer or parser could mangle
  // or take for a delimiter.
  std::string binary("\x89PNG\r\n\x1a\n\0\xff--", 12);
  std::vector<UploadReport> reports = {
      report(r1, {{"step-1.png", "image/png", binary}, {"step-1.txt", "text/plain; charset=utf-8", "tree"}}),
      report(r2, {{"step-2.jpg", "image/jpeg", ""}, {"odd \"name\"", "not a media type", "x"}}),
  };
  // The capture has to exist before the upload, since the warning about the unusable media type is
  // written while the body is being built. The call itself succeeds, so the log is the one place
  // where the replaced type can be noticed.
  qn::testing::LogCapture logged("warn");
  auto res = run(client::post_results(c, token, reports));
  ASSERT_TRUE(res) << res.error().text();
  const std::string warnings = logged.text();
  EXPECT_NE(warnings.find("unusable media type"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("odd"), std::string::npos) << warnings;
  ASSERT_EQ(res->items.size(), 2u);
  EXPECT_EQ(uuid_text(res->items[0].run_id), r1);
  EXPECT_EQ(res->items[0].status, "accepted");
  auto sent = s.wait_for_request(2);
  EXPECT_EQ(sent->target, "/agent/v1/helper/results");
  const std::string type = sent->header("content-type");
  ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
  const auto parts = testing::parse_form(type, sent->body);
  // Five parts come from two reports: one "results" part with both JSON texts in an array, then
  // the four pieces of evidence, report by report. An upload does not send one JSON part for each
  // report.
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0].name, "results");
  EXPECT_FALSE(parts[0].filename);
  EXPECT_EQ(parts[0].content_type, "application/json");
  // The reports' JSON is joined with commas inside brackets and is not parsed and written again,
  // so the bytes the caller produced are the bytes the server stores or checks.
  EXPECT_EQ(parts[0].data, "[" + reports[0].json + "," + reports[1].json + "]");
  // What each evidence part must hold, in order: name, media type, data. The name is expected both
  // as the field name and as the file name. A quote in it arrives as %22, since a bare one would
  // end the quoted value in the part's header.
  const std::vector<std::tuple<std::string, std::string, std::string>> want = {
      {"step-1.png", "image/png", binary},
      {"step-1.txt", "text/plain; charset=utf-8", "tree"},
      {"step-2.jpg", "image/jpeg", ""},
      // An unusable media type does not fail the upload: sent as bytes.
      {"odd %22name%22", "application/octet-stream", "x"},
  };
  // The index is shifted by one because part 0 is the JSON. The comparison includes the empty file
  // of step-2, which must still be sent as a part of its own.
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(parts[i + 1].name, std::get<0>(want[i]));
    EXPECT_EQ(parts[i + 1].filename, std::get<0>(want[i]));
    EXPECT_EQ(parts[i + 1].content_type, std::get<1>(want[i]));
    EXPECT_EQ(parts[i + 1].data, std::get<2>(want[i]));
  }
  // One report without evidence: exactly one part.
  ASSERT_TRUE(run(client::post_results(c, token, {report(r1)})));
  const auto one = s.wait_for_request(3);
  EXPECT_EQ(testing::parse_form(one->header("content-type"), one->body).size(), 1u);
  // Each upload has a boundary of its own.
  EXPECT_NE(one->header("content-type"), type);
}

TEST(MediaTypes, UsableOrNot) {
  // The less obvious accepted forms are a blank before the semicolon and a quoted parameter value
  // with an escaped quote inside. A check that merely looked for the next quote would end that
  // value too early.
  for (const char* ok : {"image/png", "text/plain; charset=utf-8", "application/vnd.x+json", "a/b;x=\"q \\\" v\"",
                         "image/png ; q=1"}) {
    EXPECT_TRUE(client::is_media_type(ok)) << ok;
  }
  // The type is written into a part's header, so a line break in it would start a header of its
  // own; such values must fail, even with the break at the very end. The others lack a piece: the
  // subtype, the type, a parameter's value, its name, or the closing quote.
  for (const char* bad : {"", "image", "image/", "/png", "image/png\r\nx-evil: 1", "image png", "a/b; x", "a/b;=1",
                          "a/b; x=\"open", "a/b\n"}) {
    EXPECT_FALSE(client::is_media_type(bad)) << bad;
  }
}

TEST(StatusCheck, RetryAfterValues) {
  // An empty `seconds` means the header's value is ignored, which the caller sees as no
  // Retry-After at all. It is not the same as "0", which is a valid delay of zero seconds.
  struct Case {
    std::string value;
    std::optional<std::int64_t> seconds;
  };
  // The largest delay that can be given back is 2^63-1 seconds, 9223372036854775807. The next
  // number up must saturate, not turn negative; 2^64-1 would read as -1 in a signed 64-bit value,
  // and 2^64 would wrap to 0, an instant retry.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // A value is read when it is digits, with spaces or tabs around it and at most one plus sign in
  // front. Fractions, negative numbers, control bytes and non-ASCII bytes give none. So does a
  // date, though HTTP allows one here.
  const std::vector<Case> cases = {
      {"120", 120},
      {"  120\t", 120},
      {"+7", 7},
      {"0", 0},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"++7", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {"7\x01", std::nullopt},
      {"7\xc3\xa9", std::nullopt},
      // Beyond what a duration holds: saturated, never wrapped or negative.
      {"18446744073709551615", kMax},
      {"9223372036854775808", kMax},
      {"9223372036854775807", kMax},
      {"18446744073709551616", kMax},
      {"99999999999999999999999999999999", kMax},
  };
  for (const auto& c : cases) {
    auto r = client::parse_retry_after(c.value);
    if (c.seconds) {
      ASSERT_TRUE(r) << c.value;
      EXPECT_EQ(r->count(), *c.seconds) << c.value;
    } else {
      EXPECT_FALSE(r) << c.value;
    }
  }
}

TEST(StatusCheck, ErrorBodiesAreCutOnACharacterBoundary) {
  const std::string two_byte = "\xc3\xa9";
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;
  };
  // The bound is 500 bytes, not characters. In the straddling case 499 letters and a two-byte
  // character make 501 bytes; a cut at 500 would leave half a character, so the text ends at 499.
  // An invalid byte becomes U+FFFD, three bytes long. "a\xff" and "b" are separate literals
  // because b is a hex digit and would join the escape.
  const std::vector<Case> cases = {
      {"exactly 500", std::string(500, 'a'), std::string(500, 'a')},
      {"501 cut to 500", std::string(501, 'a'), std::string(500, 'a')},
      {"straddling character dropped", std::string(499, 'a') + two_byte, std::string(499, 'a')},
      {"invalid UTF-8 replaced", "a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(client::error_body_text(c.bytes), c.text) << c.name;
}

// The five scripted answers are taken by the five check-ins in this order. Together they mark the
// edges of success: 299 still counts, 300 does not, and 304 is an error like any other, although
// it is neither a client nor a server fault.
TEST_F(ApiClientTest, StatusAnswersCarryBodyAndRetryAfter) {
  FakeServer s;
  const ApiClient c = make_client(s.url());
  const std::string token = enrolled(c, s);
  const std::string path(client::kCheckinPath);
  s.push(path, FakeReply{429, {{"Retry-After", " 42 "}}, std::string(600, 'x')});
  s.push(path, FakeReply{300, {}, ""});
  s.push(path, FakeReply{304, {}, ""});
  s.push(path, FakeReply{503, {{"Retry-After", "soon"}}, "down"});
  s.push(path, FakeReply{299, {}, "{}"});
  auto limited = run(client::checkin(c, token, {}));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().status, 429);
  // The blanks around 42 are trimmed before the number is read. The 503 further down carries
  // "soon", which is no number, so its error has no delay while its status and body are still
  // reported.
  EXPECT_EQ(limited.error().retry_after, std::chrono::seconds(42));
  EXPECT_EQ(limited.error().body, std::string(500, 'x'));
  for (int status : {300, 304}) {
    auto r = run(client::checkin(c, token, {}));
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error().status, status);
  }
  auto down = run(client::checkin(c, token, {}));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(), "HTTP 503: down");
  EXPECT_FALSE(down.error().retry_after);
  auto edge = run(client::checkin(c, token, {}));
  ASSERT_TRUE(edge) << edge.error().text();
  // The answer was an empty object, so the 60 seconds are the client's default for a check-in that
  // names no interval, not something the server sent.
  EXPECT_EQ(edge->next_checkin_s, 60u);
}

// A poll answer of exactly `size` bytes: one request whose body is a script
// of padding.
std::string poll_of_size(std::size_t size) {
  const std::string head =
      R"({"requests":[{"id":"0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8b","session":"0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8c",)"
      R"("op":"do","body":{"script":")";
  const std::string tail = R"("}}]})";
  // The padding fills what head and tail leave. `size` must be at least their joint length: the
  // subtraction is unsigned and would wrap to a huge count below it. The padding is plain letters,
  // so nothing is escaped and the length stays exact.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(ApiClientTest, AnswersAreReadWithinTheBoundsOfTheirCall) {
  FakeServer s;
  const ApiClient c = make_client(s.url());
  const std::string token = enrolled(c, s);
  const std::string poll_path(client::kExplorePollPath);
  auto poll = [&] { return run(client::explore_poll(c, token, {}, 1)); };
  // A chunked answer carries no length in its header, so the client can notice the excess only by
  // counting what arrives. A plain one announces its length beforehand. Both ways have to end in
  // the same error text.
  auto reply = [](std::string body, bool chunked = false) {
    FakeReply r;
    r.body = std::move(body);
    r.chunked = chunked;
    return r;
  };
  // The expected error in full. It says "reading", not "decoding": the size is judged before any
  // JSON is looked at, which is why the oversized bodies below can be nothing but spaces.
  auto too_large = [&](std::string_view path, std::string_view size) {
    return fmt::format("error reading response body for url ({}{}): the answer is larger than {}", s.url(), path, size);
  };

  // At the bound a poll answer is read; a byte more is refused, whether its
  // length is announced or not.
  s.push(poll_path, reply(poll_of_size(kPollLimits.bytes)));
  auto at_bound = poll();
  ASSERT_TRUE(at_bound) << at_bound.error().text();
  ASSERT_EQ(at_bound->requests.size(), 1u);
  for (bool chunked : {false, true}) {
    s.push(poll_path, reply(poll_of_size(kPollLimits.bytes + 1), chunked));
    auto over = poll();
    ASSERT_FALSE(over) << chunked;
    EXPECT_EQ(over.error().text(), too_large(poll_path, "1 MiB")) << chunked;
  }
  // A body far beyond the bound is refused as it comes, not read whole.
  s.push(poll_path, reply(std::string(std::size_t{64} << 20, ' '), true));
  const auto started = std::chrono::steady_clock::now();
  auto huge = poll();
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(), too_large(poll_path, "1 MiB"));
  // Refused as it comes: no time near what taking the whole of it through a
  // busy machine's loopback would take.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);

  // The other calls' bounds.
  const std::string big(std::size_t{8} << 20, ' ');
  // Each endpoint has a bound of its own, and each is tried one byte beyond it: 65537 bytes
  // against 64 KiB for check-in and enrollment, and 1048577 against 1 MiB for results. Mixing up
  // two endpoints' bounds would show in the size named by the error.
  s.push(std::string(client::kCheckinPath), reply(std::string((std::size_t{64} << 10) + 1, ' ')));
  EXPECT_EQ(run(client::checkin(c, token, {})).error().text(), too_large(client::kCheckinPath, "64 KiB"));
  s.push(std::string(client::kEnrollPath), reply(std::string((std::size_t{64} << 10) + 1, ' ')));
  EXPECT_EQ(run(client::enroll(c, s.enrollment_token(), {})).error().text(), too_large(client::kEnrollPath, "64 KiB"));
  s.push(std::string(client::kConfigPath), reply(big + " ", true));
  EXPECT_EQ(run(client::fetch_config(c, token)).error().text(), too_large(client::kConfigPath, "8 MiB"));
  s.push(std::string(client::kResultsPath), reply(std::string((std::size_t{1} << 20) + 1, ' ')));
  EXPECT_EQ(run(client::post_results(c, token, {report("0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8b")})).error().text(),
            too_large(client::kResultsPath, "1 MiB"));

  // Answers that are dropped unread may be of any size; of a failed answer
  // the error text keeps its 500 bytes.
  s.push(std::string(client::kExploreAnswersPath), FakeReply{202, {}, big});
  EXPECT_TRUE(run(client::explore_answer_text(c, token, answer_body(UuidBytes{}, Json::object()))));
  s.push(std::string(client::kUnpairPath), FakeReply{200, {}, big});
  EXPECT_TRUE(run(client::unpair(c, token)));
  // On a failed status the size bound gives way: the caller must learn of the 500, not that its
  // page was too long. The body is cut to 500 bytes instead of being refused.
  s.push(poll_path, FakeReply{500, {}, big});
  auto failed = poll();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 500);
  EXPECT_EQ(failed.error().body, std::string(500, ' '));
}

TEST_F(ApiClientTest, AnswersAreReadWithinTheirValuesAndRecords) {
  FakeServer s;
  const ApiClient c = make_client(s.url());
  const std::string token = enrolled(c, s);
  const std::string poll_path(client::kExplorePollPath);
  auto decoding = [&](std::string_view path) {
    return fmt::format("error decoding response body for url ({}{}): ", s.url(), path);
  };
  const std::string request =
      R"({"id":"0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8b","session":"0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8c","op":"x"})";

  // A small body of many small values: 10 000 values pass (the answer's
  // object, its key, its list, one request of eight values, and a body of
  // empty arrays), one more is refused.
  auto many_values = [&](std::size_t arrays) {
    std::string body = "[";
    for (std::size_t i = 0; i < arrays; ++i) body += i ? ",[]" : "[]";
    body += "]";
    return R"({"requests":[{"id":"0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8b","session":"0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8c","op":"x","body":)" +
           body + "}]}";
  };
  // Twelve values are spent around the empty arrays: the answer's object, key and list are 3; the
  // request is 8, its object, four keys and three strings; the list given as its body is 1. With
  // the limit of 10000 that leaves 9988. Keys count as values too.
  const std::size_t fitting = kPollLimits.values - 12;
  s.push(poll_path, FakeReply{200, {}, many_values(fitting)});
  auto fits = run(client::explore_poll(c, token, {}, 1));
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->requests.at(0).body.size(), fitting);
  s.push(poll_path, FakeReply{200, {}, many_values(fitting + 1)});
  auto over = run(client::explore_poll(c, token, {}, 1));
  ASSERT_FALSE(over);
  // Only the beginning is compared. The column after it depends on where the reader stood when the
  // limit was passed, which this test leaves open.
  EXPECT_EQ(over.error().text().rfind(decoding(poll_path) + "more than 10000 values at line 1 column ", 0), 0u)
      << over.error().text();

  // Records: 100 requests in a poll answer, 1000 journeys in a configuration.
  auto list_of = [](const std::string& item, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
    return out;
  };
  // A request here is 7 values, its object, three keys and three strings, so even 101 of them stay
  // near 710 and far below 10000. The refusal further down can therefore come only from the limit
  // on records. These requests have no body, and that is accepted.
  s.push(poll_path, FakeReply{200, {}, R"({"requests":[)" + list_of(request, kMaxPollRequests) + "]}"});
  auto hundred = run(client::explore_poll(c, token, {}, 1));
  ASSERT_TRUE(hundred) << hundred.error().text();
  EXPECT_EQ(hundred->requests.size(), kMaxPollRequests);
  s.push(poll_path, FakeReply{200, {}, R"({"requests":[)" + list_of(request, kMaxPollRequests + 1) + "]}"});
  auto too_many = run(client::explore_poll(c, token, {}, 1));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().text().rfind(decoding(poll_path) + "more than 100 requests at line 1 column ", 0), 0u)
      << too_many.error().text();

  const std::string journey = R"({"name":"j","interval":"1m","timeout":"10s","script":"","script_hash":"h"})";
  const std::string config_path(client::kConfigPath);
  // Counted the same way a journey is 11 values, so 1000 of them make 11000, more than a poll
  // answer may hold. The configuration pull must therefore be read with a larger limit on values
  // than the poll's, or this full list would fail.
  s.push(config_path, FakeReply{200, {}, R"({"abi":1,"revision":1,"journeys":[)" + list_of(journey, kMaxJourneys) + "]}"});
  auto thousand = run(client::fetch_config(c, token));
  ASSERT_TRUE(thousand) << thousand.error().text();
  EXPECT_EQ((*thousand)->journeys.size(), kMaxJourneys);
  s.push(config_path,
         FakeReply{200, {}, R"({"abi":1,"revision":1,"journeys":[)" + list_of(journey, kMaxJourneys + 1) + "]}"});
  auto journeys = run(client::fetch_config(c, token));
  ASSERT_FALSE(journeys);
  EXPECT_EQ(journeys.error().text().rfind(decoding(config_path) + "more than 1000 journeys at line 1 column ", 0), 0u)
      << journeys.error().text();
}

TEST_F(ApiClientTest, TransportFaults) {
  FakeServer s;
  const std::string token = "qnr_whatever";
  // Nothing listens on a port that was just closed.
  std::string closed_url;
  {
    FakeServer gone;
    closed_url = gone.url();
  }
  // With no answer there is no status, so the error must say so through is_status(). Its text
  // names the URL first and the cause after it; the cause comes from the system and is left
  // unchecked.
  auto refused = run(client::unpair(make_client(closed_url), token));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().is_status());
  EXPECT_EQ(refused.error().text().rfind("error sending request for url (" + closed_url + "/agent/v1/helper/unpair): ", 0),
            0u)
      << refused.error().text();

  // Short limits, so that the call whose answer is held back ends quickly. The calls on this
  // client that do get an answer come over loopback and have plenty of time within them.
  const ApiClient c = make_client(s.url(), {}, ClientOptions{std::chrono::milliseconds(2000), std::chrono::milliseconds(500)});
  const std::string real = enrolled(c, s);
  // On a fresh connection (a reused one that dies unanswered is retried once by the HTTP stack).
  s.push(std::string(client::kUnpairPath), closing_reply());
  auto closed = run(client::unpair(make_client(s.url()), real));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text().rfind("error sending request for url (", 0), 0u) << closed.error().text();

  s.push(std::string(client::kUnpairPath), held_reply());
  auto timed_out = run(client::unpair(c, real));
  ASSERT_FALSE(timed_out);
  EXPECT_NE(timed_out.error().text().find("operation timed out"), std::string::npos) << timed_out.error().text();
  s.release_held();

  // A line break in the token would end the authorization header and begin a second one. The call
  // has to fail while the request is being built, before anything is sent, and the prefix "builder
  // error" tells this from a transport fault.
  auto bad_token = run(client::unpair(c, "qnr_bad\r\nx-injected: 1"));
  ASSERT_FALSE(bad_token);
  EXPECT_EQ(bad_token.error().text().rfind("builder error", 0), 0u) << bad_token.error().text();

  // A URL with a blank in its host is not caught at construction but at the first call, again as a
  // builder error. Code that creates a client thus cannot take success as proof that the URL can
  // be used.
  auto unparsable = client::new_client("https://exa mple.test", {});
  ASSERT_TRUE(unparsable) << "construction never fails on a URL that does not parse";
  auto builder = run(client::unpair(*unparsable, real));
  ASSERT_FALSE(builder);
  EXPECT_EQ(builder.error().text().rfind("builder error", 0), 0u) << builder.error().text();
}

// Every call of the client, and what it gives back: none, or its error.
struct Call {
  const char* what;
  std::function<std::optional<ApiError>(const ApiClient&, const std::string& token)> make;
};

// The calls return results of different types. Reducing each to an optional error, empty on
// success, gives them all one signature, so that they fit in one table.
template <class T>
std::optional<ApiError> error_of(const Result<T, ApiError>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// The order of this table is part of its contract. Unpair must stay last because it revokes the
// token the other calls use; one test walks a table of its own beside it index by index, and
// another takes just the first entries. The list is built once and lives until the process ends.
const std::vector<Call>& every_call() {
  static const UuidBytes session = *parse_uuid("0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8c");
  static const std::vector<Call> calls = {
      {"enroll", [](const ApiClient& c, const std::string&) {
         // Enrollment does not use the runner token it is handed but a made-up enrollment token
         // with the right prefix. The server refuses it with a status, so tests that go through
         // this table accept a status as proof that the call arrived.
         return error_of(run(client::enroll(c, std::string(kEnrollmentTokenPrefix) + "held", EnrollRequest{})));
       }},
      {"check-in", [](const ApiClient& c, const std::string& t) { return error_of(run(client::checkin(c, t, {}))); }},
      {"configuration", [](const ApiClient& c, const std::string& t) { return error_of(run(client::fetch_config(c, t))); }},
      {"results", [](const ApiClient& c, const std::string& t) {
         return error_of(run(client::post_results(c, t, {report("0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a81")})));
       }},
      {"exploration poll",
       [](const ApiClient& c, const std::string& t) { return error_of(run(client::explore_poll(c, t, {session}, 1))); }},
      {"exploration answer", [](const ApiClient& c, const std::string& t) {
         return error_of(run(client::explore_answer_text(c, t, answer_body(session, Json::object()))));
       }},
      {"unpair", [](const ApiClient& c, const std::string& t) { return error_of(run(client::unpair(c, t))); }},
  };
  return calls;
}

// Plain http on this computer goes only to a server of root or of the
// agent's user. While another account holds the server's port (the server
// is down), each call is refused once connected, before a byte of it is
// sent, whether that account takes the connection or leaves it waiting; the
// error names the port and the account's uid. Once the server holds its
// port again, the same client's calls go through.
TEST_F(ApiClientTest, PlainHttpGoesOnlyToAServerOfRootOrOfThisUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "a server of another account needs root to make the account";
  qn::testing::ScopedSystemAccount account("qntsrvportown");
  ASSERT_TRUE(account.made()) << account.error();
  using Accepting = qn::testing::ForeignListener::Accepting;

  // The optional lets the test end the server halfway through. Its port and URL are copied first,
  // because the client keeps using them when another account's listener has taken its place.
  std::optional<FakeServer> server(std::in_place);
  const std::uint16_t port = server->port();
  const std::string url = server->url();
  const ApiClient c = make_client(url);
  const std::string token = enrolled(c, *server);
  for (const Call& call : every_call()) {
    SCOPED_TRACE(call.what);
    const auto error = call.make(c, token);
    // A status error still means the server was reached; only a transport error fails here. The
    // message may read error->text() without a check, because gtest evaluates it only when the
    // condition failed, and then an error is present.
    EXPECT_FALSE(error && !error->is_status()) << error->text();
  }
  // Stopping the server frees the port for the other account and ends the connections the client
  // kept. The calls below must therefore connect anew, and the owner of the port is judged on that
  // new connection.
  server.reset();

  struct Row {
    Accepting accepting;
    std::size_t calls;  // the first ones of every_call()
  };
  for (const Row& row : {Row{Accepting::at_once, every_call().size()}, Row{Accepting::never, 2}}) {
    SCOPED_TRACE(row.accepting == Accepting::at_once ? "taken at once" : "left waiting");
    // The listener runs under the other account's ids on the very port the client has already used
    // with success. Earlier good calls must not count as an approval of the port.
    qn::testing::ForeignListener other(account.ids().uid, account.ids().gid, row.accepting, port);
    ASSERT_TRUE(other.listening()) << other.error();
    for (std::size_t i = 0; i < row.calls; ++i) {
      const Call& call = every_call()[i];
      SCOPED_TRACE(call.what);
      const auto error = call.make(c, token);
      ASSERT_TRUE(error);
      EXPECT_FALSE(error->is_status());
      const std::string text = error->text();
      EXPECT_EQ(text.rfind("error sending request for url (" + url + "/agent/v1/helper/", 0), 0u) << text;
      EXPECT_NE(text.find(fmt::format("): port {} on this computer belongs to uid {}, neither root nor this agent's "
                                      "user: nothing was sent",
                                      port, account.ids().uid)),
                std::string::npos)
          << text;
    }
    // The listener's own record is the real proof: a connection reached it, but not one byte did.
    // The client's error alone could not show that the token was never written. Ending the
    // listener also leaves the port free for the next row.
    const auto seen = other.stop();
    ASSERT_TRUE(seen);
    EXPECT_GE(seen->connections, 1u);
    EXPECT_EQ(seen->bytes, 0u);
  }

  // The server (of this user) is back on its port.
  FakeServer back(FakeServerMode::http, nullptr, port);
  auto again = run(client::enroll(c, back.enrollment_token(), EnrollRequest{}));
  ASSERT_TRUE(again) << again.error().text();
  for (const Call& call : every_call()) {
    SCOPED_TRACE(call.what);
    const auto error = call.make(c, again->token);
    EXPECT_FALSE(error && !error->is_status()) << error->text();
  }
}

TEST_F(ApiClientTest, CancellingTheCallerStopsTheTransfer) {
  FakeServer s;
  const ApiClient c = make_client(s.url());
  const std::string token = enrolled(c, s);
  s.push(std::string(client::kCheckinPath), held_reply());
  const auto started = std::chrono::steady_clock::now();
  bool cancelled = false;
  async::Runtime rt(async::RuntimeOptions{2, std::chrono::milliseconds(2000)});
  // The coroutine takes pointers as parameters, which are copied into its frame, while captures
  // would live in the lambda object instead. What they point to are locals of the test, and these
  // outlive rt.run.
  rt.run([](const ApiClient* cl, const std::string* tok, bool* out) -> asio::awaitable<int> {
    CheckinRequest req;
    // The server holds its answer, so the 200 ms limit is the one thing expected to end this call.
    // It cancels the client's coroutine from outside, which is a different path from the client's
    // own time limits.
    auto r = co_await async::with_timeout(std::chrono::milliseconds(200), client::checkin(*cl, *tok, std::move(req)));
    *out = !r.has_value();
    co_return 0;
  }(&c, &token, &cancelled));
  EXPECT_TRUE(cancelled);
  // The held request was received; the client gave it up long before the
  // total limit, and the pool thread is free again (a new call goes through).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // Only one held answer was scripted, so this check-in gets the server's usual one. It goes
  // through the same client, whose state must have survived the cancelled transfer.
  auto next = run(client::checkin(c, token, {}));
  EXPECT_TRUE(next) << next.error().text();
  s.release_held();
}

TEST_F(ApiClientTest, ConnectionsArePooled) {
  FakeServer s;
  const ApiClient c = make_client(s.url());
  const ApiClient copy = c;
  const std::string token = enrolled(c, s);
  // The calls alternate between the client and its copy, and run() makes a new run time for each.
  // One connection for the enrollment and all three check-ins shows that the pool belongs to what
  // the copies share, not to a run time or to one object.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(client::checkin(i % 2 ? c : copy, token, {})));
  EXPECT_EQ(s.connections(), 1u);
}

// Failures are noted with ADD_FAILURE because the ASSERT macros contain a plain return, which a
// coroutine may not have. The pointers must stay valid until the task has been joined.
asio::awaitable<bool> one_checkin(const ApiClient* c, const std::string* token) {
  CheckinRequest req;
  auto r = co_await client::checkin(*c, *token, std::move(req));
  if (!r) ADD_FAILURE() << r.error().text();
  co_return static_cast<bool>(r);
}

asio::awaitable<int> many_checkins(const ApiClient* c, const std::string* token, int n, int* ok) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<async::Task<bool>> tasks;
  // All tasks are started before the first is joined; joining inside this loop would run the calls
  // one by one and test nothing. The counter is changed only here, after each join, so the tasks
  // do not share it.
  for (int i = 0; i < n; ++i) tasks.push_back(async::spawn(ex, one_checkin(c, token)));
  for (auto& t : tasks) *ok += (co_await t.join()) ? 1 : 0;
  co_return 0;
}

// A burst of calls beyond the client's bound takes turns on the connections
// the first turn opened, and every TLS connection trusts one store of roots
// read once for the client. Each turn's calls are held by the server until
// all of them have arrived, so a turn's worth of connections are in use at
// once; a client that let more calls go, kept fewer connections for the
// next turn or read the roots again for a new connection fails here.
TEST_F(ApiClientTest, ConcurrentCallsTakeTurnsOnWarmConnections) {
  const auto& p = pki();
  FakeServer s(FakeServerMode::https, &p);
  // Six calls may be in flight and there are three rounds, so 18 check-ins compete for six places.
  // With the enrollment the server sees 19 requests in all.
  constexpr std::size_t kTurns = 6;
  constexpr std::size_t kRounds = 3;
  constexpr int kCalls = static_cast<int>(kTurns * kRounds);
  ClientOptions options;
  options.max_in_flight = kTurns;
  const ApiClient c = make_client(s.url(), TlsFiles{std::nullopt, std::nullopt, p.ca_cert}, options);
  const std::string token = enrolled(c, s);
  // One held answer is pushed for each of the 18 check-ins. Its body is an empty object because
  // the check-in has to decode once it is released; an empty body is no JSON.
  FakeReply held = held_reply();
  held.body = "{}";
  for (int i = 0; i < kCalls; ++i) s.push(std::string(client::kCheckinPath), held);
  // Answers each round once all its calls have arrived (the enrollment
  // came first).
  std::thread release([&] {
    for (std::size_t round = 1; round <= kRounds; ++round) {
      if (!s.wait_for_request(1 + round * kTurns)) return;
      s.release_held();
    }
  });
  int ok = 0;
  async::Runtime rt(async::RuntimeOptions{2, std::chrono::milliseconds(2000)});
  rt.run(many_checkins(&c, &token, kCalls, &ok));
  release.join();
  EXPECT_EQ(ok, kCalls);
  EXPECT_EQ(s.requests().size(), 1 + kTurns * kRounds);
  // One connection for each turn, opened by the first round (which the
  // enrollment's connection served too) and kept for the others.
  EXPECT_EQ(s.connections(), kTurns);
  EXPECT_EQ(client::stats(c).connections_opened, kTurns);
  EXPECT_EQ(client::stats(c).trust_store_loads, 1u);
  EXPECT_EQ(s.failed_handshakes(), 0u);
}

TEST_F(ApiClientTest, RedirectsStayWithinTheOrigin) {
  FakeServer s;
  FakeServer other;
  const ApiClient c = make_client(s.url());
  const std::string token = enrolled(c, s);
  const std::string path(client::kCheckinPath);

  // Same origin, 307: method, body and token go along.
  s.push(path, FakeReply{307, {{"Location", "/moved/agent/v1/helper/checkin"}}, ""});
  auto moved = run(client::checkin(c, token, {}));
  ASSERT_TRUE(moved) << moved.error().text();
  auto second = s.wait_for_request(3);
  EXPECT_EQ(second->target, "/moved/agent/v1/helper/checkin");
  EXPECT_EQ(second->method, "POST");
  EXPECT_EQ(second->header("authorization"), "Bearer " + token);
  EXPECT_EQ(second->body, to_json(CheckinRequest{}));

  // 303: the body is not sent again.
  s.push(path, FakeReply{303, {{"Location", s.url() + "/see/agent/v1/helper/checkin"}}, ""});
  s.push("/see/agent/v1/helper/checkin", FakeReply{200, {}, "{}"});
  ASSERT_TRUE(run(client::checkin(c, token, {})));
  auto see = s.wait_for_request(5);
  EXPECT_EQ(see->method, "GET");
  EXPECT_TRUE(see->body.empty());

  // Another origin: not followed, the other server sees nothing.
  for (const std::string& elsewhere :
       {other.url() + "/agent/v1/helper/checkin", "http://localhost:" + std::to_string(s.port()) + "/x",
        "https://127.0.0.1:" + std::to_string(s.port()) + "/x"}) {
    s.push(path, FakeReply{302, {{"Location", elsewhere}}, ""});
    auto refused = run(client::checkin(c, token, {}));
    ASSERT_FALSE(refused) << elsewhere;
    EXPECT_EQ(refused.error().text().rfind("error following redirect", 0), 0u) << refused.error().text();
    // The refused redirect is reported without the runner token, which was part of the request
    // that got redirected.
    EXPECT_EQ(refused.error().text().find(token), std::string::npos);
  }
  EXPECT_TRUE(other.requests().empty());

  // A loop: at most 10 redirects in a row.
  s.set_fallback(FakeReply{307, {{"Location", "/loop"}}, ""});
  s.push(path, FakeReply{307, {{"Location", "/loop"}}, ""});
  const std::size_t before = s.requests().size();
  auto loop = run(client::checkin(c, token, {}));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().text(), "error following redirect: too many redirects");
  // Eleven requests are the check-in itself and the ten redirects followed; the answer to the
  // eleventh is a redirect too many and is not followed.
  EXPECT_EQ(s.requests().size() - before, 11u);
}

// A request carries a content type only with a body of that type: the
// configuration pull and unpair send neither (libcurl would name an empty
// POST form data of its own accord), and a redirect that drops the body
// drops its type with it, while one that keeps the body keeps its type.
TEST_F(ApiClientTest, ARequestNamesTheTypeOfItsBodyAndOnlyWithABody) {
  FakeServer s;
  const ApiClient c = make_client(s.url());
  const std::string token = enrolled(c, s);
  struct Row {
    const char* call;  // as every_call() names it
    std::string path;
    std::string method;
    std::optional<std::string> type;  // the start of the content type; none: no body, no type
  };
  const std::vector<Row> rows = {
      {"enroll", std::string(client::kEnrollPath), "POST", "application/json"},
      {"check-in", std::string(client::kCheckinPath), "POST", "application/json"},
      {"configuration", std::string(client::kConfigPath), "GET", std::nullopt},
      {"results", std::string(client::kResultsPath), "POST", "multipart/form-data; boundary="},
      {"exploration poll", std::string(client::kExplorePollPath), "POST", "application/json"},
      {"exploration answer", std::string(client::kExploreAnswersPath), "POST", "application/json"},
      {"unpair", std::string(client::kUnpairPath), "POST", std::nullopt},
  };
  // This table runs beside every_call(), so the length is checked here and the name in each row. A
  // call added to one and not the other stops the test instead of being compared with the wrong
  // row.
  ASSERT_EQ(rows.size(), every_call().size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.call);
    ASSERT_EQ(std::string(every_call()[i].what), row.call);
    // The count is taken just before the call, so before + 1 is the request it causes. What the
    // call returns is ignored: some are refused by the server, and only what was sent matters
    // here.
    const std::size_t before = s.requests().size();
    (void)every_call()[i].make(c, token);
    const auto got = s.wait_for_request(before + 1);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->path, row.path);
    EXPECT_EQ(got->method, row.method);
    if (row.type) {
      EXPECT_EQ(got->header("content-type").rfind(*row.type, 0), 0u) << got->header("content-type");
      EXPECT_FALSE(got->body.empty());
    } else {
      EXPECT_FALSE(got->has_header("content-type")) << got->header("content-type");
      EXPECT_TRUE(got->body.empty());
    }
  }

  // Redirected: a POST that goes on as a POST keeps its body and its type
  // (or its lack of both); one that goes on as a GET loses both.
  struct Moved {
    const char* name;
    std::string path;
    int status;
    std::function<void()> call;
    std::string method;
    std::optional<std::string> type;
  };
  // The pairs to compare are check-in by 307 and by 303, where the same POST keeps or loses its
  // body, and unpair by 307 and 308, which stays a POST although it never had a body. There a type
  // must not appear on the second request either.
  const std::vector<Moved> moved = {
      {"check-in, 307", std::string(client::kCheckinPath), 307,
       [&] { (void)run(client::checkin(c, token, {})); }, "POST", "application/json"},
      {"check-in, 303", std::string(client::kCheckinPath), 303,
       [&] { (void)run(client::checkin(c, token, {})); }, "GET", std::nullopt},
      {"unpair, 307", std::string(client::kUnpairPath), 307, [&] { (void)run(client::unpair(c, token)); }, "POST",
       std::nullopt},
      {"unpair, 308", std::string(client::kUnpairPath), 308, [&] { (void)run(client::unpair(c, token)); }, "POST",
       std::nullopt},
  };
  for (const Moved& m : moved) {
    SCOPED_TRACE(m.name);
    s.push(m.path, FakeReply{m.status, {{"Location", "/moved" + m.path}}, ""});
    s.push("/moved" + m.path, FakeReply{200, {}, "{}"});
    const std::size_t before = s.requests().size();
    m.call();
    // Both hops have scripted answers, so each call makes two requests, and before + 2 is the one
    // sent after the redirect.
    const auto got = s.wait_for_request(before + 2);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->path, "/moved" + m.path);
    EXPECT_EQ(got->method, m.method);
    if (m.type) {
      EXPECT_EQ(got->header("content-type"), *m.type);
      EXPECT_FALSE(got->body.empty());
    } else {
      EXPECT_FALSE(got->has_header("content-type")) << got->header("content-type");
      EXPECT_TRUE(got->body.empty());
    }
  }
}

// ---------------------------------------------------------------------------
// Construction

TEST_F(ApiClientTest, ConstructionFaults) {
  testing::TempDir tmp("qn-tls");
  const auto& p = pki();
  auto read = [](const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const fs::path missing = tmp.path() / "missing.pem";
  const fs::path pubkey = tmp.write("pub.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  // The frame is right but its content is not base64, whereas the next file has fair content and
  // no closing line. The first is tried as an identity and the second as a CA file, and each way
  // of reading has its own error text.
  const fs::path malformed = tmp.write("bad.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  const fs::path unterminated = tmp.write("cut.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n");
  const fs::path empty = tmp.write("empty.pem", "");
  const fs::path cert_no_newline = tmp.write("cert-nonl.pem", read(p.client_cert).substr(0, read(p.client_cert).size() - 1));
  const fs::path key_only = p.client_key;
  // Files read as the client key are owner-only, as a key must be.
  for (const fs::path& f : {pubkey, empty}) fs::permissions(f, fs::perms(0600));
  const fs::path open_key = tmp.write("open.key", read(p.client_key));
  fs::permissions(open_key, fs::perms(0644));
  const fs::path open_ca = tmp.write("open-ca.pem", read(p.ca_cert));
  fs::permissions(open_ca, fs::perms(0664));
  // Errors are compared as whole texts, since an operator acts on them. Where they name a file's
  // owner, the expected text depends on who runs the test: "root", or "uid" with the number.
  struct Case {
    std::string name;
    std::string url;
    TlsFiles tls;
    std::string error;  // empty: builds
  };
  // The first two cases pin an order of checks: a lone key is refused for want of its certificate
  // although the key file does not even exist. A CA file without any certificate, even an empty
  // one, is no error and adds nothing. The backslash case is refused because URL readers disagree
  // on it: some see localhost as the host, others x.test.
  const std::vector<Case> cases = {
      {"key without cert", "https://x.test", {std::nullopt, missing, std::nullopt},
       "mTLS needs both client_cert and client_key"},
      {"cert without key", "https://x.test", {p.client_cert, std::nullopt, std::nullopt},
       "mTLS needs both client_cert and client_key"},
      {"cert unreadable", "https://x.test", {missing, p.client_key, std::nullopt},
       "client certificate " + missing.string() + ": No such file or directory"},
      {"key unreadable", "https://x.test", {p.client_cert, missing, std::nullopt},
       "client key " + missing.string() + ": No such file or directory"},
      {"key others may read", "https://x.test", {p.client_cert, open_key, std::nullopt},
       "client key " + open_key.string() + " is readable by other users (mode 0644, owner " +
           (::geteuid() == 0 ? std::string("root") : "uid " + std::to_string(::geteuid())) +
           "); it holds the private key of the client certificate, and a file that holds a credential must belong "
           "to root or to the agent's user and give its group and others no permission: run chmod 600 " +
           open_key.string()},
      {"public key", "https://x.test", {p.client_cert, pubkey, std::nullopt},
       "builder error: unexpected error: No valid certificate was found"},
      {"malformed", "https://x.test", {malformed, p.client_key, std::nullopt},
       "builder error: unexpected error: Invalid identity PEM file"},
      {"no key", "https://x.test", {p.client_cert, empty, std::nullopt},
       "builder error: unexpected error: private key or certificate not found"},
      {"nothing", "https://x.test", {empty, empty, std::nullopt},
       "builder error: unexpected error: private key or certificate not found"},
      {"key that is not the certificate's", "https://x.test", {p.client_cert, p.server_key, std::nullopt},
       "builder error: unexpected error: the private key does not belong to the client certificate"},
      {"cert without final newline", "https://x.test", {cert_no_newline, key_only, std::nullopt}, ""},
      {"chain", "https://x.test", {p.client_chain_cert, p.client_key, std::nullopt}, ""},
      {"ca unreadable", "https://x.test", {std::nullopt, std::nullopt, missing},
       "CA certificate " + missing.string() + ": No such file or directory"},
      {"ca others may write", "https://x.test", {std::nullopt, std::nullopt, open_ca},
       "CA certificate " + open_ca.string() + " is writable by its group (mode 0664, owner " +
           (::geteuid() == 0 ? std::string("root") : "uid " + std::to_string(::geteuid())) +
           "); it decides which servers the agent trusts, and a configuration file must belong to root or to the "
           "agent's user and be writable by no one else: run chmod go-w " + open_ca.string()},
      {"ca malformed", "https://x.test", {std::nullopt, std::nullopt, unterminated},
       "builder error: invalid certificate encoding"},
      {"ca without certificates", "https://x.test", {std::nullopt, std::nullopt, p.client_key}, ""},
      {"ca empty", "https://x.test", {std::nullopt, std::nullopt, empty}, ""},
      {"user and password", "https://user:pw@x.test", {}, "server_url must not hold a user name or password"},
      {"user alone", "https://user@x.test", {}, "server_url must not hold a user name or password"},
      {"plain http elsewhere", "http://x.test", {},
       "server_url must use https unless the server is on this computer (http only for localhost, 127.0.0.1 and "
       "[::1])"},
      {"plain http to loopback", "http://127.0.0.1:9", {}, ""},
      {"plain http to localhost", "http://localhost:9", {}, ""},
      {"plain http to ::1", "http://[::1]:9", {}, ""},
      // This computer only as every URL reader takes it (server/plain_http.hpp).
      {"plain http to 127.1", "http://127.1:9", {}, std::string(server::kPlainHttpRefused)},
      {"plain http with a backslash before the host", "http://localhost\\@x.test:9", {},
       std::string(server::kPlainHttpRefused)},
  };
  for (const auto& c : cases) {
    auto r = client::new_client(c.url, c.tls);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
      // Checked on every refusal, but meant for the URL with a password in it: the error must name
      // the rule without quoting the URL.
      EXPECT_EQ(r.error().message.find("pw@"), std::string::npos);
    }
  }
}

// Every TLS file is judged before any is opened: once one is refused (as
// root, a file of another user's that her environment named), none of them
// has been opened, not even those that were judged sound. A client whose
// files all pass opens each of them.
TEST_F(ApiClientTest, EveryTlsFileIsJudgedBeforeAnyIsOpened) {
  constexpr std::uint32_t kStranger = 3210987;  // a user id no account has
  testing::TempDir tmp("qn-tls-judged");
  const auto& p = pki();
  // Copies a file with the given mode and, if `hers`, hands it to the stranger's id. Giving a file
  // away takes root, so such copies are made only in the block for root below.
  auto copy = [&](const fs::path& from, const std::string& name, unsigned mode, bool hers) {
    std::ifstream in(from, std::ios::binary);
    const fs::path to = tmp.write(name, std::string(std::istreambuf_iterator<char>(in), {}));
    if (hers && ::chown(to.c_str(), kStranger, kStranger) != 0) ADD_FAILURE() << "chown " << to;
    fs::permissions(to, static_cast<fs::perms>(mode));
    return to;
  };
  const bool root = ::geteuid() == 0;
  const fs::path cert = copy(p.client_cert, "cert.pem", 0644, false);
  const fs::path key = copy(p.client_key, "key.pem", 0600, false);
  const fs::path ca = copy(p.ca_cert, "ca.pem", 0644, false);
  const fs::path open_key = copy(p.client_key, "open-key.pem", 0644, false);
  const fs::path open_ca = copy(p.ca_cert, "open-ca.pem", 0666, false);
  std::optional<fs::path> her_cert, her_key, her_ca;
  if (root) {
    her_cert = copy(p.client_cert, "her-cert.pem", 0644, true);
    her_key = copy(p.client_key, "her-key.pem", 0600, true);
    her_ca = copy(p.ca_cert, "her-ca.pem", 0644, true);
  }
  struct Case {
    std::string name;
    bool hers;  // names a file of another user (root only)
    TlsFiles tls;
    std::string refused;  // the start of the error; "": builds
  };
  // Without root the stranger's files were never made, yet the whole table is still built. An
  // empty path stands in for them, and the loop skips those rows before the path is used.
  const auto mine = [](const std::optional<fs::path>& f) { return f.value_or(fs::path()); };
  // Rows with two sound files and one bad are the telling ones. In "her CA beside a sound
  // identity" the fault may well be found last, and a client that opened each file as soon as it
  // had judged it would already have read the certificate and the key.
  const std::vector<Case> cases = {
      {"her certificate and key", true, {her_cert, her_key, std::nullopt},
       "client certificate " + mine(her_cert).string() + " belongs to another user (mode 0644, owner uid 3210987)"},
      {"her key", true, {cert, her_key, ca},
       "client key " + mine(her_key).string() + " belongs to another user (mode 0600, owner uid 3210987)"},
      {"her certificate", true, {her_cert, key, ca},
       "client certificate " + mine(her_cert).string() + " belongs to another user (mode 0644, owner uid 3210987)"},
      {"her CA beside a sound identity", true, {cert, key, her_ca},
       "CA certificate " + mine(her_ca).string() + " belongs to another user (mode 0644, owner uid 3210987)"},
      {"a key others may read", false, {cert, open_key, ca}, "client key " + open_key.string() + " is readable by other users"},
      {"a CA others may write", false, {cert, key, open_ca}, "CA certificate " + open_ca.string() + " is writable by other users"},
      {"every file sound", false, {cert, key, ca}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.hers && !root) {
      std::cout << "[ SKIPPED  ] " << c.name << ": giving a file to another user needs root\n";
      continue;
    }
    // Each case has a watch of its own, set after the copies were written and before the client is
    // built. What it records is thus the client's doing and not the test's.
    testing::OpenWatch watch;
    std::set<fs::path> named;
    for (const auto& f : {c.tls.client_cert, c.tls.client_key, c.tls.ca_cert}) {
      if (!f) continue;
      // This must be an ASSERT: a file that could not be watched would look like one that was not
      // opened, and the refused cases would pass without proving anything.
      ASSERT_TRUE(watch.watch(*f)) << *f;
      named.insert(*f);
    }
    auto built = client::new_client("https://x.test", c.tls);
    if (c.refused.empty()) {
      ASSERT_TRUE(built) << built.error().message;
      EXPECT_EQ(watch.opened(), named);
      continue;
    }
    // EXPECT and a plain if, where an ASSERT would leave the test, so that the check below on
    // which files were opened still runs when the refusal itself went wrong.
    EXPECT_FALSE(built) << "built";
    if (!built) {
      EXPECT_EQ(built.error().message.rfind(c.refused, 0), 0u) << built.error().message;
    }
    EXPECT_EQ(watch.opened(), std::set<fs::path>{});
  }
}

// ---------------------------------------------------------------------------
// TLS

// A certificate that no trusted CA vouches for is refused with what to set
// (ca_cert); a wrong host name is refused without that advice, which would
// not mend it.
TEST_F(ApiClientTest, TlsTrustAndHostNames) {
  const auto& p = pki();
  struct Case {
    std::string name;
    FakeServerMode mode;
    std::optional<fs::path> ca;
    bool works;
    std::string cause;  // of a refusal, after the URL
  };
  const std::string untrusted = "SSL certificate problem: unable to get local issuer certificate; " +
                                std::string(server::kUntrustedIssuerAdvice);
  // The five refusals and successes differ by who signed the server's certificate and which CA the
  // client adds. The key file given as CA gives the same error as no file at all, so a useless
  // ca_cert does not pass unnoticed once a call is made. Two cases use one server certificate and
  // differ only in the CA trusted.
  const std::vector<Case> cases = {
      {"test CA added", FakeServerMode::https, p.ca_cert, true, ""},
      {"system roots alone", FakeServerMode::https, std::nullopt, false, untrusted},
      {"file without certificates adds nothing", FakeServerMode::https, p.client_key, false, untrusted},
      {"wrong host name", FakeServerMode::https_wrong_host, p.ca_cert, false,
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"untrusted CA", FakeServerMode::https_untrusted, p.ca_cert, false, untrusted},
      {"the other CA trusted", FakeServerMode::https_untrusted, p.other_ca_cert, true, ""},
  };
  // The advice must name each way to set the CA: the configuration file, the command line option
  // and the environment variable. Rewording it is fine as long as these three remain.
  for (const char* part : {"ca_cert in agent.toml", "--ca-cert", "QUARNEL_CA_CERT"}) {
    EXPECT_NE(server::kUntrustedIssuerAdvice.find(part), std::string_view::npos) << part;
  }
  for (const auto& c : cases) {
    FakeServer s(c.mode, &p);
    const ApiClient cl = make_client(s.url(), TlsFiles{std::nullopt, std::nullopt, c.ca});
    auto r = run(client::enroll(cl, s.enrollment_token(), {}));
    EXPECT_EQ(static_cast<bool>(r), c.works) << c.name << ": " << (r ? "" : r.error().text());
    if (!c.works) {
      ASSERT_FALSE(r);
      EXPECT_FALSE(r.error().is_status());
      EXPECT_EQ(r.error().text(), "error sending request for url (" + s.url() + "/agent/v1/helper/enroll): " + c.cause)
          << c.name;
      // The handshake failed, so no request was seen: the enrollment token was not sent to a
      // server that could not prove who it is.
      EXPECT_TRUE(s.requests().empty()) << c.name;
    }
  }
}

// The system's roots stay trusted beside ca_cert: the test CA is made one
// of the system's roots (the bundle libcurl was built to read, laid over in
// a mount namespace of a child) while ca_cert names the other CA, and a
// client in that child reaches a server of each. The child is this test
// program again, running SystemRootsChild.
TEST_F(ApiClientTest, SystemRootsStayTrustedBesideTheExtraOnes) {
  if (::geteuid() != 0) GTEST_SKIP() << "laying a bundle over the system's needs root (a mount namespace)";
  auto lib = curl_lib::api();
  ASSERT_TRUE(lib) << lib.error().message;
  CURL* h = (*lib)->easy_init();
  ASSERT_NE(h, nullptr);
  const char* info = nullptr;
  (*lib)->easy_getinfo(h, CURLINFO_CAINFO, &info);
  // The path is copied while the handle still exists. If libcurl names no bundle the string stays
  // empty, fails the /etc/ check below and the test is skipped, because only files under /etc can
  // be laid over.
  const std::string bundle = info ? info : "";
  (*lib)->easy_cleanup(h);
  if (bundle.rfind("/etc/", 0) != 0) GTEST_SKIP() << "libcurl's bundle is not under /etc: " << bundle;

  const auto& p = pki();
  FakeServer by_system(FakeServerMode::https, &p);        // the test CA
  FakeServer by_extra(FakeServerMode::https_untrusted, &p);  // the other CA
  testing::TempDir layer("qn-etc");
  const auto read = [](const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  // The first five characters, "/etc/", are cut off, so /etc/ssl/ca.pem would be written as
  // ssl/ca.pem in the layer. The test CA is appended to the real bundle, and the newline keeps its
  // first line apart from the bundle's last if that one has no line end.
  layer.write(bundle.substr(5), read(bundle) + "\n" + read(p.ca_cert));
  testing::ChildOptions o;
  o.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=SystemRootsChild.*"};
  std::vector<std::string> env;
  // The child gets this process's environment, from which SetUp has already removed the proxy
  // variables, and two more entries. The two URLs share one variable, separated by a blank, which
  // is how the child splits them.
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("QN_SYSTEM_ROOTS_URLS=" + by_system.url() + " " + by_extra.url());
  env.push_back("QN_SYSTEM_ROOTS_CA=" + p.other_ca_cert.string());
  o.env = env;
  o.etc_layer = layer.path();
  const auto out = testing::run_child(o);
  EXPECT_EQ(out.code, 0) << out.out << out.err;
  // The exit code is not enough: a gtest run in which the test was skipped, or in which the filter
  // matched none, also ends with 0. This line appears only if the test really ran and passed.
  EXPECT_NE(out.out.find("[  PASSED  ] 1 test"), std::string::npos) << out.out;
  EXPECT_EQ(by_system.requests().size(), 1u);
  EXPECT_EQ(by_extra.requests().size(), 1u);
}

TEST(SystemRootsChild, BothServersAreTrusted) {
  const char* urls = std::getenv("QN_SYSTEM_ROOTS_URLS");
  const char* ca = std::getenv("QN_SYSTEM_ROOTS_CA");
  // In an ordinary run of the whole program the variables are not set, so the test skips itself;
  // it has a meaning only inside the mount namespace made by the test above.
  if (!urls || !ca) GTEST_SKIP() << "runs in the child of SystemRootsStayTrustedBesideTheExtraOnes";
  std::istringstream list(urls);
  for (std::string url; list >> url;) {
    const ApiClient c = make_client(url, TlsFiles{std::nullopt, std::nullopt, fs::path(ca)});
    auto r = run(client::enroll(c, "qn_enroll_x", {}));
    // Trusted: the server answers (the token it refuses is no matter).
    EXPECT_TRUE(r || r.error().is_status()) << url << ": " << r.error().text();
  }
}

TEST_F(ApiClientTest, ClientCertificateWhenTheServerAsks) {
  const auto& p = pki();
  FakeServer s(FakeServerMode::https_client_cert, &p);
  // The CA is trusted here, so the missing client certificate is the one thing wrong. It has to
  // show as a transport error with no request recorded, not as a status.
  auto without = run(client::enroll(make_client(s.url(), {std::nullopt, std::nullopt, p.ca_cert}), s.enrollment_token(), {}));
  ASSERT_FALSE(without);
  EXPECT_FALSE(without.error().is_status());
  EXPECT_TRUE(s.requests().empty());
  // The same key is used with the certificate alone and with the file that holds its chain; the
  // server must accept both.
  for (const auto& cert : {p.client_cert, p.client_chain_cert}) {
    const ApiClient c = make_client(s.url(), {cert, p.client_key, p.ca_cert});
    auto with = run(client::enroll(c, s.enrollment_token(), {}));
    ASSERT_TRUE(with) << with.error().text();
  }
}

// ---------------------------------------------------------------------------
// Tokens a server echoes

FakeReply echoing(int status, std::string body) {
  FakeReply r{status, {}, std::move(body)};
  r.echo_authorization = true;
  return r;
}

// A hostile server may echo the token it was sent (an error page quoting the
// request's headers): no error text holds it, in any form, not even cut.
TEST_F(ApiClientTest, ErrorTextsNeverHoldTheTokenTheServerEchoes) {
  FakeServer s;
  s.add_pairing_code("qpc_echoed-pairing-code");
  const ApiClient c = make_client(s.url());
  const std::string token = enrolled(c, s);
  const std::string bare = token.substr(kRunnerTokenPrefix.size());
  const UuidBytes id = *parse_uuid("0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8b");
  using Call = std::function<std::optional<ApiError>()>;
  const auto error_of = [](auto result) -> std::optional<ApiError> {
    if (result) return std::nullopt;
    return result.error();
  };
  struct Case {
    std::string name;
    std::string path;
    FakeReply reply;
    Call call;
    std::string secret;       // what must not show
    std::string placeholder;  // what shows in its place
  };
  // The mark is 21 characters long. In the case across the cut it starts at byte 490, so ten bytes
  // of it fit before 500, and the test looks for the first nine, "<secret:r". Were the body cut
  // before masking, ten characters of the token would remain and no longer be recognized as one.
  const std::string runner_mark = "<secret:runner_token>";
  const std::vector<Case> cases = {
      {"enroll with the enrollment token", std::string(client::kEnrollPath),
       echoing(500, R"({"error":"bad token {authorization}"})"),
       [&] { return error_of(run(client::enroll(c, s.enrollment_token(), {}))); }, s.enrollment_token(),
       "<secret:enrollment_token>"},
      {"enroll with a pairing code", std::string(client::kEnrollPath), echoing(401, "no such code: {authorization}"),
       [&] { return error_of(run(client::enroll(c, "qpc_echoed-pairing-code", {}))); }, "qpc_echoed-pairing-code",
       "<secret:pairing_code>"},
      {"check-in", std::string(client::kCheckinPath), echoing(500, R"({"error":"bad token {authorization}"})"),
       [&] { return error_of(run(client::checkin(c, token, {}))); }, token, runner_mark},
      {"config pull", std::string(client::kConfigPath), echoing(500, "{authorization}"),
       [&] { return error_of(run(client::fetch_config(c, token))); }, token, runner_mark},
      {"poll", std::string(client::kExplorePollPath), echoing(503, "<p>{authorization}</p>"),
       [&] { return error_of(run(client::explore_poll(c, token, {}, 1))); }, token, runner_mark},
      {"answer", std::string(client::kExploreAnswersPath), echoing(400, "{authorization}"),
       [&] { return error_of(run(client::explore_answer_text(c, token, answer_body(id, Json::object())))); }, token, runner_mark},
      {"upload", std::string(client::kResultsPath), echoing(500, "{authorization}"),
       [&] { return error_of(run(client::post_results(c, token, {report("r1")}))); }, token, runner_mark},
      {"unpair", std::string(client::kUnpairPath), echoing(500, "{authorization}"),
       [&] { return error_of(run(client::unpair(c, token))); }, token, runner_mark},
      // Other forms of the token.
      {"JSON-escaped and percent-encoded", std::string(client::kCheckinPath),
       FakeReply{500, {}, "{\"t\":\"\\u0071nr_" + bare + "\",\"u\":\"%71nr%5F" + bare + "\"}"},
       [&] { return error_of(run(client::checkin(c, token, {}))); }, bare, runner_mark},
      // A 2xx answer whose record fails to read names the value it found.
      {"a record's error", std::string(client::kCheckinPath),
       FakeReply{200, {}, R"({"desired_artifact":null,"next_checkin_s":")" + token + "\"}"},
       [&] { return error_of(run(client::checkin(c, token, {}))); }, token, runner_mark},
      // The body is cut at 500 bytes after masking: a token across the cut
      // leaves no beginning of itself.
      {"across the cut", std::string(client::kCheckinPath),
       FakeReply{500, {}, std::string(490, 'x') + token + std::string(600, 'y')},
       [&] { return error_of(run(client::checkin(c, token, {}))); }, token.substr(0, 8), "<secret:r"},
  };
  // Each case needs both checks. The secret's absence alone would also hold for an error text that
  // lost the body altogether; the placeholder shows that the body was kept and the token replaced
  // in it.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    s.push(k.path, k.reply);
    const auto error = k.call();
    ASSERT_TRUE(error);
    const std::string text = error->text();
    EXPECT_EQ(text.find(k.secret), std::string::npos) << text;
    EXPECT_NE(text.find(k.placeholder), std::string::npos) << text;
    EXPECT_LE(error->body.size(), 500u);
  }

  // A token the process protects (the enrollment token, here echoed on a
  // check-in) is masked too, though the call did not send it.
  protect_value("enrollment_token", s.enrollment_token());
  s.push(std::string(client::kCheckinPath), FakeReply{500, {}, "enrolled with " + s.enrollment_token()});
  auto other = run(client::checkin(c, token, {}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "HTTP 500: enrolled with <secret:enrollment_token>");
}

// ---------------------------------------------------------------------------
// Proxies

// Plain http is allowed only because the traffic stays on this computer: a
// proxy of the environment never carries a request to a server on it (nor
// its token), whatever the variables say, over http or https.
TEST_F(ApiClientTest, ServersOnThisComputerAreNeverReachedThroughAProxy) {
  const auto& p = pki();
  FakeServer tls(FakeServerMode::https, &p);
  FakeServer plain;
  testing::ConnectProxy proxy;
  // All six variables point to the proxy and NO_PROXY stays unset, as SetUp left it. Nothing in
  // the environment exempts this computer, so the direct connection has to come from the client's
  // own rule.
  for (const char* v : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
    ::setenv(v, proxy.url().c_str(), 1);
  }
  const TlsFiles trust{std::nullopt, std::nullopt, p.ca_cert};
  struct Case {
    std::string url;
    FakeServer* server;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(plain.port()), &plain},
      {"http://localhost:" + std::to_string(plain.port()), &plain},
      {"https://127.0.0.1:" + std::to_string(tls.port()), &tls},
      {"https://localhost:" + std::to_string(tls.port()), &tls},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url);
    const ApiClient cl = make_client(k.url, k.url.rfind("https", 0) == 0 ? trust : TlsFiles{});
    // Each server serves two of the cases, so its list of requests grows from one to the next.
    // Counting from here makes `before` the index of this case's enrollment and before + 1 that of
    // its check-in.
    const std::size_t before = k.server->requests().size();
    auto enrolled = run(client::enroll(cl, k.server->enrollment_token(), {}));
    ASSERT_TRUE(enrolled) << enrolled.error().text();
    auto checked = run(client::checkin(cl, enrolled->token, {}));
    ASSERT_TRUE(checked) << checked.error().text();
    const auto got = k.server->requests();
    ASSERT_EQ(got.size(), before + 2);
    EXPECT_EQ(got[before].target, "/agent/v1/helper/enroll");
    EXPECT_EQ(got[before].header("authorization"), "Bearer " + k.server->enrollment_token());
    EXPECT_EQ(got[before + 1].target, "/agent/v1/helper/checkin");
  }
  // [::1] too: nothing listens there, and the proxy is not asked either.
  const ApiClient v6 = make_client("http://[::1]:9");
  auto refused = run(client::enroll(v6, "qet_x", {}));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().is_status()) << refused.error().text();
  // The list covers all cases above as well as this one. The message may call front() because it
  // is evaluated only when the list was not empty.
  EXPECT_TRUE(proxy.request_lines().empty()) << proxy.request_lines().front();
}

// A server elsewhere is reached through the proxy the variables name. The
// test's "elsewhere" is agent.localhost: a name the client does not count as
// this computer, which libcurl and the test proxy both take to 127.0.0.1
// without asking a resolver, and which the test CA's server certificate holds.
TEST_F(ApiClientTest, ProxiesFromTheEnvironment) {
  const auto& p = pki();
  FakeServer tls(FakeServerMode::https, &p);
  testing::ConnectProxy proxy;
  const TlsFiles trust{std::nullopt, std::nullopt, p.ca_cert};
  struct Case {
    std::string name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string proxied_line;  // empty: direct
  };
  // The port belongs to it, because the CONNECT line names host and port. The request itself, with
  // its token, then travels inside TLS, so this line is all the proxy gets to read of it.
  const std::string authority = "agent.localhost:" + std::to_string(tls.port());
  // In the lower-case row the upper-case variable names a different address, so the call can
  // succeed by the proxy only if https_proxy wins. Rows with an empty line are the ones where the
  // variables must not lead to the proxy, and the enrollment still has to succeed directly.
  const std::vector<Case> cases = {
      {"HTTPS_PROXY", {{"HTTPS_PROXY", proxy.url()}}, "CONNECT " + authority + " HTTP/1.1"},
      {"https_proxy", {{"https_proxy", proxy.url()}}, "CONNECT " + authority + " HTTP/1.1"},
      {"ALL_PROXY", {{"ALL_PROXY", proxy.url()}}, "CONNECT " + authority + " HTTP/1.1"},
      {"all_proxy", {{"all_proxy", proxy.url()}}, "CONNECT " + authority + " HTTP/1.1"},
      {"the lower-case name first", {{"https_proxy", proxy.url()}, {"HTTPS_PROXY", "http://127.0.0.1:9"}},
       "CONNECT " + authority + " HTTP/1.1"},
      {"HTTP_PROXY does not serve https", {{"HTTP_PROXY", proxy.url()}}, ""},
      {"NO_PROXY", {{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "agent.localhost"}}, ""},
      {"no_proxy", {{"https_proxy", proxy.url()}, {"no_proxy", "*"}}, ""},
  };
  for (const auto& c : cases) {
    // Removes the previous case's variables; without this a proxy set earlier would still be in
    // force in the NO_PROXY cases and the one for HTTP_PROXY.
    SetUp();
    for (const auto& [k, v] : c.env) ::setenv(k, v.c_str(), 1);
    // A new client for each case, made after its variables are set. A shared one could reuse a
    // pooled connection from the case before and send no CONNECT line at all.
    const ApiClient cl = make_client("https://" + authority, trust);
    const std::size_t lines_before = proxy.request_lines().size();
    auto r = run(client::enroll(cl, tls.enrollment_token(), {}));
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    const auto lines = proxy.request_lines();
    if (c.proxied_line.empty()) {
      // The proxy's list is never emptied, so a direct call is recognized by the count staying the
      // same, and a proxied one by exactly one more line at the end.
      EXPECT_EQ(lines.size(), lines_before) << c.name;
    } else {
      ASSERT_EQ(lines.size(), lines_before + 1) << c.name;
      EXPECT_EQ(lines.back(), c.proxied_line) << c.name;
    }
  }
}

}  // namespace
}  // namespace qn::server
