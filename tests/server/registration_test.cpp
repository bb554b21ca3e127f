// The relay binary's door for agents: start-up, HTTP answers, registration, port rotation and
// tear-down, observed from the outside (sockets on 127.0.0.1 and the relay's log).

#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>

namespace {

using namespace support;
using namespace std::chrono_literals;

// The serial and tuner set here are the values the registration log line is expected to carry;
// Gains holds exactly GainCount entries.
protocol::DeviceInfo testDevice() {
    protocol::DeviceInfo dev;
    dev.Name = "Test dongle";
    dev.Serial = "00000001";
    dev.TunerType = 6;
    dev.GainCount = 2;
    dev.Gains = {0, 9};
    return dev;
}

/// Waits until the port can be listened on again (the session released it).
bool becomesFree(std::uint16_t port, Millis timeout) {
    // Checks canListen every 20 ms and returns false only when the deadline passes without the
    // port ever being free.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (canListen(port)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

/// Open descriptors of a process.
std::size_t openFiles(pid_t pid) {
    std::size_t n = 0;
    // Counts the entries of /proc/<pid>/fd, so it works only on Linux and throws a filesystem
    // error if the process has gone; the directory iterator leaves out "." and "..".
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
    return n;
}

/// Waits until the process has `want` descriptors open again.
bool filesBackTo(pid_t pid, std::size_t want, Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The count is compared for equality before the deadline is checked, so a match returns true
    // at once even with a zero timeout, while a count above or below want keeps it waiting.
    while (openFiles(pid) != want) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

/// A raw HTTP exchange: the first line of the answer.
std::string httpStatusLine(std::uint16_t port, const std::string& request) {
    // Returns the text "connect failed" when no connection can be made, so callers compare it
    // against a status line.
    TestListener c;
    if (!c.connect(port)) return "connect failed";
    c.write(std::vector<std::uint8_t>(request.begin(), request.end()));
    // Asks for up to 4096 bytes over 3 s; a shorter answer comes back only because the relay
    // closes the socket after writing it.
    auto bytes = c.readExactly(4096, 3000ms);  // the relay closes after answering
    std::string text(bytes.begin(), bytes.end());
    // With no CRLF in the reply, find gives npos and the whole text is returned; if nothing was
    // read, it is the empty string.
    return text.substr(0, text.find("\r\n"));
}

TEST(Relay, RegistersAnnouncesAndTearsDown) {
    auto first = freePortRun(3);
    ASSERT_NE(first, 0);
    // freePortRun(3) yields three consecutive free ports, so the relay rotates over first, first+1
    // and first+2.
    RelayProcess relay(first, static_cast<std::uint16_t>(first + 2));
    ASSERT_TRUE(relay.ready) << relay.proc->err().text();
    // The baseline is taken once the relay is ready but before any agent connects, so filesBackTo
    // later proves that the session's sockets were all released.
    const auto filesBefore = openFiles(relay.proc->id());

    // A device name with a line break must not split the log line.
    auto dev = testDevice();
    // The log is expected to show the break as the two characters backslash and n, keeping the
    // entry on one line.
    dev.Name = "Evil\nname";
    TestAgent agent;
    // Registration succeeds with an arbitrary path and query string, so the agent door does not
    // depend on the request path.
    ASSERT_FALSE(agent.connect(relay.wsPort, "/any/path?x=1"));
    auto reply = agent.registerDevice(dev);
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->Type, "session");
    EXPECT_TRUE(std::regex_match(reply->SessionID, std::regex("[0-9a-f]{16}"))) << reply->SessionID;
    // The first registration is given the first port of the range.
    EXPECT_EQ(reply->Endpoint, "127.0.0.1:" + std::to_string(first));
    const auto id = reply->SessionID;

    auto line = relay.proc->waitForLine(std::regex("session " + id + ": device="), 5000ms);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("device=Evil\\nname serial=00000001 tuner=6 endpoint=127.0.0.1:" + std::to_string(first)),
              std::string::npos)
        << *line;

    // Every listener gets the same 12-byte header, in one segment, whatever the agent's tuner.
    TestListener l;
    ASSERT_TRUE(l.connect(first));
    // Asks for up to 64 bytes but expects exactly 12, which shows the header arrives alone in one
    // read and no samples follow it.
    auto header = l.readOnce(64, 5000ms);
    // The tuner field is 5 in big-endian order and the gain count is 0, although the device
    // registered tuner 6 and two gains.
    const std::vector<std::uint8_t> want{'R', 'T', 'L', '0', 0, 0, 0, 5, 0, 0, 0, 0};
    EXPECT_EQ(header, want);
    // The first listener of a session is user 0 and takes control.
    EXPECT_TRUE(relay.proc->waitForLine(std::regex("session " + id + ": user 0 connected \\(ctrl=true\\)"), 5000ms));

    // The agent vanishes: the listener is closed, the port released, the session logged closed.
    agent.drop();
    EXPECT_TRUE(relay.proc->waitForLine(std::regex("session " + id + ": ws read: "), 5000ms));
    EXPECT_TRUE(relay.proc->waitForLine(std::regex("session " + id + ": closed$"), 5000ms));
    // Zero bytes before the close means the listener got nothing after the header.
    EXPECT_EQ(l.drainUntilClosed(5000ms), std::optional<std::size_t>(0));
    EXPECT_TRUE(relay.proc->waitForLine(std::regex("session " + id + ": user 0 disconnected \\(remaining=0\\)"), 5000ms));
    EXPECT_TRUE(becomesFree(first, 5000ms));
    EXPECT_TRUE(filesBackTo(relay.proc->id(), filesBefore, 5000ms)) << "no socket of the session is left";

    // The next registration takes the next port of the rotation.
    TestAgent second;
    ASSERT_FALSE(second.connect(relay.wsPort));
    auto reply2 = second.registerDevice(testDevice());
    ASSERT_TRUE(reply2) << reply2.error().text;
    // The released port first is free again, yet the rotation moves on to first+1.
    EXPECT_EQ(reply2->Endpoint, "127.0.0.1:" + std::to_string(first + 1));
    EXPECT_NE(reply2->SessionID, id);
}

TEST(Relay, RejectsBadRegistrationsWithoutTakingAPort) {
    auto first = freePortRun(2);
    ASSERT_NE(first, 0);
    RelayProcess relay(first, static_cast<std::uint16_t>(first + 1));
    ASSERT_TRUE(relay.ready) << relay.proc->err().text();

    struct Case {
        const char* name;
        std::string text;
    };
    // Every malformed first message, whatever its kind, must get the same error text.
    const Case cases[] = {
        {"not JSON", "hello"},
        {"JSON but not an object", "[1,2]"},
        {"another type", R"({"type":"session","device":{}})"},
        {"register without device", R"({"type":"register"})"},
        {"register with null device", R"({"type":"register","device":null})"},
        {"register with a bad device", R"({"type":"register","device":{"tuner_type":1.5}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestAgent agent;
        ASSERT_FALSE(agent.connect(relay.wsPort));
        ASSERT_FALSE(agent.sendText(c.text));
        auto reply = agent.nextMessage(5000ms);
        ASSERT_TRUE(reply) << reply.error().text;
        EXPECT_EQ(reply->Type, "error");
        EXPECT_EQ(reply->Error, "expected register message with device info");
        // After the error the relay closes the connection; next(0ms) failing confirms that no
        // second message was sent first.
        EXPECT_TRUE(agent.waitClosed(5000ms));
        EXPECT_FALSE(agent.next(0ms)) << "exactly one message";
    }

    {  // the agent goes before registering
        TestAgent agent;
        ASSERT_FALSE(agent.connect(relay.wsPort));
        // Closing before any register message is logged under "ws read register:".
        agent.close(1000);
        EXPECT_TRUE(relay.proc->waitForLine(std::regex("ws read register: "), 5000ms));
    }
    {  // a first message above 16 MiB is refused
        TestAgent agent;
        ASSERT_FALSE(agent.connect(relay.wsPort));
        // (16 << 20) + 1 is 16,777,217 bytes, one byte over 16 MiB; the send result is ignored
        // because the relay may close during the send.
        agent.sendBinary(std::vector<std::uint8_t>((16u << 20) + 1, 0x7f), 20000ms);
        EXPECT_TRUE(agent.waitClosed(20000ms));
        EXPECT_TRUE(relay.proc->err().waitForCount(std::regex("ws read register: .*exceeded"), 1, 10000ms))
            << relay.proc->err().text();
    }
    // No "session " line at all means that none of the rejections got as far as creating a
    // session.
    EXPECT_EQ(relay.proc->err().count(std::regex("session ")), 0u) << "rejections log nothing else";

    // No port was taken by any of them.
    TestAgent good;
    ASSERT_FALSE(good.connect(relay.wsPort));
    auto reply = good.registerDevice(testDevice());
    ASSERT_TRUE(reply) << reply.error().text;
    // The good agent still gets the first port, so no rejection advanced the rotation or kept a
    // port.
    EXPECT_EQ(reply->Endpoint, "127.0.0.1:" + std::to_string(first));
}

TEST(Relay, RotationSkipsPortsItCannotListenOn) {
    auto first = freePortRun(3);
    ASSERT_NE(first, 0);
    auto p = [&](int i) { return static_cast<std::uint16_t>(first + i); };
    RelayProcess relay(first, p(2));
    ASSERT_TRUE(relay.ready) << relay.proc->err().text();
    // The port is taken after the relay has started, so the relay only finds it busy when it tries
    // to listen.
    PortHolder held(p(1));  // another program holds the middle port
    ASSERT_TRUE(held.ok());

    TestAgent a, b, c, d;
    ASSERT_FALSE(a.connect(relay.wsPort));
    auto ra = a.registerDevice(testDevice());
    ASSERT_TRUE(ra && ra->Type == "session");
    EXPECT_EQ(ra->Endpoint, "127.0.0.1:" + std::to_string(p(0)));

    ASSERT_FALSE(b.connect(relay.wsPort));
    auto rb = b.registerDevice(testDevice());
    ASSERT_TRUE(rb && rb->Type == "session");
    EXPECT_EQ(rb->Endpoint, "127.0.0.1:" + std::to_string(p(2))) << "the held port is passed over";

    // Every port is held now (two sessions and the test): the agent learns why.
    ASSERT_FALSE(c.connect(relay.wsPort));
    // At this point p(0) belongs to a, p(2) to b and p(1) to the test, so there is no port left
    // for c.
    auto rc = c.registerDevice(testDevice());
    ASSERT_TRUE(rc) << rc.error().text;
    EXPECT_EQ(rc->Type, "error");
    // rfind with position 0 is a starts-with test on the error text.
    EXPECT_EQ(rc->Error.rfind("tcp listen: listen tcp :", 0), 0u) << rc->Error;
    EXPECT_NE(rc->Error.find("in use"), std::string::npos) << rc->Error;
    EXPECT_TRUE(c.waitClosed(5000ms));

    // Once a session ends its port serves the next registration.
    a.close(1000);
    // Waiting for the "closed" line ensures that a's port has been released before d registers.
    ASSERT_TRUE(relay.proc->waitForLine(std::regex("session " + ra->SessionID + ": closed"), 5000ms));
    ASSERT_FALSE(d.connect(relay.wsPort));
    auto rd = d.registerDevice(testDevice());
    ASSERT_TRUE(rd && rd->Type == "session") << (rd ? rd->Error : rd.error().text);
    // d gets p(0): the rotation wraps past p(2) and skips p(1), which the test still holds.
    EXPECT_EQ(rd->Endpoint, "127.0.0.1:" + std::to_string(p(0)));
}

TEST(Relay, EndpointHostRules) {
    struct Case {
        const char* name;
        std::string wsHost;
        std::vector<std::string> extra;
        std::string wantHost;  // empty: any IPv4 address
    };
    const Case cases[] = {
        {"listen address with a host", "127.0.0.1", {"-hostname", "relay.example"}, "127.0.0.1"},
        {"every interface with -hostname", "0.0.0.0", {"-hostname", "relay.example"}, "relay.example"},
        {"every interface without -hostname", "", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = freePortRun(1);
        ASSERT_NE(first, 0);
        // The empty wsHost case listens on every interface, and with no -hostname the endpoint
        // host may be any dotted IPv4 address.
        RelayProcess relay(first, first, c.extra, c.wsHost);
        ASSERT_TRUE(relay.ready) << relay.proc->err().text();
        TestAgent agent;
        ASSERT_FALSE(agent.connect(relay.wsPort));
        auto reply = agent.registerDevice(testDevice());
        ASSERT_TRUE(reply && reply->Type == "session");
        if (c.wantHost.empty())
            EXPECT_TRUE(std::regex_match(reply->Endpoint, std::regex(R"(\d+\.\d+\.\d+\.\d+:)" + std::to_string(first))))
                << reply->Endpoint;
        else
            EXPECT_EQ(reply->Endpoint, c.wantHost + ":" + std::to_string(first));
    }
}

TEST(Relay, AnswersRequestsThatAreNoHandshake) {
    auto first = freePortRun(1);
    ASSERT_NE(first, 0);
    RelayProcess relay(first, first);
    ASSERT_TRUE(relay.ready) << relay.proc->err().text();

    // A GET without upgrade headers is answered 400 and logged once, as "ws upgrade:".
    EXPECT_EQ(httpStatusLine(relay.wsPort, "GET /some/path HTTP/1.1\r\nHost: x\r\n\r\n"), "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(relay.proc->waitForLine(std::regex("ws upgrade: "), 5000ms));
    EXPECT_EQ(relay.proc->err().count(std::regex("ws upgrade: ")), 1u);

    // The POST carries every WebSocket upgrade header, so the 405 comes from the method alone.
    const std::string post =
        "POST / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nContent-Length: 5\r\n\r\nhello";
    EXPECT_EQ(httpStatusLine(relay.wsPort, post), "HTTP/1.1 405 Method Not Allowed");
    EXPECT_TRUE(relay.proc->waitForLine(std::regex("ws upgrade: .*method"), 5000ms));

    // A header far above 8 KiB is still read; it is no handshake, so it gets 400 as well.
    EXPECT_EQ(httpStatusLine(relay.wsPort, "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n"),
              "HTTP/1.1 400 Bad Request");

    // The relay serves on.
    TestAgent agent;
    // After the three refused requests, a normal registration still succeeds.
    ASSERT_FALSE(agent.connect(relay.wsPort));
    auto reply = agent.registerDevice(testDevice());
    ASSERT_TRUE(reply && reply->Type == "session");
}

TEST(Relay, ProcessEndings) {
    {  // SIGINT
        auto first = freePortRun(1);
        RelayProcess relay(first, first);
        ASSERT_TRUE(relay.ready) << relay.proc->err().text();
        // After SIGINT the relay exits with status 0 and writes exactly a newline followed by
        // "shutting down..." to its standard output.
        relay.proc->signal(SIGINT);
        EXPECT_EQ(relay.proc->waitExit(10000ms), std::optional<int>(0));
        EXPECT_EQ(relay.proc->out().text(), "\nshutting down...\n");
    }
    {  // the listen address is taken
        // The relay is started directly rather than through RelayProcess because it never becomes
        // ready: it exits with status 1 at the ws listen step.
        auto port = freePort();
        PortHolder held(port);
        ASSERT_TRUE(held.ok());
        Process relay(binary("iqrelay"), {"-server", "-ws-addr", "127.0.0.1:" + std::to_string(port), "-ports", "20000-20001"});
        EXPECT_EQ(relay.waitExit(10000ms), std::optional<int>(1));
        // The process has already exited, so the 1 s wait only searches the log it has already
        // produced.
        auto line = relay.waitForLine(std::regex("ws listen: "), 1000ms);
        ASSERT_TRUE(line) << relay.err().text();
        // The whole line is matched: a date, a time and a startup.cpp:<line> prefix, then the bind
        // error for exactly this address.
        EXPECT_TRUE(std::regex_search(*line, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d startup\.cpp:\d+: ws listen: listen tcp 127\.0\.0\.1:)" +
                                                        std::to_string(port) + ": bind: Address already in use$")))
            << *line;
    }
    {  // a bad port range
        // A range that starts at port 0 is rejected at start-up with exit status 1.
        Process relay(binary("iqrelay"), {"-server", "-ws-addr", "127.0.0.1:0", "-ports", "0-100"});
        EXPECT_EQ(relay.waitExit(10000ms), std::optional<int>(1));
        EXPECT_TRUE(relay.waitForLine(std::regex("invalid port range: invalid range: 0-100$"), 1000ms)) << relay.err().text();
    }
}

TEST(Relay, ConcurrentRegistrationsGetDistinctPorts) {
    constexpr int agents = 200;
    // freePortRun(201) leaves one port more than there are agents, so every agent can succeed even
    // with the rotation moving.
    auto first = freePortRun(agents + 1);
    ASSERT_NE(first, 0);
    RelayProcess relay(first, static_cast<std::uint16_t>(first + agents));
    ASSERT_TRUE(relay.ready) << relay.proc->err().text();

    // All 200 agents register at the same time, within 60 s; each must succeed with its own
    // endpoint and its own session ID.
    AgentPool pool(relay.wsPort, agents, testDevice(), 60000ms);
    std::set<std::string> endpoints, ids;
    for (const auto& r : pool.results()) {
        ASSERT_TRUE(r.ok) << r.error;
        endpoints.insert(r.reply.Endpoint);
        ids.insert(r.reply.SessionID);
    }
    EXPECT_EQ(endpoints.size(), static_cast<std::size_t>(agents));
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(agents));
    for (const auto& ep : endpoints) {
        // The port is the number after the last colon of the endpoint, and it must lie in [first,
        // first+200].
        auto port = std::stoi(ep.substr(ep.rfind(':') + 1));
        EXPECT_GE(port, first);
        EXPECT_LE(port, first + agents);
    }
}

}  // namespace
