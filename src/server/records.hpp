#pragma once
// The JSON records exchanged with the server and kept in the state files:
// enrollment and check-in, the configuration with its journeys, journey
// targets and exploration open options, exploration polls and answers, and
// the verdicts of a results upload.
//
// Requests are written compactly with their keys in declared order. Answers
// are read from bytes by one strict reader: a record is an object (keys in
// any order, unknown keys skipped whatever they hold, a repeated key refused)
// or an array of its values in declared order; every message carries the
// place where reading stopped ("missing field `token` at line 1 column 20").
// Nesting is limited to 127 levels of the values a record reads.
//
// Records read out of an already parsed value (journey targets, open
// options, a journey sent for a trial run) follow the same member rules but
// their messages carry no position and their objects are visited in
// ascending byte order of their keys.
//
// A value read under `secrets` is never shown in a message: a malformed
// secret value is described by its kind alone ("invalid type: integer,
// expected a string").
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/strict_json.hpp"
#include "core/version.hpp"
#include "core/uuid.hpp"
#include "server/helper_config.hpp"

namespace qn::server {

// The agent's version as the server sees it.
inline constexpr std::string_view kAgentVersion = kVersion;

// ---------------------------------------------------------------------------
// Engine facts, reported at enrollment and check-in.

struct BrowserHealth {
  bool available = false;
  std::optional<std::string> version;
  std::uint32_t concurrency = 0;
  std::optional<std::string> message;
  friend bool operator==(const BrowserHealth&, const BrowserHealth&) = default;
};

struct DesktopHealth {
  bool enabled = false;
  bool available = false;
  std::optional<std::string> user;
  std::optional<std::uint32_t> session;
  std::optional<std::string> state;
  std::vector<std::string> apps;
  std::optional<std::string> message;
  friend bool operator==(const DesktopHealth&, const DesktopHealth&) = default;
};

// Compact JSON forms ("version" omitted when absent, "message" null when absent, ...).
std::string to_json(const BrowserHealth& h);
std::string to_json(const DesktopHealth& h);

// ---------------------------------------------------------------------------
// Enrollment and check-in.

struct EnrollRequest {
  std::string hostname;
  std::string os;
  std::string arch;
  std::string version{kAgentVersion};
  BrowserHealth browser;
  DesktopHealth desktop;  // written only when enabled
};

// An enrollment request for this computer: its host name (lossily decoded),
// the system and machine it runs on, the agent's version and the facts given.
EnrollRequest enroll_request_for_this_host(BrowserHealth browser, DesktopHealth desktop);

struct EnrollResponse {
  std::string instance_id;
  std::string token;
  bool pending_approval = false;
  friend bool operator==(const EnrollResponse&, const EnrollResponse&) = default;
};

struct ExploreFacts {
  std::uint32_t sessions = 0;
};

struct CheckinRequest {
  std::string version{kAgentVersion};
  std::optional<std::string> applied_artifact;
  std::string health = "healthy";
  std::optional<std::string> message;
  BrowserHealth browser;
  DesktopHealth desktop;  // written only when enabled
  std::uint64_t results_dropped = 0;
  std::optional<ExploreFacts> explore;
};

struct CheckinResponse {
  std::optional<std::string> desired_artifact;
  std::uint64_t next_checkin_s = 60;
  friend bool operator==(const CheckinResponse&, const CheckinResponse&) = default;
};

std::string to_json(const EnrollRequest& r);
std::string to_json(const CheckinRequest& r);

// ---------------------------------------------------------------------------
// Configuration.

// HelperJourney and HelperConfig are declared in server/helper_config.hpp.

// The configuration as config.json keeps it: abi, revision, journeys, never
// the secret values. `indent` levels of two spaces are put before every line
// after the first (for nesting inside another indented object).
nlohmann::ordered_json to_stored_value(const HelperConfig& c);
nlohmann::ordered_json to_stored_value(const HelperJourney& j);

// ---------------------------------------------------------------------------
// Journey targets and exploration open options (read from held values).

struct Viewport {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Viewport&, const Viewport&) = default;
};

