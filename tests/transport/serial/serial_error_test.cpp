/*
 * Pins down the error category behind SerialError: the text for each value, the value and category
 * carried by a code, and how codes compare. Values outside the enumeration, negative or large,
 * fall back to the UnknownError text. The comparison test shows that an equal number in the
 * generic, asio system or asio misc category never matches a SerialError code.
 */
#include <gtest/gtest.h>

#include <asio/error.hpp>

#include "transport/serial/serial_error.h"

namespace {

TEST(SerialErrorTest, EachValueHasItsMemberNameAsMessage) {
    struct Case {
        int value;
        const char* message;
    };
    const Case cases[] = {
        {0, "Success"},         {1, "PortNotFound"},       {2, "PermissionDenied"},
        {3, "InvalidArgument"}, {4, "DeviceDisconnected"}, {5, "ParseError"},
        {6, "ValueOutOfRange"}, {7, "WriteTimeout"},       {8, "UnknownError"},
        {-1, "UnknownError"},   {1000, "UnknownError"},
    };
    // The value streamed after the check labels which case failed.
    for (const Case& c : cases) EXPECT_EQ(get_serial_category().message(c.value), c.message) << c.value;
}

TEST(SerialErrorTest, CodeCarriesValueAndCategory) {
    const std::error_code ec = make_error_code(SerialError::WriteTimeout);
    EXPECT_EQ(ec.value(), 7);
    EXPECT_STREQ(ec.category().name(), "SerialErrorCategory");
    EXPECT_EQ(ec.message(), "WriteTimeout");
    // Equal addresses show the category is one shared object, and std::error_code equality
    // compares categories by identity.
    EXPECT_EQ(&ec.category(), &get_serial_category());
    EXPECT_EQ(&get_serial_category(), &get_serial_category());
}

TEST(SerialErrorTest, CodesCompareByCategoryAndValue) {
    EXPECT_EQ(make_error_code(SerialError::DeviceDisconnected), make_error_code(SerialError::DeviceDisconnected));
    EXPECT_NE(make_error_code(SerialError::DeviceDisconnected), make_error_code(SerialError::InvalidArgument));
    // Same number, other categories: never equal.
    EXPECT_NE(make_error_code(SerialError::WriteTimeout), std::error_code(7, std::generic_category()));
    EXPECT_NE(make_error_code(SerialError::WriteTimeout), std::error_code(7, asio::system_category()));
    EXPECT_NE(make_error_code(SerialError::InvalidArgument), std::error_code(3, asio::error::get_misc_category()));
}

}  // namespace
