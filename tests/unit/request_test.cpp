// The request line and its target: the split into three fields, the removal
// of the line end, the http and tunnel forms with their results, the log
// line's masking and escaping, and what read_request_line leaves unread.
#include "front/request.h"

#include "io/stream.h"

#include <cctype>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A request line and the fields expected from it. Rows that must fail leave the three fields
// empty, as they are not compared then.
struct SplitCase {
    const char* name;
    const char* line;
    bool ok;
    const char* method;
    const char* url;
    const char* protocol;
};

const SplitCase kSplitCases[] = {
    {"three fields", "GET http://h/ HTTP/1.1", true, "GET", "http://h/", "HTTP/1.1"},
    {"further words ignored", "GET http://h/ HTTP/1.1 and more", true, "GET", "http://h/",
     "HTTP/1.1"},
    {"several spaces separate like one", "GET   http://h/   HTTP/1.1", true, "GET", "http://h/",
     "HTTP/1.1"},
    {"a space then tabs separate", "GET \t\thttp://h/ \t HTTP/1.1", true, "GET", "http://h/",
     "HTTP/1.1"},
    {"a space then a CR separates", "GET \rhttp://h/ HTTP/1.1", true, "GET", "http://h/",
     "HTTP/1.1"},
    {"a tab belongs to its field", "G\tT http://h/\tx HTTP/1.1\t", true, "G\tT", "http://h/\tx",
     "HTTP/1.1\t"},
    {"any method and protocol", "BREW /pot COFFEE", true, "BREW", "/pot", "COFFEE"},
    {"a tab alone does not separate", "GET\thttp://h/ HTTP/1.1", false, "", "", ""},
    {"leading space", " GET http://h/ HTTP/1.1", false, "", "", ""},
    {"no protocol", "GET http://h/", false, "", "", ""},
    {"no protocol after a space", "GET http://h/ ", false, "", "", ""},
    {"one field", "GET", false, "", "", ""},
    {"empty", "", false, "", "", ""},
};

// gtest finds this function through the type of its argument, so it has to stay in the same
// namespace as SplitCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const SplitCase& c, std::ostream* out) {
    *out << c.name;
}

class SplitRequestLine : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitRequestLine, YieldsThreeFieldsOrFails) {
    const SplitCase& c = GetParam();
    // Static, so one object serves all the rows run in the same process. It still holds the fields
    // of an earlier row, and a field that split_request_line forgot to write could show up as that
    // old text.
    static ProxyRequest request;
    ASSERT_EQ(split_request_line(c.line, request), c.ok);
    if (c.ok) {
        EXPECT_STREQ(request.method, c.method);
        EXPECT_STREQ(request.url, c.url);
        EXPECT_STREQ(request.protocol, c.protocol);
    }
}

