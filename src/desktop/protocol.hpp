#pragma once
// The desktop worker protocol, version 1: one compact JSON object a line.
// Requests (`Request`: an id and an `Op`) go to the worker's standard input;
// answers (`Response`: the id and either "ok" or "err") come back on its
// standard output, one for every request line.
//
// Writers produce exact bytes (declared field order, no white space); readers
// are strict (duplicate keys, trailing text and nesting beyond 127 levels are
// refused) and report faults as "{message} at line {} column {}".
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/strict_json.hpp"

namespace qn::desktop {

using Json = nlohmann::json;
using strict_json::ReadError;

// The longest answer line (without its line end) a worker may send. The
// worker runs as the desktop's user, who can take it over, so the agent
// reads no further: a worker whose answer runs longer is ended.
//
// The longest real answer is a screenshot, and the bound is sized from one:
// a window the size of a 4K screen (3840 x 2160) whose pixels do not
// compress at all is about 24.9 MB of PNG (three bytes a pixel, one filter
// byte a row, and the stored blocks' and chunks' framing, under 1 %), 33.5 MB
// as base64 text, or 32 MiB. The bound leaves half as much again.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{48} << 20;
// The most JSON values (strings and keys, numbers, literals, arrays and
// objects) an answer line may hold. A value read costs the agent many times
// its text (an empty array, three bytes, takes dozens), so the count bounds
// what an answer's structure may take beyond its text. The largest real
// answer by count, a snapshot of up to 3000 elements, holds about 65,000.
inline constexpr std::size_t kMaxAnswerValues = std::size_t{1} << 18;
// The longest base64 text of an image the worker puts into an answer: the
// rest of a screenshot's answer (id, size, media type) takes a few dozen
// bytes of the room left.
inline constexpr std::size_t kMaxImageText = kMaxAnswerBytes - (std::size_t{64} << 10);
// The base64 text of `bytes` bytes.
constexpr std::size_t base64_size(std::size_t bytes) noexcept { return (bytes + 2) / 3 * 4; }
static_assert(base64_size((3840 * 3 + 1) * std::size_t{2160} * 101 / 100) < kMaxImageText,
              "an incompressible screenshot of a 4K screen must fit into an answer");
// A size as messages give it: "48 MiB", "64 KiB" or "1000 bytes".
std::string size_text(std::size_t bytes);

// The selector of `find`: seven optional texts, written in this order and
// left out when absent.
//
// The records that hold texts have constructors, so they are not aggregates:
// g++ 12 corrupts aggregate temporaries that stand in a co_await expression
// (`co_await client::request(c, op::Type{"x"})`), and with a constructor the
// same code is safe.
struct Query {
  Query() = default;
  std::optional<std::string> role;
  std::optional<std::string> name;
  std::optional<std::string> text;
  std::optional<std::string> automation_id;  // "automationId"
  std::optional<std::string> class_name;     // "className"
  std::optional<std::string> ocr;
  std::optional<std::string> window;

  // Appends the query as a JSON object ("{}" when no field is present).
  void serialize(std::string& out) const;
  // Reads a query from an object (keys optional, null is absent, other keys
  // ignored) or an array (by position, at most seven). `duplicate_keys` are
  // the keys the object repeated, as the reader met them.
  static Result<Query, strict_json::ReadError> read(const Json& value, const std::vector<std::string>& duplicate_keys = {});

