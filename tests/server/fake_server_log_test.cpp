// The request log of the fake server program: what a person trying the agent
// by hand sees of each request, and never a token or a secret.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_server/fake_server.hpp"

namespace {

using qn::testing::FakeRequest;

// Builds a request for the agent's API. The endpoint is given without the common prefix, so
// "explore/poll" becomes "/agent/v1/helper/explore/poll". A content type header is set on every
// request, even a GET with an empty body.
FakeRequest request(std::string method, std::string endpoint, std::string token, std::string body,
                    std::string content_type = "application/json") {
  FakeRequest r;
  r.method = std::move(method);
  r.path = "/agent/v1/helper/" + endpoint;
  r.target = r.path;
  // An empty token leaves the authorization header out altogether, rather than sending "Bearer "
  // with nothing after it.
  if (!token.empty()) r.headers.emplace_back("authorization", "Bearer " + token);
  r.headers.emplace_back("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

// A multipart upload whose first part, "results", holds two reports and whose second is a file for
// r2. Its delimiter is fixed as "b", so a caller must pass the content type "multipart/form-data;
// boundary=b" with it.
std::string results_body() {
  // Both raw strings join into one JSON array. The \n in the message stays a JSON escape here and
  // becomes a real line break only once the JSON is parsed.
  const std::string reports =
      R"([{"run_id":"r1","journey":"login","result":"passed","duration_ms":12,"message":null},)"
      R"({"run_id":"r2","journey":"pay","result":"failed","duration_ms":30,"message":"click: no\nvisible"}])";
  return "--b\r\nContent-Disposition: form-data; name=\"results\"\r\nContent-Type: application/json\r\n\r\n" +
         reports +
         "\r\n--b\r\nContent-Disposition: form-data; name=\"r2-1\"; filename=\"r2-1.png\"\r\n"
         "Content-Type: image/png\r\n\r\nPNG\r\n--b--\r\n";
}

// Each case gives one request with its status and answer, and the exact lines expected for it. An
// upload of results gives a line for each report and then one for the upload itself; the other
// cases give a single line.
TEST(FakeServerLog, OneLineARequestAndOneAReport) {
  struct Case {
    const char* name;
    FakeRequest request;
    // 0 stands for a connection that was closed before any answer was sent.
    int status;
    std::string answer;
    std::vector<std::string> lines;
  };
  // The log names the kind of token, not the token: qet_ reads as an enrollment token, qpc_ as a
  // pairing code, qnr_ as a runner token. Secrets are only counted, so {"PW":"hunter22"} becomes
  // "1 secret". Text from the agent is quoted and its line breaks are escaped, so a message cannot
  // spill onto a second log line. Details the request or answer lacks are left out: the refused
  // pairing has an empty body and gives just "enroll with a pairing code (401)".
  const std::vector<Case> cases = {
      {"enrollment", request("POST", "enroll", "qet_enrolltoken", R"({"hostname":"box","version":"1.0.0"})"), 200,
       R"({"instance_id":"i-1","token":"qnr_runnertoken","pending_approval":false})",
       {R"(enroll with an enrollment token, host "box", version "1.0.0" (200): runner "i-1")"}},
      {"refused pairing", request("POST", "enroll", "qpc_paircode", ""), 401, R"({"error":"unauthorized"})",
       {"enroll with a pairing code (401)"}},
      {"check-in", request("POST", "checkin", "qnr_runnertoken",
                           R"({"version":"1","applied_artifact":null,"health":"degraded","message":"no\nbrowser","explore":{"sessions":2}})"),
       200, R"({"desired_artifact":"artifact-1","next_checkin_s":60})",
       {R"(check-in: health "degraded", applied null, message "no\nbrowser", 2 exploration sessions (200, desired "artifact-1"))"}},
      {"configuration", request("GET", "config", "qnr_runnertoken", ""), 200,
       R"({"abi":1,"revision":3,"journeys":[{"name":"a"},{"name":"b"}],"secrets":{"PW":"hunter22"}})",
       {"config: revision 3, 2 journeys, 1 secret (200)"}},
      {"no configuration", request("GET", "config", "qnr_runnertoken", ""), 403, R"({"error":"none"})", {"config (403)"}},
      {"empty poll", request("POST", "explore/poll", "qnr_runnertoken", "{}"), 200, R"({"requests":[]})",
       {"explore poll: no requests (200)"}},
      {"poll with requests", request("POST", "explore/poll", "qnr_runnertoken", "{}"), 200,
       R"({"requests":[{"id":"1"},{"id":"2"}]})", {"explore poll: 2 requests handed out (200)"}},
      {"answer", request("POST", "explore/answers", "qnr_runnertoken", R"({"id":"1","answer":{}})"), 202, "",
       {R"(answer: {"id":"1","answer":{}})"}},
      {"reports", request("POST", "results", "qnr_runnertoken", results_body(), "multipart/form-data; boundary=b"), 200,
       R"({"items":[]})",
       {R"(report: "login" passed in 12 ms)", R"(report: "pay" failed in 30 ms: "click: no\nvisible")",
        "results: 2 reports, 1 file of evidence (200)"}},
      {"unpairing", request("POST", "unpair", "qnr_runnertoken", ""), 204, "", {"unpair with a runner token (204)"}},
      {"a connection closed without an answer", request("GET", "nowhere", "", ""), 0, "",
       {"GET /agent/v1/helper/nowhere (closed without an answer)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = qn::testing::describe_request(c.request, c.status, c.answer);
    EXPECT_EQ(lines, c.lines);
    // The comparison above doesn't stop the test, so this runs either way. It also catches an
    // expected line that itself contains a token. A case that brings a new token or secret value
    // needs it added to this list.
    for (const auto& line : lines) {
      for (const char* hidden : {"qet_enrolltoken", "qnr_runnertoken", "qpc_paircode", "hunter22"})
        EXPECT_EQ(line.find(hidden), std::string::npos) << line;
    }
  }
}

// Summaries keep a report's ids, result and times but drop its free text, which may repeat a
// secret.
TEST(FakeServerLog, ReportSummariesKeepTimingAndNoText) {
  // The secret value sits in both message and output, and neither field may come through. The
  // array's second element is a plain string, which must be skipped without losing r1.
  const std::string reports =
      R"([{"run_id":"r1","journey":"login","result":"passed","started_at":"2026-12-15T22:00:01.5Z",)"
      R"("duration_ms":12,"skipped_since_last":2,"message":"hunter22","output":"hunter22"},"not a report"])";
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"results\"\r\n\r\n" + reports + "\r\n--b--\r\n";
  const auto upload = request("POST", "results", "qnr_runnertoken", body, "multipart/form-data; boundary=b");
  const std::string accepted = R"({"items":[{"run_id":"r1","status":"accepted"}]})";
  // Compared as text, so the order of the fields and the compact JSON without spaces count too.
  EXPECT_EQ(qn::testing::accepted_report_summaries(upload, 200, accepted),
            std::vector<std::string>{
                R"({"run_id":"r1","journey":"login","result":"passed","started_at":"2026-12-15T22:00:01.5Z","duration_ms":12,)"
                R"("skipped_since_last":2})"});
  // Uploads the summaries cannot read, and other requests, give none.
  EXPECT_TRUE(qn::testing::accepted_report_summaries(request("POST", "results", "", "{}", "application/json"), 200, accepted)
                  .empty());
  // Body and answer would both yield summaries here; only the endpoint is wrong.
  EXPECT_TRUE(qn::testing::accepted_report_summaries(
                  request("POST", "checkin", "", results_body(), "multipart/form-data; boundary=b"), 200,
                  R"({"items":[{"run_id":"r1","status":"accepted"},{"run_id":"r2","status":"accepted"}]})")
                  .empty());
  // The same body and answer sent to "results" give two summaries, which proves that the empty
  // result above came from the endpoint. No token is needed for this.
  EXPECT_EQ(qn::testing::accepted_report_summaries(
                request("POST", "results", "", results_body(), "multipart/form-data; boundary=b"), 200,
                R"({"items":[{"run_id":"r1","status":"accepted"},{"run_id":"r2","status":"accepted"}]})")
                .size(),
            2u);
}

// A report is kept when the upload got a 200 and an item of the answer names its run_id with a
// status other than exactly "rejected".
TEST(FakeServerLog, OnlyTheReportsTheAnswerAcceptedAreKept) {
  // results_body() uploads r1 (login) and r2 (pay).
  const auto upload = request("POST", "results", "qnr_runnertoken", results_body(), "multipart/form-data; boundary=b");
  struct Case {
    const char* name;
    int status;
    std::string answer;
    std::vector<std::string> run_ids;  // of the reports kept, in the upload's order
  };
  // The first case lists r2 before r1 in the answer, yet the result follows the upload. "Rejected"
  // with a capital isn't the refusing status, so r2 is kept there. Run ids, by contrast, match
  // without regard to case: the answer's "R1" keeps the report, under the upload's own spelling
  // "r1". The 500 case shows that an accepting item counts for nothing when the status is a
  // failure.
  const std::vector<Case> cases = {
      {"both accepted", 200, R"({"items":[{"run_id":"r2","status":"accepted"},{"run_id":"r1","status":"accepted"}]})",
       {"r1", "r2"}},
      {"one rejected", 200,
       R"({"items":[{"run_id":"r1","status":"rejected","reason":"unknown journey"},{"run_id":"r2","status":"accepted"}]})",
       {"r2"}},
      {"evidence too large: sent again later", 200,
       R"({"items":[{"run_id":"r1","status":"accepted"},{"run_id":"r2","status":"rejected","reason":"evidence_too_large"}]})",
       {"r1"}},
      {"any other verdict accepts, as the agent reads it", 200,
       R"({"items":[{"run_id":"r1","status":"duplicate"},{"run_id":"r2","status":"Rejected"}]})", {"r1", "r2"}},
      {"a report no item names stays queued", 200, R"({"items":[{"run_id":"r2","status":"accepted"}]})", {"r2"}},
      {"a UUID in another case", 200, R"({"items":[{"run_id":"R1","status":"accepted"}]})", {"r1"}},
      {"no items", 200, R"({"items":[]})", {}},
      {"a failed upload", 500, R"({"items":[{"run_id":"r1","status":"accepted"}]})", {}},
      {"closed without an answer", 0, "", {}},
      {"an answer that is not JSON", 200, "accepted", {}},
      {"items that are not a list", 200, R"({"items":{"run_id":"r1","status":"accepted"}})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> kept;
    // The upload is the same in every case, so a difference in the result comes from the status or
    // the answer alone.
    for (const auto& line : qn::testing::accepted_report_summaries(upload, c.status, c.answer)) {
      // Each summary must be a JSON object of its own with a run_id; parse and at throw otherwise,
      // which fails the test.
      const auto row = nlohmann::json::parse(line);
      kept.push_back(row.at("run_id").get<std::string>());
    }
    EXPECT_EQ(kept, c.run_ids);
  }
}

// add returns the lines to print now. The first of a run is printed at once, its repeats are held
// back as a count, and the count comes out when a different line arrives or at finish.
TEST(FakeServerLog, RepeatedLinesAreCounted) {
  qn::testing::RepeatFolder folder;
  using Lines = std::vector<std::string>;
  EXPECT_EQ(folder.add("poll"), Lines{"poll"});
  EXPECT_EQ(folder.add("poll"), Lines{});
  EXPECT_EQ(folder.add("poll"), Lines{});
  // Three polls came in and one was printed, so two are reported, ahead of the new line. The extra
  // parentheses keep the macro from splitting its argument at the comma inside the braces.
  EXPECT_EQ(folder.add("check-in"), (Lines{"  (2 more like it)", "check-in"}));
  // Only neighbouring repeats fold: a poll after the check-in starts a new run and is printed
  // again.
  EXPECT_EQ(folder.add("poll"), Lines{"poll"});
  EXPECT_EQ(folder.add("poll"), Lines{});
  EXPECT_EQ(folder.finish(), Lines{"  (1 more like it)"});
  // The first finish cleared the count, so a second one has nothing to report.
  EXPECT_EQ(folder.finish(), Lines{});
}

}  // namespace