// Turns a row's free text into a name gtest accepts, with an underscore for each character that is
// not a letter or digit: "bracketed, port, query" becomes "bracketed__port__query". Two rows whose
// names differ just in punctuation would end up equal, and gtest rejects duplicates.
std::string case_name(const char* name) {
    std::string out;
    for (const char* at = name; *at != '\0'; ++at) {
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // above ASCII can have.
        out += std::isalnum(static_cast<unsigned char>(*at)) != 0 ? *at : '_';
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitRequestLine, testing::ValuesIn(kSplitCases),
                         [](const auto& test_info) { return case_name(test_info.param.name); });

struct StripCase {
    const char* line;
    const char* stripped;
};

// CR and LF are removed in any number and order, but from the end alone: "a\rb\nc\n" loses just
// its last byte, and the blank and tab in "abc \t\n" stay. A line made of nothing but line ends
// shrinks to length 0, so the removal has to stop at the start of the buffer.
TEST(StripLineEnd, RemovesEveryTrailingCrAndLfOnly) {
    const StripCase cases[] = {
        {"abc\r\n", "abc"},     {"abc\n", "abc"}, {"abc\r\r\n", "abc"},
        {"abc\n\r\n\r", "abc"}, {"abc", "abc"},   {"a\rb\nc\n", "a\rb\nc"},
        {"\r\n\r\n", ""},       {"", ""},         {"abc \t\n", "abc \t"},
    };
    for (const StripCase& c : cases) {
        // strcpy does not check the size, so a new row must fit in 32 bytes with its terminator.
        char line[32];
        std::strcpy(line, c.line);
        std::size_t length = strip_line_end(line, std::strlen(line));
        // The returned length and the terminator in the buffer are two separate results, so both
        // are checked.
        EXPECT_EQ(length, std::strlen(c.stripped)) << c.line;
        EXPECT_STREQ(line, c.stripped);
    }
}

// A method and URL with the target expected from them. When error is not kOk the test stops there,
// so the remaining values of such a row, mode included, are fillers.
struct TargetCase {
    const char* name;
    const char* method;
    const char* url;
    TargetError error;
    RelayMode mode;
    const char* host;
    // Ports must be refused, not wrapped. 65616 is 65536 + 80 and 18446744073709551696 is 2 to the
    // 64th + 80, so a parser that cut off the high bits would connect to port 80 in both rows.
    // Port 0 is accepted at this stage.
    unsigned port;
    const char* path; // checked for Http only
};

constexpr TargetError kOk = TargetError::None;
constexpr TargetError kBad = TargetError::BadUrl;
constexpr TargetError kUnknown = TargetError::UnknownUrlType;
constexpr RelayMode kHttp = RelayMode::Http;
constexpr RelayMode kTunnel = RelayMode::Tunnel;

const TargetCase kTargetCases[] = {
    // The four http forms.
    {"path", "GET", "http://h/index.html", kOk, kHttp, "h", 80, "/index.html"},
    {"port and path", "GET", "http://h:8080/x", kOk, kHttp, "h", 8080, "/x"},
    {"no path", "GET", "http://h", kOk, kHttp, "h", 80, "/"},
    {"port without path", "GET", "http://h:8080", kOk, kHttp, "h", 8080, "/"},
    {"query kept", "GET", "http://h/a?b=1", kOk, kHttp, "h", 80, "/a?b=1"},
    {"query without path", "GET", "http://h?x=1", kOk, kHttp, "h", 80, "/?x=1"},
    {"query after port", "GET", "http://h:81?x=/y", kOk, kHttp, "h", 81, "/?x=/y"},
    {"at sign in the query", "GET", "http://h?u:1@e/", kOk, kHttp, "h", 80, "/?u:1@e/"},
    {"empty query", "GET", "http://h?", kOk, kHttp, "h", 80, "/?"},
    {"scheme in capitals", "GET", "HTTP://h/x", kOk, kHttp, "h", 80, "/x"},
    {"scheme in mixed case", "GET", "hTtP://h/x", kOk, kHttp, "h", 80, "/x"},
    {"host case kept", "GET", "http://Host.Example/x", kOk, kHttp, "Host.Example", 80, "/x"},
    {"letters after the colon", "GET", "http://h:abc/x", kBad, kHttp, "", 0, ""},
    {"empty port", "GET", "http://127.0.0.1:/", kBad, kHttp, "", 0, ""},
    {"empty host before a port", "GET", "http://:8080/p", kBad, kHttp, "", 0, ""},
    {"backslash before the at sign", "GET", "http://127.0.0.2\\@127.0.0.1:8001/", kBad, kHttp, "",
     0, ""},
    {"backslash in the host", "GET", "http://h\\x/", kBad, kHttp, "", 0, ""},
    {"backslash in the path", "GET", "http://h/a\\b", kOk, kHttp, "h", 80, "/a\\b"},
    {"fragment cut off", "GET", "http://h/a?b#c", kOk, kHttp, "h", 80, "/a?b"},
    {"fragment alone", "GET", "http://h#frag", kOk, kHttp, "h", 80, "/"},
    {"fragment after port", "GET", "http://h:81#f/x", kOk, kHttp, "h", 81, "/"},
    {"text after the port digits", "GET", "http://h:8080x", kBad, kHttp, "", 0, ""},
    {"text after the port, then a path", "GET", "http://h:8080x/y", kBad, kHttp, "", 0, ""},
    {"tab in the path", "GET", "http://h/a\tb", kBad, kHttp, "", 0, ""},
    {"control byte in the host", "GET", "http://h\x01/", kBad, kHttp, "", 0, ""},
    {"DEL in the query", "GET", "http://h/?\x7f", kBad, kHttp, "", 0, ""},
    {"plus sign on the port", "GET", "http://h:+80/x", kBad, kHttp, "", 0, ""},
    {"space before the port", "GET", "http://h: 80/x", kBad, kHttp, "", 0, ""},
    {"no host", "GET", "http:///x", kBad, kHttp, "", 0, ""},
    {"scheme alone", "GET", "http://", kBad, kHttp, "", 0, ""},
    {"any method for http", "BREW", "http://h:443/", kOk, kHttp, "h", 443, "/"},
    // OPTIONS without a path asks for the server itself.
    {"options without path", "OPTIONS", "http://h", kOk, kHttp, "h", 80, "*"},
    {"options with port, no path", "OPTIONS", "http://h:81", kOk, kHttp, "h", 81, "*"},
    {"options with fragment only", "OPTIONS", "http://h#f", kOk, kHttp, "h", 80, "*"},
    {"options with a path", "OPTIONS", "http://h/", kOk, kHttp, "h", 80, "/"},
    {"options with a query", "OPTIONS", "http://h?x", kOk, kHttp, "h", 80, "/?x"},
    // Ports are checked, never reduced.
    {"highest port", "GET", "http://h:65535/x", kOk, kHttp, "h", 65535, "/x"},
    {"port zero", "GET", "http://h:0/x", kOk, kHttp, "h", 0, "/x"},
    {"port above range", "GET", "http://h:65616/x", kBad, kHttp, "", 0, ""},
    {"port above range without path", "GET", "http://h:65536", kBad, kHttp, "", 0, ""},
    {"negative port", "GET", "http://h:-1/x", kBad, kHttp, "", 0, ""},
    {"port past 64 bits", "GET", "http://h:18446744073709551696/x", kBad, kHttp, "", 0, ""},
    // The host comes after the userinfo.
    {"userinfo with numeric password", "GET", "http://user:123@h/p", kOk, kHttp, "h", 80, "/p"},
    {"userinfo and port", "GET", "http://user:pass@h:8080/p", kOk, kHttp, "h", 8080, "/p"},
    {"last at sign wins", "GET", "http://a@b:1@h:81/p", kOk, kHttp, "h", 81, "/p"},
    {"at sign in the path", "GET", "http://h/p@q:1", kOk, kHttp, "h", 80, "/p@q:1"},
    {"userinfo without host", "GET", "http://user:pass@/p", kBad, kHttp, "", 0, ""},
    // Bracketed IPv6 literals.
    {"bracketed with port and path", "GET", "http://[::1]:8080/x", kOk, kHttp, "::1", 8080, "/x"},
    {"bracketed with path", "GET", "http://[::1]/x", kOk, kHttp, "::1", 80, "/x"},
    {"bracketed alone", "GET", "http://[::1]", kOk, kHttp, "::1", 80, "/"},
    {"bracketed with port", "GET", "http://[fe80::1]:81", kOk, kHttp, "fe80::1", 81, "/"},
    {"bracketed after userinfo", "GET", "http://u:p@[::1]:81/x", kOk, kHttp, "::1", 81, "/x"},
    {"bracketed with query", "GET", "http://[::1]?x=1", kOk, kHttp, "::1", 80, "/?x=1"},
    {"bracketed with fragment", "GET", "http://[::1]#f", kOk, kHttp, "::1", 80, "/"},
    {"bracketed, port, query", "GET", "http://[::1]:81?x", kOk, kHttp, "::1", 81, "/?x"},
    {"bracketed, text after port", "GET", "http://[::1]:81x/y", kBad, kHttp, "", 0, ""},
    {"unclosed bracket", "GET", "http://[::1/x", kBad, kHttp, "", 0, ""},
    {"text after bracket", "GET", "http://[::1]x/y", kBad, kHttp, "", 0, ""},
    {"empty brackets", "GET", "http://[]/x", kBad, kHttp, "", 0, ""},
    {"bracketed empty port", "GET", "http://[::1]:/x", kBad, kHttp, "", 0, ""},
    {"bracketed port above range", "GET", "http://[::1]:65536/x", kBad, kHttp, "", 0, ""},
    // The tunnel forms.
    {"tunnel with port", "CONNECT", "h:443", kOk, kTunnel, "h", 443, ""},
    {"tunnel without port", "CONNECT", "h", kOk, kTunnel, "h", 443, ""},
    {"tunnel path after digits", "CONNECT", "h:8443/x", kBad, kTunnel, "", 0, ""},
    {"tunnel text after digits", "CONNECT", "h:80x", kBad, kTunnel, "", 0, ""},
    {"tunnel empty port", "CONNECT", "h:", kBad, kTunnel, "", 0, ""},
    {"tunnel empty host", "CONNECT", ":443", kBad, kTunnel, "", 0, ""},
    {"tunnel absolute form", "CONNECT", "http://h:443/", kBad, kTunnel, "", 0, ""},
    {"tunnel userinfo", "CONNECT", "u@h:443", kBad, kTunnel, "", 0, ""},
    {"tunnel backslash", "CONNECT", "a\\@h:443", kBad, kTunnel, "", 0, ""},
    {"tunnel port zero", "CONNECT", "h:0", kOk, kTunnel, "h", 0, ""},
    {"tunnel control byte", "CONNECT", "h\t:443", kBad, kTunnel, "", 0, ""},
    {"tunnel port above range", "CONNECT", "h:70000", kBad, kTunnel, "", 0, ""},
    {"tunnel negative port", "CONNECT", "h:-1", kBad, kTunnel, "", 0, ""},
    {"tunnel bracketed with port", "CONNECT", "[::1]:443", kOk, kTunnel, "::1", 443, ""},
    {"tunnel bracketed alone", "CONNECT", "[::1]", kOk, kTunnel, "::1", 443, ""},
    {"tunnel bracketed other port", "CONNECT", "[::1]:8443", kOk, kTunnel, "::1", 8443, ""},
    {"tunnel unclosed bracket", "CONNECT", "[::1:443", kBad, kTunnel, "", 0, ""},
    {"tunnel text after bracket", "CONNECT", "[::1]443", kBad, kTunnel, "", 0, ""},
    {"tunnel bracketed port above range", "CONNECT", "[::1]:65536", kBad, kTunnel, "", 0, ""},
    // Neither form.
    {"other scheme", "GET", "https://h/", kUnknown, kHttp, "", 0, ""},
    {"origin form", "GET", "/index.html", kUnknown, kHttp, "", 0, ""},
    {"connect in lower case", "connect", "h:443", kUnknown, kHttp, "", 0, ""},
    {"connect with more letters", "CONNECTX", "h:443", kUnknown, kHttp, "", 0, ""},
};

void PrintTo(const TargetCase& c, std::ostream* out) {
    *out << c.method << ' ' << c.url;
}

class DeriveTarget : public testing::TestWithParam<TargetCase> {};

TEST_P(DeriveTarget, SetsHostPortPathAndMode) {
    const TargetCase& c = GetParam();
    static ProxyRequest request;
    // Only method and url are filled in, the two inputs the result may depend on; the protocol is
    // left alone.
    std::strcpy(request.method, c.method);
    std::strcpy(request.url, c.url);
    ASSERT_EQ(derive_target(request), c.error);
    if (c.error != kOk) {
        return;
    }
    EXPECT_EQ(request.mode, c.mode);
    EXPECT_STREQ(request.host, c.host);
    EXPECT_EQ(request.port, c.port);
    // A tunnel has no path, so whatever stands in request.path is not compared for it.
    if (c.mode == kHttp) {
        EXPECT_STREQ(request.path, c.path);
        EXPECT_EQ(std::strncmp(request.url, "http://", 7), 0) << "scheme letters rewritten";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DeriveTarget, testing::ValuesIn(kTargetCases),
                         [](const auto& test_info) { return case_name(test_info.param.name); });

// Unknown methods pass in any case as long as they are valid tokens, so "get-ish" is fine. What is
// refused is a known method in the wrong case, such as "get". That check does not extend to PATCH,
// as "patch" is accepted.
TEST(AcceptableMethod, AStandardMethodOnlyInItsOwnCase) {
    for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS",
                               "TRACE", "PATCH", "BREW", "get-ish", "M-SEARCH", "patch"}) {
        EXPECT_TRUE(is_acceptable_method(method)) << method;
    }
    // After the five case variants come the names that are not tokens: empty, with a bracket, a
    // tab, a control byte or a byte above ASCII.
    for (const char* method :
         {"get", "Head", "pOST", "connect", "Trace", "", "G(T", "G\tT", "G\x01T", "GET\xe9"}) {
        EXPECT_FALSE(is_acceptable_method(method)) << method;
    }
}

