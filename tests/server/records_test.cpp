// The records of the server protocol: compact writers, the strict byte
// readers with their messages and positions, UUID texts, and the readers of
// held values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/records.hpp"

namespace qn::server {
namespace {

// Flattens a read result into one string so that a table row can compare success and failure
// alike. The marker "<no error>" stands for success; a failure gives the full text, which for the
// byte readers ends in the line and column.
template <class T>
std::string error_of(const Result<T, strict_json::ReadError>& r) {
  return r ? std::string("<no error>") : r.error().text();
}

// ---------------------------------------------------------------------------
// Writers

TEST(RecordWriters, CheckinRequestKeysInOrderWithNullsAndOmissions) {
  struct Case {
    std::string name;
    CheckinRequest req;
    std::string json;
  };
  // Sets the concurrency alone, so the first row shows what the defaults write: an unset artifact
  // and message become null, the health reads "healthy", and the desktop and explore parts leave
  // no key.
  CheckinRequest plain;
  plain.browser.concurrency = 2;
  // Copied from `plain` before the changes below, so the two rows stay independent. The braced
  // lists on the browser and the desktop go by position: reordering the members of those records
  // would silently shift values here, or stop the build.
  CheckinRequest full = plain;
  full.applied_artifact = "a-1";
  full.health = "degraded";
  full.message = "3 results dropped while the server was unreachable";
  full.browser = {true, "120.0.1", 2, std::nullopt};
  full.desktop = {true, false, "ann", 3u, "locked", {"notepad", "calc"}, "the session of ann is locked"};
  full.results_dropped = 3;
  full.explore = ExploreFacts{2};
  // The message is set on purpose: with `enabled` false the whole desktop object goes, its message
  // included, so the expected text is the same as that of "nothing applied".
  CheckinRequest desktop_off = plain;
  desktop_off.desktop.enabled = false;
  desktop_off.desktop.message = "desktop_user is not set";
  const std::vector<Case> cases = {
      {"nothing applied", plain,
       R"({"version":"1.0.0-rc.2","applied_artifact":null,"health":"healthy","message":null,)"
       R"("browser":{"available":false,"concurrency":2,"message":null},"results_dropped":0})"},
      {"everything", full,
       R"({"version":"1.0.0-rc.2","applied_artifact":"a-1","health":"degraded",)"
       R"("message":"3 results dropped while the server was unreachable",)"
       R"("browser":{"available":true,"version":"120.0.1","concurrency":2,"message":null},)"
       R"("desktop":{"enabled":true,"available":false,"user":"ann","session":3,"state":"locked",)"
       R"("apps":["notepad","calc"],"message":"the session of ann is locked"},"results_dropped":3,)"
       R"("explore":{"sessions":2}})"},
      {"desktop off leaves no key", desktop_off,
       R"({"version":"1.0.0-rc.2","applied_artifact":null,"health":"healthy","message":null,)"
       R"("browser":{"available":false,"concurrency":2,"message":null},"results_dropped":0})"},
  };
  // The texts are compared whole, so key order, spacing and the choice between null and an omitted
  // key are all part of what is pinned.
  for (const auto& c : cases) EXPECT_EQ(to_json(c.req), c.json) << c.name;
}

TEST(RecordWriters, EnrollRequestAndStringEscapes) {
  EnrollRequest r;
  r.hostname = "host \"one\"\\\n\x01é";
  r.os = "linux";
  r.arch = "x86_64";
  r.browser.concurrency = 1;
  EXPECT_EQ(to_json(r),
            "{\"hostname\":\"host \\\"one\\\"\\\\\\n\\u0001é\",\"os\":\"linux\",\"arch\":\"x86_64\","
            "\"version\":\"1.0.0-rc.2\",\"browser\":{\"available\":false,\"concurrency\":1,\"message\":null}}");
  // Host name and architecture differ between machines, so they are only required to be non-empty.
  // The system name is fixed, which ties this test to Linux.
  const auto here = enroll_request_for_this_host({}, {});
  EXPECT_FALSE(here.hostname.empty());
  EXPECT_EQ(here.os, "linux");
  EXPECT_FALSE(here.arch.empty());
  EXPECT_EQ(here.version, "1.0.0-rc.2");
}

TEST(RecordWriters, ExploreBodies) {
  const UuidBytes a = *parse_uuid("0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8b");
  // Upper case on purpose: the body below must carry it in lower case, the one form in which UUIDs
  // are written.
  const UuidBytes b = *parse_uuid("FFFFFFFF-0000-0000-0000-00000000000A");
  EXPECT_EQ(explore_poll_body({}, 2), R"({"capacity":2,"sessions":[]})");
  EXPECT_EQ(explore_poll_body({a, b}, 0),
            R"({"capacity":0,"sessions":["0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8b","ffffffff-0000-0000-0000-00000000000a"]})");
  // The title is set before the result, yet the expected body has them the other way round: Json
  // keeps its keys sorted, so the order of insertion does not reach the wire.
  Json answer = Json::object();
  answer["title"] = "t";
  answer["result"] = "passed";
  EXPECT_EQ(explore_answer_body(a, answer),
            R"({"answer":{"result":"passed","title":"t"},"id":"0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8b"})");
}

// ---------------------------------------------------------------------------
// Byte readers

TEST(RecordReaders, EnrollAndCheckinAnswers) {
  // An empty `error` means that the body must read. Every accepted body in the enroll table
  // carries "i" and "t", which is why the loop can check these two values without columns of their
  // own.
  struct Case {
    std::string body;
    std::string error;  // empty: reads
  };
  // Columns count from 1 and point at the last byte the reader took. `{"token":"t"}` is 13 bytes
  // long, and the missing field is noticed at its closing brace, column 13. A repeated key is
  // refused at the end of the key, before its value: 1 + 13 + 1 + 3 + 1 + 13 = 32. An empty body
  // has taken nothing, hence column 0. Records also read as arrays, by position, where the last
  // field may be left out.
  const std::vector<Case> enroll = {
      {R"({"instance_id":"i","token":"t"})", ""},
      {R"( {"token":"t","x":{"deep":[1,{"a":null}]},"instance_id":"i","pending_approval":true} )", ""},
      {R"(["i","t"])", ""},
      {R"(["i","t",true])", ""},
      {R"({"instance_id":"i","token":"t","pending_approval":null})",
       "invalid type: null, expected a boolean at line 1 column 54"},
      {R"({"token":"t"})", "missing field `instance_id` at line 1 column 13"},
      {R"({"instance_id":"i"})", "missing field `token` at line 1 column 19"},
      {R"({"instance_id":"i","instance_id":"j","token":"t"})", "duplicate field `instance_id` at line 1 column 32"},
      {R"(["i"])", "invalid length 1, expected struct EnrollResponse with 3 elements at line 1 column 5"},
      {R"(["i","t",false,1])", "trailing characters at line 1 column 16"},
      {R"("x")", "invalid type: string \"x\", expected struct EnrollResponse at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"instance_id":"i","token":"t"} x)", "trailing characters at line 1 column 33"},
      {R"({"instance_id":5,"token":"t"})", "invalid type: integer `5`, expected a string at line 1 column 16"},
      {"{\"instance_id\":\"i\",\n\"token\":[]}", "invalid type: sequence, expected a string at line 2 column 9"},
  };
  // ASSERT_TRUE leaves the whole test, not just the row, since the checks after it dereference the
  // result. A body that wrongly fails therefore hides the rows after it, while a wrong message
  // lets the loop go on.
  for (const auto& c : enroll) {
    auto r = proto::read_enroll_response(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.body << ": " << error_of(r);
      EXPECT_EQ(r->instance_id, "i");
      EXPECT_EQ(r->token, "t");
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.body;
    }
  }
  // An explicit true must come through, and a missing key must read as false. The loop above
  // accepts bodies of both kinds but does not look at this flag.
  auto pending = proto::read_enroll_response(R"({"instance_id":"i","token":"t","pending_approval":true})");
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->pending_approval);
  EXPECT_FALSE(proto::read_enroll_response(R"({"instance_id":"i","token":"t"})")->pending_approval);

