// The package over the real librtlsdr, on a machine with no dongle attached.

#include "rtlsdr/rtlsdr.hpp"

#include <gtest/gtest.h>

#include <regex>

TEST(RealLibrary, NoDongle) {
    EXPECT_EQ(rtlsdr::GetDeviceCount(), 0u);
    EXPECT_EQ(rtlsdr::GetDeviceName(0), "");
    EXPECT_EQ(rtlsdr::GetDeviceSerial(0), "");
    auto d = rtlsdr::Open(0);
    ASSERT_FALSE(d);
    EXPECT_TRUE(std::regex_match(d.error().text, std::regex("rtlsdr_open failed: -[0-9]+"))) << d.error().text;
}