// Form comes before support. "HTTP/2.0" has the right form and is Unsupported, while "HTTP/2"
// lacks the minor digit and is Malformed. Any minor digit will do under major 1, so 1.2 passes.
TEST(CheckVersion, DigitDotDigitAndMajorOne) {
    EXPECT_EQ(check_version("HTTP/1.1"), VersionCheck::Supported);
    EXPECT_EQ(check_version("HTTP/1.0"), VersionCheck::Supported);
    EXPECT_EQ(check_version("HTTP/1.2"), VersionCheck::Supported);
    EXPECT_EQ(check_version("HTTP/2.0"), VersionCheck::Unsupported);
    EXPECT_EQ(check_version("HTTP/0.9"), VersionCheck::Unsupported);
    for (const char* protocol : {"HTTP/1.00", "http/1.1", "HTTP/2", "HTTP/1.", "HTTP/1.1\t",
                                 "HTTP/11.1", "HTTP/1,1", "COFFEE", ""}) {
        EXPECT_EQ(check_version(protocol), VersionCheck::Malformed) << protocol;
    }
}

struct LogCase {
    const char* url;
    const char* logged;
};

// The password runs from the first colon of the userinfo to its last at sign, so "u:pa:ss@w@h"
// becomes "u:***@h" and no part of it leaks. An empty password is masked as well. A colon and at
// sign in the query are left as they are. Backslashes are doubled, so that text which merely looks
// like an escape in the URL can be told from a real one.
TEST(FormatLogUrl, MasksThePasswordAndEscapesControlBytesAndBackslashes) {
    const LogCase cases[] = {
        {"http://h/x", "http://h/x"},
        {"http://user:secret@h:8080/x", "http://user:***@h:8080/x"},
        {"HTTP://user:secret@h/", "HTTP://user:***@h/"},
        {"http://user@h/x", "http://user@h/x"},
        {"http://:secret@h/", "http://:***@h/"},
        {"http://user:@h/", "http://user:***@h/"},
        {"http://u:pa:ss@w@h/x", "http://u:***@h/x"},
        {"http://u:s\ncret@h/", "http://u:***@h/"},
        {"http://h/p?u=a:b@c", "http://h/p?u=a:b@c"},
        {"http://h/a\tb", "http://h/a\\x09b"},
        {"http://h/\r\nFake: line", "http://h/\\x0d\\x0aFake: line"},
        {"http://h/\x1b[31m\x7f", "http://h/\\x1b[31m\\x7f"},
        {"http://h/%s%n", "http://h/%s%n"},
        // Every byte above ASCII: C1 controls, NEL, U+2028 and NBSP read as
        // line breaks or blanks in a log viewer, an overlong LF as a LF.
        {"http://h/\xc3\xa9", "http://h/\\xc3\\xa9"},
        {"http://h/\xc2\x85\xe2\x80\xa8\xc2\xa0\xc0\x8a\x80\xff",
         "http://h/\\xc2\\x85\\xe2\\x80\\xa8\\xc2\\xa0\\xc0\\x8a\\x80\\xff"},
        {"h:443", "h:443"},
        {"user:secret@h:443", "user:***@h:443"},
        {"http://h/\\x0a\\", "http://h/\\\\x0a\\\\"},
        {"", ""},
    };
    for (const LogCase& c : cases) {
        // One byte grows to four characters at most, as a tab does when it becomes \x09. This is
        // therefore enough for a URL of 64 bytes and the terminator. format_log_url is given no
        // size, so the caller has to provide for this growth.
        char out[4 * 64 + 1];
        // The filler keeps a missing terminator from passing by chance on a zero byte that
        // happened to be in the buffer.
        std::memset(out, '#', sizeof out);
        format_log_url(c.url, out);
        EXPECT_STREQ(out, c.logged) << c.url;
    }
}

