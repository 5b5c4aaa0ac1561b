#pragma once
// Typed spec documents: the envelope (kind, metadata, body), the body record
// of every kind, the readers that turn a value tree into them (stopping at the
// first fault with one message) and the writers that turn them back into a
// value tree for the canonical text.
#include <boost/system/result.hpp>

#include <compare>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "spec/label_selector.hpp"
#include "spec/types.hpp"

namespace qn::spec {

// ---------------------------------------------------------------------------
// Record reading failures

// Where in a body a record reader failed: keys, list positions, enumeration
// variant names and (for sources other than TOML) unreadable keys.
struct FieldPath {
  struct Segment {
    enum class Kind : std::uint8_t { Key, Index, Variant, Unreadable };
    Kind kind = Kind::Key;
    std::string text;       // Key, Variant
    std::size_t index = 0;  // Index
    friend bool operator==(const Segment&, const Segment&) = default;
  };
  std::vector<Segment> segments;

  // "." for the empty path; otherwise e.g. browser.viewport.width, stages[2].selector.
  std::string text() const;
  friend bool operator==(const FieldPath&, const FieldPath&) = default;
};

// The first failure of a record reader.
struct FieldError {
  FieldPath path;
  std::string message;

  // The message alone at the top ("."), otherwise "path: message".
  std::string text() const;
  friend bool operator==(const FieldError&, const FieldError&) = default;
};
[[noreturn]] void throw_exception_from_error(const FieldError& e, const boost::source_location& loc);

// ---------------------------------------------------------------------------
// Metadata

struct Metadata {
  std::string name;
  std::string owner;
  std::optional<std::string> description;
  std::map<std::string, std::string> labels;  // byte order of keys
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// ---------------------------------------------------------------------------
// Journey and Secret

// Page size in pixels. A journey that gives none is opened at the runner's
// default viewport (kDefaultViewport).
struct Viewport {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Viewport&, const Viewport&) = default;
};
inline constexpr Viewport kDefaultViewport{1280, 800};

// The largest page the agent opens: each side at most 4096 pixels and at
// most 4 Mi pixels in all (2560 by 1600, 1920 by 2160 or 1024 by 4096 fit;
// 3840 by 2160 does not). A screenshot of a page costs the agent up to
// about 3 bytes a pixel (a page of noise, PNG), several times over while it
// is taken, encoded and sent.
inline constexpr std::uint32_t kMaxViewportSide = 4096;
inline constexpr std::uint64_t kMaxViewportPixels = std::uint64_t{4} << 20;
// Why the agent does not open a page of this size: "viewport width 8000 is
// larger than 4096 pixels", "viewport 3840x2160 has more than 4194304
// pixels"; none for a size within bounds.
std::optional<std::string> viewport_fault(Viewport viewport);

// The target of a browser journey.
struct Browser {
  std::string start_url;                 // startUrl
  std::vector<std::string> allow_hosts;  // allowHosts: host names the page may reach
  std::optional<Viewport> viewport;      // none: the runner's default
  friend bool operator==(const Browser&, const Browser&) = default;
};

// The target of a desktop journey.
struct Desktop {
  std::string app;  // the app to start, as the desktop worker knows it
  friend bool operator==(const Desktop&, const Desktop&) = default;
};

struct SecretRef {
  std::string secret_ref;  // secretRef: the name of a Secret object
  friend bool operator==(const SecretRef&, const SecretRef&) = default;
};

// The body of a Journey document.
struct Journey {
  std::string interval;  // a duration text
  std::string timeout;   // a duration text (at most 60 s in a valid document)
  LabelSelector selector;
  std::optional<Browser> browser;
  std::optional<Desktop> desktop;
  std::map<std::string, SecretRef> secrets;  // the journey's name for a secret -> its Secret
  std::string script;
  bool evidence = true;
  friend bool operator==(const Journey&, const Journey&) = default;
};

// What a journey drives: a browser page or a desktop app.
struct JourneyTarget {
  std::variant<Browser, Desktop> target;

