// The wire form between kivsimd and its clients, without a network: every message encodes
// and decodes to itself, anything else is refused with a reason, frames are cut and limited
// as the protocol says, and the handshake's proof and token files follow their rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "KivNetAuth.h"
#include "KivNetPlatform.h"
#include "KivNetProto.h"
#include "tests/support/KivServerProcess.h"

namespace {

using namespace kivnet;

// A call with its fields filled in, the counterpart of the default `Call{}` that ClientSamples
// also sends, so the wire form is tried with both full and default fields.
kivsim::Call SomeCall() {
    kivsim::Call c;
    c.controller = "/c1";
    c.verb = "Get";
    c.url = "/c1/IOSYSTEM/IOBUSES/b1/d8";
    c.category = "InputData";
    c.args = "-mark 0 -noelts 4 -cc 0";
    c.timeoutMs = 250;
    c.cid = 7;
    return c;
}

// Feeds both the round trip and the truncation test, so a message type or field added to the
// protocol is covered by them only once a sample here uses it. `Auth{}` has to decode too, which
// means the proof it holds by default must be one the decoder accepts, although a proof of three
// bytes is refused in the table below.
std::vector<ClientMessage> ClientSamples() {
    kivsim::SubscribeCall sub;
    sub.controller = "/c1";
    sub.url = "/c1/IOSYSTEM/IOBUSES/b1/d8";
    sub.category = "StateAndValue";
    sub.pollMs = 100;
    // All 32 bits set: a narrower field on the wire would not bring this value back.
    sub.userDef = 0xFFFFFFFF;
    sub.cid = 3;
    // The two flags differ, so an encoder and a decoder that disagree on their order fail the
    // comparison.
    sub.withText = false;
    sub.announce = true;
    return {Auth{1, std::string(kProofBytes, 'p'), 50, 500},
            Auth{},
            Ping{0x0123456789ABCDEFull},
            Pong{1},
            ConnectReq{1, "/c1/IOSYSTEM/IOBUSES/b1/d8"},
            RequestReq{2, true, SomeCall()},
            RequestReq{0xFFFFFFFF, false, kivsim::Call{}},
            SubscribeReq{3, 9, sub},
            UnsubscribeReq{4, 9, "/c1", 3},
            ControlReq{5, ControlOp::SetLatency, "c1", 60000},
            ControlReq{6, ControlOp::Reset, "", 0}};
}

// The casts to int32_t make codes such as 0x800705B4 negative, so the sign must survive the trip.
// An Answer may carry a failing code, a Refusal must carry one and an Accepted must not; the table
// of bad cases holds the two forbidden pairs. `1ull << 40` does not fit in 32 bits and so needs a
// wide count.
std::vector<ServerMessage> ServerSamples() {
    kivsim::Event e;
    e.cookie = 9;
    e.userDef = 11;
    e.text = "-Value u/r/3";
    // The last six digits, 123456, are a fraction of a second in microseconds; a wire form that
    // kept only milliseconds would return 123000 and fail the comparison.
    e.time = std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456));
    kivsim::UnitInfo u{
        "/c1/IOSYSTEM/IOBUSES/b1/d8",  "c1", "b1", "d8", 1, 1, kivsim::Logical::Disabled,
        kivsim::Physical::Deactivated, true};
    return {Hello{1, std::string(kNonceBytes, 'n'), true, "kivsimd 1"},
            Welcome{},
            Refused{"wrong token"},
            Ping{5},
            Reply{1, ReplyKind::Answer, {int32_t(0x800705B4), "Request timed out; "}},
            Reply{2, ReplyKind::Refusal, {int32_t(0x80070057), "no unit; "}},
            Reply{3, ReplyKind::Accepted, {}},
            ControllerList{4, {{"c1", true, 0, {"b1", "b2"}}, {"c2", false, 60000, {}}}},
            UnitList{5, {u, u}},
            Count{6, 1ull << 40},
            EventMsg{e}};
}

TEST(NetProto, EveryMessageDecodesToItself) {
    for (const ClientMessage& m : ClientSamples()) {
        ClientMessage back;
        std::string why;
        // Asserted, not expected: after a failed decode there is nothing meaningful to compare.
        // The number printed on failure is the variant's alternative, not the position in the
        // sample list, so two samples of one type show the same number.
        ASSERT_TRUE(DecodeClient(EncodeClient(m), &back, &why)) << m.index() << ": " << why;
        EXPECT_EQ(back, m) << m.index();
    }
    for (const ServerMessage& m : ServerSamples()) {
        ServerMessage back;
        std::string why;
        ASSERT_TRUE(DecodeServer(EncodeServer(m), &back, &why)) << m.index() << ": " << why;
        EXPECT_EQ(back, m) << m.index();
    }
}

