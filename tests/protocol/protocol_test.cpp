/*
 * Checks protocol's JSON codec against Go's encoding/json. Encode turns a Message into exact wire
 * text: fixed key order, unset fields left out, Go's escaping. ParseMessage decodes text by Go's
 * Unmarshal rules: case-folded keys, later keys overwrite earlier ones, null skips or clears a
 * field, and wrong kinds fail with Go's error text. FormatObject renders any JSON object the way
 * Go prints a map[string]interface{}. The New*Message constructors build messages, and PrintTo
 * makes gtest show a message as its JSON.
 */
#include "protocol/protocol.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace protocol {
// Failures show a message as its JSON text.
void PrintTo(const Message& m, std::ostream* os) {
    // Encode can fail, so the result is checked before it is dereferenced; a message that cannot
    // be encoded prints a placeholder.
    auto text = Encode(m);
    *os << (text ? *text : "<unencodable>");
}
}  // namespace protocol

namespace {

using protocol::DeviceInfo;
using protocol::Message;

// A Message with only Device set and every other field at its default, as several decode
// expectations need.
Message withDevice(DeviceInfo dev) {
    Message m;
    m.Device = std::move(dev);
    return m;
}

// The wire texts, byte for byte, both ways.
TEST(Codec, GoldenTextsBothWays) {
    // The positional fields map to name, serial, tuner_type, gain_count and gains, as the golden
    // text below shows.
    DeviceInfo example{"Example dongle", "00000001", 5, 3, {0, 9, 14}};
    // Every field is set, with both int64 extremes in Cmd and Value, to fix the full key order and
    // check that both ends of int64 survive a round trip.
    Message everything;
    everything.Type = "t";
    everything.SessionID = "s";
    everything.Endpoint = "e";
    everything.Error = "x";
    everything.Device = DeviceInfo{"n", "", -1, 0, {-10, 0}};
    // INT64_MIN is written as -9223372036854775807 - 1 because 9223372036854775808 does not fit
    // int64 before the minus applies.
    everything.Cmd = -9223372036854775807LL - 1;
    everything.Value = 9223372036854775807LL;

    struct Case {
        const char* name;
        Message msg;
        std::string text;
    };
    // Unset texts and absent numbers are left out, except type, which is always written (Message{}
    // gives {"type":""}). A device always writes its four scalar keys, but gains only when the
    // list is non-empty.
    const Case cases[] = {
        {"register", protocol::NewRegisterMessage(example),
         R"({"type":"register","device":{"name":"Example dongle","serial":"00000001","tuner_type":5,"gain_count":3,"gains":[0,9,14]}})"},
        {"register without gains", protocol::NewRegisterMessage(DeviceInfo{}),
         R"({"type":"register","device":{"name":"","serial":"","tuner_type":0,"gain_count":0}})"},
        {"session", protocol::NewSessionMessage("1847aca3e1ba4d15", "203.0.113.7:20000"),
         R"({"type":"session","session_id":"1847aca3e1ba4d15","endpoint":"203.0.113.7:20000"})"},
        {"command 100 MHz", protocol::NewCommandMessage(1, 100000000), R"({"type":"command","cmd":1,"value":100000000})"},
        {"command zero", protocol::NewCommandMessage(0, 0), R"({"type":"command","cmd":0,"value":0})"},
        {"freq corr -5 ppm travels unsigned", protocol::NewCommandMessage(5, 0xFFFFFFFBu),
         R"({"type":"command","cmd":5,"value":4294967291})"},
        {"largest command", protocol::NewCommandMessage(255, 0xFFFFFFFFu), R"({"type":"command","cmd":255,"value":4294967295})"},
        {"error", protocol::NewErrorMessage("expected register message with device info"),
         R"({"type":"error","error":"expected register message with device info"})"},
        {"empty type is still written", Message{}, R"({"type":""})"},
        {"every key, in field order", everything,
         R"({"type":"t","session_id":"s","endpoint":"e","error":"x","device":{"name":"n","serial":"","tuner_type":-1,"gain_count":0,"gains":[-10,0]},"cmd":-9223372036854775808,"value":9223372036854775807})"},
    };
    // Each case goes both ways: the message must encode to the exact text, and that text must
    // decode to an equal message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = protocol::Encode(c.msg);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, c.text);
        auto back = protocol::ParseMessage(c.text);
        ASSERT_TRUE(back) << back.error().text;
        EXPECT_EQ(*back, c.msg);
    }
}

