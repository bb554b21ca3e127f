#pragma once
// Number, duration and text formats of the Go standard library that our command line and log
// lines follow: strconv.ParseInt, time.Duration's String, %v of a float64, and %q.

#include "common/error.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

/// strconv.ParseInt(s, base, 64). base 0 takes a sign, the prefixes 0x, 0b, 0o or a bare 0
/// (octal) and single underscores between digits. Errors read like Go's:
/// `strconv.ParseInt: parsing "abc": invalid syntax` or `...: value out of range`;
/// the code is std::errc::invalid_argument or std::errc::result_out_of_range.
Result<std::int64_t> goParseInt(std::string_view s, int base);

/// time.Duration's text: "2s", "1m0s", "1.5s", "250ms", "0s".
std::string goDuration(std::chrono::nanoseconds d);

/// A float64 as Go's %v prints it: the shortest digits that read back the same value, with an
/// exponent when the decimal exponent is below -4 or 6 and above ("1", "2.5", "123456", "1e+06",
/// "1e-05"); "+Inf", "-Inf" and "NaN" for the rest.
std::string goFloat(double v);

/// A text as Go's %q writes it: quoted, with quotes, backslashes and control characters escaped.
std::string goQuote(std::string_view s);

}  // namespace common
