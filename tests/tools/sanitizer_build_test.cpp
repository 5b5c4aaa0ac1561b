// What a sanitizer build carries in each of its programs.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QN_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define QN_TEST_TSAN 1
#endif

#ifdef QN_TEST_TSAN
extern "C" const char* __tsan_default_suppressions();

namespace {

// The runtime asks the program for its suppressions: the text of
// tests/tsan.supp, whole and unchanged by its way through a C string.
TEST(ThreadSanitizerBuild, TheProgramAnswersWithTheSuppressionsFile) {
  std::ifstream in(QN_SOURCE_DIR "/tests/tsan.supp", std::ios::binary);
  ASSERT_TRUE(in.good());
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(file.find("race:"), std::string::npos);
  EXPECT_EQ(std::string(__tsan_default_suppressions()), file);
}

}  // namespace
#endif
