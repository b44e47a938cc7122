// Tables of the header-block rules: where a block ends as its bytes arrive,
// and for each side which blocks are refused and what the others become.
#include "relay/head.h"

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;

// Runs header blocks through rewrite_head and scan_head and compares the outcome with table rows.
// A rewrite row gives the side, the block and the verdict; output text, length and coding are
// checked once a block is forwarded. Request blocks begin with the first field, without the
// request line, while response blocks begin with the status line. Separate tests build the input
// for two limits: how many names Connection may list and how large the output grows. Scan rows are
// cut at each position, since the end must be found however the bytes arrive.
template <typename Case> std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

constexpr HeaderSide kRequest = HeaderSide::Request;
constexpr HeaderSide kResponse = HeaderSide::Response;
constexpr HeadVerdict kForward = HeadVerdict::Forward;
constexpr HeadVerdict kMalformed = HeadVerdict::Malformed;
constexpr TransferCoding kNone = TransferCoding::Absent;
constexpr TransferCoding kChunked = TransferCoding::Chunked;
constexpr TransferCoding kOther = TransferCoding::Other;

struct HeadCase {
    const char* name;
    HeaderSide side;
    // A std::string keeps its own length, so rows written with the s suffix can hold a NUL byte; a
    // plain literal would end at it.
    std::string block;
    HeadVerdict verdict;
    std::string forwarded; // when forwarded
    // Stays -1 as well when a Content-Length was present but dropped in favour of
    // Transfer-Encoding.
    long long content_length = -1;
    TransferCoding coding = kNone;
};

// Must stand before kHeadCases: both are built at start-up in the order of their definitions, and
// the table copies this text into its rows.
const std::string kClose = "Connection: close\r\n";

