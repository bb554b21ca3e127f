#include "protocol/protocol.hpp"

#include "common/goformat.hpp"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <system_error>

namespace protocol {
namespace json = boost::json;

namespace {

// Go's encoding/json allows 10000 levels of nesting; Boost.JSON's default of 32 would reject
// messages a Go-compatible sender considers fine (an unknown key may hold any value).
constexpr std::size_t maxDepth = 10000;

json::parse_options parseOptions() {
    json::parse_options opt;
    opt.max_depth = maxDepth;
    // Invalid UTF-8 is accepted and each bad byte later replaced by U+FFFD, as Go does.
    opt.allow_invalid_utf8 = true;
    return opt;
}

// ---- UTF-8 ----

// Length of the valid UTF-8 sequence at s[i] (2 to 4), or 0 when the byte there does not start
// one: overlong forms, surrogates and values above U+10FFFF are invalid. Sets `cp` when valid.
std::size_t utf8Len(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
    unsigned char c = b(0);
    if (c >= 0xC2 && c <= 0xDF && cont(1)) {
        cp = char32_t(c & 0x1F) << 6 | char32_t(b(1) & 0x3F);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
        cp = char32_t(c & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | char32_t(b(2) & 0x3F);
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        cp = char32_t(c & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 | char32_t(b(2) & 0x3F) << 6 | char32_t(b(3) & 0x3F);
        if (cp < 0x10000 || cp > 0x10FFFF) return 0;
        return 4;
    }
    return 0;
}

constexpr std::string_view replacementChar = "\xEF\xBF\xBD";

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string sanitizeUTF8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += s[i++];
            continue;
        }
        char32_t cp = 0;
        std::size_t n = utf8Len(s, i, cp);
        if (n == 0) {
            out += replacementChar;
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The \uXXXX escape at s[i] (s[i] is the backslash), or -1 when there is none.
long escapedUnit(std::string_view s, std::size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    long v = 0;
    for (std::size_t k = 2; k < 6; ++k) {
        int h = hexValue(s[i + k]);
        if (h < 0) return -1;
        v = v << 4 | h;
    }
    return v;
}

// A decimal exponent of more than nine significant digits, which Boost.JSON rejects ("exponent
// overflow"), becomes 999999999 padded with zeros to the same length: the number already meant
// infinity or zero, and still does. `i` is just past the 'e'.
void clampExponent(std::string& s, std::size_t i) {
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    std::size_t significant = start;
    while (significant < i && s[significant] == '0') ++significant;
    if (i - significant <= 9) return;
    std::fill(s.begin() + static_cast<std::ptrdiff_t>(start), s.begin() + static_cast<std::ptrdiff_t>(i - 9), '0');
    std::fill(s.begin() + static_cast<std::ptrdiff_t>(i - 9), s.begin() + static_cast<std::ptrdiff_t>(i), '9');
}

// Rewrites the two kinds of input that Go's encoding/json accepts and Boost.JSON 1.81 rejects into
// equivalents of the same length, so that error offsets stay true: an escaped surrogate that is not
// half of a pair (Go reads it as U+FFFD, so it becomes \ufffd), and a number with a huge exponent.
std::string goCompatible(std::string_view data) {
    std::string out(data);
    bool inString = false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        char c = out[i];
        if (!inString) {
            // Outside strings an 'e' belongs to a number or to true/false, where no digit follows.
            if (c == '"') inString = true;
            else if (c == 'e' || c == 'E') clampExponent(out, i + 1);
            continue;
        }
        if (c == '"') {
            inString = false;
            continue;
        }
        if (c != '\\') continue;
        long unit = escapedUnit(out, i);
        if (unit < 0) {
            ++i;  // a short escape such as \" or \\: skip the escaped character
            continue;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            long low = escapedUnit(out, i + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                i += 11;  // a valid pair
                continue;
            }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) out.replace(i, 6, "\\ufffd");
        i += 5;
    }
    return out;
}

// ---- Encoding ----

// A JSON string exactly as Go's encoding/json writes it: HTML-safe, with the line and paragraph
// separators escaped (they end lines in JavaScript) and one U+FFFD per invalid byte.
void writeString(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            char32_t cp = 0;
            std::size_t n = utf8Len(s, i, cp);
            if (n == 0) {
                out += "\\ufffd";
                ++i;
            } else if (cp == 0x2028 || cp == 0x2029) {
                out += cp == 0x2028 ? "\\u2028" : "\\u2029";
                i += n;
            } else {
                out.append(s.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

void writeInt(std::string& out, std::int64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

// Writes `"key":` with the separating comma when the object already has a member.
void writeKey(std::string& out, std::string_view key) {
    if (out.back() != '{') out += ',';
    out += '"';
    out += key;
    out += "\":";
}

void writeDevice(std::string& out, const DeviceInfo& dev) {
    out += '{';
    writeKey(out, "name");
    writeString(out, dev.Name);
    writeKey(out, "serial");
    writeString(out, dev.Serial);
    writeKey(out, "tuner_type");
    writeInt(out, dev.TunerType);
    writeKey(out, "gain_count");
    writeInt(out, dev.GainCount);
    if (!dev.Gains.empty()) {
        writeKey(out, "gains");
        out += '[';
        for (std::size_t i = 0; i < dev.Gains.size(); ++i) {
            if (i > 0) out += ',';
            writeInt(out, dev.Gains[i]);
        }
        out += ']';
    }
    out += '}';
}

// ---- Decoding ----

// A key matches a field name exactly, or ignoring case as Go's encoding/json does: ASCII letters
// fold, and so do U+017F (long s) with 's' and U+212A (Kelvin sign) with 'k'.
bool foldEqual(std::string_view key, std::string_view name) {
    std::size_t i = 0;
    for (char want : name) {
        if (i >= key.size()) return false;
        auto c = static_cast<unsigned char>(key[i]);
        if (c < 0x80) {
            char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : static_cast<char>(c);
            if (lower != want) return false;
            ++i;
        } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
            i += 2;
        } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
            i += 3;
        } else {
            return false;
        }
    }
    return i == key.size();
}

enum class Field {
    Root, Unknown,
    Type, SessionID, Endpoint, Error, Device, Cmd, Value,        // Message
    Name, Serial, TunerType, GainCount, Gains,                    // DeviceInfo
    Gain,                                                         // an element of "gains"
};

struct FieldName {
    std::string_view key;
    Field field;
};
constexpr FieldName messageFields[] = {{"type", Field::Type},     {"session_id", Field::SessionID}, {"endpoint", Field::Endpoint},
                                       {"error", Field::Error},   {"device", Field::Device},        {"cmd", Field::Cmd},
                                       {"value", Field::Value}};
constexpr FieldName deviceFields[] = {{"name", Field::Name}, {"serial", Field::Serial}, {"tuner_type", Field::TunerType},
                                      {"gain_count", Field::GainCount}, {"gains", Field::Gains}};

template <std::size_t N>
Field matchKey(std::string_view key, const FieldName (&fields)[N]) {
    for (const auto& f : fields)
        if (f.key == key) return f.field;
    for (const auto& f : fields)
        if (foldEqual(key, f.key)) return f.field;
    return Field::Unknown;
}

std::string_view keyOf(Field f) {
    for (const auto& n : messageFields)
        if (n.field == f) return n.key;
    for (const auto& n : deviceFields)
        if (n.field == f) return n.key;
    return "gains";
}

// The character at an error's offset, quoted as Go's encoding/json quotes it.
std::string quoteChar(char ch) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\'') return "'\\''";
    if (c >= 0x20 && c < 0x7F) return std::string{'\'', ch, '\''};
    static constexpr char hex[] = "0123456789abcdef";
    return std::string{'\'', '\\', 'x', hex[c >> 4], hex[c & 15], '\''};
}

// SAX handler that fills a Message as Go's encoding/json does: keys in input order, a later key
// overwriting an earlier one, a repeated "device" object merged into the one already decoded, and
// a wrong kind of value recorded (the first one wins) while the rest of the text is still read, so
// that a syntax error anywhere is reported in preference to it.
class MessageHandler {
public:
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

    Message msg;
    std::string typeError;  // the first value of the wrong kind, empty when none

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_object_begin(json::error_code&) {
        if (skipDepth > 0) return enterSkip();
        switch (takeTarget()) {
            case Field::Root: frames.push_back(Frame::Message); break;
            case Field::Device:
                if (!msg.Device) msg.Device.emplace();
                frames.push_back(Frame::Device);
                break;
            case Field::Unknown: return enterSkip();
            default: return wrongKind("object");
        }
        return true;
    }
    bool on_object_end(std::size_t, json::error_code&) { return leave(); }

    bool on_array_begin(json::error_code&) {
        if (skipDepth > 0) return enterSkip();
        Field f = takeTarget();
        if (f == Field::Gains) {
            msg.Device->Gains.clear();
            frames.push_back(Frame::Gains);
            return true;
        }
        if (f == Field::Unknown) return enterSkip();
        return wrongKind("array");
    }
    bool on_array_end(std::size_t, json::error_code&) { return leave(); }

    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        if (skipDepth == 0) text.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        if (skipDepth > 0) return true;
        text.append(s.data(), s.size());
        pending = frames.back() == Frame::Message ? matchKey(text, messageFields) : matchKey(text, deviceFields);
        text.clear();
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        if (skipDepth == 0) text.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        if (skipDepth > 0) return true;
        text.append(s.data(), s.size());
        std::string* dst = textField(takeTarget());
        if (dst) *dst = sanitizeUTF8(text);
        else if (target != Field::Unknown) wrongKind("string");
        text.clear();
        return true;
    }

    bool on_number_part(json::string_view s, json::error_code&) {
        if (skipDepth == 0) number.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t v, json::string_view s, json::error_code&) { return onNumber(v, s); }
    bool on_uint64(std::uint64_t, json::string_view s, json::error_code&) { return onNumber(std::nullopt, s); }
    bool on_double(double, json::string_view s, json::error_code&) { return onNumber(std::nullopt, s); }

    bool on_bool(bool, json::error_code&) {
        if (skipDepth > 0) return true;
        Field f = takeTarget();
        if (f != Field::Unknown) wrongKind("bool");
        return true;
    }

    bool on_null(json::error_code&) {
        if (skipDepth > 0) return true;
        // null clears what may be absent and leaves texts and plain numbers as they are.
        switch (takeTarget()) {
            case Field::Device: msg.Device.reset(); break;
            case Field::Cmd: msg.Cmd.reset(); break;
            case Field::Value: msg.Value.reset(); break;
            case Field::Gains: msg.Device->Gains.clear(); break;
            case Field::Gain: msg.Device->Gains.push_back(0); break;
            default: break;
        }
        return true;
    }

    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    enum class Frame { Message, Device, Gains };
    std::vector<Frame> frames;     // the open objects and arrays being decoded
    std::size_t skipDepth = 0;     // > 0 while inside a value that is skipped
    Field pending = Field::Root;   // the field the next value of an object goes to
    Field target = Field::Root;    // the field of the value being handled
    std::string text;              // a key or string, across its parts
    std::string number;            // a number's text, across its parts

    // Where the value that starts now goes.
    Field takeTarget() {
        if (frames.empty()) target = Field::Root;
        else if (frames.back() == Frame::Gains) target = Field::Gain;
        else target = pending;
        pending = Field::Unknown;
        return target;
    }

    std::string* textField(Field f) {
        switch (f) {
            case Field::Type: return &msg.Type;
            case Field::SessionID: return &msg.SessionID;
            case Field::Endpoint: return &msg.Endpoint;
            case Field::Error: return &msg.Error;
            case Field::Name: return &msg.Device->Name;
            case Field::Serial: return &msg.Device->Serial;
            default: return nullptr;
        }
    }

    bool onNumber(std::optional<std::int64_t> v, json::string_view last) {
        if (skipDepth > 0) return true;
        number.append(last.data(), last.size());
        Field f = takeTarget();
        // Only a whole number within int64 (Boost reports those as int64) fits an integer field.
        std::optional<std::int64_t>* opt = nullptr;
        std::int64_t* plain = nullptr;
        switch (f) {
            case Field::Cmd: opt = &msg.Cmd; break;
            case Field::Value: opt = &msg.Value; break;
            case Field::TunerType: plain = &msg.Device->TunerType; break;
            case Field::GainCount: plain = &msg.Device->GainCount; break;
            case Field::Gain: msg.Device->Gains.push_back(v.value_or(0)); plain = &msg.Device->Gains.back(); break;
            case Field::Unknown: break;
            default: wrongKind("number"); break;
        }
        if (opt || plain) {
            if (!v) wrongKind("number " + number);
            else if (opt) *opt = *v;
            else *plain = *v;
        }
        number.clear();
        return true;
    }

    bool enterSkip() {
        ++skipDepth;
        return true;
    }

    bool leave() {
        if (skipDepth > 0) --skipDepth;
        else frames.pop_back();
        return true;
    }

    // Records a value of the wrong kind for `target`; a container is then skipped whole.
    bool wrongKind(const std::string& what) {
        if (typeError.empty()) {
            std::string type;
            switch (target) {
                case Field::Root: break;
                case Field::Device: type = "protocol.DeviceInfo"; break;
                case Field::Gains: type = "[]int64"; break;
                case Field::Cmd:
                case Field::Value:
                case Field::TunerType:
                case Field::GainCount:
                case Field::Gain: type = "int64"; break;
                default: type = "string"; break;
            }
            if (target == Field::Root) {
                typeError = "json: cannot unmarshal " + what + " into Go value of type protocol.Message";
            } else {
                bool inDevice = target >= Field::Name;
                typeError = "json: cannot unmarshal " + what + " into Go struct field " +
                            (inDevice ? "DeviceInfo.device." : "Message.") + std::string(keyOf(target)) + " of type " + type;
            }
        }
        if (what == "object" || what == "array") ++skipDepth;
        return true;
    }
};

// ---- FormatObject ----

std::string_view textOf(const json::string& s) { return {s.data(), s.size()}; }

// Go's %v of the value decoded into interface{}. Iterative, with an explicit stack: a peer may nest
// 10000 levels, too deep for recursion on a small (or sanitizer-inflated) thread stack.
std::string formatGo(const json::value& root) {
    struct Container {
        bool object;
        std::vector<std::pair<std::string, const json::value*>> members;  // keys stay empty in arrays
        std::size_t next = 0;
    };
    std::string out;
    std::vector<Container> open;
    auto write = [&](const json::value& v) {
        switch (v.kind()) {
            case json::kind::null: out += "<nil>"; break;
            case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
            case json::kind::int64: out += common::goFloat(static_cast<double>(v.get_int64())); break;
            case json::kind::uint64: out += common::goFloat(static_cast<double>(v.get_uint64())); break;
            case json::kind::double_:
                // Boost.JSON reads 0 times a huge power of ten as NaN; Go reads it as 0.
                out += std::isnan(v.get_double()) ? "0" : common::goFloat(v.get_double());
                break;
            case json::kind::string: out += sanitizeUTF8(textOf(v.get_string())); break;
            case json::kind::array: {
                out += '[';
                Container c{false, {}};
                for (const auto& e : v.get_array()) c.members.emplace_back(std::string(), &e);
                open.push_back(std::move(c));
                break;
            }
            case json::kind::object: {
                out += "map[";
                // Keys as a Go map holds them: invalid bytes replaced, a later duplicate winning, sorted.
                std::map<std::string, const json::value*> sorted;
                for (const auto& kv : v.get_object()) sorted[sanitizeUTF8({kv.key().data(), kv.key().size()})] = &kv.value();
                open.push_back(Container{true, {sorted.begin(), sorted.end()}});
                break;
            }
        }
    };
    write(root);
    while (!open.empty()) {
        Container& top = open.back();
        if (top.next == top.members.size()) {
            out += ']';
            open.pop_back();
            continue;
        }
        if (top.next > 0) out += ' ';
        const auto& member = top.members[top.next++];
        if (top.object) {
            out += member.first;
            out += ':';
        }
        write(*member.second);  // may grow `open`: `top` and `member` are not used after this
    }
    return out;
}

// Go converts every number to float64 and refuses one that overflows it ("1e400").
bool allFinite(const json::value& root) {
    std::vector<const json::value*> todo{&root};
    while (!todo.empty()) {
        const json::value* v = todo.back();
        todo.pop_back();
        if (v->is_double() && std::isinf(v->get_double())) return false;
        if (v->is_array())
            for (const auto& e : v->get_array()) todo.push_back(&e);
        if (v->is_object())
            for (const auto& kv : v->get_object()) todo.push_back(&kv.value());
    }
    return true;
}

}  // namespace

Message NewRegisterMessage(const DeviceInfo& dev) {
    Message m;
    m.Type = "register";
    m.Device = dev;
    return m;
}

Message NewSessionMessage(std::string sessionID, std::string endpoint) {
    Message m;
    m.Type = "session";
    m.SessionID = std::move(sessionID);
    m.Endpoint = std::move(endpoint);
    return m;
}

Message NewCommandMessage(std::uint8_t cmd, std::uint32_t value) {
    Message m;
    m.Type = "command";
    m.Cmd = std::int64_t{cmd};
    m.Value = std::int64_t{value};
    return m;
}

Message NewErrorMessage(std::string err) {
    Message m;
    m.Type = "error";
    m.Error = std::move(err);
    return m;
}

common::Result<std::string> Encode(const Message& msg) {
    std::string out = "{";
    writeKey(out, "type");
    writeString(out, msg.Type);
    if (!msg.SessionID.empty()) {
        writeKey(out, "session_id");
        writeString(out, msg.SessionID);
    }
    if (!msg.Endpoint.empty()) {
        writeKey(out, "endpoint");
        writeString(out, msg.Endpoint);
    }
    if (!msg.Error.empty()) {
        writeKey(out, "error");
        writeString(out, msg.Error);
    }
    if (msg.Device) {
        writeKey(out, "device");
        writeDevice(out, *msg.Device);
    }
    if (msg.Cmd) {
        writeKey(out, "cmd");
        writeInt(out, *msg.Cmd);
    }
    if (msg.Value) {
        writeKey(out, "value");
        writeInt(out, *msg.Value);
    }
    out += '}';
    // A text is also a valid Error initialiser (C++20 aggregate), so name the alternative.
    return common::Result<std::string>(boost::system::in_place_value, std::move(out));
}

common::Result<Message> ParseMessage(std::string_view data) {
    std::string text = goCompatible(data);
    json::basic_parser<MessageHandler> parser(parseOptions());
    json::error_code ec;
    std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
    if (ec == json::error::incomplete) return common::Error{"unexpected end of JSON input", ec};
    if (ec) {
        std::string err = "json: " + ec.message() + " at offset " + std::to_string(n);
        if (n < text.size()) err += " (character " + quoteChar(text[n]) + ")";
        return common::Error{std::move(err), ec};
    }
    if (n < text.size()) {
        // Only white space may follow the value; the parser stops at the first other byte.
        return common::Error{"invalid character " + quoteChar(text[n]) + " after top-level value",
                             json::make_error_code(json::error::extra_data)};
    }
    auto& h = parser.handler();
    if (!h.typeError.empty()) return common::Error{h.typeError, std::make_error_code(std::errc::invalid_argument)};
    return std::move(h.msg);
}

std::optional<std::string> FormatObject(std::string_view data) {
    std::string text = goCompatible(data);
    // Arena storage: freeing a deeply nested value then costs no recursion.
    json::monotonic_resource arena;
    json::error_code ec;
    json::value v = json::parse(text, ec, &arena, parseOptions());
    if (ec) return std::nullopt;
    if (v.is_null()) return std::string("map[]");
    if (!v.is_object() || !allFinite(v)) return std::nullopt;
    return formatGo(v);
}

}  // namespace protocol
