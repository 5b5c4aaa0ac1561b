#include "agent/file_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "core/float_text.hpp"
#include "core/utf8.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"
#include "spec/toml_scan.hpp"

namespace qn::agent {

qn::Result<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t limit) {
  const qn::platform::UniqueFd fd = qn::platform::open_fd(AT_FDCWD, path.c_str(), O_RDONLY);
  if (!fd) return qn::platform::last_os_error();
  std::string bytes;
  char chunk[65536];
  // At most one byte beyond the limit is read: that byte is enough to know the
  // text is too long, and a stream without end (a device, a pipe) ends here.
  const std::size_t wanted = limit == SIZE_MAX ? SIZE_MAX : limit + 1;
  while (bytes.size() < wanted) {
    const std::size_t ask = std::min<std::size_t>(sizeof chunk, wanted - bytes.size());
    const ssize_t n = ::read(fd.get(), chunk, ask);
    if (n < 0) {
      if (errno == EINTR) continue;
      return qn::platform::last_os_error();
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  if (bytes.size() > limit) {
    // A regular file's size is known; a stream's is not.
    struct stat st {};
    const bool sized = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > limit;
    if (sized) return qn::make_error(fmt::format("file is {} bytes, the limit is {}", st.st_size, limit));
    return qn::make_error(fmt::format("file is more than {} bytes, the limit is {}", limit, limit));
  }
  return qn::Result<std::string>(boost::system::in_place_value, std::move(bytes));
}

qn::Result<std::string> read_file_utf8(const std::filesystem::path& path, std::size_t limit) {
  auto bytes = read_file_bytes(path, limit);
  if (!bytes) return bytes.error();
  if (!qn::utf8::is_valid(*bytes)) return qn::make_error(std::string(kNotUtf8));
  return qn::Result<std::string>(boost::system::in_place_value, std::move(*bytes));
}

namespace {

// Nesting beyond this is refused before the TOML reader recurses into it.
constexpr std::size_t kDepthGuard = 128;

struct Place {
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // 1-based, in characters
  std::size_t end_column = 0;  // exclusive, same line; 0 when unknown
};

Place place_of(const toml::source_region& r) {
  Place p{r.begin.line, r.begin.column, 0};
  if (r.end.line == r.begin.line && r.end.column > r.begin.column) p.end_column = r.end.column;
  return p;
}

// The line `n` (1-based) of `text`, without its line end.
std::string_view line_of(std::string_view text, std::size_t n) {
  std::size_t start = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  auto end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view line = text.substr(start, end - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// ---- lines an error never quotes -------------------------------------------
//
// An error quotes the offending line of the file, but never a line that may
// hold a token: agent.toml may carry the enrollment token itself, and the
// file is read (and may be refused) before the agent knows any token to
// mask. Hidden are the lines of a key whose name speaks of a token (the path
// key enrollment_token_file aside), from the key to the end of its value
// when that spans lines (a multi-line string, an array), and any line whose
// key part names a token whatever the reading of the lines before it made of
// it. The text is read leniently, since it may be what the TOML reader has
// refused: a value that does not end hides every line to the end.

constexpr std::string_view kTokenFileKey = "enrollment_token_file";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A key as written (bare, quoted or dotted) that speaks of a token.
bool token_key(std::string_view key) {
  std::string k = ascii_lower(trim_blanks(key));
  if (k == kTokenFileKey || k == "\"enrollment_token_file\"" || k == "'enrollment_token_file'") return false;
  return k.find("token") != std::string::npos;
}

// Reads a TOML text leniently, statement by statement, and marks the lines
// of the values of token keys.
class TokenLines {
 public:
  explicit TokenLines(std::string_view text) : text_(text), hidden_(2, false) {
    scan();
    // Every line whose key part (the text before its first "=", or the whole
    // line when it has none) names a token.
    std::size_t n = 1;
    for (std::size_t start = 0; start <= text_.size(); ++n) {
      std::size_t end = text_.find('\n', start);
      if (end == std::string_view::npos) end = text_.size();
      const std::string_view line = text_.substr(start, end - start);
      if (token_key(line.substr(0, line.find('=')))) hide(n, n);
      start = end + 1;
    }
  }

  bool hidden(std::size_t line) const { return line < hidden_.size() && hidden_[line]; }

 private:
  void hide(std::size_t from, std::size_t to) {
    if (hidden_.size() <= to) hidden_.resize(to + 1, false);
    for (std::size_t l = from; l <= to; ++l) hidden_[l] = true;
  }

  int at(std::size_t i) const { return i < text_.size() ? static_cast<unsigned char>(text_[i]) : -1; }

  // The line of byte `i` (1-based), counted from the text's start.
  std::size_t line_at(std::size_t i) const {
    std::size_t n = 1;
    for (std::size_t k = 0; k < i && k < text_.size(); ++k) n += text_[k] == '\n' ? 1 : 0;
    return n;
  }

  std::size_t end_of_line(std::size_t i) const {
    const std::size_t nl = text_.find('\n', i);
    return nl == std::string_view::npos ? text_.size() : nl;
  }

  // Past a string that starts at `i` (its quote); a single-line string ends
  // at its line's end at the latest, a multi-line one at the text's end.
  std::size_t skip_string(std::size_t i) const {
    const char quote = text_[i];
    const bool basic = quote == '"';
    if (text_.substr(i, 3) == std::string(3, quote)) {
      const std::string close(3, quote);
      for (std::size_t k = i + 3; k < text_.size(); ++k) {
        if (basic && text_[k] == '\\') {
          ++k;
          continue;
        }
        if (text_.substr(k, 3) == close) {
          k += 3;
          while (at(k) == quote) ++k;  // up to two quotes may end the content
          return k;
        }
      }
      return text_.size();
    }
    for (std::size_t k = i + 1; k < text_.size(); ++k) {
      if (text_[k] == '\n') return k;
      if (basic && text_[k] == '\\') {
        ++k;
        continue;
      }
      if (text_[k] == quote) return k + 1;
    }
    return text_.size();
  }

  // Past the value that starts at `i`.
  std::size_t skip_value(std::size_t i) const {
    const int c = at(i);
    if (c == '"' || c == '\'') return skip_string(i);
    if (c == '[' || c == '{') {
      int depth = 0;
      for (std::size_t k = i; k < text_.size();) {
        const char ch = text_[k];
        if (ch == '"' || ch == '\'') {
          k = skip_string(k);
        } else if (ch == '#') {
          k = end_of_line(k);
        } else {
          if (ch == '[' || ch == '{') ++depth;
          if ((ch == ']' || ch == '}') && --depth == 0) return k + 1;
          ++k;
        }
      }
      return text_.size();
    }
    std::size_t k = i;
    while (k < text_.size() && text_[k] != '\n' && text_[k] != '#') ++k;
    return k;
  }

  void scan() {
    std::size_t i = 0;
    while (i < text_.size()) {
      const char c = text_[i];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i;
        continue;
      }
      if (c == '#' || c == '[') {  // a comment, a table header
        i = end_of_line(i);
        continue;
      }
      // A key up to its "=", with quoted parts read whole.
      const std::size_t key_start = i;
      std::size_t k = i;
      while (k < text_.size() && text_[k] != '=' && text_[k] != '\n') {
        k = (text_[k] == '"' || text_[k] == '\'') ? skip_string(k) : k + 1;
      }
      if (at(k) != '=') {
        i = end_of_line(k);
        continue;
      }
      const bool token = token_key(text_.substr(key_start, k - key_start));
      std::size_t v = k + 1;
      while (at(v) == ' ' || at(v) == '\t') ++v;
      const std::size_t end = skip_value(v);
      if (token) hide(line_at(key_start), line_at(end > key_start ? end - 1 : end));
      i = end_of_line(end);
    }
  }

  std::string_view text_;
  std::vector<bool> hidden_;  // by line number
};

std::string reader_message(std::string_view text, Place p, std::string_view complaint) {
  const std::string number = fmt::format("{}", p.line);
  const std::string gutter(number.size(), ' ');
  if (TokenLines(text).hidden(p.line)) {
    std::string out = fmt::format("TOML parse error at line {}, column {}\n", p.line, p.column);
    out += fmt::format("{} |\n", gutter);
    out += fmt::format("{} | (not shown: the line may hold a token)\n", number);
    out += fmt::format("{} |\n", gutter);
    out += complaint;
    return out;
  }
  const std::string_view line = line_of(text, p.line);
  const std::size_t length = char_count(line);
  std::size_t width = 1;
  if (p.end_column > p.column) width = p.end_column - p.column;
  if (p.column <= length && p.column + width - 1 > length) width = length - p.column + 1;
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", p.line, p.column);
  out += fmt::format("{} |\n", gutter);
  out += fmt::format("{} | {}\n", number, line);
  out += fmt::format("{} | {}{}\n", gutter, std::string(p.column > 0 ? p.column - 1 : 0, ' '), std::string(width, '^'));
  out += complaint;
  return out;
}

// The found value as the type complaint names it.
std::string found(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: {
      std::string s = "string \"";
      for (char c : node.as_string()->get()) {
        switch (c) {
          case '"': s += "\\\""; break;
          case '\\': s += "\\\\"; break;
          case '\n': s += "\\n"; break;
          case '\r': s += "\\r"; break;
          case '\t': s += "\\t"; break;
          default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
              s += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
            } else {
              s += c;
            }
        }
      }
      return s + "\"";
    }
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", qn::float_text_point(node.as_floating_point()->get()));
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get() ? "true" : "false");
    case toml::node_type::array:
      return "sequence";
    default:
      // Tables and every date and time kind are read as maps.
      return "map";
  }
}

std::string type_complaint(const toml::node& node, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found(node), expected);
}