// The sender's Connection lines go together with the fields they name, and one close line is added
// at the end. In HopByHopRemoved X-Trace and TE disappear, though a second Connection line names
// TE, but X-Traced stays because names are matched whole. In BareCrBecomesSpace the value a, CR,
// b, CR, CR, LF becomes a, space, b, space and a line end: the last CR belongs to the LF. An
// interim response gets no close line, unless the end of the stream cut its block off.
const HeadCase kHeadCases[] = {
    // What is passed on byte for byte, in its letter case and order.
    {"FieldsKeptAndCloseAdded", kRequest, "host: A\r\nAccept:  */* \r\n\r\n", kForward,
     "host: A\r\nAccept:  */* \r\n" + kClose + "\r\n"},
    {"BareLfLinesEndInCrLf", kRequest, "Host: a\nX: y\r\n\n", kForward,
     "Host: a\r\nX: y\r\n" + kClose + "\r\n"},
    {"EmptyBlock", kRequest, "\r\n", kForward, kClose + "\r\n"},
    {"CutByEndOfStream", kRequest, "Host: a\r\nX-Cut: t", kForward,
     "Host: a\r\nX-Cut: t\r\n" + kClose + "\r\n"},
    {"CutInsideAName", kRequest, "Host: a\r\nX-Cu", kMalformed, ""},
    {"NothingAtAll", kRequest, "", kForward, kClose + "\r\n"},

    // Framing: Transfer-Encoding wins, a length must be plain digits.
    {"LengthGoesBeforeChunked", kRequest,
     "Content-Length: 4\r\nTransfer-Encoding: chunked\r\nHost: a\r\n\r\n", kForward,
     "Transfer-Encoding: chunked\r\nHost: a\r\n" + kClose + "\r\n", -1, kChunked},
    {"LengthGoesAfterChunked", kRequest, "Transfer-Encoding: CHUNKED\r\ncontent-length: +4\r\n\r\n",
     kForward, "Transfer-Encoding: CHUNKED\r\n" + kClose + "\r\n", -1, kChunked},
    {"CodingListOnTwoLines", kRequest,
     "Transfer-Encoding: gzip\r\nTransfer-Encoding:  chunked\r\n\r\n", kForward,
     "Transfer-Encoding: gzip\r\nTransfer-Encoding:  chunked\r\n" + kClose + "\r\n", -1, kChunked},
    {"ChunkedNotLast", kRequest, "Transfer-Encoding: chunked, identity\r\n\r\n", kMalformed, ""},
    {"NotChunked", kRequest, "Transfer-Encoding: xchunked\r\n\r\n", kMalformed, ""},
    {"EmptyCoding", kRequest, "Transfer-Encoding:\r\nContent-Length: 3\r\n\r\n", kMalformed, ""},
    {"Length", kRequest, "Content-Length: 007\r\n\r\n", kForward,
     "Content-Length: 007\r\n" + kClose + "\r\n", 7},
    {"SameLengthTwiceKeptOnce", kRequest,
     "Content-Length: 4\r\nHost: a\r\ncontent-length:4\r\n\r\n", kForward,
     "Content-Length: 4\r\nHost: a\r\n" + kClose + "\r\n", 4},
    {"LengthListWrittenOnce", kRequest, "Content-Length: 4 , 4\r\n\r\n", kForward,
     "Content-Length: 4\r\n" + kClose + "\r\n", 4},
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
     "Content-Length: 9223372036854775807\r\n" + kClose + "\r\n", 9223372036854775807},

    // Line syntax.
    {"ObsFoldBecomesSpace", kRequest, "Foo: bar\r\n  baz\r\n\tqux\r\nHost: a\r\n\r\n", kForward,
     "Foo: bar baz qux\r\nHost: a\r\n" + kClose + "\r\n"},
    {"FoldedLengthIsRead", kRequest, "Content-Length: 4,\r\n 4\r\n\r\n", kForward,
     "Content-Length: 4\r\n" + kClose + "\r\n", 4},
    {"FoldedCodingIsRead", kRequest, "Transfer-Encoding: gzip,\n chunked\n\n", kForward,
     "Transfer-Encoding: gzip, chunked\r\n" + kClose + "\r\n", -1, kChunked},
    {"BareCrBecomesSpace", kRequest, "Foo: a\rb\r\r\nBar: c\r\n\r\n", kForward,
     "Foo: a b \r\nBar: c\r\n" + kClose + "\r\n"},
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
     "X: a\tb\xe9\r\n" + kClose + "\r\n"},

    // Hop-by-hop fields.
    {"HopByHopRemoved", kRequest,
     "Connection: keep-alive, X-Trace\r\nKeep-Alive: 5\r\nProxy-Connection: keep-alive\r\n"
     "Host: a\r\nx-trace: 1\r\nConnection: TE\r\nTE: trailers\r\nX-Traced: 2\r\nClose: x\r\n\r\n",
     kForward, "Host: a\r\nX-Traced: 2\r\n" + kClose + "\r\n"},
    {"FramingFieldsNeverNamedAway", kRequest,
     "Connection: Content-Length, transfer-encoding\r\nContent-Length: 3\r\n\r\n", kForward,
     "Content-Length: 3\r\n" + kClose + "\r\n", 3},
    {"ProxyCredentialsRemoved", kRequest,
     "Proxy-Authorization: Basic eDp5\r\n\t more\r\nHost: a\r\n\r\n", kForward,
     "Host: a\r\n" + kClose + "\r\n"},

    // Responses: the status line first, the same field rules.
    {"ResponseHopByHop", kResponse,
     "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\n"
     "Content-Length: 2\r\nProxy-Authorization: x\r\n\r\n",
     kForward,
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nProxy-Authorization: x\r\n" + kClose + "\r\n", 2},
    {"ResponseLengthAndCoding", kResponse,
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: gzip\r\n\r\n", kForward,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n" + kClose + "\r\n", -1, kOther},
    {"ResponseTwoLengths", kResponse,
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n", kMalformed, ""},
    {"InterimKeptWithoutClose", kResponse, "HTTP/1.1 100 Continue\r\nConnection: x\r\n\r\n",
     kForward, "HTTP/1.1 100 Continue\r\n\r\n"},
    {"InterimCutByEndOfStream", kResponse, "HTTP/1.1 100 Continue\r\n", kForward,
     "HTTP/1.1 100 Continue\r\n" + kClose + "\r\n"},
    {"StatusLineBareCr", kResponse, "HTTP/1.1 200 OK\rX-Injected: 1\r\n\r\n", kForward,
     "HTTP/1.1 200 OK X-Injected: 1\r\n" + kClose + "\r\n"},
    {"FoldAfterStatusLine", kResponse, "HTTP/1.1 200 OK\r\n X: y\r\n\r\n", kMalformed, ""},
    {"StatusLineOnly", kResponse, "HTTP/1.1 200", kForward, "HTTP/1.1 200\r\n" + kClose + "\r\n"},
    {"GarbageForStatusLine", kResponse, "garbage", kMalformed, ""},
    {"LooseStatusLine", kResponse, "HTTP/1.1  304 OK\r\n\r\n", kMalformed, ""},
    {"EmptyLineForStatusLine", kResponse, "\r\nContent-Length: 0\r\n\r\n", kMalformed, ""},
    {"NothingFromTheOrigin", kResponse, "", kMalformed, ""},
    {"ControlByteInStatusLine", kResponse, "HTTP/1.1 200 O\x1bK\r\n\r\n", kMalformed, ""},
    {"NulInStatusLine", kResponse, "HTTP/1.1 200\0 OK\r\n\r\n"s, kMalformed, ""},
};

class HeadRules : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HeadRules, RefuseOrRewriteTheBlock) {
    const HeadCase& c = GetParam();
    // A writable copy, so nothing done to the buffer can reach the table row.
    std::string block = c.block;
    std::vector<char> out(kHeadOutBytes);
    HeadRewrite head = rewrite_head(c.side, block.data(), block.size(), out.data(), out.size());
    ASSERT_EQ(head.verdict, c.verdict);
    // A refused block has no output to compare, which is why such rows carry an empty text.
    if (c.verdict != kForward) {
        return;
    }
    // The output is bounded by head.length and not by a NUL; the rest of the vector does not
    // count.
    EXPECT_EQ(std::string_view(out.data(), head.length), c.forwarded);
    EXPECT_EQ(head.facts.content_length, c.content_length);
    EXPECT_EQ(head.facts.transfer_coding, c.coding);
}