  bool is_browser() const noexcept { return std::holds_alternative<Browser>(target); }
  bool is_desktop() const noexcept { return std::holds_alternative<Desktop>(target); }
  const Browser* browser() const noexcept { return std::get_if<Browser>(&target); }
  const Desktop* desktop() const noexcept { return std::get_if<Desktop>(&target); }
  friend bool operator==(const JourneyTarget&, const JourneyTarget&) = default;
};

enum class Assurance : std::uint8_t { Low, High };
enum class Charset : std::uint8_t { Any, Printable };
std::string_view as_str(Assurance a) noexcept;  // "low", "high"
std::string_view as_str(Charset c) noexcept;    // "any", "printable"

struct SecretConstraints {
  Charset charset = Charset::Any;
  std::optional<std::uint32_t> max_length;
  friend bool operator==(const SecretConstraints&, const SecretConstraints&) = default;
};

// The body of a Secret document.
struct Secret {
  Assurance min_assurance = Assurance::Low;
  LabelSelector grant;
  std::optional<SecretConstraints> constraints;
  friend bool operator==(const Secret&, const Secret&) = default;
};

// ---------------------------------------------------------------------------
// Rollout, approval and placement

struct AppliesTo {
  std::vector<AgentKind> agent_kinds;
  friend bool operator==(const AppliesTo&, const AppliesTo&) = default;
};

struct Stage {
  std::string name;
  LabelSelector selector;
  std::optional<std::string> bake_time;  // a duration text
  friend bool operator==(const Stage&, const Stage&) = default;
};

struct Guardrails {
  std::optional<double> min_in_sync_ratio;
  std::optional<double> max_health_regression;
  std::optional<double> max_not_reporting;
  friend bool operator==(const Guardrails&, const Guardrails&) = default;
};

struct RolloutPolicy {
  AppliesTo applies_to;
  std::vector<Stage> stages;
  Guardrails guardrails;
  friend bool operator==(const RolloutPolicy&, const RolloutPolicy&) = default;
};

struct ApprovalPolicy {
  LabelSelector any_host;
  friend bool operator==(const ApprovalPolicy&, const ApprovalPolicy&) = default;
};

struct Placement {
  LabelSelector among;
  std::uint32_t count = 0;
  std::optional<std::string> spread;        // a label key
  std::map<std::string, std::string> label;  // exactly one entry in a valid document
  std::optional<std::string> grace;          // a duration text
  friend bool operator==(const Placement&, const Placement&) = default;
};

// ---------------------------------------------------------------------------
// Settings

struct Heartbeat {
  std::optional<std::string> interval;
  std::optional<std::string> log_level;
  std::optional<std::uint32_t> log_limit;
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

struct HeartbeatStatus {
  std::optional<std::string> fail;
  std::optional<std::string> warn;
  friend bool operator==(const HeartbeatStatus&, const HeartbeatStatus&) = default;
};

struct TelegrafSettings {
  std::optional<std::uint32_t> render_level;
  std::optional<std::string> watch_interval;
  std::optional<Heartbeat> heartbeat;
  std::optional<HeartbeatStatus> status;
  friend bool operator==(const TelegrafSettings&, const TelegrafSettings&) = default;
};

struct ElasticSettings {
  std::optional<std::uint32_t> render_level;
  std::optional<std::string> poll_timeout;
  friend bool operator==(const ElasticSettings&, const ElasticSettings&) = default;
};

struct VectorSettings {
  std::optional<std::uint32_t> render_level;
  std::optional<std::string> poll_interval;
  std::optional<Heartbeat> heartbeat;
  friend bool operator==(const VectorSettings&, const VectorSettings&) = default;
};

struct JourneySettings {
  std::optional<std::uint32_t> render_level;
  std::vector<std::string> metric_labels;
  std::optional<std::uint32_t> failed_runs_kept;
  std::optional<std::uint32_t> passed_runs_kept;
  friend bool operator==(const JourneySettings&, const JourneySettings&) = default;
};

struct RetentionSettings {
  std::optional<std::string> status_events;
  std::optional<std::string> agent_logs;
  std::optional<std::string> secret_deliveries;
  std::optional<std::string> artifacts_unreferenced;
  std::optional<std::string> silent_agents;
  friend bool operator==(const RetentionSettings&, const RetentionSettings&) = default;
};

struct AssistantSettings {
  std::optional<std::string> default_model;
  std::optional<std::string> prompt_addendum;
  friend bool operator==(const AssistantSettings&, const AssistantSettings&) = default;
};

// The body of a Settings document; the record is chosen by the metadata name
// (telegraf, elastic-agent, vector, journeys, retention, assistant).
struct Settings {
  std::variant<TelegrafSettings, ElasticSettings, VectorSettings, JourneySettings, RetentionSettings,
               AssistantSettings>
      record;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// ---------------------------------------------------------------------------
// Layer, Bundle, Route and their instances

enum class Ensure : std::uint8_t { Present, Absent };
enum class MergeOp : std::uint8_t { Append, Replace, Remove };
std::string_view as_str(Ensure e) noexcept;   // "present", "absent"
std::string_view as_str(MergeOp m) noexcept;  // "append", "replace", "remove"

// A dotted path to a configuration key; segments may be written in double
// quotes ("a.b".c), where a backslash takes the next character literally.
struct KeyPath {
  std::vector<std::string> segments;

  // Errors: "unterminated quote in \"…\"", "empty segment in \"…\"",
  // "unexpected 'c' after quoted segment in \"…\"", "dangling escape".
  static Result<KeyPath> parse(std::string_view text);
  // The text as written in a merge table: segments of ASCII letters, digits,
  // "-" and "_" bare, every other segment in double quotes with a backslash
  // before each double quote and backslash. parse(to_text()) gives the path back.
  std::string to_text() const;