enum class Kind { text, path, flag, number, list };

Kind kind_of(int field) {
  switch (field) {
    case 1: case 2: case 14: return Kind::text;
    case 3: case 4: case 5: case 9: case 10: case 11: return Kind::path;
    case 6: case 15: return Kind::list;
    case 7: case 12: return Kind::flag;
    default: return Kind::number;
  }
}

}  // namespace

const std::vector<std::string_view>& FileConfig::keys() {
  static const std::vector<std::string_view> k = {
      "server_url", "enrollment_token", "enrollment_token_file", "state_dir", "chromium",
      "chromium_args", "no_sandbox", "concurrency", "client_cert", "client_key",
      "ca_cert", "explore", "explore_sessions", "desktop_user", "desktop_apps"};
  return k;
}

boost::system::result<int, std::string> FileConfig::field_from_key(std::string_view key) {
  const auto& k = keys();
  for (std::size_t i = 0; i < k.size(); ++i) {
    if (k[i] == key) return static_cast<int>(i + 1);
  }
  std::string expected;
  for (std::size_t i = 0; i < k.size(); ++i) {
    if (i > 0) expected += ", ";
    expected += fmt::format("`{}`", k[i]);
  }
  return boost::system::result<int, std::string>(
      boost::system::in_place_error, fmt::format("unknown field `{}`, expected one of {}", key, expected));
}