TEST(Codec, ConstructorsSetOnlyTheirFields) {
    // The expected register message is built by hand with only Type and Device set, so any other
    // field set by the constructor would break the equality.
    Message reg = withDevice(DeviceInfo{"n", "s", 1, 0, {}});
    reg.Type = "register";
    EXPECT_EQ(protocol::NewRegisterMessage(DeviceInfo{"n", "s", 1, 0, {}}), reg);

    // The constructor's unsigned arguments widen into int64 without sign: 0xFF becomes 255 and
    // 0xFFFFFFFF becomes 4294967295, never -1, which is why -5 ppm travels as 4294967291.
    Message cmd = protocol::NewCommandMessage(0xFF, 0xFFFFFFFFu);
    EXPECT_EQ(cmd.Cmd, 255);
    EXPECT_EQ(cmd.Value, 4294967295LL);  // widened without sign
    // A command message carries no device.
    EXPECT_FALSE(cmd.Device);
}

// Texts as Go's encoding/json escapes them; decoding gives back the text, with U+FFFD for each
// byte that was not valid UTF-8.
TEST(Codec, EscapesTextsLikeGo) {
    struct Case {
        const char* name;
        std::string in;
        std::string json;     // the escaped body between the quotes
        std::string decoded;  // what ParseMessage gives back
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"html characters", "<a&b>", R"(\u003ca\u0026b\u003e)", "<a&b>"},
        {"line and paragraph separators", "x\xE2\x80\xA8y\xE2\x80\xA9", R"(x\u2028y\u2029)", "x\xE2\x80\xA8y\xE2\x80\xA9"},
        {"quote and backslash", "\"\\", R"(\"\\)", "\"\\"},
        {"short escapes", "\n\r\t", R"(\n\r\t)", "\n\r\t"},
        {"other controls in lower-case hex", std::string("\x00\x01\b\f\x1b\x1f", 6), R"(\u0000\u0001\u0008\u000c\u001b\u001f)",
         std::string("\x00\x01\b\f\x1b\x1f", 6)},
        {"DEL and slash raw", "\x7f/", "\x7f/", "\x7f/"},
        {"valid non-ASCII raw", "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E\xEF\xBF\xBD", "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E\xEF\xBF\xBD",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E\xEF\xBF\xBD"},
        {"invalid byte", "a\xFF" "b", R"(a\ufffdb)", "a" + fffd + "b"},
        {"lone continuation byte", "\x80", R"(\ufffd)", fffd},
        {"truncated sequence, one per byte", "trunc\xE2\x82", R"(trunc\ufffd\ufffd)", "trunc" + fffd + fffd},
        {"truncated before ASCII", "\xF0\x9D" "A", R"(\ufffd\ufffdA)", fffd + fffd + "A"},
        {"encoded surrogate", "\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)", fffd + fffd + fffd},
        {"overlong slash", "\xC0\xAF", R"(\ufffd\ufffd)", fffd + fffd},
        {"overlong three bytes", "\xE0\x80\xAF", R"(\ufffd\ufffd\ufffd)", fffd + fffd + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)", fffd + fffd + fffd + fffd},
        {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The error constructor is used as a carrier because Error is a plain text field written
        // right after type.
        auto text = protocol::Encode(protocol::NewErrorMessage(c.in));
        ASSERT_TRUE(text);
        // Only type and error appear, since every other field of an error message is unset.
        EXPECT_EQ(*text, R"({"type":"error","error":")" + c.json + "\"}");
        auto back = protocol::ParseMessage(*text);
        ASSERT_TRUE(back) << back.error().text;
        // Decoding the escaped text gives back the input, except that invalid bytes come back as
        // U+FFFD.
        EXPECT_EQ(back->Error, c.decoded);
    }

    // Escaping applies inside the device object too, to both name and serial.
    auto name = protocol::Encode(protocol::NewRegisterMessage(DeviceInfo{"R&D", "<1>", 0, 0, {}}));
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, R"({"type":"register","device":{"name":"R\u0026D","serial":"\u003c1\u003e","tuner_type":0,"gain_count":0}})");
}