  // `next` is the interval expected after a successful read; 60 is what the reader supplies when
  // the body leaves the field out. In rows with an error neither `artifact` nor `next` is looked
  // at.
  struct CheckinCase {
    std::string body;
    std::optional<std::string> artifact;
    std::uint64_t next = 60;
    std::string error;
  };
  // A given 0 stays 0 and is not replaced by the default 60, and 18446744073709551615 is 2^64 - 1,
  // the largest u64. The two forms differ on empty input: `{}` reads with both defaults, but `[]`
  // is refused, because by position the first element has to be there, if only as null.
  const std::vector<CheckinCase> checkin = {
      {"{}", std::nullopt, 60, ""},
      {R"({"desired_artifact":null})", std::nullopt, 60, ""},
      {R"({"desired_artifact":"a","next_checkin_s":0})", "a", 0, ""},
      {R"(["a"])", "a", 60, ""},
      {R"([null,18446744073709551615])", std::nullopt, 18446744073709551615ull, ""},
      {"[]", std::nullopt, 60, "invalid length 0, expected struct CheckinResponse with 2 elements at line 1 column 2"},
      {R"({"next_checkin_s":1,"next_checkin_s":2})", std::nullopt, 60,
       "duplicate field `next_checkin_s` at line 1 column 36"},
      {R"({"next_checkin_s":-1})", std::nullopt, 60,
       "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {R"({"next_checkin_s":1.5})", std::nullopt, 60,
       "invalid type: floating point `1.5`, expected u64 at line 1 column 21"},
      {"5", std::nullopt, 60, "invalid type: integer `5`, expected struct CheckinResponse at line 1 column 1"},
  };
  for (const auto& c : checkin) {
    auto r = proto::read_checkin_response(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.body << ": " << error_of(r);
      EXPECT_EQ(r->desired_artifact, c.artifact) << c.body;
      EXPECT_EQ(r->next_checkin_s, c.next) << c.body;
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.body;
    }
  }
}

// The raw string needs its own delimiter J: the script ends in a parenthesis directly followed by
// a quote, which would close a plain raw string in the middle of the text. The optional keys are
// left out so that their defaults can be tested.
const char* kJourney =
    R"J({"name":"j","interval":"5m","timeout":"30s","script":"app.step('a')","script_hash":"h"})J";

TEST(RecordReaders, HelperConfigShapesAndValues) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::string j = kJourney;
  // For a record in array form, "invalid length N" names the place of the first required element
  // that is missing, not the number given. `["a","b","c"]` reports 7: elements 3 to 6 (browser,
  // desktop, secrets, evidence) fall back to defaults and the script at 7 has none. `["a","b"]`
  // reports 2, as the timeout is required. The refused numbers are one past the range: 4294967296
  // is 2^32, and 9223372036854775808 is 2^63. Two journeys of the same name do read.
  const std::vector<Case> cases = {
      {R"({"abi":1,"revision":-1,"journeys":[]})", ""},
      {R"([1,2,[]])", ""},
      {"[1,2," + j.substr(0, 0) + "[" + j + "," + j + "],{\"s\":\"v\"}]", ""},
      {R"([1,2])", "invalid length 2, expected struct HelperConfig with 4 elements at line 1 column 5"},
      {R"({"abi":4294967296,"revision":1,"journeys":[]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"abi":-1,"revision":1,"journeys":[]})", "invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {R"({"abi":1,"revision":9223372036854775808,"journeys":[]})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 39"},
      {R"({"abi":1.0,"revision":1,"journeys":[]})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 10"},
      {R"({"abi":1,"revision":1,"journeys":null})", "invalid type: null, expected a sequence at line 1 column 37"},
      {R"({"abi":1,"revision":1})", "missing field `journeys` at line 1 column 22"},
      {R"({"abi":1,"revision":1,"journeys":[],})", "trailing comma at line 1 column 37"},
      {R"({"abi":1,"revision":1,"journeys":[{"script":"s"}]})", "missing field `name` at line 1 column 48"},
      {R"({"abi":1,"revision":1,"journeys":[["a","b","c"]]})",
       "invalid length 7, expected struct HelperJourney with 9 elements at line 1 column 47"},
      {R"({"abi":1,"revision":1,"journeys":[["a","b","c",null,null,{},true,"s"]]})",
       "invalid length 8, expected struct HelperJourney with 9 elements at line 1 column 69"},
      {R"({"abi":1,"revision":1,"journeys":[["a","b"]]})",
       "invalid length 2, expected struct HelperJourney with 9 elements at line 1 column 43"},
      {R"({"abi":1,"revision":1,"journeys":[{"name":"j","evidence":null}]})",
       "invalid type: null, expected a boolean at line 1 column 61"},
      {R"({"abi":1,"revision":1,"journeys":[{"name":"j","browser":null,"browser":{}}]})",
       "duplicate field `browser` at line 1 column 70"},
  };
  for (const auto& c : cases) {
    auto r = proto::read_helper_config(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.body << ": " << error_of(r);
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.body;
    }
  }
}

TEST(RecordReaders, HelperJourneyDefaultsHeldValuesAndRepeatedSecrets) {
  auto r = proto::read_helper_config(
      std::string(R"({"abi":7,"revision":3,"secrets":{"a":"1","a":"2"},"journeys":[)") + kJourney +
      R"(,{"name":"k","interval":"1m","timeout":"5s","script":"s","script_hash":"h","id":{"x":[[[]]]},)"
      R"("browser":{"viewport":{"width":1,"height":2},"startUrl":"https://x","startUrl":"https://y"},"desktop":null,)"
      R"("secrets":{"pw":"vault/pw@v2"},"evidence":false}]})");
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(r->abi, 7u);
  EXPECT_EQ(r->revision, 3);
  EXPECT_EQ(r->secrets, (NameMap{{"a", "2"}}));
  ASSERT_EQ(r->journeys.size(), 2u);
  // This journey is kJourney, which names no optional key: browser and desktop stay unset, the
  // secrets are empty, and evidence defaults to true.
  const auto& first = r->journeys[0];
  EXPECT_FALSE(first.browser);
  EXPECT_FALSE(first.desktop);
  EXPECT_TRUE(first.secrets.empty());
  EXPECT_TRUE(first.evidence);
  // Here the optional keys are given: an explicit null desktop counts as absent, evidence false
  // overrides the default, and the unknown `id` is skipped whatever it nests.
  const auto& second = r->journeys[1];
  ASSERT_TRUE(second.browser);
  // The browser is held as a JSON value, not read into a Browser, so it comes back with its keys
  // sorted.
  EXPECT_EQ(second.browser->dump(), R"({"startUrl":"https://y","viewport":{"height":2,"width":1}})");
  EXPECT_FALSE(second.desktop);
  EXPECT_FALSE(second.evidence);
  EXPECT_EQ(second.secrets.at("pw"), "vault/pw@v2");
}

// Other fields quote the offending value, as in "integer `5`". Under `secrets` the value itself
// could be the secret, and these messages may end up in a log, so the type is named without it.
TEST(RecordReaders, SecretValuesNeverShowInMessages) {
  // A malformed value under `secrets` is described by its kind alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"abi":1,"revision":1,"journeys":[],"secrets":{"db":12345678}})",
       "invalid type: integer, expected a string at line 1 column 60"},
      {R"({"abi":1,"revision":1,"journeys":[],"secrets":{"db":["hunter2"]}})",
       "invalid type: sequence, expected a string at line 1 column 53"},
      {R"({"abi":1,"revision":1,"journeys":[],"secrets":"hunter2"})",
       "invalid type: string, expected a map at line 1 column 55"},
      {R"({"abi":1,"revision":1,"journeys":[],"secrets":{"db":true}})",
       "invalid type: boolean, expected a string at line 1 column 56"},
  };
  // The two searches repeat what the exact comparison implies, but they still hold the rule if
  // someone later changes the expected texts.
  for (const auto& [body, error] : cases) {
    const std::string text = error_of(proto::read_helper_config(body));
    EXPECT_EQ(text, error) << body;
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("12345678"), std::string::npos);
  }
}