  friend bool operator==(const KeyPath&, const KeyPath&) = default;
  friend auto operator<=>(const KeyPath& a, const KeyPath& b) { return a.segments <=> b.segments; }
};

struct Instance {
  Ensure ensure = Ensure::Present;
  SpecTable options;                 // kept as written
  std::map<KeyPath, MergeOp> merge;  // ordered by key path
  std::optional<std::string> raw;
  std::optional<std::string> notes;
  friend bool operator==(const Instance&, const Instance&) = default;
};
using Instances = std::map<std::string, Instance>;  // by instance key as written

// One comparator of a version requirement (its pre-release kept, build
// metadata dropped).
struct VersionComparator {
  enum class Op : std::uint8_t { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret, Wildcard };
  Op op = Op::Caret;
  std::uint64_t major = 0;
  std::optional<std::uint64_t> minor;
  std::optional<std::uint64_t> patch;
  std::string pre;
  friend bool operator==(const VersionComparator&, const VersionComparator&) = default;
};
struct VersionReq {
  std::vector<VersionComparator> comparators;  // empty: the lone wildcard
  friend bool operator==(const VersionReq&, const VersionReq&) = default;
};
struct AgentVersions {
  std::string text;  // exactly as written, blanks included
  VersionReq requirement;
  friend bool operator==(const AgentVersions&, const AgentVersions&) = default;
};

struct Layer {
  std::int64_t precedence = 0;
  AgentKind agent_kind = AgentKind::Telegraf;
  std::optional<AgentVersions> agent_versions;
  std::vector<std::string> bundles;
  std::vector<std::string> routes;
  LabelSelector selector;
  std::map<std::string, std::string> tags;
  Instances instances;
  friend bool operator==(const Layer&, const Layer&) = default;
};

struct Bundle {
  AgentKind agent_kind = AgentKind::Telegraf;
  Instances instances;
  friend bool operator==(const Bundle&, const Bundle&) = default;
};

struct Route {
  AgentKind agent_kind = AgentKind::Telegraf;
  std::vector<std::string> teams;  // usableBy.teams
  SpecTable output;                // kept as written

  // The text under "plugin" in the output table; none when absent or not a text.
  std::optional<std::string> output_plugin() const;
  friend bool operator==(const Route&, const Route&) = default;
};

// ---------------------------------------------------------------------------
// Documents

// The typed body: one alternative per SpecKind, in SpecKind order.
struct Spec {
  std::variant<Layer, Bundle, Route, Secret, Journey, RolloutPolicy, ApprovalPolicy, Settings, Placement> body;

  SpecKind kind() const noexcept { return static_cast<SpecKind>(body.index()); }
  template <class T>
  const T* get() const noexcept {
    return std::get_if<T>(&body);
  }
  friend bool operator==(const Spec&, const Spec&) = default;
};

struct SpecDocument {
  Metadata metadata;
  Spec spec;
  SpecKind kind = SpecKind::Layer;  // always matches spec.kind()

  const Journey* journey() const noexcept { return spec.get<Journey>(); }
  friend bool operator==(const SpecDocument&, const SpecDocument&) = default;
};

namespace objects {

// The envelope: apiVersion "v1alpha1", kind, metadata and spec (an empty
// table when absent). The error is one message text.
Result<SpecDocument> read_document(const SpecValue& value);
Result<Metadata> read_metadata(const SpecValue& value);

// The body of a document of `kind`; `name` (the metadata name) picks the
// Settings record.
Result<Spec> read_spec(SpecKind kind, std::string_view name, const SpecValue& body);

// Record readers over a value tree, with the path of the first failure.
// Defined for Journey, Browser, Viewport, Desktop, SecretRef, Secret,
// SecretConstraints, RolloutPolicy, AppliesTo, Stage, Guardrails,
// ApprovalPolicy, Placement, the six Settings records, Heartbeat and
// HeartbeatStatus.
template <class T>
boost::system::result<T, FieldError> read_record(const SpecValue& value);

// read_record with its failure made one message ("path: message", or the
// message alone at the top).
template <class T>
Result<T> from_value(const SpecValue& value) {
  auto r = read_record<T>(value);
  if (!r) return make_error(r.error().text());
  return std::move(*r);
}
// A list of texts read by the same rules.
Result<std::vector<std::string>> text_list_from_value(const SpecValue& value);

Result<AgentKind> read_agent_kind(const SpecTable& body);
Result<AgentVersions> read_agent_versions(std::string_view text);
Result<std::vector<std::string>> read_name_list(const SpecTable& body, std::string_view key);
// `value` is null when the body has no instances key.
Result<Instances> read_instances(const SpecValue* value);
std::string instance_key_hint(const SpecValue& value, std::string_view key, std::string_view message);

// The key check of hand-written readers: "expected a table", "unknown field \"…\"".
Result<const SpecTable*> expect_keys(const SpecValue& value, std::initializer_list<std::string_view> allowed);

// Browser for a journey with browser alone, Desktop for desktop alone, none
// for neither or both.
std::optional<JourneyTarget> journey_target(const Journey& journey);

// Value tree of a typed document (for the canonical text).
SpecValue document_to_value(const SpecDocument& doc);
SpecValue metadata_to_value(const Metadata& metadata);
SpecValue spec_to_value(const Spec& spec);
SpecValue instance_to_value(const Instances& instances);

}  // namespace objects
}  // namespace qn::spec
