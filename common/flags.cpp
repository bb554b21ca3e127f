/*
 * Parses Go-style command-line flags into values owned by the set and renders their usage. Each
 * Bool, String or Int64 call appends a Flag to a deque and returns a reference into its variant.
 * Parse writes through that reference while walking the arguments, and keeps what is left for
 * Args. Usage reads the same list, sorted by name.
 */
#include "common/flags.hpp"

#include "common/goformat.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace common {
namespace {

// strconv.ParseBool's accepted spellings.
bool parseBool(const std::string& s, bool& out) {
    // Only these spellings are accepted; "yes" or "TrUe" make Parse report an invalid boolean.
    static const char* const yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char* const no[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (const char* y : yes)
        if (s == y) return out = true, true;
    for (const char* n : no)
        if (s == n) return out = false, true;
    return false;
}

}  // namespace

FlagSet::FlagSet(std::string programName) : program(std::move(programName)) {}

bool& FlagSet::Bool(std::string name, bool def, std::string usage) {
    // defText keeps the default as Usage prints it; Parse changes only value.
    flags.push_back({std::move(name), std::move(usage), def ? "true" : "false", def});
    return std::get<bool>(flags.back().value);
}

std::string& FlagSet::String(std::string name, std::string def, std::string usage) {
    std::string defText = def;
    flags.push_back({std::move(name), std::move(usage), std::move(defText), std::move(def)});
    return std::get<std::string>(flags.back().value);
}

std::int64_t& FlagSet::Int64(std::string name, std::int64_t def, std::string usage) {
    flags.push_back({std::move(name), std::move(usage), std::to_string(def), def});
    return std::get<std::int64_t>(flags.back().value);
}

FlagSet::Flag* FlagSet::find(const std::string& name) {
    for (auto& f : flags)
        if (f.name == name) return &f;
    return nullptr;
}

FlagSet::Parsed FlagSet::Parse(const std::vector<std::string>& args) {
    auto fail = [](std::string msg) { return Parsed{Outcome::Error, std::move(msg)}; };
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& s = args[i];
        // A lone "-" or any argument not starting with '-' ends the flags; it and everything after
        // it go to Args.
        if (s.size() < 2 || s[0] != '-') break;  // first non-flag ends the flags ("-" alone included)
        std::size_t minuses = 1;
        if (s[1] == '-') {
            minuses = 2;
            if (s.size() == 2) {  // "--" ends the flags and is consumed
                ++i;
                break;
            }
        }
        std::string name = s.substr(minuses);
        // This refuses "---x" (a name starting with '-') and "-=x" (an empty name).
        if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);

        bool hasValue = false;
        std::string value;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        Flag* f = find(name);
        if (f == nullptr) {
            // "-help" and "-h" ask for help only when no flag of that name is defined.
            if (name == "help" || name == "h") return Parsed{Outcome::Help, {}};
            return fail("flag provided but not defined: -" + name);
        }
        if (auto* b = std::get_if<bool>(&f->value)) {
            // A boolean never takes the next argument: "-v false" sets v to true and leaves
            // "false" as the first remaining argument.
            if (!hasValue) {
                *b = true;
            } else if (!parseBool(value, *b)) {
                return fail(fmt::format("invalid boolean value {} for -{}: parse error", goQuote(value), name));
            }
            continue;
        }
        if (!hasValue) {
            // A non-boolean flag takes the next argument even when it starts with '-', so "-name
            // -x" sets name to "-x".
            if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
            value = args[++i];
        }
        if (auto* str = std::get_if<std::string>(&f->value)) {
            *str = value;
        } else if (auto* num = std::get_if<std::int64_t>(&f->value)) {
            // Base 0 lets a value carry a prefix such as "0x10", and a leading 0 means octal:
            // "010" gives 8.
            auto parsed = goParseInt(value, 0);
            if (!parsed) {
                bool range = parsed.error().code == std::errc::result_out_of_range;
                return fail(fmt::format("invalid value {} for flag -{}: {}", goQuote(value), name,
                                        range ? "value out of range" : "parse error"));
            }
            *num = *parsed;
        }
    }
    rest.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
    return {};
}

std::string FlagSet::Usage() const {
    std::vector<const Flag*> sorted;
    for (const auto& f : flags) sorted.push_back(&f);
    std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

    std::string out = "Usage of " + program + ":\n";
    for (const Flag* f : sorted) {
        std::string line = "  -" + f->name;
        bool isString = std::holds_alternative<std::string>(f->value);
        bool isInt = std::holds_alternative<std::int64_t>(f->value);
        if (isString) line += " string";
        if (isInt) line += " int";
        // One-letter booleans keep their usage on the same line, as Go prints them.
        line += line.size() <= 4 ? "\t" : "\n    \t";
        line += f->usage;
        // Zero defaults are not shown, and a string default of "0" or "false" is not shown either.
        bool zero = f->defText.empty() || f->defText == "false" || f->defText == "0";
        if (!zero) line += isString ? " (default " + goQuote(f->defText) + ")" : " (default " + f->defText + ")";
        out += line + "\n";
    }
    return out;
}

}  // namespace common