// The limit guards the values that are built, and the body of a request is one of them. Values
// under unknown keys are passed over and do not count.
TEST(RecordReaders, NestingLimitCountsReadValuesOnly) {
  // Makes empty arrays inside each other: nested(2) is `[[]]`.
  auto nested = [](int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
  };
  // The body already sits three levels deep: the outer object, the `requests` array and the
  // request object.
  auto poll = [&](int body_levels) {
    return R"({"requests":[{"id":"0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8b","session":"0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8c","op":"x","body":)" +
           nested(body_levels) + "}]}";
  };
  // With the three levels around it, a body of 124 reaches 127 and reads; 125 reaches 128 and is
  // refused. Wrapping the request in one more level would move both numbers down by one.
  EXPECT_TRUE(proto::read_explore_poll(poll(124))) << error_of(proto::read_explore_poll(poll(124)));
  EXPECT_NE(error_of(proto::read_explore_poll(poll(125))).find("recursion limit exceeded"), std::string::npos);
  // A skipped key may nest far deeper (and is walked without recursion).
  const std::string skipped = R"({"requests":[],"extra":)" + nested(100000) + "}";
  EXPECT_TRUE(proto::read_explore_poll(skipped)) << error_of(proto::read_explore_poll(skipped));
  // nested(1000) is 2000 characters, and the cut at 1500 keeps all 1000 opening brackets but only
  // 500 closing ones. The brace then meets an open array, which shows that skipped values still
  // have to be well formed.
  const std::string broken = R"({"requests":[],"extra":)" + nested(1000).substr(0, 1500) + "}";
  EXPECT_FALSE(proto::read_explore_poll(broken));
}

