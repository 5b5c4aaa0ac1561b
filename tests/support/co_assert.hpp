#pragma once
// A fatal check inside a coroutine test body: gtest's ASSERT_* return from
// the function, which a coroutine cannot do; this one records the failure and
// leaves the body with co_return.
#include <gtest/gtest.h>

#define CO_ASSERT(cond)                          \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                   \
  }
#define CO_ASSERT_TRUE(cond) CO_ASSERT(cond)
