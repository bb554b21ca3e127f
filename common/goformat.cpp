/*
 * Reproduces text that Go's integer parsing, duration and float printing, and string quoting
 * produce. The functions are independent and keep no state. goParseInt's errors carry std::errc
 * codes so callers can tell a range error from bad syntax. goQuote also quotes the input inside
 * those error texts.
 */
#include "common/goformat.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace common {
namespace {

// Setting bit 0x20 lower-cases ASCII letters and leaves digits as they are; results are only
// compared with lower-case letters.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only stand between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
    // saw holds the previous character's class: '^' start, '0' digit or base prefix, '_'
    // underscore, '!' anything else.
    char saw = '^';
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    // A trailing underscore, as in "1_", is refused.
    return saw != '_';
}

Error parseError(std::string_view s, bool range) {
    return Error{fmt::format("strconv.ParseInt: parsing {}: {}", goQuote(s), range ? "value out of range" : "invalid syntax"),
                 std::make_error_code(range ? std::errc::result_out_of_range : std::errc::invalid_argument)};
}

}  // namespace

Result<std::int64_t> goParseInt(std::string_view s0, int base) {
    if (s0.empty()) return parseError(s0, false);
    std::string_view s = s0;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    bool base0 = base == 0;
    if (base0) {
        base = 10;
        if (!s.empty() && s[0] == '0') {
            // A prefix needs a digit after it. "0x" alone is read as octal "x", which then fails
            // as a digit.
            if (s.size() >= 3 && lower(s[1]) == 'b') {
                base = 2;
                s.remove_prefix(2);
            } else if (s.size() >= 3 && lower(s[1]) == 'o') {
                base = 8;
                s.remove_prefix(2);
            } else if (s.size() >= 3 && lower(s[1]) == 'x') {
                base = 16;
                s.remove_prefix(2);
            } else {
                // A leading 0 without a letter means octal: "017" gives 15.
                base = 8;
                s.remove_prefix(1);
                if (s.empty()) return std::int64_t{0};  // a lone "0"
            }
        }
    }
    if (s.empty()) return parseError(s0, false);

    // Accumulate as unsigned 64-bit, as Go does, then check the signed range.
    const std::uint64_t maxU = std::numeric_limits<std::uint64_t>::max();
    // cutoff is the smallest n for which n*base overflows 64 bits. The test before multiplying
    // catches that, and the sum test catches the carry from adding d.
    const std::uint64_t cutoff = maxU / static_cast<std::uint64_t>(base) + 1;
    std::uint64_t n = 0;
    bool underscores = false;
    for (char c : s) {
        if (c == '_' && base0) {
            underscores = true;
            continue;
        }
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (lower(c) >= 'a' && lower(c) <= 'z') {
            d = lower(c) - 'a' + 10;
        } else {
            return parseError(s0, false);
        }
        if (d >= base) return parseError(s0, false);
        if (n >= cutoff) return parseError(s0, true);
        n *= static_cast<std::uint64_t>(base);
        std::uint64_t n1 = n + static_cast<std::uint64_t>(d);
        if (n1 < n) return parseError(s0, true);
        n = n1;
    }
    // Underscores are skipped while summing, then checked by position on the whole original text.
    if (underscores && !underscoreOK(s0)) return parseError(s0, false);

    // A magnitude of 2^63 is allowed only with a minus sign; ~n + 1 then converts to the minimum
    // int64.
    const std::uint64_t limit = std::uint64_t{1} << 63;
    if (!neg && n >= limit) return parseError(s0, true);
    if (neg && n > limit) return parseError(s0, true);
    if (neg) return static_cast<std::int64_t>(~n + 1);  // two's complement of the magnitude
    return static_cast<std::int64_t>(n);
}

std::string goDuration(std::chrono::nanoseconds d) {
    // time.Duration.String: h/m/s with a fractional second; below one second ms, µs or ns.
    std::int64_t v = d.count();
    if (v == 0) return "0s";
    bool neg = v < 0;
    std::uint64_t u = neg ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
    std::string out;
    auto frac = [](std::uint64_t value, int prec) {
        // value has prec decimal places; drop trailing zeros of the fraction.
        std::string digits = std::to_string(value);
        // Padding to prec+1 digits ensures a whole part: frac(1500, 3) gives "1.5" and frac(5, 3)
        // gives "0.005".
        if (static_cast<int>(digits.size()) <= prec) digits.insert(0, static_cast<std::size_t>(prec) + 1 - digits.size(), '0');
        std::string whole = digits.substr(0, digits.size() - static_cast<std::size_t>(prec));
        std::string fraction = digits.substr(digits.size() - static_cast<std::size_t>(prec));
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        return fraction.empty() ? whole : whole + "." + fraction;
    };
    if (u < 1'000'000'000) {
        if (u < 1'000) {
            out = std::to_string(u) + "ns";
        } else if (u < 1'000'000) {
            out = frac(u, 3) + "µs";
        } else {
            out = frac(u, 6) + "ms";
        }
    } else {
        // For 90.5 s (90500000000 ns) this gives 30.5 s and 1 minute, so "1m30.5s"; a whole minute
        // prints "1m0s".
        std::uint64_t secNanos = u % 60'000'000'000;
        std::uint64_t mins = u / 60'000'000'000;
        out = frac(secNanos, 9) + "s";
        if (mins > 0) {
            std::uint64_t hours = mins / 60;
            out = std::to_string(mins % 60) + "m" + out;
            if (hours > 0) out = std::to_string(hours) + "h" + out;
        }
    }
    return neg ? "-" + out : out;
}

std::string goFloat(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    // Shortest round-trip digits, in scientific form: "d[.ddd]e±XX".
    char buf[64];
    // Scientific format without a precision gives the shortest digits that round-trip: 150.0
    // becomes "1.5e+02".
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    int exp = std::stoi(sci.substr(epos + 1));
    bool neg = !mant.empty() && mant[0] == '-';
    if (neg) mant.erase(0, 1);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;

    std::string out = neg ? "-" : "";
    // Exponents from -4 to 5 print as plain decimals. Others stay scientific with at least two
    // exponent digits, e.g. "1e+06".
    if (exp < -4 || exp >= 6) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += exp < 0 ? "e-" : "e+";
        int a = exp < 0 ? -exp : exp;
        if (a < 10) out += '0';
        out += std::to_string(a);
        return out;
    }
    if (exp < 0) {
        out += "0.";
        // Exponent -3 with digits "1" gives "0.001": -exp-1 zeros come before the digits.
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
        return out;
    }
    auto point = static_cast<std::size_t>(exp) + 1;
    // Zeros fill up to the decimal point: digits "15" at exponent 2 give "150".
    if (digits.size() <= point) {
        out += digits;
        out.append(point - digits.size(), '0');
    } else {
        out.append(digits, 0, point);
        out += '.';
        out.append(digits, point);
    }
    return out;
}

std::string goQuote(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Other control bytes and DEL become \xNN; bytes from 0x80 up pass through
                // unchanged.
                if (c < 0x20 || c == 0x7f) {
                    out += "\\x";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace common
