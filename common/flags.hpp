#pragma once
// A command-line flag parser with the rules of Go's flag package: "-name" or "--name",
// "-name=value" or "-name value", booleans only as "-name" or "-name=value", parsing stops at the
// first non-flag argument or after "--", and a flag given twice keeps its last value.

#include <cstdint>
#include <deque>
#include <string>
#include <variant>
#include <vector>

namespace common {

class FlagSet {
public:
    /// `program` names the program in the usage listing ("Usage of <program>:").
    explicit FlagSet(std::string program);

    /// Define a flag; the returned reference holds its value after Parse. Valid as long as the set.
    bool& Bool(std::string name, bool def, std::string usage);
    std::string& String(std::string name, std::string def, std::string usage);
    /// A signed 64-bit integer written as a Go integer literal (base prefixes, sign, underscores).
    std::int64_t& Int64(std::string name, std::int64_t def, std::string usage);

    enum class Outcome { Ok, Help, Error };
    struct Parsed {
        Outcome outcome = Outcome::Ok;
        std::string error;  // the parser's message when outcome is Error, e.g. "flag provided but not defined: -x"
    };

    /// Parses the arguments after the program name. Prints nothing: the caller shows the usage.
    Parsed Parse(const std::vector<std::string>& args);

    /// The arguments left after the flags.
    const std::vector<std::string>& Args() const { return rest; }

    /// The usage listing: "Usage of <program>:" then every flag in name order with its kind,
    /// usage text and default where the default is not the zero value.
    std::string Usage() const;

private:
    struct Flag {
        std::string name;
        std::string usage;
        std::string defText;
        std::variant<bool, std::string, std::int64_t> value;
    };
    Flag* find(const std::string& name);

    std::string program;
    std::deque<Flag> flags;  // deque: references handed out stay valid
    std::vector<std::string> rest;
};

}  // namespace common