qn::Result<FileConfig> FileConfig::from_toml(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (auto scanned = qn::spec::toml_scan::scan(text, false); scanned && scanned->max_depth > kDepthGuard) {
    return qn::make_error(reader_message(text, Place{1, 1, 0}, fmt::format("nesting deeper than {}", kDepthGuard)));
  }
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    Place p = place_of(e.source());
    if (p.line == 0) p.line = 1;
    if (p.column == 0) p.column = 1;
    p.end_column = 0;
    return qn::make_error(reader_message(text, p, e.description()));
  } catch (const std::exception& e) {
    return qn::make_error(reader_message(text, Place{1, 1, 0}, e.what()));
  }

  // The table is ordered by name; walk it in document order so that the
  // first complaint is the first place in the file.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (auto&& [k, v] : root) entries.emplace_back(&k, &v);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });

  FileConfig cfg;
  for (const auto& [key, node] : entries) {
    auto field = field_from_key(key->str());
    if (!field) return qn::make_error(reader_message(text, place_of(key->source()), field.error()));
    const int f = *field;
    const auto value_error = [&](const toml::node& at, std::string complaint) {
      return qn::make_error(reader_message(text, place_of(at.source()), complaint));
    };
    switch (kind_of(f)) {
      case Kind::text:
      case Kind::path: {
        const auto* s = node->as_string();
        if (s == nullptr) return value_error(*node, type_complaint(*node, kind_of(f) == Kind::text ? "a string" : "path string"));
        const std::string& v = s->get();
        switch (f) {
          case 1: cfg.server_url = v; break;
          case 2: cfg.enrollment_token = v; break;
          case 3: cfg.enrollment_token_file = std::filesystem::path(v); break;
          case 4: cfg.state_dir = std::filesystem::path(v); break;
          case 5: cfg.chromium = std::filesystem::path(v); break;
          case 9: cfg.client_cert = std::filesystem::path(v); break;
          case 10: cfg.client_key = std::filesystem::path(v); break;
          case 11: cfg.ca_cert = std::filesystem::path(v); break;
          case 14: cfg.desktop_user = v; break;
          default: break;
        }
        break;
      }
      case Kind::flag: {
        const auto* b = node->as_boolean();
        if (b == nullptr) return value_error(*node, type_complaint(*node, "a boolean"));
        (f == 7 ? cfg.no_sandbox : cfg.explore) = b->get();
        break;
      }
      case Kind::number: {
        const auto* i = node->as_integer();
        if (i == nullptr) return value_error(*node, type_complaint(*node, "u32"));
        const std::int64_t v = i->get();
        if (v < 0 || v > 0xFFFFFFFFll) {
          return value_error(*node, fmt::format("invalid value: integer `{}`, expected u32", v));
        }
        (f == 8 ? cfg.concurrency : cfg.explore_sessions) = static_cast<std::uint32_t>(v);
        break;
      }
      case Kind::list: {
        const auto* a = node->as_array();
        if (a == nullptr) return value_error(*node, type_complaint(*node, "a sequence"));
        std::vector<std::string> items;
        for (const toml::node& item : *a) {
          const auto* s = item.as_string();
          if (s == nullptr) return value_error(item, type_complaint(item, "a string"));
          items.push_back(s->get());
        }
        (f == 6 ? cfg.chromium_args : cfg.desktop_apps) = std::move(items);
        break;
      }
    }
  }
  return cfg;
}

qn::Result<FileConfig> read_file_config(const std::filesystem::path& path) {
  const std::string shown = qn::utf8::lossy(path.string());
  auto text = read_file_utf8(path);
  if (!text) return qn::make_error(fmt::format("{}: {}", shown, text.error().message));
  auto cfg = FileConfig::from_toml(*text);
  if (!cfg) return qn::make_error(fmt::format("{}: {}", shown, cfg.error().message));
  return std::move(*cfg);
}

}  // namespace qn::agent
