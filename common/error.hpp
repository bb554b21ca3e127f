#pragma once
// Errors as values: a text that reads "context: cause" and the root cause's code, if any.

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace common {

/// An error value. `text` is what logs and peers see; `code` keeps the root cause for callers
/// that must tell causes apart (end of stream, cancellation, a WebSocket close).
struct Error {
    Error() = default;
    // Explicit, so that a Result<std::string> is never ambiguous between value and error.
    explicit Error(std::string t, boost::system::error_code c = {}) : text(std::move(t)), code(c) {}

    std::string text;
    boost::system::error_code code{};
};

/// A value or an error. No exception crosses a package boundary.
template <class T>
using Result = boost::system::result<T, Error>;

/// "context: cause", keeping the cause's code.
inline Error wrap(std::string_view context, const Error& cause) {
    std::string text(context);
    text += ": ";
    text += cause.text;
    return Error{std::move(text), cause.code};
}

/// "context: <the code's message>", keeping the code.
inline Error wrap(std::string_view context, boost::system::error_code ec) {
    std::string text(context);
    text += ": ";
    text += ec.message();
    return Error{std::move(text), ec};
}

/// An error from a code alone: its text is the code's message.
inline Error fromCode(boost::system::error_code ec) { return Error{ec.message(), ec}; }

}  // namespace common
