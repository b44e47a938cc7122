// Tables of the header-block rules: where a block ends as its bytes arrive,
// and for each side which blocks are refused and what the others become.
#include "relay/head.h"

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;

// Passed to INSTANTIATE_TEST_SUITE_P as the name generator, so a failing row shows up under its
// own name instead of its index. gtest accepts only letters, digits and underscores here and wants
// the names in a suite to be unique. The tables in this file therefore use names written as one
// word, and a duplicate would stop the test program at start.
template <typename Case> std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// A short tag for a rule set, so that a table row can name its side in one word and rules_for
// builds the HeadRules when the case runs.
enum class Rules { Request, Response, Trailer, Trace, Http10Response };

// Sets just the fields that matter to the chosen side and leaves the others as HeadRules
// initialises them. The values "h" and "D" are markers: they make the lines that rewrite_head adds
// easy to tell from those that came in with the block.
HeadRules rules_for(Rules which) {
    HeadRules rules;
    switch (which) {
    case Rules::Request:
    case Rules::Trace:
        rules.side = HeaderSide::Request;
        rules.host = "h";
        // Trace differs from Request in this flag alone. With it "Max-Forwards: 10" goes out as 9;
        // without it even "Max-Forwards: 0" passes unchanged and the request is forwarded.
        rules.max_forwards = which == Rules::Trace;
        break;
    case Rules::Response:
    case Rules::Http10Response:
        // The side also decides which credentials go: Proxy-Authorization is dropped from a
        // request and from a trailer, but stays in a response, as ResponseHopByHop expects.
        rules.side = HeaderSide::Response;
        rules.date = "D";
        // For an HTTP/1.0 client an interim response yields no output at all, and a chunked
        // response is refused rather than passed on.
        rules.client_1_0 = which == Rules::Http10Response;
        break;
    case Rules::Trailer:
        rules.side = HeaderSide::Trailer;
        break;
    }
    return rules;
}

constexpr Rules kRequest = Rules::Request;
constexpr Rules kResponse = Rules::Response;
constexpr Rules kTrailer = Rules::Trailer;
constexpr Rules kTrace = Rules::Trace;
constexpr Rules kHttp10 = Rules::Http10Response;
constexpr HeadVerdict kForward = HeadVerdict::Forward;
constexpr HeadVerdict kMalformed = HeadVerdict::Malformed;
constexpr TransferCoding kNone = TransferCoding::Absent;
constexpr TransferCoding kChunked = TransferCoding::Chunked;

// One block with what rewrite_head must make of it. A row for a refused block leaves forwarded
// empty and the last two fields at their defaults, because the test returns before it compares
// them.
struct HeadCase {
    const char* name;
    Rules rules;
    // A std::string rather than a character pointer, since some blocks contain a NUL byte. Those
    // rows need the s suffix on their literal; without it the string would stop at the NUL and the
    // row would test a shorter block.
    std::string block;
    HeadVerdict verdict;
    std::string forwarded; // when forwarded
    // The length as a fact about the incoming block, not about the output. InterimFramingRemoved
    // expects 5 although the Content-Length line itself is dropped, and LengthGoesBeforeChunked
    // expects -1 because Transfer-Encoding has overruled the number.
    long long content_length = -1;
    // Also a fact about the input: NoContentFramingRemoved expects kChunked although no
    // Transfer-Encoding line is forwarded with the 204.
    TransferCoding coding = kNone;
};

