/*
 * Turns a spec document into its canonical TOML text and carries the source's comments along.
 * Comments are first collected from the source into maps keyed by Path; rendering then walks the
 * value tree and puts a comment back where its path is written. The Writer puts the plain lines of
 * a table before its sub-tables, with is_line and is_inline choosing between the two. Both sides
 * must build paths alike, element positions included, or a comment is dropped without notice.
 */
#include "spec/canonical.hpp"

#include <algorithm>
#include <cassert>
#include <fmt/format.h>

#include "core/lines.hpp"
#include "core/float_text.hpp"
#include "core/unicode_props.hpp"
#include "spec/toml_scan.hpp"

namespace qn::spec::canonical {
namespace {

// ---------------------------------------------------------------------------
// Collecting comments

// The comment lines of a piece of source text, appended to `out`.
void comment_lines(std::string_view text, std::vector<std::string>& out) {
  while (!text.empty()) {
    std::string_view line = qn::text::take_line(text);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = unicode::trim_white(line);
    if (!line.empty() && line.front() == '#') out.emplace_back(line);
  }
}

// Appends rather than replaces, because dotted keys can share a first key: in one table, the
// comments above a.b and a.c both land under a.
void add_before(SourceComments& c, const Path& path, std::string_view text) {
  std::vector<std::string> lines;
  comment_lines(text, lines);
  if (lines.empty()) return;
  auto& list = c.before[path];
  list.insert(list.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
}

}  // namespace

SourceComments collect_comments(std::string_view source) {
  SourceComments out;
  auto scanned = toml_scan::scan(source, true);
  if (!scanned) return out;
  // Element counts of the arrays of tables met so far, by resolved path.
  std::map<Path, std::size_t> arrays;
  Path table;  // the table the following key/value lines belong to
  for (const auto& item : scanned->items) {
    using Kind = toml_scan::Item::Kind;
    if (item.kind == Kind::KeyValue) {
      // Comments above a line go to its first key only, while the one at its end goes to the full
      // dotted path. For a.b = 1 under [spec] these are spec, a and spec, a, b.
      Path first = table;
      first.push_back(item.key.front());
      add_before(out, first, item.before);
      std::string_view after = unicode::trim_white(item.after);
      if (!after.empty() && after.front() == '#') {
        Path full = table;
        full.insert(full.end(), item.key.begin(), item.key.end());
        out.after[full] = std::string(after);
      }
      continue;
    }
    // A header: resolve each prefix that names an array of tables to its last element.
    Path resolved;
    // At a second [[spec.stages]] the count is 1, so the path becomes spec, stages, 1 and the
    // count 2. A later [spec.stages.selector] finds the count 2 and steps into element 2 - 1,
    // giving spec, stages, 1, selector. Counts are kept by resolved path, so an array nested in
    // another starts again at 0 for each outer element.
    for (std::size_t i = 0; i < item.key.size(); ++i) {
      resolved.push_back(item.key[i]);
      const bool last = i + 1 == item.key.size();
      auto it = arrays.find(resolved);
      if (last && item.kind == Kind::ArrayTable) {
        const std::size_t index = it == arrays.end() ? 0 : it->second;
        arrays[resolved] = index + 1;
        resolved.push_back(std::to_string(index));
      } else if (it != arrays.end()) {
        resolved.push_back(std::to_string(it->second - 1));
      }
    }
    add_before(out, resolved, item.before);
    table = std::move(resolved);
  }
  comment_lines(scanned->tail, out.tail);
  return out;
}

// ---------------------------------------------------------------------------
// Texts

std::string float_text(double value) { return float_text_general(value); }

// Escapes the quote, the backslash and control characters; other bytes pass unchanged, so UTF-8
// sequences stay whole. The short escapes use continue, which goes on with the for loop.
std::string basic_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\u{:04X}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F
      fmt::format_to(std::back_inserter(out), "\\u{:04X}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// Uses a multi-line literal string when the text has a line feed and can stand there unescaped.
// Literal strings have no escapes, so three quotes in a row, a quote at the end, which would run
// into the closing ones, or a control character other than tab and line feed forces the basic
// form. That includes a carriage return. back() is reached only after a line feed was found, so
// the text is not empty there.
std::string string_text(std::string_view text) {
  bool multiline = text.find('\n') != std::string_view::npos && text.find("'''") == std::string_view::npos &&
                   text.back() != '\'';
  for (std::size_t i = 0; multiline && i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) multiline = false;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      multiline = false;
  }
  // TOML drops the line break right after the opening quotes, so it does not become part of the
  // value.
  if (multiline) return fmt::format("'''\n{}'''", text);
  return basic_string(text);
}

// An empty key must be quoted to be valid, and a key that contains a dot, such as a.b, would read
// as two keys if it stood bare.
std::string key_text(std::string_view key) {
  bool bare = !key.empty();
  for (char c : key)
    bare = bare &&
           ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  return bare ? std::string(key) : basic_string(key);
}

namespace {

// Writes a value as it stands after an equals sign, calling itself for elements and entries.
// Entries keep the table's own order here; the key orders apply only where the Writer splits a
// table into lines. TOML has no null, so null becomes an empty string.
void append_value_text(std::string& out, const SpecValue& value) {
  struct V {
    std::string& out;
    void operator()(const SpecValue::Null&) const { out += "\"\""; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(const SpecNumber& n) const {
      if (const auto* u = n.as_unsigned())
        fmt::format_to(std::back_inserter(out), "{}", *u);
      else if (const auto* i = n.as_signed())
        fmt::format_to(std::back_inserter(out), "{}", *i);
      else
        out += float_text(std::get<double>(n.value));
    }
    void operator()(const std::string& s) const { out += string_text(s); }
    void operator()(const SpecArray& a) const {
      out.push_back('[');
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out += ", ";
        append_value_text(out, a[i]);
      }
      out.push_back(']');
    }
    void operator()(const SpecTable& t) const {
      if (t.empty()) {
        out += "{}";
        return;
      }
      out += "{ ";
      bool first = true;
      for (const auto& e : t) {
        if (!first) out += ", ";
        first = false;
        out += key_text(e.key);
        out += " = ";
        append_value_text(out, e.value);
      }
      out += " }";
    }
  };
  std::visit(V{out}, value.variant());
}

}  // namespace

std::string value_text(const SpecValue& value) {
  std::string out;
  append_value_text(out, value);
  return out;
}

// ---------------------------------------------------------------------------
// Rendering

namespace {

// Keys whose table is written inline whatever its size or depth. The rule goes by the key alone,
// and it also keeps arrays of tables under these keys on the entry's line.
constexpr std::string_view kAlwaysInline[] = {"anyHost", "among",       "appliesTo", "browser",  "constraints",
                                              "grant",   "heartbeat",   "label",     "labels",   "matchLabels",
                                              "selector", "usableBy",   "viewport"};
constexpr std::string_view kNestedTableKeys[] = {"tags", "output", "options"};

bool contains(const auto& list, std::string_view key) {
  return std::find(std::begin(list), std::end(list), key) != std::end(list);
}

bool is_always_inline(std::string_view key) { return contains(kAlwaysInline, key); }

bool is_plain_table(const SpecValue& v) {
  const SpecTable* t = v.as_table();
  return t && !t->contains("secretRef");
}

// A non-empty array whose elements are all tables without secretRef.
bool is_table_array(const SpecValue& v) {
  // The empty check matters: all_of holds for an empty array, which would then be deferred and,
  // having no element to write, vanish from the text.
  const SpecArray* a = v.as_array();
  return a && !a->empty() && std::all_of(a->begin(), a->end(), is_plain_table);
}

using KeyOrder = std::vector<std::string_view>;

const KeyOrder kMetadataOrder = {"name", "owner", "description", "labels"};
const KeyOrder kStageOrder = {"name", "selector", "bakeTime"};

// The lists are static, so the pointer the Writer is given stays valid.
const KeyOrder& spec_order(SpecKind kind) {
  static const KeyOrder layer = {"precedence", "agentKind", "agentVersions", "bundles",
                                 "routes",     "selector",  "tags",          "instances"};
  static const KeyOrder bundle = {"agentKind", "instances"};
  static const KeyOrder route = {"agentKind", "usableBy", "output"};
  static const KeyOrder secret = {"minAssurance", "grant", "constraints"};
  static const KeyOrder journey = {"interval", "timeout",  "selector", "browser",
                                   "desktop",  "evidence", "secrets",  "script"};
  static const KeyOrder rollout = {"appliesTo", "stages", "guardrails"};
  static const KeyOrder approval = {"anyHost"};
  static const KeyOrder settings = {"renderLevel",    "watchInterval",  "pollTimeout",     "heartbeat",
                                    "status",         "metricLabels",   "failedRunsKept",  "passedRunsKept",
                                    "statusEvents",   "agentLogs",      "secretDeliveries", "artifactsUnreferenced",
                                    "defaultModel",   "promptAddendum"};
  static const KeyOrder placement = {"among", "count", "spread", "label", "grace"};
  switch (kind) {
    case SpecKind::Layer: return layer;
    case SpecKind::Bundle: return bundle;
    case SpecKind::Route: return route;
    case SpecKind::Secret: return secret;
    case SpecKind::Journey: return journey;
    case SpecKind::RolloutPolicy: return rollout;
    case SpecKind::ApprovalPolicy: return approval;
    case SpecKind::Settings: return settings;
    case SpecKind::Placement: return placement;
  }
  return layer;
}

// Whether the entry k = v of a table is written as a line (not deferred).
bool is_line(std::string_view key, const SpecValue& v, bool nested) {
  if (is_table_array(v) && !is_always_inline(key) && key != "matchExpressions") return false;
  if (const SpecTable* t = v.as_table(); t && !is_inline(key, *t, nested)) return false;
  return true;
}

// Tells whether a table needs its own header. It must be asked with the same nested flag that
// table() then gets, or lines could end up under the header before them.
bool any_line(const SpecTable& t, bool nested) {
  return std::any_of(t.begin(), t.end(), [&](const SpecEntry& e) { return is_line(e.key, e.value, nested); });
}

class Writer {
 public:
  explicit Writer(const SourceComments& c) : c_(c) {}

