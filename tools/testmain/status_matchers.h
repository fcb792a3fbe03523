// Success assertions for kes::Error and kes::Result<T>: ASSERT_OK(expr) and EXPECT_OK(expr) pass
// when the expression holds no error and otherwise print the error's message.
#pragma once

#include <gtest/gtest.h>

#include <type_traits>

#include "core/base/error.h"
#include "core/base/result.h"

namespace kes::status_matchers {

inline const Error& ErrorOf(const Error& err) { return err; }
template <typename T>
const Error& ErrorOf(const Result<T>& r) {
  return r.error();
}

template <typename T>
::testing::AssertionResult IsOk(const char* expr, const T& value) {
  const Error& err = ErrorOf(value);
  if (!err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << err.Message();
}

}  // namespace kes::status_matchers

#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::kes::status_matchers::IsOk, expr)
#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::kes::status_matchers::IsOk, expr)
