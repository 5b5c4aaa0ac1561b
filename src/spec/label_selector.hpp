#pragma once
// Label selectors of spec documents: matchLabels and matchExpressions, read
// from and written back to the value tree, and the label key rule.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "spec/glob.hpp"
#include "spec/types.hpp"

namespace qn::spec {

// The operator of a match expression with the values it holds.
struct MatchOperator {
  struct In { std::vector<std::string> values; friend bool operator==(const In&, const In&) = default; };
  struct NotIn { std::vector<std::string> values; friend bool operator==(const NotIn&, const NotIn&) = default; };
  struct Exists { friend bool operator==(const Exists&, const Exists&) = default; };
  struct DoesNotExist { friend bool operator==(const DoesNotExist&, const DoesNotExist&) = default; };
  struct Glob { std::vector<GlobPattern> patterns; friend bool operator==(const Glob&, const Glob&) = default; };
  struct NotGlob { std::vector<GlobPattern> patterns; friend bool operator==(const NotGlob&, const NotGlob&) = default; };
  struct Gt { std::string value; friend bool operator==(const Gt&, const Gt&) = default; };
  struct Lt { std::string value; friend bool operator==(const Lt&, const Lt&) = default; };

  std::variant<In, NotIn, Exists, DoesNotExist, Glob, NotGlob, Gt, Lt> op;

  // The variant's name: In, NotIn, Exists, DoesNotExist, Glob, NotGlob, Gt, Lt.
  std::string_view name() const noexcept;
  // The value texts as written (pattern sources for Glob and NotGlob).
  std::vector<std::string> values() const;

  friend bool operator==(const MatchOperator&, const MatchOperator&) = default;
};

struct MatchExpression {
  std::string key;
  MatchOperator op;
  friend bool operator==(const MatchExpression&, const MatchExpression&) = default;
};

// A set of hosts named by their labels; empty selects every host.
struct LabelSelector {
  std::map<std::string, std::string> match_labels;  // byte order of keys
  std::vector<MatchExpression> match_expressions;

  bool empty() const noexcept { return match_labels.empty() && match_expressions.empty(); }
  friend bool operator==(const LabelSelector&, const LabelSelector&) = default;
};

namespace selector {

// Reads and checks a whole selector; the error text carries no field path.
Result<LabelSelector> read_selector(const SpecValue& value);

// The value texts of an expression: strings as they stand, integers as
// decimal text; anything else fails with "values must be strings".
Result<std::vector<std::string>> read_values(const SpecArray& items);

// Builds one expression from its key, operator name and value texts.
Result<MatchExpression> read_operator(std::string_view key, std::string_view op,
                                      std::vector<std::string> values);

// The label key rule: 1 to 128 bytes of a-z, 0-9, "-", ".", "/" and "_",
// first and last a letter or digit. Error "invalid label key \"…\"".
Result<void> check_label_key(std::string_view key);
bool is_label_key(std::string_view key) noexcept;

// The table written for a selector: empty parts left out, values as strings.
SpecValue selector_to_value(const LabelSelector& selector);

}  // namespace selector
}  // namespace qn::spec