  std::string& out() { return out_; }

  // Puts a blank line before a block, but none at the start of the text and no second one where a
  // blank line already ends it.
  void separate() {
    if (!out_.empty() && !(out_.size() >= 2 && out_[out_.size() - 1] == '\n' && out_[out_.size() - 2] == '\n'))
      out_.push_back('\n');
  }

  void before(const Path& path) {
    auto it = c_.before.find(path);
    if (it == c_.before.end()) return;
    for (const auto& line : it->second) {
      out_ += line;
      out_.push_back('\n');
    }
  }

  void header(const Path& path, bool array) {
    out_ += array ? "[[" : "[";
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (i) out_.push_back('.');
      out_ += key_text(path[i]);
    }
    out_ += array ? "]]\n" : "]\n";
  }

  void entry(const Path& path, std::string_view key, const SpecValue& value) {
    before(path);
    out_ += key_text(key);
    out_ += " = ";
    append_value_text(out_, value);
    if (auto it = c_.after.find(path); it != c_.after.end()) {
      out_ += "  ";
      out_ += it->second;
    }
    out_.push_back('\n');
  }

  // Writes one table in two passes. Lines come first because in TOML the entries after a
  // sub-table's header belong to that sub-table. The two paths differ in array elements: in the
  // second stage header_path is spec, stages and comment_path is spec, stages, 1. Each push has
  // its pop, so the caller gets both paths back unchanged.
  void table(Path& header_path, Path& comment_path, const SpecTable& t, const KeyOrder* order, bool nested) {
    // Keys of the order list first, then the rest in byte order.
    std::vector<const SpecEntry*> keys;
    keys.reserve(t.size());
    if (order) {
      for (std::string_view k : *order)
        for (const auto& e : t)
          if (e.key == k) keys.push_back(&e);
    }
    for (const auto& e : t)
      if (!order || !contains(*order, e.key)) keys.push_back(&e);

    std::vector<const SpecEntry*> deferred;
    for (const SpecEntry* e : keys) {
      if (is_line(e->key, e->value, nested)) {
        comment_path.push_back(e->key);
        entry(comment_path, e->key, e->value);
        comment_path.pop_back();
      } else {
        deferred.push_back(e);
      }
    }
    for (const SpecEntry* e : deferred) {
      // Once set, the flag stays set for the whole subtree. The entry itself was judged with the
      // parent's flag, so a non-empty tags table directly under spec is still deferred.
      const bool nested2 = nested || contains(kNestedTableKeys, e->key);
      header_path.push_back(e->key);
      comment_path.push_back(e->key);
      if (const SpecArray* a = e->value.as_array()) {
        const KeyOrder* element_order = e->key == "stages" ? &kStageOrder : nullptr;
        for (std::size_t i = 0; i < a->size(); ++i) {
          comment_path.push_back(std::to_string(i));
          separate();
          before(comment_path);
          header(header_path, true);
          table(header_path, comment_path, *(*a)[i].as_table(), element_order, nested2);
          comment_path.pop_back();
        }
      } else {
        const SpecTable& sub = *e->value.as_table();
        // With no line of its own the table needs no header, because the headers of its sub-tables
        // create it. It cannot be empty, since an empty table is a line, so at least one such
        // header follows. Its comments are written either way.
        if (any_line(sub, nested2)) {
          separate();
          before(comment_path);
          header(header_path, false);
        } else {
          before(comment_path);
        }
        table(header_path, comment_path, sub, nullptr, nested2);
      }
      header_path.pop_back();
      comment_path.pop_back();
    }
  }