// The worst case for growth: kLineMax - 1 bytes that all need an escape. They take 4 * (kLineMax -
// 1) characters, and with the terminator that stays within the 4 * kLineMax of the output.
TEST(FormatLogUrl, EscapesALineOfControlBytesWithinItsBound) {
    static char url[kLineMax];
    static char out[4 * kLineMax];
    std::memset(url, '\x01', kLineMax - 1);
    url[kLineMax - 1] = '\0';
    format_log_url(url, out);
    EXPECT_EQ(std::strlen(out), 4 * (kLineMax - 1));
    EXPECT_EQ(std::strncmp(out, "\\x01\\x01", 8), 0);
}

// read_request_line on a real socket: the stream stands right behind the
// line end, and everything after it is still there for the relay.
class ReadRequestLine : public testing::Test {
  protected:
    // Makes a connected pair: the test writes into fds_[1] as the client would, and the code under
    // test reads from fds_[0].
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        // client_ outlives the single test, so opening it must also discard what an earlier case
        // left buffered; otherwise those bytes would turn up in rest().
        open_peer(client_, fds_[0], fds_[0]);
    }
    void TearDown() override {
        close(fds_[0]);
        close(fds_[1]);
    }
    // Can be used once per socket pair. Nobody reads while it writes, so the bytes have to fit in
    // the socket's own buffer, which the check on the written count confirms.
    void send_all(const std::string& bytes) {
        ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        // Closing the write side gives the reader an end of stream. Without it rest() would wait
        // for more bytes with no deadline, and a last line without a line end could not be
        // recognised as complete.
        shutdown(fds_[1], SHUT_WR);
    }
    // Collects what read_request_line left over, up to the end of the stream. Each round takes all
    // that is buffered and consumes it; without the consume call the same bytes would be appended
    // again.
    std::string rest() {
        std::string out;
        while (fill(client_.in, kNoDeadline) == IoResult::Done) {
            out.append(client_.in.bytes + client_.in.head, buffered(client_.in));
            consume(client_.in, buffered(client_.in));
        }
        return out;
    }
    int fds_[2] = {-1, -1};
    static inline Peer client_;
};

