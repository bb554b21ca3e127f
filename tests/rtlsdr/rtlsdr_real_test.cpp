// The package over the real librtlsdr, on a machine with no dongle attached.

#include "rtlsdr/rtlsdr.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

// librtlsdr's enumeration leaks libusb's device list when there is no USB bus to list (as in
// CI containers): not ours to fix, and LeakSanitizer would fail the test for it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libusb_get_device_list\n"; }

TEST(RealLibrary, NoDongle) {
    EXPECT_EQ(rtlsdr::GetDeviceCount(), 0u);
    EXPECT_EQ(rtlsdr::GetDeviceName(0), "");
    EXPECT_EQ(rtlsdr::GetDeviceSerial(0), "");
    auto d = rtlsdr::Open(0);
    ASSERT_FALSE(d);
    // librtlsdr's negative status, whatever this machine's libusb makes of it.
    const std::string prefix = "rtlsdr_open failed: -";
    const std::string& text = d.error().text;
    ASSERT_TRUE(text.starts_with(prefix)) << text;
    std::string digits = text.substr(prefix.size());
    EXPECT_FALSE(digits.empty()) << text;
    EXPECT_TRUE(std::all_of(digits.begin(), digits.end(), [](unsigned char ch) { return std::isdigit(ch); })) << text;
}
