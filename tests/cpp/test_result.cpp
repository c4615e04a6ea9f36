#include <gtest/gtest.h>

#include <string>

#include "result.hpp"

using splitmere::InternalError;
using splitmere::Result;
using splitmere::unexpected;

TEST(Result, HoldsValueOrError) {
    Result<int, std::string> ok = 4;
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok.value(), 4);
    EXPECT_THROW((void)ok.error(), InternalError);

    Result<int, std::string> bad = unexpected(std::string("no"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "no");
    EXPECT_THROW((void)bad.value(), InternalError);
}

TEST(Result, SameValueAndErrorTypeStayDistinct) {
    Result<std::string, std::string> ok = std::string("tree");
    Result<std::string, std::string> bad = unexpected(std::string("message"));
    EXPECT_TRUE(ok.has_value());
    EXPECT_FALSE(bad.has_value());
    EXPECT_EQ(std::move(bad).error(), "message");
}

TEST(Result, VoidResult) {
    Result<void, int> ok;
    Result<void, int> bad = unexpected(3);
    EXPECT_TRUE(ok.has_value());
    EXPECT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), 3);
}

TEST(Check, ThrowsInternalErrorWithLocation) {
    try {
        SM_CHECK(1 + 1 == 3);
        FAIL() << "check did not fire";
    } catch (const InternalError &e) {
        EXPECT_NE(std::string(e.what()).find("1 + 1 == 3"), std::string::npos);
    }
}