TEST(RecordReaders, ExplorePollAndResults) {
  // Both strings include their JSON quotes, so `id` is 38 bytes and `sid` 34; the columns in the
  // table rest on these lengths. `sid` is in upper case without hyphens, so that the normalised
  // text can be checked below.
  const std::string id = "\"0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8b\"";
  const std::string sid = "\"0190A6D27F3C7A319B2E4C1D5E6F7A8C\"";
  struct Case {
    std::string body;
    std::string error;
  };
  // The column of "missing field `session`" is 19 bytes up to the id, 38 for the id and 1 for the
  // brace: 58. A faulty UUID gives two positions: "at 0" is the offset inside the UUID text, and
  // "column 58" is the closing quote of the string, since the text is judged once it has been read
  // whole.
  const std::vector<Case> polls = {
      {R"({"requests":[]})", ""},
      {"{\"requests\":[{\"id\":" + id + ",\"session\":" + sid + ",\"op\":\"open\"}]}", ""},
      {"{\"requests\":[[" + id + "," + sid + ",\"open\"]]}", ""},
      {"{}", "missing field `requests` at line 1 column 2"},
      {R"({"requests":null})", "invalid type: null, expected a sequence at line 1 column 16"},
      {R"({"requests":[{}]})", "missing field `id` at line 1 column 15"},
      {"{\"requests\":[{\"id\":" + id + "}]}", "missing field `session` at line 1 column 58"},
      {"{\"requests\":[{\"id\":" + id + ",\"session\":" + sid + "}]}", "missing field `op` at line 1 column 103"},
      {"{\"requests\":[{\"id\":" + id + ",\"session\":" + sid + ",\"op\":\"x\",\"body\":null,\"body\":1}]}",
       "duplicate field `body` at line 1 column 130"},
      {R"({"requests":[{"id":" 0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8b"}]})",
       "UUID parsing failed: invalid character: found ` ` at 0 at line 1 column 58"},
      {R"({"requests":[{"id":5}]})", "invalid type: integer `5`, expected a formatted UUID string at line 1 column 20"},
      {R"({"requests":[]} {})", "trailing characters at line 1 column 17"},
  };
  for (const auto& c : polls) {
    auto r = proto::read_explore_poll(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.body << ": " << error_of(r);
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.body;
    }
  }
  // The array form without a body must give a null body. The session, sent as 32 upper-case
  // digits, comes back in the hyphenated lower-case form.
  auto one = proto::read_explore_poll("{\"requests\":[[" + id + "," + sid + ",\"open\"]]}");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->requests.size(), 1u);
  EXPECT_TRUE(one->requests[0].body.is_null());
  EXPECT_EQ(uuid_text(one->requests[0].session), "0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8c");

  // The same UUID in three spellings: with the URN prefix, in braces and as bare digits. All must
  // give equal run ids, so that a result is matched however the server spells its id.
  auto results = proto::read_results_response(
      R"({"items":[{"run_id":"urn:uuid:0190A6D2-7F3C-7A31-9B2E-4C1D5E6F7A8B","status":"rejected","reason":"evidence_too_large"},)"
      R"(["{0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8b}","accepted"],{"run_id":"0190a6d27f3c7a319b2e4c1d5e6f7a8b","status":"s","reason":""}]})");
  ASSERT_TRUE(results) << error_of(results);
  ASSERT_EQ(results->items.size(), 3u);
  EXPECT_EQ(results->items[0].run_id, results->items[1].run_id);
  EXPECT_EQ(results->items[1].run_id, results->items[2].run_id);
  EXPECT_EQ(results->items[0].reason, "evidence_too_large");
  // A reason that was not sent stays unset, while an empty one stays an empty string; the reader
  // keeps the two apart.
  EXPECT_FALSE(results->items[1].reason);
  EXPECT_EQ(results->items[2].reason, "");
  EXPECT_EQ(error_of(proto::read_results_response("{}")), "missing field `items` at line 1 column 2");
}