struct LineEndCase {
    std::size_t length; // of the request line without its end
    const char* end;
};

// The lengths sit close to the longest line, where the line end itself may fall across the limit.
// Any part of it left unread would come before the header fields, and a leftover CR LF would look
// like the blank line of an empty block.
TEST_F(ReadRequestLine, TakesTheWholeLineEndOfALineUpToTheLimit) {
    const LineEndCase cases[] = {
        {30, "\r\n"},   {9997, "\r\n"}, {9998, "\r\n"},   {9998, "\n"},
        {9999, "\r\n"}, {9999, "\n"},   {9998, "\r\r\n"}, {9999, "\r\r\n"},
    };
    const std::string after = "X-Next: 1\r\n\r\nbody";
    for (const LineEndCase& c : cases) {
        // gtest has already called SetUp once, so the loop closes that pair before it opens its
        // own. A new pair is needed per case because send_all shuts the writing side; the last
        // pair is closed by gtest's own TearDown.
        TearDown();
        SetUp();
        // The fixed text is 22 characters long, so a length of 30 gives 8 letters of padding.
        std::string path(c.length - std::strlen("GET http://h/ HTTP/1.0"), 'p');
        std::string line = "GET http://h/" + path + " HTTP/1.0";
        ASSERT_EQ(line.size(), c.length);
        send_all(line + c.end + after);
        static ProxyRequest request;
        read_request_line(client_.in, request, kNoDeadline);
        EXPECT_STREQ(request.protocol, "HTTP/1.0") << c.length;
        // 13 is what surrounds the URL: 4 for "GET " and 9 for " HTTP/1.0". A line of 30 thus has
        // a URL of 17, which shows that nothing was cut off.
        EXPECT_EQ(std::strlen(request.url), line.size() - 13) << c.length;
        EXPECT_EQ(rest(), after) << c.length << " with " << std::strlen(c.end) << " end bytes";
    }
}

// The end of the stream ends the line as well. The line has 9999 characters, 22 of them fixed, and
// must come through whole with nothing left to read.
TEST_F(ReadRequestLine, TakesALastLineWithoutLineEnd) {
    std::string line = "GET http://h/" + std::string(9999 - 22, 'p') + " HTTP/1.0";
    send_all(line);
    static ProxyRequest request;
    read_request_line(client_.in, request, kNoDeadline);
    EXPECT_STREQ(request.protocol, "HTTP/1.0");
    EXPECT_EQ(rest(), "");
}

// A bare LF is enough to end the line. The header fields arrive in the same write, so reading
// ahead must not lose them for the reader that comes next.
TEST_F(ReadRequestLine, StopsAtTheFirstLineFeed) {
    send_all("GET http://h/ HTTP/1.1\nHost: h\r\n\r\n");
    static ProxyRequest request;
    read_request_line(client_.in, request, kNoDeadline);
    EXPECT_STREQ(request.url, "http://h/");
    EXPECT_EQ(rest(), "Host: h\r\n\r\n");
}

} // namespace
