// Placeholder: replaced by the simulated dongle.
#include <rtl-sdr.h>

extern "C" uint32_t rtlsdr_get_device_count(void) { return 1; }