// Every message cut short anywhere, or with a byte too many, is refused with a reason.
TEST(NetProto, TruncatedOrLongerMessagesAreRefused) {
    for (const ClientMessage& m : ClientSamples()) {
        std::string bytes = EncodeClient(m);
        // Runs over every proper prefix, from no bytes at all up to one byte short. The decoder
        // must therefore check the remaining length before each field and may not fill in defaults
        // for a missing tail.
        for (size_t n = 0; n < bytes.size(); ++n) {
            ClientMessage back;
            std::string why;
            EXPECT_FALSE(DecodeClient(bytes.substr(0, n), &back, &why)) << m.index() << " at " << n;
            EXPECT_FALSE(why.empty());
        }
        ClientMessage back;
        // Adding the character '\0' really appends a byte, whereas the literal "\0" would append
        // nothing. A null reason pointer must be accepted here, as callers may not want the text.
        EXPECT_FALSE(DecodeClient(bytes + '\0', &back, nullptr)) << m.index();
    }
    for (const ServerMessage& m : ServerSamples()) {
        std::string bytes = EncodeServer(m);
        for (size_t n = 0; n < bytes.size(); ++n) {
            ServerMessage back;
            EXPECT_FALSE(DecodeServer(bytes.substr(0, n), &back, nullptr))
                << m.index() << " at " << n;
        }
        ServerMessage back;
        EXPECT_FALSE(DecodeServer(bytes + '\0', &back, nullptr)) << m.index();
    }
}

// `bytes` is a std::string because messages contain zero bytes, at which a C string would end.
// `why` need only be a part of the reported reason, and `name` becomes the test's name, so it must
// be unique within the table and made of letters and digits.
struct BadCase {
    const char* name;
    bool fromServer;
    std::string bytes;
    const char* why;
};

// Most significant byte first: Be32(500) gives 00 00 01 F4. The braces build the string from four
// separate characters, so zero bytes are kept. The tables spell out the layout with this instead
// of using the encoder, so a change made to encoder and decoder alike still shows up.
std::string Be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

class NetProtoBad : public ::testing::TestWithParam<BadCase> {};

// The direction picks the decoder, because each side accepts only its own types: 0x82 is refused
// when it comes from a client.
TEST_P(NetProtoBad, IsRefusedWithItsReason) {
    const BadCase& c = GetParam();
    std::string why;
    if (c.fromServer) {
        ServerMessage m;
        EXPECT_FALSE(DecodeServer(c.bytes, &m, &why));
    } else {
        ClientMessage m;
        EXPECT_FALSE(DecodeClient(c.bytes, &m, &why));
    }
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
}