// Builds depth nested empty arrays: nested(2) is "[[]]". The cases below accept 9999 levels under
// the top object and reject 10001.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Decoding follows Go's Unmarshal rules. An exact key match wins, otherwise keys match
// case-insensitively with Go's folding, under which long s folds to s and other non-ASCII letters
// do not. A later key overwrites an earlier one whatever its case. null skips a text field but
// clears an optional number. A repeated device object merges into the one before, with gains
// replaced as a whole.
TEST(Codec, DecodeRules) {
    // Builds a command message whose cmd and value may each be absent (nullopt) rather than zero,
    // since the codec keeps the two apart.
    auto cmd = [](std::optional<std::int64_t> c, std::optional<std::int64_t> v) {
        Message m;
        m.Type = "command";
        m.Cmd = c;
        m.Value = v;
        return m;
    };
    auto typed = [](std::string t) {
        Message m;
        m.Type = std::move(t);
        return m;
    };
    // The expected result of the all-capitals case: case folding reaches inside the device object
    // too.
    Message capsRegister = withDevice(DeviceInfo{"x", "y", 5, 2, {1, 2}});
    capsRegister.Type = "register";
    // Nulls inside a device leave a present device with every field at zero.
    Message nulls = withDevice(DeviceInfo{});
    // Name comes from the first device and serial from the second, and gains hold only the second
    // list, [3].
    Message merged = withDevice(DeviceInfo{"a", "b", 0, 0, {3}});

    struct Case {
        const char* name;
        std::string in;
        Message want;
    };
    // Unknown keys are skipped whatever their content, even overflowing exponents and deep
    // nesting; a top-level null gives an empty Message. An escaped surrogate pair joins into one
    // code point, while a lone escaped surrogate becomes U+FFFD.
    const Case cases[] = {
        {"keys in capitals", R"({"TYPE":"register","DEVICE":{"NAME":"x","Serial":"y","TUNER_TYPE":5,"Gain_Count":2,"GAINS":[1,2]}})",
         capsRegister},
        {"a later key overwrites an earlier one", R"({"type":"a","Type":"b"})", typed("b")},
        {"exact key after a folded one", R"({"TYPE":"b","type":"a"})", typed("a")},
        {"long s folds to s", "{\"type\":\"session\",\"\xC5\xBF" "ession_id\":\"1\",\"\\u017fession_id\":\"2\"}",
         [] { Message m; m.Type = "session"; m.SessionID = "2"; return m; }()},
        {"other non-ASCII does not fold", "{\"t\xC3\xBFpe\":\"x\",\"typ\xC3\xA9\":\"y\"}", Message{}},
        {"missing numbers stay absent", R"({"type":"command","cmd":7})", cmd(7, std::nullopt)},
        {"zero numbers are present", R"({"type":"command","value":0,"cmd":0})", cmd(0, 0)},
        {"int64 extremes and minus zero", R"({"type":"command","cmd":-9223372036854775808,"value":-0})",
         cmd(-9223372036854775807LL - 1, 0)},
        {"nulls leave everything empty", R"({"type":null,"session_id":null,"endpoint":null,"error":null,"device":null,"cmd":null,"value":null})",
         Message{}},
        {"null after a value: texts keep it, optionals drop it", R"({"type":"command","cmd":1,"value":2,"type":null,"cmd":null,"value":null})",
         cmd(std::nullopt, std::nullopt)},
        {"empty device is present with zeros", R"({"device":{}})", withDevice(DeviceInfo{})},
        {"nulls inside device", R"({"device":{"name":null,"serial":null,"tuner_type":null,"gain_count":null,"gains":null}})", nulls},
        {"null gain reads as zero", R"({"device":{"gains":[1,null,3]}})", withDevice(DeviceInfo{"", "", 0, 0, {1, 0, 3}})},
        {"repeated device merges, gains replaced", R"({"device":{"name":"a","gains":[1,2]},"device":{"serial":"b","gains":[3]}})", merged},
        {"device null after a device", R"({"device":{"name":"a"},"device":null})", Message{}},
        {"white space around the value", " \t\r\n{ \"type\" : \"x\" } \n\t ", typed("x")},
        {"unknown keys skipped whatever their value",
         R"({"extra":{"type":"no","cmd":1.5,"a":[1,{"b":null}],"device":"z"},"more":[[],{}],"n":1e400,"s":"x","b":true,"z":null,"type":"x"})",
         typed("x")},
        {"unknown key in device skipped", R"({"device":{"extra":{"name":1},"name":"n"}})", withDevice(DeviceInfo{"n", "", 0, 0, {}})},
        {"huge exponents under an unknown key", R"({"x":[1e9999999999999999999,-1E-99999999999999999999,0e+99999999999],"type":"x"})",
         typed("x")},
        {"deep value under an unknown key", R"({"extra":)" + nested(9999) + R"(,"type":"x"})", typed("x")},
        {"literal null", "null", Message{}},
        {"literal null with white space", " null\n", Message{}},
        {"escaped texts", R"({"type":"\u0041\n\"\/\ud83d\ude00"})", typed("A\n\"/\xF0\x9F\x98\x80")},
        {"lone escaped surrogates become U+FFFD", R"({"type":"\ud800x\udc00\ud800\ud83d\ude00"})",
         typed("\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x9F\x98\x80")},
        {"raw invalid UTF-8", "{\"type\":\"a\xFF\"}", typed("a\xEF\xBF\xBD")},
        {"no type at all", R"({})", Message{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = protocol::ParseMessage(c.in);
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(*got, c.want);
    }
}

