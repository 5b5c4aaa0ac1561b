// The version is written once, in the file VERSION; the header every source
// takes it from is generated from that file.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <string_view>

#include "core/version.hpp"

namespace qn {
namespace {

std::string version_file_line() {
  std::ifstream in(std::string(QN_SOURCE_DIR) + "/VERSION");
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(Version, TheHeaderHoldsTheOneLineOfTheVersionFile) {
  const std::string line = version_file_line();
  ASSERT_FALSE(line.empty()) << "VERSION is missing or empty";
  EXPECT_EQ(kVersion, line);
  EXPECT_EQ(std::string_view(QN_VERSION), kVersion);
  // The form the build accepts: three numbers, then an optional pre-release.
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d+\.\d+\.\d+(-[0-9A-Za-z.-]+)?)"))) << line;
}

}  // namespace
}  // namespace qn