 private:
  const SourceComments& c_;
  std::string out_;
};

}  // namespace

// Chooses between an inline table and a sub-table. Outside tags, output and options, only the
// fixed keys, secret references and empty tables are inline. Inside them a table is also inline if
// it holds no plain table, not even an empty one, and no array of tables, has at most 4 entries
// and takes at most 80 bytes; { a = 1 } takes 9.
bool is_inline(std::string_view key, const SpecTable& t, bool nested) {
  if (is_always_inline(key)) return true;
  if (t.contains("secretRef")) return true;
  if (t.empty()) return true;
  if (!nested) return false;
  for (const auto& e : t)
    if (is_plain_table(e.value) || is_table_array(e.value)) return false;
  if (t.size() > 4) return false;
  std::string text;
  append_value_text(text, SpecValue(t));
  return text.size() <= 80;
}

// Writes apiVersion and kind before any header, since a key after a header would belong to that
// header's table. A value that is no table trips the assert in debug builds and gives an empty
// text otherwise.
std::string render_document(const SpecValue& document, SpecKind kind, const SourceComments& comments) {
  const SpecTable* doc = document.as_table();
  assert(doc && "a document value is a table");
  Writer w(comments);
  if (!doc) return {};
  if (const SpecValue* v = doc->find("apiVersion")) w.entry({"apiVersion"}, "apiVersion", *v);
  if (const SpecValue* v = doc->find("kind")) w.entry({"kind"}, "kind", *v);
  if (const SpecValue* v = doc->find("metadata"); v && v->is_table()) {
    Path path{"metadata"};
    Path comment_path{"metadata"};
    w.separate();
    w.before(path);
    w.out() += "[metadata]\n";
    w.table(path, comment_path, *v->as_table(), &kMetadataOrder, false);
  }
  if (const SpecValue* v = doc->find("spec"); v && v->is_table()) {
    const SpecTable& spec = *v->as_table();
    Path path{"spec"};
    Path comment_path{"spec"};
    w.separate();
    w.before(path);
    // An empty spec keeps its header, as no sub-table would bring it into being.
    if (spec.empty() || any_line(spec, false)) w.out() += "[spec]\n";
    w.table(path, comment_path, spec, &spec_order(kind), false);
  }
  if (!comments.tail.empty()) {
    w.separate();
    for (const auto& line : comments.tail) {
      w.out() += line;
      w.out().push_back('\n');
    }
  }
  return std::move(w.out());
}

}  // namespace qn::spec::canonical