// Where err is set, the exact Go error text is required; otherwise only failure is checked. An
// int64 field rejects any fraction or exponent syntax, even for whole values (1.0, 1e3), and any
// value outside int64. Kind errors name the field Go's way, with the lower-case key even when the
// input wrote "Endpoint".
TEST(Codec, DecodeFailures) {
    struct Case {
        const char* name;
        std::string in;
        std::string err;  // the whole error text, or empty when only failure matters
    };
    // A wrong kind does not stop decoding: the first such error is kept and still fails the parse
    // even if the key later gets a good value, and any syntax error replaces it. Top-level
    // non-objects, data after the value, empty input and truncation each have their own text.
    const Case cases[] = {
        {"fraction", R"({"type":"command","cmd":1.5,"value":1})", "json: cannot unmarshal number 1.5 into Go struct field Message.cmd of type int64"},
        {"exponent", R"({"cmd":1e3})", "json: cannot unmarshal number 1e3 into Go struct field Message.cmd of type int64"},
        {"whole number written with fraction", R"({"cmd":1.0})", ""},
        {"2^63", R"({"cmd":9223372036854775808})",
         "json: cannot unmarshal number 9223372036854775808 into Go struct field Message.cmd of type int64"},
        {"below int64", R"({"value":-9223372036854775809})", ""},
        {"2^64", R"({"value":18446744073709551616})", ""},
        {"huge exponent", R"({"cmd":1e9999999999999999999})", ""},
        {"number as string", R"({"cmd":"1"})", "json: cannot unmarshal string into Go struct field Message.cmd of type int64"},
        {"bool for number", R"({"value":true})", "json: cannot unmarshal bool into Go struct field Message.value of type int64"},
        {"number for text", R"({"type":5})", "json: cannot unmarshal number into Go struct field Message.type of type string"},
        {"object for text, keys inside not applied", R"({"type":{"cmd":1}})",
         "json: cannot unmarshal object into Go struct field Message.type of type string"},
        {"array for text", R"({"Endpoint":["a"]})", "json: cannot unmarshal array into Go struct field Message.endpoint of type string"},
        {"device as text", R"({"device":"x"})", "json: cannot unmarshal string into Go struct field Message.device of type protocol.DeviceInfo"},
        {"device as array", R"({"device":[]})", "json: cannot unmarshal array into Go struct field Message.device of type protocol.DeviceInfo"},
        {"device field of wrong kind", R"({"device":{"name":1}})",
         "json: cannot unmarshal number into Go struct field DeviceInfo.device.name of type string"},
        {"gains as object", R"({"device":{"gains":{}}})", "json: cannot unmarshal object into Go struct field DeviceInfo.device.gains of type []int64"},
        {"gain as text", R"({"device":{"gains":[1,"2"]}})", "json: cannot unmarshal string into Go struct field DeviceInfo.device.gains of type int64"},
        {"gain with fraction", R"({"device":{"gains":[1.5]}})", ""},
        {"nested gains", R"({"device":{"gains":[[1]]}})", ""},
        {"first wrong kind is reported", R"({"cmd":"x","value":1.5})", "json: cannot unmarshal string into Go struct field Message.cmd of type int64"},
        {"wrong kind then a good repeat", R"({"cmd":1.5,"cmd":1})", ""},
        {"top-level array", R"([{"type":"register"}])", "json: cannot unmarshal array into Go value of type protocol.Message"},
        {"top-level string", R"("register")", "json: cannot unmarshal string into Go value of type protocol.Message"},
        {"top-level number", "1", "json: cannot unmarshal number into Go value of type protocol.Message"},
        {"top-level bool", "true", "json: cannot unmarshal bool into Go value of type protocol.Message"},
        {"second object", R"({"type":"a"}{"type":"b"})", "invalid character '{' after top-level value"},
        {"trailing garbage after white space", "{\"type\":\"a\"} \n x", "invalid character 'x' after top-level value"},
        {"empty input", "", "unexpected end of JSON input"},
        {"only white space", " \n ", "unexpected end of JSON input"},
        {"truncated", R"({"type":"a")", "unexpected end of JSON input"},
        {"syntax error wins over an earlier wrong kind", R"({"cmd":1.5,"type":x})", ""},
        {"bad character", R"({"type":x})", ""},
        {"trailing comma", R"({"type":"a",})", ""},
        {"control character in text", "{\"type\":\"a\nb\"}", ""},
        {"comment", R"({"type":"a"/*c*/})", ""},
        {"too deep", R"({"extra":)" + nested(10001) + "}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = protocol::ParseMessage(c.in);
        // On an unexpected success the decoded message is printed as JSON through PrintTo.
        ASSERT_FALSE(got) << "decoded as " << testing::PrintToString(*got);
        // Every failure must carry some text, even where the exact wording is not fixed.
        EXPECT_FALSE(got.error().text.empty());
        if (!c.err.empty()) {
            EXPECT_EQ(got.error().text, c.err);
        }
    }
    // A syntax error is reported even when a wrong kind came first.
    auto both = protocol::ParseMessage(R"({"cmd":1.5,"type":x})");
    ASSERT_FALSE(both);
    // The syntax error at the 'x' replaces the earlier kind error on cmd; counting from zero, 'x'
    // is byte 18 of the input, which the message must name.
    EXPECT_EQ(both.error().text.find("cannot unmarshal"), std::string::npos) << both.error().text;
    EXPECT_NE(both.error().text.find("offset 18"), std::string::npos) << both.error().text;
}

// FormatObject sorts keys by bytes and prints every number as a Go float64 with %v, so 1000000
// becomes 1e+06 and 2^63 becomes 9.223372036854776e+18. Strings come out raw, null as <nil>,
// objects as map[...] and arrays as space-separated [...]. A top-level null is an empty map;
// non-objects, trailing data, numbers beyond float64 and too deep nesting give nullopt, while
// exponents that underflow give 0.
TEST(FormatObject, GoMapText) {
    struct Case {
        const char* name;
        std::string in;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"nested, arrays, numbers, null, booleans",
         R"({"b":[1,"x",true,null,[]],"a":{"d":null,"c":2.5,"e":{}},"e":1000000,"f":false})",
         "map[a:map[c:2.5 d:<nil> e:map[]] b:[1 x true <nil> []] e:1e+06 f:false]"},
        {"keys in byte order", R"({"b":1,"a":2,"B":3,"\u00e9":4,"_":5,"":6})", "map[:6 B:3 _:5 a:2 b:1 \xC3\xA9:4]"},
        {"numbers as float64", R"({"a":123456,"b":1234567,"c":0.0001,"d":0.00001,"e":-3,"f":1.5e300,"g":9223372036854775808,"h":1.0})",
         "map[a:123456 b:1.234567e+06 c:0.0001 d:1e-05 e:-3 f:1.5e+300 g:9.223372036854776e+18 h:1]"},
        {"strings raw, unescaped", R"({"s":"a b\n\"c\"\u003c","t":""})", "map[s:a b\n\"c\"< t:]"},
        {"invalid UTF-8 replaced", "{\"k\xFF\":\"v\xFE\"}", "map[k\xEF\xBF\xBD:v\xEF\xBF\xBD]"},
        {"duplicate key: last wins", R"({"a":1,"a":2})", "map[a:2]"},
        {"array of objects", R"({"l":[{"y":1,"x":2},3]})", "map[l:[map[x:2 y:1] 3]]"},
        {"empty object", "{}", "map[]"},
        {"literal null", " null ", "map[]"},
        {"a message", R"({"type":"command","cmd":1,"value":100000000})", "map[cmd:1 type:command value:1e+08]"},
        {"deep nesting", R"({"a":)" + nested(9999) + "}", "map[a:" + nested(9999) + "]"},
        {"array", "[1]", std::nullopt},
        {"string", R"("x")", std::nullopt},
        {"number", "1", std::nullopt},
        {"not JSON", "hello", std::nullopt},
        {"empty", "", std::nullopt},
        {"trailing data", R"({"a":1} x)", std::nullopt},
        {"number beyond float64", R"({"a":1e400})", std::nullopt},
        {"huge exponent beyond float64", R"({"a":1e99999999999999999999})", std::nullopt},
        {"huge exponents that mean zero", R"({"a":1e-99999999999999999999,"b":0e99999999999})", "map[a:0 b:0]"},
        {"too deep", R"({"a":)" + nested(10001) + "}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // nullopt matches only when FormatObject rejects the input; otherwise the whole map text
        // must match.
        EXPECT_EQ(protocol::FormatObject(c.in), c.want);
    }
}

}  // namespace
