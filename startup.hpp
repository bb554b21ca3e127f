#pragma once
// The program's entry: flags, log, choice of mode.

#include "common/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace startup {

/// "START-END" into two ports: trimmed decimal parts, 1 <= start <= end <= 65535.
/// Errors: "expected format START-END", the decimal parser's own error, "invalid range: %d-%d".
common::Result<std::pair<std::int64_t, std::int64_t>> parsePortRange(std::string_view s);

/// Runs the program with its arguments and returns the exit status; ends the process itself
/// on a fatal log line (1) or an interrupt (0).
int run(int argc, char** argv);

}  // namespace startup