INSTANTIATE_TEST_SUITE_P(Blocks, HeadRules, ::testing::ValuesIn(kHeadCases), case_name<HeadCase>);

// A field value that looks like a status must not be taken for one: the 500 in X does not replace
// 204, and a request keeps -1 even when a field holds a complete status line.
TEST(HeadRules, StatusComesFromTheStartLineOfAResponseOnly) {
    std::vector<char> out(kHeadOutBytes);
    std::string response = "HTTP/1.1 204 No Content\r\nX: 500 y\r\n\r\n";
    EXPECT_EQ(rewrite_head(kResponse, response.data(), response.size(), out.data(), out.size())
                  .facts.status_code,
              204);
    std::string request = "X: HTTP/1.1 204 x\r\n\r\n";
    EXPECT_EQ(rewrite_head(kRequest, request.data(), request.size(), out.data(), out.size())
                  .facts.status_code,
              -1);
}

TEST(HeadRules, ConnectionNamesAreBounded) {
    std::vector<char> out(kHeadOutBytes);
    // Builds a list with this many distinct names, where letter case makes no difference. A count
    // of 3 yields a, A, x1, x2: four items but three names, so a and A must be counted once for
    // the largest list to pass.
    auto block_naming = [](std::size_t count) {
        std::string block = "Connection: a, A";
        for (std::size_t i = 1; i < count; ++i) {
            block += ", x" + std::to_string(i);
        }
        // The x1 field shows that the list was applied: Connection names it, so it is missing from
        // the expected output.
        return block + "\r\nx1: gone\r\n\r\n";
    };
    std::string fits = block_naming(kConnectionNamesMax);
    HeadRewrite head = rewrite_head(kRequest, fits.data(), fits.size(), out.data(), out.size());
    ASSERT_EQ(head.verdict, kForward);
    EXPECT_EQ(std::string_view(out.data(), head.length), kClose + "\r\n");
    // One name too many refuses the whole block. Dropping the surplus name instead would forward a
    // field that was meant for one hop.
    std::string beyond = block_naming(kConnectionNamesMax + 1);
    EXPECT_EQ(rewrite_head(kRequest, beyond.data(), beyond.size(), out.data(), out.size()).verdict,
              kMalformed);
}

TEST(HeadRules, AFullBlockFitsTheOutputWithItsAddedLines) {
    // The largest block, cut by the end of its stream inside a line: the
    // rewrite adds a line end, the Connection line and a terminator.
    std::string block = "X: " + std::string(kHeadBytes - 3, 'a');
    std::vector<char> out(kHeadOutBytes);
    HeadRewrite head = rewrite_head(kRequest, block.data(), block.size(), out.data(), out.size());
    ASSERT_EQ(head.verdict, kForward);
    // The Connection line has 19 bytes, so the output is 23 bytes longer than the largest block,
    // and kHeadOutBytes has to leave at least that much room above kHeadBytes.
    EXPECT_EQ(head.length, kHeadBytes + 2 + kClose.size() + 2);
}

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
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
        // Fresh for each cut, then shared by both calls, because it has to remember a CR or the
        // start of a line from the first part.
        HeadScan scan;
        std::size_t taken = scan_head(scan, c.bytes.data(), cut);
        // With CrLf cut at 10, the first call takes 10 bytes and the second 1 more; cut at 12, the
        // first call stops at 11 and no second one is made. An unfinished scan must have taken its
        // whole part, as the second call starts right behind it.
        if (!scan.done) {
            ASSERT_EQ(taken, cut);
            taken += scan_head(scan, c.bytes.data() + cut, c.bytes.size() - cut);
        }
        EXPECT_EQ(taken, c.block) << "cut at " << cut;
        EXPECT_EQ(scan.done, c.done) << "cut at " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(Bytes, HeadEnd, ::testing::ValuesIn(kScanCases), case_name<ScanCase>);

} // namespace
