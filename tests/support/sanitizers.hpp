#pragma once
// Which sanitizer the test program was built with (g++ and clang), for the
// tests that widen a bound by what that sanitizer adds.

#if defined(__SANITIZE_ADDRESS__)
#define QN_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QN_TEST_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define QN_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QN_TEST_TSAN 1
#endif
#endif
