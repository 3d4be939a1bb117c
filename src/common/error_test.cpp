/*
 * Pins down how error values compare, convert to bool, format their text and give back their
 * derived kind.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace {

// Carries a number beside the text, so that as<T>() has a derived kind to find.
struct NumberedError : common::ErrorValue {
  NumberedError(std::string m, int n) : ErrorValue(std::move(m)), number(n) {}
  int number;
};

TEST(Error, ComparesByIdentityNotByText) {
  const common::Error a = common::NewError("no row");
  const common::Error b = common::NewError("no row");
  const common::Error copy = a;
  EXPECT_EQ(a, copy);
  // The texts match, but two NewError calls make two objects, so only the copy is equal.
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.message(), b.message());
}

TEST(Error, NoneIsFalseWithEmptyText) {
  const common::Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none == nullptr);
  EXPECT_EQ(none.message(), "");
}

TEST(Error, ErrorfFormatsPrintfStyle) {
  EXPECT_EQ(common::Errorf("KESA/%d %s", 3, "busy").message(), "KESA/3 busy");
}

TEST(Error, DerivedKindIsRecovered) {
  const auto e = common::MakeError<NumberedError>("Duplicate entry", 1062);
  ASSERT_NE(e.as<NumberedError>(), nullptr);
  EXPECT_EQ(e.as<NumberedError>()->number, 1062);
  EXPECT_EQ(common::NewError("x").as<NumberedError>(), nullptr);
}

}  // namespace
