#include "rtlsdr/rtlsdr.hpp"

#include <rtl-sdr.h>

namespace rtlsdr {
// Placeholder: replaced by the real wrapper.
std::uint32_t GetDeviceCount() { return rtlsdr_get_device_count(); }
std::string GetDeviceName(std::uint32_t) { return {}; }
std::string GetDeviceSerial(std::uint32_t) { return {}; }
common::Result<std::shared_ptr<Device>> Open(std::uint32_t) { return common::Error{"not implemented"}; }
}  // namespace rtlsdr