  friend bool operator==(const Query&, const Query&) = default;
};

// The sixteen operations, in protocol order (the index of each in `Op` is
// also its number on the wire).
namespace op {
struct Hello {
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct Apps {
  friend bool operator==(const Apps&, const Apps&) = default;
};
struct Open {
  Open() = default;
  explicit Open(std::string a, std::optional<std::string> c = std::nullopt,
                std::optional<std::vector<std::string>> al = std::nullopt)
      : app(std::move(a)), context(std::move(c)), allowed(std::move(al)) {}
  std::string app;
  std::optional<std::string> context;
  // The allow-list (desktop_apps) the app is started under: the worker
  // starts the app `app` resolves to only when the list allows its listed
  // name (desktop/app_names.hpp), and refuses with "desktop_apps of this
  // runner does not list {name}, which {app} names" otherwise. Absent: no
  // list (a local run, `desktop inspect`).
  std::optional<std::vector<std::string>> allowed;
  friend bool operator==(const Open&, const Open&) = default;
};
struct Close {
  friend bool operator==(const Close&, const Close&) = default;
};
struct Find {
  Find() = default;
  explicit Find(Query q) : query(std::move(q)) {}
  Query query;
  friend bool operator==(const Find&, const Find&) = default;
};
struct Windows {
  friend bool operator==(const Windows&, const Windows&) = default;
};
struct Click {
  std::uint32_t element = 0;
  std::uint32_t count = 1;
  friend bool operator==(const Click&, const Click&) = default;
};
struct ClickAt {
  double x = 0;
  double y = 0;
  std::uint32_t count = 1;
  friend bool operator==(const ClickAt&, const ClickAt&) = default;
};
struct Drag {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  friend bool operator==(const Drag&, const Drag&) = default;
};
struct Fill {
  Fill() = default;
  Fill(std::uint32_t e, std::string v) : element(e), value(std::move(v)) {}
  std::uint32_t element = 0;
  std::string value;
  friend bool operator==(const Fill&, const Fill&) = default;
};
struct Clear {
  std::uint32_t element = 0;
  friend bool operator==(const Clear&, const Clear&) = default;
};
struct Press {
  Press() = default;
  explicit Press(std::string k) : key(std::move(k)) {}
  std::string key;
  friend bool operator==(const Press&, const Press&) = default;
};
struct Type {
  Type() = default;
  explicit Type(std::string t) : text(std::move(t)) {}
  std::string text;
  friend bool operator==(const Type&, const Type&) = default;
};
struct Screenshot {
  std::optional<std::uint8_t> jpeg_quality;  // PNG when absent
  friend bool operator==(const Screenshot&, const Screenshot&) = default;
};
struct Snapshot {
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
struct ReadText {
  std::optional<std::uint32_t> element;  // the whole window when absent
  friend bool operator==(const ReadText&, const ReadText&) = default;
};
}  // namespace op

using Op = std::variant<op::Hello, op::Apps, op::Open, op::Close, op::Find, op::Windows, op::Click, op::ClickAt,
                        op::Drag, op::Fill, op::Clear, op::Press, op::Type, op::Screenshot, op::Snapshot,
                        op::ReadText>;

// The tags, in protocol order.
inline constexpr std::array<std::string_view, 16> kOpTags = {
    "hello", "apps",  "open",  "close", "find",  "windows",    "click",    "click_at",
    "drag",  "fill",  "clear", "press", "type",  "screenshot", "snapshot", "read_text"};

// The tag of an operation ("click_at").
std::string_view op_tag(const Op& op) noexcept;

// Reading the operation of a request from the keys of its object other than
// "id", in the order met (with the keys each value repeated when it is an
// object). Faults carry no position; Request::read places them.
struct StoredMember {
  std::string key;
  Json value;
  std::vector<std::string> duplicate_keys;
};
Result<Op, strict_json::ReadError> read_op(const std::vector<StoredMember>& members);

// One request line.
struct Request {
  std::uint64_t id = 0;
  Op op;

  // Appends the compact JSON text (no line end).
  void serialize(std::string& out) const;
  // Reads one request object at the reader's place. `id_seen` receives the
  // request's id as soon as it has been read, so that the answer to a line
  // refused later can still name it.
  static Result<Request, strict_json::ReadError> read(strict_json::Reader& reader, std::optional<std::uint64_t>* id_seen = nullptr);

  friend bool operator==(const Request&, const Request&) = default;
};

// A request line that could not be read: the reader's error and, when it
// could be read, the id the line carried.
struct RequestReadError {
  ReadError error;
  std::optional<std::uint64_t> id;
};

[[noreturn]] void throw_exception_from_error(const RequestReadError& e, const boost::source_location& loc);

// Reads a whole request line (without its line end): one object, nesting
// limited to 127 levels, only white space after it.
boost::system::result<Request, RequestReadError> read_request_line(std::string_view line);

// True for a line the worker skips without answering: empty, or nothing but
// Unicode white space (White_Space, so U+00A0 and U+3000 too) once decoded
// lossily (a byte that is not UTF-8 is U+FFFD, which is no white space).
bool is_blank_line(std::string_view line) noexcept;

// Why an operation did not succeed.
struct Failure {
  enum class Kind { fail, error };
  Kind kind = Kind::error;
  std::string message;

  Failure() = default;
  Failure(Kind k, std::string m) : kind(k), message(std::move(m)) {}
  static Failure fail(std::string m) { return Failure(Kind::fail, std::move(m)); }
  static Failure error(std::string m) { return Failure(Kind::error, std::move(m)); }

  // "fail" or "error".
  std::string_view kind_text() const noexcept { return kind == Kind::fail ? "fail" : "error"; }
  // Appends {"kind":..,"message":..}.
  void serialize(std::string& out) const;
  // Reads a failure object ("kind" and "message" in any order, other keys
  // skipped) or the array [kind, message].
  static Result<Failure, strict_json::ReadError> deserialize(strict_json::Reader& reader);

  friend bool operator==(const Failure&, const Failure&) = default;
};

[[noreturn]] void throw_exception_from_error(const Failure& f, const boost::source_location& loc);

// An answer line that could not be read: the reader's error and, when it
// could be read, the id the line named.
struct ResponseReadError {
  ReadError error;
  std::optional<std::uint64_t> id;
};

[[noreturn]] void throw_exception_from_error(const ResponseReadError& e, const boost::source_location& loc);

// One answer line.
struct Response {
  std::uint64_t id = 0;
  std::optional<Json> ok;       // the operation's value (written even when null)
  std::optional<Failure> err;  // why it failed

  // Appends the compact JSON text (no line end). Objects inside "ok" have
  // their keys in byte order.
  void serialize(std::string& out) const;
  // Reads one answer line (without its line end), of at most
  // kMaxAnswerValues values ("more than 262144 values at ...").
  static boost::system::result<Response, ResponseReadError> deserialize(std::string_view line);

  // The answer to a request line that could not be read: its id when the
  // line had a readable one (0 otherwise) and an error "unreadable request: {}".
  static Response unreadable(const RequestReadError& error);

  friend bool operator==(const Response&, const Response&) = default;
};

}  // namespace qn::desktop
