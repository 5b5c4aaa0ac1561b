#pragma once
// Names of a table's cases in test names (and in ctest's list): the case's
// description with each character that may not stand in a test name made
// '_'. Without it a case is named by its bytes, which hold addresses that
// change with every run.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qn::testing {

inline std::string table_case_name(std::string_view description) {
  std::string out(description);
  for (char& c : out) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!word) c = '_';
  }
  return out;
}

// For INSTANTIATE_TEST_SUITE_P: the case's `name` is its description.
struct NamedCase {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return table_case_name(info.param.name);
  }
};

}  // namespace qn::testing