// These strings are built at run time, in the order they are written. kEnd uses kClose, kDated
// uses kEnd and the table uses them all, so moving one below its user would make that user read a
// string not yet constructed.
const std::string kClose = "Connection: close\r\n";
// What the proxy writes of its own into each request and each response.
const std::string kHost = "Host: h\r\n";
// The tail of a rewritten head. The version in Via is the one the message arrived with, so rows
// with an HTTP/1.0 origin spell the line out with 1.0. An interim response that ended in its blank
// line carries no Connection line, because a final response still has to follow; one cut by the
// end of the stream gets the whole tail.
const std::string kEnd = "Via: 1.1 wickerferry\r\n" + kClose + "\r\n";
// For responses that bring no Date of their own. The added Date stands after the origin's fields
// and before Via; a response that has a Date ends in kEnd alone.
const std::string kDated = "Date: D\r\n" + kEnd;
// The status line goes out as HTTP/1.1 even if the origin answered in 1.0, so rows of both
// versions can expect this string.
const std::string kOk = "HTTP/1.1 200 OK\r\n";

// Each row runs as a test of its own, so their order carries no meaning. Repeated lengths are
// compared as text: "4 , 4" collapses to one 4, while 4 and 04 are refused although the numbers
// agree, and 007 is forwarded as written with the value 7. In HopByHopRemoved, x-trace goes
// because Connection names it in another letter case, X-Traced stays because a name must match in
// full, and Close goes although Connection does not list it.
const HeadCase kHeadCases[] = {
    // What is passed on byte for byte, in its letter case and order.
    {"FieldsKeptAndLinesAdded", kRequest, "X-A: A\r\nAccept:  */* \r\n\r\n", kForward,
     kHost + "X-A: A\r\nAccept:  */* \r\n" + kEnd},
    {"BareLfLinesEndInCrLf", kRequest, "X-A: a\nX: y\r\n\n", kForward,
     kHost + "X-A: a\r\nX: y\r\n" + kEnd},
    {"EmptyBlock", kRequest, "\r\n", kForward, kHost + kEnd},
    {"CutByEndOfStream", kRequest, "X-A: a\r\nX-Cut: t", kForward,
     kHost + "X-A: a\r\nX-Cut: t\r\n" + kEnd},
    {"CutInsideAName", kRequest, "Host: a\r\nX-Cu", kMalformed, ""},
    {"NothingAtAll", kRequest, "", kForward, kHost + kEnd},

    // The Host line comes from the target, whatever the client wrote.
    {"HostReplaced", kRequest, "X-A: 1\r\nHost: evil.example\r\n\r\n", kForward,
     kHost + "X-A: 1\r\n" + kEnd},
    {"TwoHostsReplaced", kRequest, "Host: a\r\nhost: b\r\n\r\n", kForward, kHost + kEnd},
    {"HostNamedByConnection", kRequest, "Connection: Host\r\nHost: a\r\n\r\n", kForward,
     kHost + kEnd},
    {"ViaAppended", kRequest, "Via: 1.0 other\r\n\r\n", kForward,
     kHost + "Via: 1.0 other\r\n" + kEnd},

    // Framing: Transfer-Encoding wins, a length must be plain digits.
    {"LengthGoesBeforeChunked", kRequest,
     "Content-Length: 4\r\nTransfer-Encoding: chunked\r\nX: a\r\n\r\n", kForward,
     kHost + "Transfer-Encoding: chunked\r\nX: a\r\n" + kEnd, -1, kChunked},
    {"ChunkedWrittenOnce", kRequest, "Transfer-Encoding: ,CHUNKED \r\ncontent-length: +4\r\n\r\n",
     kForward, kHost + "Transfer-Encoding: chunked\r\n" + kEnd, -1, kChunked},
    {"CodingListOnTwoLines", kRequest,
     "Transfer-Encoding: gzip\r\nTransfer-Encoding:  chunked\r\n\r\n", kMalformed, ""},
    {"ChunkedTwice", kRequest, "Transfer-Encoding: chunked, chunked\r\n\r\n", kMalformed, ""},
    {"ChunkedNotLast", kRequest, "Transfer-Encoding: chunked, identity\r\n\r\n", kMalformed, ""},
    {"NotChunked", kRequest, "Transfer-Encoding: xchunked\r\n\r\n", kMalformed, ""},
    {"EmptyCoding", kRequest, "Transfer-Encoding:\r\nContent-Length: 3\r\n\r\n", kMalformed, ""},
    {"Length", kRequest, "Content-Length: 007\r\n\r\n", kForward,
     kHost + "Content-Length: 007\r\n" + kEnd, 7},
    {"SameLengthTwiceKeptOnce", kRequest, "Content-Length: 4\r\nX: a\r\ncontent-length:4\r\n\r\n",
     kForward, kHost + "Content-Length: 4\r\nX: a\r\n" + kEnd, 4},
    {"LengthListWrittenOnce", kRequest, "Content-Length: 4 , 4\r\n\r\n", kForward,
     kHost + "Content-Length: 4\r\n" + kEnd, 4},
    {"TwoLengths", kRequest, "Content-Length: 4\r\nContent-Length: 10\r\n\r\n", kMalformed, ""},
    {"LengthList", kRequest, "Content-Length: 4, 5\r\n\r\n", kMalformed, ""},
    {"SameNumberOtherDigits", kRequest, "Content-Length: 4\r\nContent-Length: 04\r\n\r\n",
     kMalformed, ""},
    {"SignedLength", kRequest, "Content-Length: +4\r\n\r\n", kMalformed, ""},
    {"NegativeLength", kRequest, "Content-Length: -1\r\n\r\n", kMalformed, ""},
    {"EmptyLength", kRequest, "Content-Length:\r\n\r\n", kMalformed, ""},
    {"EmptyListItem", kRequest, "Content-Length: 4,,4\r\n\r\n", kMalformed, ""},
    {"LengthBeyond63Bits", kRequest, "Content-Length: 9223372036854775808\r\n\r\n", kMalformed, ""},
    {"LargestLength", kRequest, "Content-Length: 9223372036854775807\r\n\r\n", kForward,
     kHost + "Content-Length: 9223372036854775807\r\n" + kEnd, 9223372036854775807},

    // Line syntax.
    {"ObsFoldBecomesSpace", kRequest, "Foo: bar\r\n  baz\r\n\tqux\r\nX: a\r\n\r\n", kForward,
     kHost + "Foo: bar baz qux\r\nX: a\r\n" + kEnd},
    {"FoldedLengthIsRead", kRequest, "Content-Length: 4,\r\n 4\r\n\r\n", kForward,
     kHost + "Content-Length: 4\r\n" + kEnd, 4},
    {"FoldedCodingIsRead", kRequest, "Transfer-Encoding:\n chunked\n\n", kForward,
     kHost + "Transfer-Encoding: chunked\r\n" + kEnd, -1, kChunked},
    {"BareCrBecomesSpace", kRequest, "Foo: a\rb\r\r\nBar: c\r\n\r\n", kForward,
     kHost + "Foo: a b \r\nBar: c\r\n" + kEnd},
    {"BareCrDoesNotEndTheBlock", kRequest, "Foo: a\r\n\r\r\n", kMalformed, ""},
    {"SpaceBeforeColon", kRequest, "Content-Length : 5\r\n\r\n", kMalformed, ""},
    {"TabBeforeColon", kRequest, "Host\t: a\r\n\r\n", kMalformed, ""},
    {"BlankFirstLine", kRequest, " Host: a\r\n\r\n", kMalformed, ""},
    {"NoColon", kRequest, "Host: a\r\nnonsense\r\n\r\n", kMalformed, ""},
    {"EmptyName", kRequest, ": a\r\n\r\n", kMalformed, ""},
    {"Nul", kRequest, "X: a\0b\r\n\r\n"s, kMalformed, ""},
    {"ControlByteInValue", kRequest, "X: a\x01b\r\n\r\n", kMalformed, ""},
    {"DeleteInValue", kRequest, "X: a\x7f\r\n\r\n", kMalformed, ""},
    {"TabAndHighBytesInValue", kRequest, "X: a\tb\xe9\r\n\r\n", kForward,
     kHost + "X: a\tb\xe9\r\n" + kEnd},

    // Hop-by-hop fields.
    {"HopByHopRemoved", kRequest,
     "Connection: keep-alive, X-Trace\r\nKeep-Alive: 5\r\nProxy-Connection: keep-alive\r\n"
     "X: a\r\nx-trace: 1\r\nTE: trailers\r\nUpgrade: websocket\r\nX-Traced: 2\r\nClose: x\r\n\r\n",
     kForward, kHost + "X: a\r\nX-Traced: 2\r\n" + kEnd},
    {"FramingFieldsNeverNamedAway", kRequest,
     "Connection: Content-Length, transfer-encoding\r\nContent-Length: 3\r\n\r\n", kForward,
     kHost + "Content-Length: 3\r\n" + kEnd, 3},
    {"ProxyCredentialsRemoved", kRequest,
     "Proxy-Authorization: Basic eDp5\r\n\t more\r\nX: a\r\n\r\n", kForward,
     kHost + "X: a\r\n" + kEnd},

    // Max-Forwards, counted down on TRACE and OPTIONS only.
    {"MaxForwardsCountedDown", kTrace, "Max-Forwards: 10\r\nMax-Forwards: 3\r\n\r\n", kForward,
     kHost + "Max-Forwards: 9\r\n" + kEnd},
    {"MaxForwardsNotDigits", kTrace, "Max-Forwards: x\r\n\r\n", kForward,
     kHost + "Max-Forwards: x\r\n" + kEnd},
    {"MaxForwardsOtherMethod", kRequest, "Max-Forwards: 0\r\n\r\n", kForward,
     kHost + "Max-Forwards: 0\r\n" + kEnd},

    // Responses: the status line first, the same field rules.
    {"ResponseHopByHop", kResponse,
     "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\n"
     "Content-Length: 2\r\nProxy-Authorization: x\r\nUpgrade: h2c\r\n\r\n",
     kForward, kOk + "Content-Length: 2\r\nProxy-Authorization: x\r\n" + kDated, 2},
    {"ResponseDateKept", kResponse, "HTTP/1.1 200 OK\r\nDate: Thu, 01 Jan 1970\r\n\r\n", kForward,
     kOk + "Date: Thu, 01 Jan 1970\r\n" + kEnd},
    {"ResponseViaTellsTheOriginsVersion", kResponse, "HTTP/1.0 200 OK\r\nVia: 1.1 a\r\n\r\n",
     kForward, kOk + "Via: 1.1 a\r\nDate: D\r\nVia: 1.0 wickerferry\r\n" + kClose + "\r\n"},
    {"ResponseOtherCoding", kResponse,
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: gzip\r\n\r\n", kMalformed, ""},
    {"ResponseTwoLengths", kResponse,
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n", kMalformed, ""},
    {"InterimKeptWithoutClose", kResponse, "HTTP/1.1 100 Continue\r\nConnection: x\r\n\r\n",
     kForward, "HTTP/1.1 100 Continue\r\nDate: D\r\nVia: 1.1 wickerferry\r\n\r\n"},
    {"InterimFramingRemoved", kResponse,
     "HTTP/1.1 103 Early Hints\r\nContent-Length: 5\r\nLink: </a>\r\n\r\n", kForward,
     "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\nDate: D\r\nVia: 1.1 wickerferry\r\n\r\n", 5},
    {"NoContentFramingRemoved", kResponse,
     "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n", kForward,
     "HTTP/1.1 204 No Content\r\n" + kDated, -1, kChunked},
    {"InterimDroppedForHttp10", kHttp10, "HTTP/1.1 100 Continue\r\n\r\n", kForward, ""},
    {"ChunkedRefusedForHttp10", kHttp10, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
     kMalformed, ""},
    {"LengthForHttp10", kHttp10, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", kForward,
     kOk + "Content-Length: 0\r\n" + kDated, 0},
    {"SwitchingProtocolsRefused", kResponse, "HTTP/1.1 101 Switching Protocols\r\n\r\n", kMalformed,
     ""},
    {"InterimCutByEndOfStream", kResponse, "HTTP/1.1 100 Continue\r\n", kForward,
     "HTTP/1.1 100 Continue\r\n" + kDated},
    {"StatusLineBareCr", kResponse, "HTTP/1.1 200 OK\rX-Injected: 1\r\n\r\n", kForward,
     "HTTP/1.1 200 OK X-Injected: 1\r\n" + kDated},
    {"StatusLineInOwnVersion", kResponse, "HTTP/1.0 404 Not Found\r\n\r\n", kForward,
     "HTTP/1.1 404 Not Found\r\nDate: D\r\nVia: 1.0 wickerferry\r\n" + kClose + "\r\n"},
    {"StatusLineGetsItsSpace", kResponse, "HTTP/1.1 200", kForward, "HTTP/1.1 200 \r\n" + kDated},
    {"StatusCodeOutOfRange", kResponse, "HTTP/1.1 600 Odd\r\n\r\n", kMalformed, ""},
    {"StatusLineOtherMajor", kResponse, "HTTP/2 200 OK\r\n\r\n", kMalformed, ""},
    {"FoldAfterStatusLine", kResponse, "HTTP/1.1 200 OK\r\n X: y\r\n\r\n", kMalformed, ""},
    {"GarbageForStatusLine", kResponse, "garbage", kMalformed, ""},
    {"LooseStatusLine", kResponse, "HTTP/1.1  304 OK\r\n\r\n", kMalformed, ""},
    {"EmptyLineForStatusLine", kResponse, "\r\nContent-Length: 0\r\n\r\n", kMalformed, ""},
    {"NothingFromTheOrigin", kResponse, "", kMalformed, ""},
    {"ControlByteInStatusLine", kResponse, "HTTP/1.1 200 O\x1bK\r\n\r\n", kMalformed, ""},
    {"NulInStatusLine", kResponse, "HTTP/1.1 200\0 OK\r\n\r\n"s, kMalformed, ""},

    // Trailer sections: the field rules, and nothing added.
    {"TrailersKept", kTrailer, "X-Sum: 1\r\nY: 2\n\r\n", kForward, "X-Sum: 1\r\nY: 2\r\n\r\n"},
    {"NoTrailers", kTrailer, "\r\n", kForward, "\r\n"},
    {"TrailersRemoved", kTrailer,
     "Proxy-Authorization: x\r\nConnection: X-Hop\r\nX-Hop: 1\r\nContent-Length: 3\r\n"
     "Transfer-Encoding: chunked\r\nHost: a\r\nKeep-Alive: 1\r\nX: 1\r\n\r\n",
     kForward, "X: 1\r\n\r\n", -1, kChunked},
    {"TrailerFolded", kTrailer, "X: a\r\n b\r\n\r\n", kForward, "X: a b\r\n\r\n"},
    {"TrailerControlByte", kTrailer, "X: a\x01\r\n\r\n", kMalformed, ""},
    {"TrailerWithoutColon", kTrailer, "nonsense\r\n\r\n", kMalformed, ""},
    {"TrailerNul", kTrailer, "X: \0\r\n\r\n"s, kMalformed, ""},
};

// The table cases are listed under Blocks/BlockRules and the plain TESTs below under BlockRules,
// so a filter for one of the two names does not run the other.
class BlockRules : public ::testing::TestWithParam<HeadCase> {};

TEST_P(BlockRules, RefuseOrRewriteTheBlock) {
    const HeadCase& c = GetParam();
    // The parameter is const; the copy gives rewrite_head a writable buffer and leaves the table
    // row as it was.
    std::string block = c.block;
    std::vector<char> out(kHeadOutBytes);
    HeadRewrite head =
        rewrite_head(rules_for(c.rules), block.data(), block.size(), out.data(), out.size());
    // Fatal on purpose: with the wrong verdict the output and the facts say nothing useful.
    ASSERT_EQ(head.verdict, c.verdict);
    if (c.verdict != kForward) {
        return;
    }
    // Nothing here relies on a terminator in the output: head.length bounds the text, so a byte
    // too many fails as surely as a byte too few. For InterimDroppedForHttp10 this means a verdict
    // of Forward with a length of 0.
    EXPECT_EQ(std::string_view(out.data(), head.length), c.forwarded);
    EXPECT_EQ(head.facts.content_length, c.content_length);
    EXPECT_EQ(head.facts.transfer_coding, c.coding);
}

INSTANTIATE_TEST_SUITE_P(Blocks, BlockRules, ::testing::ValuesIn(kHeadCases), case_name<HeadCase>);

// Both blocks hold a decoy. The response has 500 in a field value after its real 204, and the
// request has text in the form of a status line as a field value, which must leave status_code at
// -1.
TEST(BlockRules, StatusComesFromTheStartLineOfAResponseOnly) {
    std::vector<char> out(kHeadOutBytes);
    std::string response = "HTTP/1.1 204 No Content\r\nX: 500 y\r\n\r\n";
    EXPECT_EQ(
        rewrite_head(rules_for(kResponse), response.data(), response.size(), out.data(), out.size())
            .facts.status_code,
        204);
    std::string request = "X: HTTP/1.1 204 x\r\n\r\n";
    EXPECT_EQ(
        rewrite_head(rules_for(kRequest), request.data(), request.size(), out.data(), out.size())
            .facts.status_code,
        -1);
}

TEST(BlockRules, ConnectionNamesAreBounded) {
    std::vector<char> out(kHeadOutBytes);
    // Builds a Connection list with exactly count different names. A count of 3 gives "a, A, x1,
    // x2": four items but three names, as a and A are the same name. The block at the limit
    // therefore passes only if repeats in another case are not counted. The x1 field needs a count
    // of at least 2 to be named.
    auto block_naming = [](std::size_t count) {
        std::string block = "Connection: a, A";
        for (std::size_t i = 1; i < count; ++i) {
            block += ", x" + std::to_string(i);
        }
        return block + "\r\nx1: gone\r\n\r\n";
    };
    std::string fits = block_naming(kConnectionNamesMax);
    HeadRewrite head =
        rewrite_head(rules_for(kRequest), fits.data(), fits.size(), out.data(), out.size());
    ASSERT_EQ(head.verdict, kForward);
    // The x1 field is gone, so the names were still applied with the list at its limit.
    EXPECT_EQ(std::string_view(out.data(), head.length), kHost + kEnd);
    // One name over the limit refuses the whole block. Ignoring the surplus name instead would let
    // the field it names travel on.
    std::string beyond = block_naming(kConnectionNamesMax + 1);
    EXPECT_EQ(
        rewrite_head(rules_for(kRequest), beyond.data(), beyond.size(), out.data(), out.size())
            .verdict,
        kMalformed);
}

TEST(BlockRules, AFullBlockFitsTheOutputWithItsAddedLines) {
    // The largest block, cut by the end of its stream inside a line: the
    // rewrite adds a line end, its own lines and a terminator. A Host of the
    // longest target fits too.
    std::string block = "X: " + std::string(kHeadBytes - 3, 'a');
    // The host is as long as kLineMax, so the Host line and the full block press on the output
    // size at the same time.
    std::string host(kLineMax, 'h');
    HeadRules rules = rules_for(kRequest);
    rules.host = host.c_str();
    std::vector<char> out(kHeadOutBytes);
    HeadRewrite head = rewrite_head(rules, block.data(), block.size(), out.data(), out.size());
    ASSERT_EQ(head.verdict, kForward);
    // The sum in the order of the output: 6 for "Host: ", the host, 2 for its line end, the block
    // itself, 2 for the line end that the cut line lacked, and kEnd, which includes the blank
    // line.
    EXPECT_EQ(head.length, 6 + host.size() + 2 + kHeadBytes + 2 + kEnd.size());
}

// At zero the request goes no further. The verdict is still Forward, so a caller has to look at
// answer_here as well before it sends anything; the length of 0 confirms that no head was written.
TEST(BlockRules, MaxForwardsZeroIsAnsweredHere) {
    std::vector<char> out(kHeadOutBytes);
    std::string block =
        "Max-Forwards: 0\r\nCookie: c=1\r\nX: a\r\n b\r\nProxy-Authorization: p\r\n\r\n";
    HeadRewrite head =
        rewrite_head(rules_for(kTrace), block.data(), block.size(), out.data(), out.size());
    ASSERT_EQ(head.verdict, kForward);
    EXPECT_TRUE(head.answer_here);
    EXPECT_EQ(head.length, 0U);
    // echo_head runs on the same buffer after rewrite_head, bounded by the block_length that call
    // returned, so the block has to stay in place until the echo is made. The fold comes out as
    // one space and the two credential fields keep their names but lose their values.
    std::size_t echoed = echo_head(block.data(), head.block_length, out.data(), out.size());
    EXPECT_EQ(std::string_view(out.data(), echoed),
              "Max-Forwards: 0\r\nCookie: ***\r\nX: a b\r\nProxy-Authorization: ***\r\n\r\n");
    // With room for 10 bytes the result is 11, one more than the capacity. A result above the
    // capacity thus means the echo did not fit and must not be used as a length to send.
    EXPECT_EQ(echo_head(block.data(), head.block_length, out.data(), 10), 11U);
}

// A byte stream with the place where its header block ends. Bytes after that place, such as BODY,
// belong to the next reader and must not be counted.
struct ScanCase {
    const char* name;
    std::string_view bytes;
    std::size_t block; // bytes of the block; bytes.size() with no terminator
    bool done;
};

const ScanCase kScanCases[] = {
    {"CrLf", "Host: a\r\n\r\nBODY", 11, true},
    {"BareLf", "Host: a\n\nBODY", 9, true},
    {"EmptyBlock", "\r\nBODY", 2, true},
    {"BareLfAfterCrLf", "A: b\r\n\nX", 7, true},
    {"CrCrLfIsALine", "A: b\r\n\r\r\nX: y\r\n\r\n", 17, true},
    {"BlankLineIsALine", "A: b\r\n \r\n\r\n", 11, true},
    {"NotYet", "A: b\r\n\r", 7, false},
};

class HeadEnd : public ::testing::TestWithParam<ScanCase> {};

TEST_P(HeadEnd, FoundWhereverTheBytesAreCut) {
    const ScanCase& c = GetParam();
    // Runs from 0 to the full size inclusive, so both the first and the second piece are empty
    // once.
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
        // A new scan for each cut, but the same one for both pieces, since it has to remember how
        // the first piece ended. With CrLf cut at 10 the first piece ends in the CR of the blank
        // line; the scan takes 10 bytes, then 1 more, which makes 11.
        HeadScan scan;
        std::size_t taken = scan_head(scan, c.bytes.data(), cut);
        // If the block already ended in the first piece, taken is final, and a second call would
        // be handed bytes that lie behind the block.
        if (!scan.done) {
            // An unfinished scan must have taken the whole piece; otherwise the second call, which
            // starts at cut, would skip bytes.
            ASSERT_EQ(taken, cut);
            taken += scan_head(scan, c.bytes.data() + cut, c.bytes.size() - cut);
        }
        EXPECT_EQ(taken, c.block) << "cut at " << cut;
        EXPECT_EQ(scan.done, c.done) << "cut at " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(Bytes, HeadEnd, ::testing::ValuesIn(kScanCases), case_name<ScanCase>);

} // namespace
