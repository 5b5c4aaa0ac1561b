/*
 * Reads label selectors from the value tree into LabelSelector and writes them back. read_selector
 * walks the table, passes the items of an expression through read_values to make them texts, and
 * hands key, operator and texts to read_operator, which builds the typed MatchOperator.
 * selector_to_value goes the other way by asking the operator for its name and values. Reading
 * stops at the first fault, and glob patterns are compiled on the way in, so a selector that was
 * read holds compiled patterns.
 */
#include "spec/label_selector.hpp"

#include <fmt/format.h>

#include "core/quoted.hpp"

namespace qn::spec {

// The table is indexed by the variant's position, In being 0 and Lt 7, so its order must follow
// the order of the alternatives in MatchOperator::op. Moving one without the other would write a
// wrong operator name.
std::string_view MatchOperator::name() const noexcept {
  static constexpr std::string_view names[] = {"In",   "NotIn",   "Exists", "DoesNotExist",
                                               "Glob", "NotGlob", "Gt",     "Lt"};
  return names[op.index()];
}

// Gives back the texts that read_operator would take to build the same operator. Globs return
// their source text, since the compiled tokens no longer show the spelling: "a**" and "a*" have
// equal tokens.
std::vector<std::string> MatchOperator::values() const {
  struct V {
    std::vector<std::string> operator()(const In& x) const { return x.values; }
    std::vector<std::string> operator()(const NotIn& x) const { return x.values; }
    std::vector<std::string> operator()(const Exists&) const { return {}; }
    std::vector<std::string> operator()(const DoesNotExist&) const { return {}; }
    std::vector<std::string> operator()(const Glob& x) const { return sources(x.patterns); }
    std::vector<std::string> operator()(const NotGlob& x) const { return sources(x.patterns); }
    std::vector<std::string> operator()(const Gt& x) const { return {x.value}; }
    std::vector<std::string> operator()(const Lt& x) const { return {x.value}; }
    static std::vector<std::string> sources(const std::vector<GlobPattern>& ps) {
      std::vector<std::string> out;
      out.reserve(ps.size());
      for (const auto& p : ps) out.push_back(p.source);
      return out;
    }
  };
  return std::visit(V{}, op);
}

namespace selector {
namespace {

// Checks the form only: an optional minus and at least one digit. "-" and "+5" fail, and a number
// of great length passes, because the text is kept as text and not converted here.
bool is_integer_text(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

Error invalid_key(std::string_view key) { return make_error(fmt::format("invalid label key {}", quoted(key))); }

}  // namespace

bool is_label_key(std::string_view key) noexcept {
  // The front and back tests below need a non-empty key, so the length is checked first. A key of
  // one character is both front and back and passes if it is a letter or digit.
  if (key.empty() || key.size() > 128) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(key.front()) || !alnum(key.back())) return false;
  for (char c : key)
    if (!alnum(c) && c != '-' && c != '.' && c != '/' && c != '_') return false;
  return true;
}

Result<void> check_label_key(std::string_view key) {
  if (!is_label_key(key)) return invalid_key(key);
  return {};
}

// An integer becomes decimal text, so 10 and "10" give the same value. The unsigned form is tried
// first and the signed one serves integers that have none, such as -3. A float, a boolean or a
// nested value fails the whole list.
Result<std::vector<std::string>> read_values(const SpecArray& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    if (const auto* s = item.as_string()) {
      out.push_back(*s);
    } else if (const auto* n = item.as_number(); n && n->is_integer()) {
      if (const auto* u = n->as_unsigned())
        out.push_back(fmt::format("{}", *u));
      else
        out.push_back(fmt::format("{}", *n->as_signed()));
    } else {
      return make_error("values must be strings");
    }
  }
  return out;
}

// The operator and its values are checked before the key, so an expression with both an unknown
// operator and a bad key reports the operator. The values are moved into the result, which happens
// only after the check for that operator has passed.
Result<MatchExpression> read_operator(std::string_view key, std::string_view op,
                                      std::vector<std::string> values) {
  MatchOperator result;
  auto needs_values = [&]() -> Result<void> {
    if (values.empty()) return make_error(fmt::format("operator {} needs at least one value", op));
    return {};
  };
  auto takes_none = [&]() -> Result<void> {
    if (!values.empty()) return make_error(fmt::format("operator {} takes no values", op));
    return {};
  };
  auto one_integer = [&]() -> Result<void> {
    if (values.size() != 1 || !is_integer_text(values.front()))
      return make_error(fmt::format("operator {} needs exactly one integer value", op));
    return {};
  };
  if (op == "In" || op == "NotIn") {
    if (auto r = needs_values(); !r) return r.error();
    if (op == "In")
      result.op = MatchOperator::In{std::move(values)};
    else
      result.op = MatchOperator::NotIn{std::move(values)};
  } else if (op == "Exists" || op == "DoesNotExist") {
    if (auto r = takes_none(); !r) return r.error();
    if (op == "Exists")
      result.op = MatchOperator::Exists{};
    else
      result.op = MatchOperator::DoesNotExist{};
  } else if (op == "Glob" || op == "NotGlob") {
    if (auto r = needs_values(); !r) return r.error();
    auto patterns = compile_glob_values(values);
    if (!patterns) return patterns.error();
    if (op == "Glob")
      result.op = MatchOperator::Glob{std::move(*patterns)};
    else
      result.op = MatchOperator::NotGlob{std::move(*patterns)};
  } else if (op == "Gt" || op == "Lt") {
    if (auto r = one_integer(); !r) return r.error();
    if (op == "Gt")
      result.op = MatchOperator::Gt{std::move(values.front())};
    else
      result.op = MatchOperator::Lt{std::move(values.front())};
  } else {
    return make_error(fmt::format("unknown operator {}", quoted(op)));
  }
  if (!is_label_key(key)) return invalid_key(key);
  return MatchExpression{std::string(key), std::move(result)};
}

// Faults are met in the table's own order and the first one ends the read. An empty table is
// accepted and gives the empty selector.
Result<LabelSelector> read_selector(const SpecValue& value) {
  const SpecTable* table = value.as_table();
  if (!table) return make_error("selector must be a table");
  LabelSelector out;
  for (const auto& [key, v] : *table) {
    if (key == "matchExpressions") {
      const SpecArray* items = v.as_array();
      if (!items) return make_error("matchExpressions must be an array");
      for (const auto& item : *items) {
        const SpecTable* expr = item.as_table();
        if (!expr) return make_error("expression must be a table");
        // Unknown fields are looked for before missing ones, so a misspelt "operater" is named as
        // unknown and not reported as a missing operator.
        for (const auto& e : *expr)
          if (e.key != "key" && e.key != "operator" && e.key != "values")
            return make_error(fmt::format("unknown expression field {}", quoted(e.key)));
        const SpecValue* k = expr->find("key");
        if (!k || !k->is_string()) return make_error("expression needs key");
        const SpecValue* op = expr->find("operator");
        if (!op || !op->is_string()) return make_error("expression needs operator");
        // A missing "values" stays an empty list and read_operator judges it: Exists accepts that,
        // In answers "operator In needs at least one value".
        std::vector<std::string> values;
        if (const SpecValue* vs = expr->find("values")) {
          const SpecArray* arr = vs->as_array();
          if (!arr) return make_error("values must be an array");
          auto read = read_values(*arr);
          if (!read) return read.error();
          values = std::move(*read);
        }
        auto e = read_operator(*k->as_string(), *op->as_string(), std::move(values));
        if (!e) return e.error();
        out.match_expressions.push_back(std::move(*e));
      }
    } else if (key == "matchLabels") {
      const SpecTable* labels = v.as_table();
      if (!labels) return make_error("matchLabels must be a table");
      for (const auto& [lk, lv] : *labels) {
        if (!is_label_key(lk)) return invalid_key(lk);
        const std::string* s = lv.as_string();
        if (!s) return make_error(fmt::format("matchLabels.{} must be a string", lk));
        out.match_labels.emplace(lk, *s);
      }
    } else {
      return make_error(fmt::format("unknown selector field {}", quoted(key)));
    }
  }
  return out;
}

// Writes the form that read_selector accepts. The empty selector becomes an empty table, so the
// caller can still store the key with a value.
SpecValue selector_to_value(const LabelSelector& selector) {
  SpecTable t;
  if (!selector.match_labels.empty()) {
    SpecTable labels;
    for (const auto& [k, v] : selector.match_labels) labels.append_sorted(k, SpecValue(v));
    t.set("matchLabels", SpecValue(std::move(labels)));
  }
  if (!selector.match_expressions.empty()) {
    SpecArray exprs;
    exprs.reserve(selector.match_expressions.size());
    for (const auto& e : selector.match_expressions) {
      SpecTable et;
      et.set("key", SpecValue(e.key));
      et.set("operator", SpecValue(std::string(e.op.name())));
      auto values = e.op.values();
      // Exists and DoesNotExist have no values, so the key is left out for them.
      if (!values.empty()) {
        SpecArray arr;
        arr.reserve(values.size());
        for (auto& v : values) arr.emplace_back(std::move(v));
        et.set("values", SpecValue(std::move(arr)));
      }
      exprs.emplace_back(std::move(et));
    }
    t.set("matchExpressions", SpecValue(std::move(exprs)));
  }
  return SpecValue(std::move(t));
}

}  // namespace selector
}  // namespace qn::spec