// The match is exact: case counts and a trailing space is not trimmed. Any other status here, even
// the plausible "duplicate", gives `unknown` and so counts neither as accepted nor as rejected.
TEST(Verdicts, OnlyKnownStatusesDecide) {
  EXPECT_EQ(verdict_of("accepted"), Verdict::accepted);
  EXPECT_EQ(verdict_of("rejected"), Verdict::rejected);
  for (const char* s : {"", "Accepted", "duplicate", "queued", "rejected "}) EXPECT_EQ(verdict_of(s), Verdict::unknown) << s;
}

TEST(UuidText, FormsAndFaults) {
  const std::string want = "0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8b";
  // The hyphenated, bare, braced and URN forms; digits and the URN prefix may be in either case,
  // and uuid_text gives the same lower-case text for all.
  for (const char* ok : {"0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8b", "0190A6D27F3C7A319B2E4C1D5E6F7A8B",
                         "{0190a6d2-7f3c-7a31-9b2E-4c1d5e6f7a8b}", "URN:UUID:0190A6D2-7F3C-7A31-9B2E-4C1D5E6F7A8B"}) {
    auto r = parse_uuid(ok);
    ASSERT_TRUE(r) << ok << ": " << r.error();
    EXPECT_EQ(uuid_text(*r), want) << ok;
  }
  // The all-zero UUID is a valid text, not a sign of absence.
  EXPECT_TRUE(parse_uuid("00000000-0000-0000-0000-000000000000"));
  // Each fault is looked for in turn: the length, the characters, the number
  // of groups, the length of each group.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "invalid length: found 0"},
      {"0190a6d27f3c7a319b2e4c1d5e6f7a8", "invalid length: found 31"},
      {"0190a6d27f3c7a319b2e4c1d5e6f7a8bb", "invalid length: found 33"},
      {"0190a6d27f3c7a319b2e4c1d5e6f7a8b000", "invalid length: found 35"},
      {"0190a6d27f3c7a319b2e4c1d5e6f7a8b00000", "invalid length: found 37"},
      {std::string(45, 'a'), "invalid length: found 45"},
      {std::string(46, 'a'), "invalid length: found 46"},
      {std::string(46, '-'), "invalid length: found 46"},
      {"0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8b-xxxxxxxxx", "invalid length: found 46"},
      // Digits alone as long as the hyphenated form: one group, not five.
      {"0190a6d27f3c7a319b2e4c1d5e6f7a8b0000", "invalid group count: expected 5, found 1"},
      {"0190A6D27F3C7A319B2E4C1D5E6F7A8B0000", "invalid group count: expected 5, found 1"},
      // Braces and the URN prefix hold the hyphenated form only.
      {"{0190a6d27f3c7a319b2e4c1d5e6f7a8b}", "invalid group count: expected 5, found 1"},
      {"urn:uuid:0190a6d27f3c7a319b2e4c1d5e6f7a8b", "invalid group count: expected 5, found 1"},
      {"urn:uuid:0190a6d27f3c7a319b2e4c1d5e6f7a8b0000", "invalid group count: expected 5, found 1"},
      {"{}", "invalid group count: expected 5, found 1"},
      {"urn:uuid:", "invalid group count: expected 5, found 1"},
      {"{0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8}", "invalid group length in group 4: expected 12, found 11"},
      {"urn:uuid:0190a6d2-7f3c-7a31-9b2e4-c1d5e6f7a8b", "invalid group length in group 3: expected 4, found 5"},
      {"urn:uuid:0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8x", "invalid character: found `x` at 44"},
      {"{0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8b}}", "invalid character: found `}` at 37"},
      {"urn:uuid:{0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8b}", "invalid length: found 47"},
      {"urn:uuid:{0190a6d2-7f3c-7a31-9b2e-4c1d5e6f}", "invalid character: found `{` at 9"},
      {"urn-uuid:0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8b", "invalid character: found `u` at 0"},
      {" 0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8b", "invalid character: found ` ` at 0"},
      // A bad character is named before the groups are counted.
      {"0190a6d2_7f3c-7a31-9b2e-4c1d5e6f7a8b", "invalid character: found `_` at 8"},
      {"0190a6d27f3c7a319b2e4c1d5e6f7a8g", "invalid character: found `g` at 31"},
      {"-", "invalid group count: expected 5, found 2"},
      {"----", "invalid group length in group 0: expected 8, found 0"},
      {"0190a6d2-7f3c-7a3-19b2e-4c1d5e6f7a8b", "invalid group length in group 2: expected 4, found 3"},
      {"0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8g", "invalid character: found `g` at 35"},
      {"0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8b ", "invalid character: found ` ` at 36"},
      {"0190a6d2-7f3c-7a31-9b2e4c1d5e6f7a8b", "invalid group count: expected 5, found 4"},
      {"0190a6d-27f3c-7a31-9b2e-4c1d5e6f7a8b", "invalid group length in group 0: expected 8, found 7"},
      {"0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8-", "invalid group count: expected 5, found 6"},
      {"{0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8b", "invalid character: found `{` at 0"},
      {"0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7aéb", "invalid character: found `é` at 34"},
  };
  // The offsets in the messages count bytes from 0 over the whole text, prefix included: the bad
  // last digit after "urn:uuid:" is at 9 + 35 = 44. Groups are also numbered from 0, and their
  // count is the hyphens plus one, so "-" has 2 and a trailing hyphen makes 6. A character of
  // several bytes, such as é, is named whole. The error here is a plain text, so it is compared
  // directly instead of through error_of.
  for (const auto& [text, error] : bad) {
    auto r = parse_uuid(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

// ---------------------------------------------------------------------------
// Held values

TEST(ValueReaders, BrowserDesktopViewport) {
  // `kind` picks the reader in the loop below. The errors carry no line or column, because a value
  // that is already parsed has none.
  struct Case {
    std::string kind;
    std::string json;
    std::string error;
  };
  // Keys are visited in sorted order, not as written. `headless` comes before `startUrl`, so the
  // unknown key is reported first although startUrl holds a wrong type; `zoom` sorts after it, so
  // there the wrong type wins. Unlike the journey record, these records refuse unknown keys. A
  // width of 0 reads: the reader checks the type and the u32 range, no more.
  const std::vector<Case> cases = {
      {"browser", R"({})", "missing field `startUrl`"},
      {"browser", R"([])", "invalid length 0, expected struct Browser with 3 elements"},
      {"browser", R"(["https://a"])", ""},
      {"browser", R"({"startUrl":5,"headless":true})",
       "unknown field `headless`, expected one of `startUrl`, `allowHosts`, `viewport`"},
      {"browser", R"({"startUrl":5,"zoom":1})", "invalid type: integer `5`, expected a string"},
      {"browser", R"({"start_url":"x"})", "unknown field `start_url`, expected one of `startUrl`, `allowHosts`, `viewport`"},
      {"browser", R"({"startUrl":"x","allowHosts":null})", "invalid type: null, expected a sequence"},
      {"browser", R"({"startUrl":"x","allowHosts":[],"viewport":null})", ""},
      {"browser", R"({"startUrl":"x","viewport":{"width":1}})", "missing field `height`"},
      {"browser", R"("x")", "invalid type: string \"x\", expected struct Browser"},
      {"browser", R"(["x",[],null,1])", "invalid length 4, expected fewer elements in array"},
      {"viewport", R"({})", "missing field `width`"},
      {"viewport", R"({"height":1})", "missing field `width`"},
      {"viewport", R"([1])", "invalid length 1, expected struct Viewport with 2 elements"},
      {"viewport", R"({"width":1280.0,"height":1})", "invalid type: floating point `1280.0`, expected u32"},
      {"viewport", R"({"width":-1,"height":1})", "invalid value: integer `-1`, expected u32"},
      {"viewport", R"({"width":4294967296,"height":1})", "invalid value: integer `4294967296`, expected u32"},
      {"viewport", R"({"width":0,"height":1})", ""},
      {"viewport", R"({"width":0,"height":1,"depth":2})", "unknown field `depth`, expected `width` or `height`"},
      {"desktop", R"({"app":""})", ""},
      {"desktop", R"({"app":null})", "invalid type: null, expected a string"},
      {"desktop", R"(["a","b"])", "invalid length 2, expected fewer elements in array"},
      {"desktop", R"([1,"b"])", "invalid type: integer `1`, expected a string"},
      {"desktop", R"({"name":"x"})", "unknown field `name`, expected `app`"},
  };
  for (const auto& c : cases) {
    const Json v = Json::parse(c.json);
    // Stays empty when no kind matches. An empty text equals neither "<no error>" nor a message,
    // so a misspelt kind fails its row instead of passing unnoticed.
    std::string err;
    if (c.kind == "browser") err = error_of(proto::browser_from_value(v));
    if (c.kind == "viewport") err = error_of(proto::viewport_from_value(v));
    if (c.kind == "desktop") err = error_of(proto::desktop_from_value(v));
    EXPECT_EQ(err, c.error.empty() ? "<no error>" : c.error) << c.kind << " " << c.json;
  }
  // Repeated hosts are kept as given, in order, and the viewport may be an array inside a browser
  // written as an object.
  auto b = proto::browser_from_value(Json::parse(R"({"startUrl":"u","allowHosts":["a","a"],"viewport":[1024,768]})"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->allow_hosts, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(b->viewport, (Viewport{1024, 768}));
}

TEST(ValueReaders, HelperJourney) {
  struct Case {
    std::string json;
    std::string error;
  };
  // As with the browser, keys go in sorted order: `interval` fails before `name` is reached. Five
  // array elements still report length 7, since secrets and evidence have defaults and the script
  // does not. Too many elements give the real count, 10. Unknown keys such as `other` are ignored,
  // and the 99 under `secrets` is kept out of its message.
  const std::vector<Case> cases = {
      {R"({"name":"n","interval":"i","timeout":"t","script":"s","script_hash":"h","other":[1]})", ""},
      {R"({"name":1,"interval":7,"timeout":"t","script":"s","script_hash":"h"})",
       "invalid type: integer `7`, expected a string"},
      {R"({"name":"n","interval":"i","timeout":"t"})", "missing field `script`"},
      {R"({"name":"n","interval":"i","timeout":"t","script":"s","script_hash":"h","evidence":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"name":"n","interval":"i","timeout":"t","script":"s","script_hash":"h","secrets":[]})",
       "invalid type: sequence, expected a map"},
      {R"({"name":"n","interval":"i","timeout":"t","script":"s","script_hash":"h","secrets":{"a":99}})",
       "invalid type: integer, expected a string"},
      {R"([])", "invalid length 0, expected struct HelperJourney with 9 elements"},
      {R"(["n","i","t",null,null])", "invalid length 7, expected struct HelperJourney with 9 elements"},
      {R"(["n","i","t",null,null,{},true,"s"])", "invalid length 8, expected struct HelperJourney with 9 elements"},
      {R"(["n","i","t",null,null,{},true,"s","h",1])", "invalid length 10, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct HelperJourney"},
      {R"(null)", "invalid type: null, expected struct HelperJourney"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(proto::helper_journey_from_value(Json::parse(c.json))), c.error.empty() ? "<no error>" : c.error)
        << c.json;
  }
  // This object leaves out secrets and evidence, while the array below spells out all nine
  // elements. Their equality shows that the defaults are an empty map and true, and fixes the
  // order of the positions.
  auto obj = proto::helper_journey_from_value(Json::parse(
      R"({"name":"n","interval":"i","timeout":"t","browser":null,"desktop":{},"script":"s","script_hash":"h"})"));
  auto arr = proto::helper_journey_from_value(Json::parse(R"(["n","i","t",null,{},{},true,"s","h"])"));
  ASSERT_TRUE(obj);
  ASSERT_TRUE(arr);
  EXPECT_EQ(*obj, *arr);
  EXPECT_FALSE(obj->browser);
  // An empty object is a desktop that is present, unlike null, which leaves it unset;
  // to_stored_value and the readers must not merge the two.
  ASSERT_TRUE(obj->desktop);
  EXPECT_TRUE(obj->desktop->is_object());
}

// The values of secrets sit in the map of the config; a journey's own map holds references to
// them. Only the references may be written, so a stored config cannot be read back into an equal
// one.
TEST(StoredConfig, WrittenWithoutSecretsAndReadBack) {
  HelperConfig c;
  c.abi = 1;
  c.revision = -5;
  c.secrets = {{"db", "hunter2"}};
  HelperJourney j;
  j.name = "n";
  j.interval = "1m";
  j.timeout = "5s";
  // The viewport comes first here but second in the expected text: held objects are written with
  // sorted keys, whereas the fields of the config and of a journey keep a fixed order, `abi`
  // before `revision` before `journeys`.
  j.browser = Json::parse(R"({"viewport":{"width":1,"height":2},"startUrl":"u"})");
  j.secrets = {{"z", "r2"}, {"a", "r1"}};
  j.script = "s";
  j.script_hash = "h";
  // A copy with its optional parts emptied: an unset browser and an empty secrets map leave no
  // key, while evidence is written even when false, as a missing key would read back as true.
  HelperJourney plain = j;
  plain.browser.reset();
  plain.secrets.clear();
  plain.evidence = false;
  c.journeys = {j, plain};
  const std::string text = to_stored_value(c).dump();
  EXPECT_EQ(text,
            R"({"abi":1,"revision":-5,"journeys":[{"name":"n","interval":"1m","timeout":"5s",)"
            R"("browser":{"startUrl":"u","viewport":{"height":2,"width":1}},"secrets":{"a":"r1","z":"r2"},)"
            R"("evidence":true,"script":"s","script_hash":"h"},{"name":"n","interval":"1m","timeout":"5s",)"
            R"("evidence":false,"script":"s","script_hash":"h"}]})");
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  auto back = proto::read_helper_config(text);
  ASSERT_TRUE(back) << error_of(back);
  // What should come back is the config less its secret values: the missing `secrets` key reads as
  // an empty map, and the references of the journeys are kept.
  HelperConfig want = c;
  want.secrets.clear();
  EXPECT_EQ(*back, want);
}

}  // namespace
}  // namespace qn::server