struct Browser {
  std::string start_url;
  std::vector<std::string> allow_hosts;
  std::optional<Viewport> viewport;
  friend bool operator==(const Browser&, const Browser&) = default;
};

struct Desktop {
  std::string app;
  friend bool operator==(const Desktop&, const Desktop&) = default;
};

// ---------------------------------------------------------------------------
// Exploration and results.

struct ExploreRequest {
  UuidBytes id{};
  UuidBytes session{};
  std::string op;
  Json body;  // null when absent
  friend bool operator==(const ExploreRequest&, const ExploreRequest&) = default;
};

struct ExplorePoll {
  std::vector<ExploreRequest> requests;
  friend bool operator==(const ExplorePoll&, const ExplorePoll&) = default;
};

struct ResultItem {
  UuidBytes run_id{};
  std::string status;
  std::optional<std::string> reason;
  friend bool operator==(const ResultItem&, const ResultItem&) = default;
};

struct ResultsResponse {
  std::vector<ResultItem> items;
  friend bool operator==(const ResultsResponse&, const ResultsResponse&) = default;
};

// The verdicts the agent knows. Anything else is neither an acceptance nor
// a refusal: the uploader keeps such a report and logs the status.
enum class Verdict : std::uint8_t { accepted, rejected, unknown };
Verdict verdict_of(std::string_view status) noexcept;

// {"capacity":N,"sessions":["…",…]}
std::string explore_poll_body(const std::vector<UuidBytes>& sessions, std::uint32_t capacity);
// {"answer":…,"id":"…"}, every object inside the answer with its keys in
// ascending byte order.
std::string explore_answer_body(const UuidBytes& id, const Json& answer);

// ---------------------------------------------------------------------------
// UUID text forms: simple, hyphenated, braced and URN. The error is the text
// after "UUID parsing failed: ".
boost::system::result<UuidBytes, std::string> parse_uuid(std::string_view text);

// ---------------------------------------------------------------------------
// What the agent takes of the server's answers. A body larger than `bytes`
// is refused as it arrives, never held whole; `values` caps the JSON values
// read from it (strings and keys, numbers, literals, arrays, objects), which
// bounds the memory its records take whatever the shape of its text: a
// small value costs many times its text once read.
struct AnswerLimits {
  std::size_t bytes;
  std::size_t values;
};
inline constexpr AnswerLimits kEnrollLimits{std::size_t{64} << 10, 1'000};
inline constexpr AnswerLimits kCheckinLimits{std::size_t{64} << 10, 1'000};
inline constexpr AnswerLimits kConfigLimits{std::size_t{8} << 20, 200'000};
inline constexpr AnswerLimits kPollLimits{std::size_t{1} << 20, 10'000};
inline constexpr AnswerLimits kResultsLimits{std::size_t{1} << 20, 10'000};
// Journeys of one configuration, requests of one poll answer.
inline constexpr std::size_t kMaxJourneys = 1'000;
inline constexpr std::size_t kMaxPollRequests = 100;

namespace proto {

// Byte readers of the server's answers, within the limits above (a body
// past its values or records fails with "more than {} values", "more than
// {} journeys", "more than {} requests").
Result<EnrollResponse, strict_json::ReadError> read_enroll_response(std::string_view body);
Result<CheckinResponse, strict_json::ReadError> read_checkin_response(std::string_view body);
Result<HelperConfig, strict_json::ReadError> read_helper_config(std::string_view body);
Result<ExplorePoll, strict_json::ReadError> read_explore_poll(std::string_view body);
Result<ResultsResponse, strict_json::ReadError> read_results_response(std::string_view body);

// Readers of held values. Messages carry no position.
Result<Browser, strict_json::ReadError> browser_from_value(Json value);
Result<Desktop, strict_json::ReadError> desktop_from_value(Json value);
Result<Viewport, strict_json::ReadError> viewport_from_value(Json value);
Result<HelperJourney, strict_json::ReadError> helper_journey_from_value(Json value);

}  // namespace proto

}  // namespace qn::server