// A row starts with the type byte, followed in most rows by a four-byte number. An empty message
// is reported as type 0. In StringLongerThanTheMessage and CountBeyondTheBytes the length or count
// is 0xFFFFFFFF with nothing behind it, so it has to be checked against the bytes left before it
// is used. UnknownPhysicalState announces one unit: six zero words for four empty strings and two
// numbers, then one byte each for the logical state, the physical state and the flag.
INSTANTIATE_TEST_SUITE_P(
    Table, NetProtoBad,
    ::testing::Values(
        BadCase{"UnknownType", false, "\x7F", "unknown message type 127"},
        BadCase{"Empty", false, "", "unknown message type 0"},
        BadCase{"ServerTypeFromClient", false, "\x82", "unknown message type 130"},
        BadCase{"ProofOfWrongLength", false,
                "\x01" + Be32(1) + Be32(3) + "abc" + Be32(50) + Be32(500), "malformed Auth"},
        BadCase{"UnknownControl", false, "\x20" + Be32(1) + "\x0A" + Be32(0) + Be32(0),
                "malformed Control"},
        BadCase{"BoolNotZeroOrOne", false, "\x11" + Be32(1) + "\x02", "malformed Request"},
        BadCase{"StringLongerThanTheMessage", false, "\x10" + Be32(1) + Be32(0xFFFFFFFF),
                "malformed Connect"},
        BadCase{"NotAServer", true, std::string("\x81HTTP/1", 7), "not a kivsimd server"},
        BadCase{"CountBeyondTheBytes", true, "\x92" + Be32(1) + Be32(0xFFFFFFFF),
                "malformed UnitList"},
        BadCase{"RefusalThatSucceeds", true, "\x90" + Be32(1) + "\x01" + Be32(0) + Be32(0),
                "malformed Reply"},
        BadCase{"AcceptanceThatFails", true, "\x90" + Be32(1) + "\x02" + Be32(0x80004005) + Be32(0),
                "malformed Reply"},
        BadCase{"UnknownPhysicalState", true,
                "\x92" + Be32(1) + Be32(1) + Be32(0) + Be32(0) + Be32(0) + Be32(0) + Be32(0) +
                    Be32(0) + "uz" + std::string(1, '\0'),
                "malformed UnitList"}),
    [](const ::testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

TEST(NetProto, HelloOfAnotherVersionTellsOnlyItsVersion) {
    // The exception to the rule that extra bytes are refused: once the version differs, the rest
    // is not interpreted. The decode succeeds so that the caller can compare versions, and no
    // field of this Hello but the version may be relied on.
    std::string bytes = std::string("\x81KIVSIM", 7) + Be32(2) + "anything a later version says";
    ServerMessage m;
    ASSERT_TRUE(DecodeServer(bytes, &m, nullptr));
    ASSERT_TRUE(std::holds_alternative<Hello>(m));
    EXPECT_EQ(std::get<Hello>(m).version, 2u);
}

// --- frames ---

TEST(NetFrames, AMessageLargerThanAFrameIsCutAndJoinedAgain) {
    // Three full frames' worth and a little more, so both full frames and a short last one occur.
    std::string message(3 * kMaxFramePayload + 5, 'x');
    // 31 is odd, so the bytes go through all 256 values before they repeat (0, 31, 62, ...), and a
    // lost or doubled byte shifts the pattern.
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = char(i * 31);
    std::string wire;
    AppendFrames(&wire, message);
    // The escape ends at the "s" because that is no hex digit; a text starting with a letter from
    // a to f would be swallowed into it.
    AppendFrames(&wire, "\x02second");
    // Fed a few bytes at a time, as a socket hands them over.
    FrameReader client(kMaxServerMessage, true);
    std::vector<std::string> got;
    // 7777 is no multiple of the frame size, so chunks straddle frame borders and a header may
    // arrive in pieces.
    for (size_t at = 0; at < wire.size(); at += 7777) {
        client.Feed(wire.data() + at, std::min<size_t>(7777, wire.size() - at));
        std::string m;
        // One chunk can complete more than one message, so the reader is drained before the next
        // Feed. The loop also ends on an error, which then shows as a missing message in the count
        // below.
        while (client.Next(&m) == FrameReader::Status::Message)
            got.push_back(m);
    }
    ASSERT_EQ(got.size(), 2u);
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
    EXPECT_TRUE(got[0] == message);
    EXPECT_EQ(got[1], "\x02second");
    // The server takes no message beyond one frame.
    FrameReader server(kMaxFramePayload, false);
    server.Feed(wire.data(), wire.size());
    std::string m;
    EXPECT_EQ(server.Next(&m), FrameReader::Status::Error);
    EXPECT_NE(server.Why().find("longer than one frame"), std::string::npos);
}

// A frame is a four-byte length, a flags byte and the payload; the length counts the flags byte as
// well, so 1 means an empty payload and 0 is impossible.
struct FrameCase {
    const char* name;
    std::string bytes;
    const char* why;
};

class NetFramesBad : public ::testing::TestWithParam<FrameCase> {};

TEST_P(NetFramesBad, AreRefusedAsSoonAsTheHeaderTells) {
    // The message limit is set to 64 bytes so that a short row can exceed it, while the limit for
    // a single frame stays the protocol's own.
    FrameReader r(64, true);
    r.Feed(GetParam().bytes.data(), GetParam().bytes.size());
    std::string m;
    EXPECT_EQ(r.Next(&m), FrameReader::Status::Error);
    EXPECT_NE(r.Why().find(GetParam().why), std::string::npos) << r.Why();
    // Broken for good: nothing fed later makes a message.
    std::string good;
    // With lengths as the only borders, a reader that has met a bad header cannot tell where the
    // next frame starts, so the error has to stick.
    AppendFrames(&good, "\x02");
    r.Feed(good.data(), good.size());
    EXPECT_EQ(r.Next(&m), FrameReader::Status::Error);
}

// In OverTheMessageLimit each length of 41 is one flags byte and 40 characters. Flag 1 says that
// more follows and 0 ends the message; the first 40 bytes fit, but 80 in total exceed 64, so the
// limit applies to the joined message.
INSTANTIATE_TEST_SUITE_P(
    Table, NetFramesBad,
    ::testing::Values(
        // Only the header of a 2 MiB frame is there: refused before its payload is read.
        FrameCase{"OverTheLimit", Be32(2u << 20), "over the limit of 1048576"},
        FrameCase{"LargestLength", Be32(0xFFFFFFFF), "over the limit"},
        FrameCase{"NoFlagsByte", Be32(0), "without a flags byte"},
        FrameCase{"UnknownFlags", Be32(2) + "\x04\x02", "unknown frame flags 4"},
        FrameCase{"EmptyMessage", Be32(1) + std::string(1, '\0'), "an empty message"},
        FrameCase{"OverTheMessageLimit",
                  Be32(41) + "\x01" + std::string(40, 'a') + Be32(41) + std::string(1, '\0') +
                      std::string(40, 'a'),
                  "a message over 64 bytes"}),
    [](const ::testing::TestParamInfo<FrameCase>& i) { return std::string(i.param.name); });

// --- endpoints ---

struct EndpointCase {
    const char* text;
    bool ok;
    // Host and port are compared only when `ok` is true; the refused rows just fill them.
    const char* host;
    uint16_t port;
};

class NetEndpoint : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(NetEndpoint, ReadsHostAndPort) {
    std::string host, why;
    // Starts at a value other than 0, so the row "localhost:0" shows that the port is really
    // written.
    uint16_t port = 1;
    bool ok = ParseEndpoint(GetParam().text, &host, &port, &why);
    EXPECT_EQ(ok, GetParam().ok) << why;
    if (GetParam().ok) {
        EXPECT_EQ(host, GetParam().host);
        EXPECT_EQ(port, GetParam().port);
    } else {
        EXPECT_NE(why.find("is not HOST:PORT"), std::string::npos);
    }
}

// An IPv6 host needs brackets, which are stripped from the result; without them "::1:7010" does
// not show where the port begins. Port 0 is allowed, and 65536 must be refused, not wrapped to 0
// in 16 bits.
INSTANTIATE_TEST_SUITE_P(
    Table, NetEndpoint,
    ::testing::Values(EndpointCase{"127.0.0.1:7010", true, "127.0.0.1", 7010},
                      EndpointCase{"localhost:0", true, "localhost", 0},
                      EndpointCase{"[::1]:65535", true, "::1", 65535},
                      EndpointCase{"cell-7.plant:1", true, "cell-7.plant", 1},
                      EndpointCase{"127.0.0.1", false, "", 0}, EndpointCase{":7010", false, "", 0},
                      EndpointCase{"::1:7010", false, "", 0},
                      EndpointCase{"[::1]7010", false, "", 0},
                      EndpointCase{"host:65536", false, "", 0},
                      EndpointCase{"host:-1", false, "", 0}, EndpointCase{"host:70x", false, "", 0},
                      EndpointCase{"ho st:1", false, "", 0}, EndpointCase{"", false, "", 0}));

// --- the handshake's proof ---

std::string Hex(const unsigned char* p, size_t n) {
    std::string s;
    // Two digits and the terminator that snprintf writes; an unsigned char never needs more than
    // two.
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// RFC 4231, test case 2: the system's HMAC-SHA256 (OpenSSL or BCrypt) gives the known value.
TEST(NetAuth, HmacSha256IsTheStandardOne) {
    unsigned char mac[32];
    ASSERT_TRUE(platform::HmacSha256("Jefe", "what do ya want for nothing?", mac));
    EXPECT_EQ(Hex(mac, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(NetAuth, ProofDependsOnTokenAndNonceAndMatchesOnlyItself) {
    std::string nonce, other;
    ASSERT_TRUE(RandomBytes(&nonce, kNonceBytes));
    ASSERT_TRUE(RandomBytes(&other, kNonceBytes));
    EXPECT_NE(nonce, other);
    // The right proof is computed afresh for the comparison below, which shows that equal token
    // and nonce give equal bytes. The wrong token has the same length and differs only in its last
    // letter.
    std::string p = Proof("a token of twenty chars", nonce);
    ASSERT_EQ(p.size(), kProofBytes);
    EXPECT_TRUE(ProofMatches(p, Proof("a token of twenty chars", nonce)));
    EXPECT_FALSE(ProofMatches(p, Proof("a token of twenty chars", other)));
    EXPECT_FALSE(ProofMatches(p, Proof("a token of twenty charz", nonce)));
    std::string flipped = p;
    // A single bit in the last byte, which a comparison that stopped early would miss.
    flipped.back() ^= 1;
    EXPECT_FALSE(ProofMatches(p, flipped));
    EXPECT_FALSE(ProofMatches(p, ""));
    // Equality is not enough: two empty proofs do not match.
    EXPECT_FALSE(ProofMatches("", ""));
}

struct TokenCase {
    const char* name;
    std::string content;
    bool ok;
    const char* why;
};

class NetTokenFile : public ::testing::TestWithParam<TokenCase> {};

TEST_P(NetTokenFile, OneLineOfPrintableCharacters) {
    std::string path = ::testing::TempDir() + "kiv-token-" + GetParam().name;
    {
        // Binary mode keeps the line ends as the table gives them; text mode on Windows would turn
        // "\n" into "\r\n". The block closes the file, so its content is written out before it is
        // read.
        std::ofstream f(path, std::ios::binary);
        f << GetParam().content;
    }
    KivSetFileMode(path, 0600); // so that on POSIX only the content is judged
    std::string token, why;
    bool ok = ReadTokenFile(path, &token, &why);
    EXPECT_EQ(ok, GetParam().ok) << why;
    if (ok) {
        // The accepted tokens have 16 characters, or 240 + 16 = 256 for Longest. WithCrLf must
        // also give 16, so the carriage return is dropped along with the newline.
        EXPECT_EQ(token.size(), 16u + (std::string(GetParam().name) == "Longest" ? 240u : 0u));
        EXPECT_EQ(token.find('\n'), std::string::npos);
    } else {
        EXPECT_NE(why.find(GetParam().why), std::string::npos) << why;
        EXPECT_EQ(why.find("0123456789abcdef"), std::string::npos) << "a token is never told";
    }
    std::remove(path.c_str());
}

// The rows stand on both sides of each bound: 15 and 16 characters, 256 and 257. One line end
// after the token is not counted, but text behind it is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, NetTokenFile,
    ::testing::Values(TokenCase{"Shortest", "0123456789abcdef", true, ""},
                      TokenCase{"WithLineEnd", "0123456789abcdef\n", true, ""},
                      TokenCase{"WithCrLf", "0123456789abcdef\r\n", true, ""},
                      TokenCase{"Longest", std::string(240, 'x') + "0123456789abcdef", true, ""},
                      TokenCase{"TooShort", "0123456789abcde", false, "holds 15 characters"},
                      TokenCase{"TooLong", std::string(257, 'x'), false, "holds 257 characters"},
                      TokenCase{"TwoLines", "0123456789abcdef\nmore", false, "more than one line"},
                      TokenCase{"Control", "0123456789abcdef\x01", false, "printable"},
                      TokenCase{"Empty", "", false, "holds 0 characters"}),
    [](const ::testing::TestParamInfo<TokenCase>& i) { return std::string(i.param.name); });

// A plain test beside the parameterised ones: those run as Table/NetTokenFile, so the filter
// NetTokenFile.* selects only this test and the next.
TEST(NetTokenFile, OthersMayNotReadIt) {
    std::string path = ::testing::TempDir() + "kiv-token-open";
    {
        std::ofstream f(path, std::ios::binary);
        f << "0123456789abcdef";
    }
    if (!KivSetFileMode(path, 0644)) {
        // Removed here because GTEST_SKIP returns from the test at once.
        std::remove(path.c_str());
        GTEST_SKIP() << "no file modes here; the folder's access list guards the file";
    }
    std::string token, why;
    EXPECT_FALSE(ReadTokenFile(path, &token, &why));
    EXPECT_NE(why.find("may be read by others (mode 0644); chmod 600 it"), std::string::npos)
        << why;
    // Read access for the group alone is already too much. Mode 0400 then passes, so the rule is
    // that others have no access, not that the mode is exactly 0600.
    ASSERT_TRUE(KivSetFileMode(path, 0640));
    EXPECT_FALSE(ReadTokenFile(path, &token, &why));
    ASSERT_TRUE(KivSetFileMode(path, 0400));
    EXPECT_TRUE(ReadTokenFile(path, &token, &why)) << why;
    std::remove(path.c_str());
}

TEST(NetTokenFile, MissingFileIsNamed) {
    std::string token, why;
    EXPECT_FALSE(ReadTokenFile("no/such/token/file", &token, &why));
    // The reason quotes the path as it was given, so a user can see which setting is wrong.
    EXPECT_NE(why.find("\"no/such/token/file\" cannot be read"), std::string::npos) << why;
}

} // namespace
