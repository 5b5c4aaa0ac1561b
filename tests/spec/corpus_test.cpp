// Every document of the fixture corpus is valid, and its canonical text is
// stable: read back it gives an equal value tree and renders to the same text,
// apart from comments recorded for tables without a header of their own,
// which move once below the blank line of the next header.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "spec/file.hpp"
#include "spec/objects.hpp"

namespace qn::spec {
namespace {

namespace fs = std::filesystem;

struct CorpusFile {
  std::string path;  // relative to the spec root
  std::string text;
};

// Directory order is unspecified, so the files are sorted by path to keep runs alike.
// generic_string gives forward slashes on each platform, which the comparison with
// "journeys/login.toml" below relies on.
std::vector<CorpusFile> corpus() {
  const fs::path root = fs::path(QN_FIXTURES_DIR) / "spec";
  std::vector<CorpusFile> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.path().extension() != ".toml") continue;
    // Binary mode keeps the line endings as they are in the file.
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out.push_back({fs::relative(e.path(), root).generic_string(), ss.str()});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

// The lines of a text without its comment lines.
std::vector<std::string> code_lines(const std::string& text) {
  // Only a # in the first column counts, so a line with a trailing comment stays a code line, and
  // blank lines stay too.
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind('#', 0) != 0) out.push_back(line);
  return out;
}

std::vector<std::string> comment_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind('#', 0) == 0) out.push_back(line);
  return out;
}

TEST(SpecCorpus, HoldsEveryKind) {
  std::set<SpecKind> kinds;
  for (const auto& f : corpus()) {
    auto r = file::parse_spec_file(f.path, f.text);
    // A document that does not parse is passed over here; CanonicalTextIsStable reports it.
    if (r) kinds.insert(r->document.kind);
  }
  EXPECT_EQ(kinds.size(), std::size(kAllSpecKinds));
}

TEST(SpecCorpus, CanonicalTextIsStable) {
  const auto files = corpus();
  // Without this an empty corpus would pass, since the loop would check nothing.
  ASSERT_GE(files.size(), 9u);
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    auto first = file::parse_spec_file(f.path, f.text);
    ASSERT_TRUE(first) << first.error().front().message;
    EXPECT_EQ(first->path, f.path);
    const std::string& c1 = first->canonical;
    ASSERT_FALSE(c1.empty());
    EXPECT_EQ(c1.back(), '\n');
    // min keeps the start from wrapping around when the text is a single byte.
    EXPECT_NE(c1.substr(c1.size() - std::min<std::size_t>(2, c1.size())), "\n\n") << "no blank line at the end";
    EXPECT_NE(c1.front(), '\n') << "no blank line at the start";

    auto second = file::parse_spec_file(f.path, c1);
    ASSERT_TRUE(second) << second.error().front().message << "\n" << c1;
    EXPECT_EQ(objects::document_to_value(second->document), objects::document_to_value(first->document));
    const std::string& c2 = second->canonical;
    // Code and comments are compared apart because a comment may cross a blank line between the
    // first and the second text. Each list on its own still has to keep its order.
    EXPECT_EQ(code_lines(c2), code_lines(c1)) << c1 << "----\n" << c2;
    EXPECT_EQ(comment_lines(c2), comment_lines(c1));

    // From the second text on the comments have settled, so whole texts can be compared.
    auto third = file::parse_spec_file(f.path, c2);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->canonical, c2) << "the canonical text is a fixed point after one move of comments";
  }
}

TEST(SpecCorpus, SourceCommentsSurvive) {
  for (const auto& f : corpus()) {
    auto r = file::parse_spec_file(f.path, f.text);
    ASSERT_TRUE(r);
    if (f.path != "journeys/login.toml") continue;
    const auto comments = comment_lines(r->canonical);
    const std::vector<std::string> expected = {
        "# Signs in to the shop with the test account.", "# What the browser opens.",
        "# the account of the test user", "# end of the journey"};
    EXPECT_EQ(comments, expected) << r->canonical;
    // comment_lines sees whole-line comments only, so the two trailing ones are looked for in the
    // text, with the line feed to show that nothing follows them.
    EXPECT_NE(r->canonical.find("interval = \"5m\"  # every five minutes\n"), std::string::npos);
    EXPECT_NE(r->canonical.find("password = { secretRef = \"SHOP_PASSWORD\" }  # rotated monthly\n"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace qn::spec
