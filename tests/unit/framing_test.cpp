// Tables of the body framing: what the status line and the Transfer-Encoding
// lines say, which body each side has, and where a chunked body ends.
#include "relay/framing.h"
#include "relay/head.h"

#include <climits>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Gives each table row its own test name from the row's `name`, so a failure reads as
// "Lines/StatusLineRule.ComesOnlyFromAStrictStatusLine/TwoSpaces" and not as an index. GoogleTest
// accepts just letters, digits and underscores there and wants no name twice within one
// instantiation, which is why the tables write "NoReason" and not "no reason". The row type must
// have a member `name`.
template <typename Case> std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// One line handed to parse_status_line without its line end, and what must come of it. A `status`
// of -1 means that the line is refused; such rows leave the last two fields at their defaults.
struct StatusCase {
    const char* name;
    std::string_view line;
    int status;
    // Offset of the reason phrase. "HTTP/1.1 " takes 9 bytes, the code 3 and a space 1, hence 13.
    // With no space after the code it is 12, the length of the line itself.
    std::size_t reason_at = 0; // checked for a status line
    char minor = '1';
};

// The accepted rows fix the bounds: codes 100 to 599, any of the minor versions shown, a reason
// that may be empty or absent. Each refused row departs from the strict form in one respect, such
// as a tab for a space or a fourth digit in the code, so a parser that grows lenient fails under
// the name of what it let through.
const StatusCase kStatusCases[] = {
    {"Usual", "HTTP/1.1 200 OK", 200, 13},
    {"NoReason", "HTTP/1.0 404", 404, 12, '0'},
    {"EmptyReason", "HTTP/1.1 204 ", 204, 13},
    {"OtherMinorVersion", "HTTP/1.7 103 Early", 103, 13, '7'},
    {"LowestCode", "HTTP/1.1 100 Continue", 100, 13},
    {"HighestCode", "HTTP/1.1 599 Odd", 599, 13},
    {"OtherMajorVersion", "HTTP/2.0 200 OK", -1},
    {"CodeBelowRange", "HTTP/1.1 099 Low", -1},
    {"CodeAboveRange", "HTTP/1.1 600 High", -1},
    {"ZeroCode", "HTTP/1.1 000 Zero", -1},
    {"TwoSpaces", "HTTP/1.1  204 No Content", -1},
    {"Signed", "HTTP/1.1 +201 Created", -1},
    {"FourDigits", "HTTP/1.1 2000 Big", -1},
    {"TwoDigits", "HTTP/1.1 20 OK", -1},
    {"DigitsThenLetter", "HTTP/1.1 100x", -1},
    {"TabAfterCode", "HTTP/1.1 200\tOK", -1},
    {"TabAfterProtocol", "HTTP/1.1\t200 OK", -1},
    {"LeadingSpace", " HTTP/1.1 200 OK", -1},
    {"LowerCaseName", "http/1.1 200 OK", -1},
    {"OtherName", "ICY/1.1 200 OK", -1},
    {"LongVersion", "HTTP/1.10 200 OK", -1},
    {"NoSpace", "HTTP/1.1", -1},
    {"NoNumber", "HTTP/1.1 OK", -1},
    {"Empty", "", -1},
};

class StatusLineRule : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusLineRule, ComesOnlyFromAStrictStatusLine) {
    const StatusCase& c = GetParam();
    StatusLine status = parse_status_line(c.line.data(), c.line.size());
    EXPECT_EQ(status.code, c.status);
    // A refused line has no reason or version to compare: the row's 0 and '1' are mere defaults,
    // not expectations.
    if (c.status != -1) {
        EXPECT_EQ(status.reason_at, c.reason_at);
        EXPECT_EQ(status.minor, c.minor);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, StatusLineRule, ::testing::ValuesIn(kStatusCases),
                         case_name<StatusCase>);

// The field lines of one response head and the coding they amount to. Each string carries its own
// line end, so a row can also use a bare line feed, a folded line or a line put together from two
// strings.
struct CodingCase {
    const char* name;
    std::vector<std::string> lines;
    TransferCoding coding;
};

// Chunked is expected where the word stands exactly once over all Transfer-Encoding lines, in any
// case, with empty list items ignored. A field that names no coding at all counts as Other, not as
// Absent. In "LongLine" the first string has no line end, so both strings form a single line of 19
// + 9976 + 10 = 10005 bytes, with the coding at its far end.
const CodingCase kCodingCases[] = {
    {"None", {"Host: a\r\n"}, TransferCoding::Absent},
    {"Chunked", {"Transfer-Encoding: chunked\r\n"}, TransferCoding::Chunked},
    {"AnyCase", {"transfer-encoding:CHUNKED\n"}, TransferCoding::Chunked},
    {"Blanks", {"Transfer-Encoding:  chunked \r\n"}, TransferCoding::Chunked},
    {"EmptyCodingsSkipped", {"Transfer-Encoding: ,chunked , ,\r\n"}, TransferCoding::Chunked},
    {"EmptyLaterLine",
     {"Transfer-Encoding: chunked\r\n", "Transfer-Encoding:\r\n"},
     TransferCoding::Chunked},
    {"ChunkedTwice", {"Transfer-Encoding: chunked, chunked\r\n"}, TransferCoding::Other},
    {"ChunkedOnTwoLines",
     {"Transfer-Encoding: chunked\r\n", "Transfer-Encoding: chunked\r\n"},
     TransferCoding::Other},
    {"ChunkedLast", {"Transfer-Encoding: gzip, chunked\r\n"}, TransferCoding::Other},
    {"ChunkedNotLast", {"Transfer-Encoding: chunked, gzip\r\n"}, TransferCoding::Other},
    {"AcrossLines",
     {"Transfer-Encoding: gzip\r\n", "Host: a\r\n", "Transfer-Encoding:  chunked \r\n"},
     TransferCoding::Other},
    {"EmptyOnly", {"Transfer-Encoding:\r\n"}, TransferCoding::Other},
    {"BlankInside", {"Transfer-Encoding: chun ked\r\n"}, TransferCoding::Other},
    {"LongerWord", {"Transfer-Encoding: chunkedx\r\n"}, TransferCoding::Other},
    {"Parameter", {"Transfer-Encoding: chunked;q=1\r\n"}, TransferCoding::Other},
    {"FoldedIntoOne", {"Transfer-Encoding:\r\n", " chunked\r\n"}, TransferCoding::Chunked},
    {"NameNotAtStart", {"Host: a\r\n", "X-Transfer-Encoding: chunked\r\n"}, TransferCoding::Absent},
    {"LongLine",
     {"Transfer-Encoding: " + std::string(9976, ' '), " chunked\r\n"},
     TransferCoding::Chunked},
};

class TransferEncodingField : public ::testing::TestWithParam<CodingCase> {};

// Runs the rows through rewrite_head instead of a parser of the field alone, so the verdict on the
// whole head is tested together with the coding it reports.
TEST_P(TransferEncodingField, OnlyChunkedAloneIsTaken) {
    const CodingCase& c = GetParam();
    std::string block = "HTTP/1.1 200 OK\r\n";
    for (const std::string& line : c.lines) {
        block += line;
    }
    // The empty line ends the header block; the rows hold field lines alone.
    block += "\r\n";
    std::vector<char> out(kHeadOutBytes);
    HeadRules rules;
    rules.side = HeaderSide::Response;
    HeadRewrite head = rewrite_head(rules, block.data(), block.size(), out.data(), out.size());
    // Other stands for a refusal of the whole head here, so the test ends before it looks at the
    // facts.
    if (c.coding == TransferCoding::Other) {
        EXPECT_EQ(head.verdict, HeadVerdict::Malformed); // no list the next parser may split
        return;
    }
    ASSERT_EQ(head.verdict, HeadVerdict::Forward);
    EXPECT_EQ(head.facts.transfer_coding, c.coding);
}

INSTANTIATE_TEST_SUITE_P(Fields, TransferEncodingField, ::testing::ValuesIn(kCodingCases),
                         case_name<CodingCase>);

// One set of facts judged twice, as a request's and as a response's, since the same fields can
// mean different bodies. `head` says that the response answers a HEAD request; the request side
// does not take it.
struct FramingCase {
    const char* name;
    HeaderFacts facts;
    bool head;
    BodyKind request;
    BodyKind response;
};

// Builds the facts of a row from the three values that the framing rules are tested on; the other
// members keep their defaults. A length of -1 stands for no Content-Length and a status of -1 for
// no status line.
constexpr HeaderFacts facts(int status, long long length, TransferCoding coding) {
    return {.content_length = length, .status_code = status, .transfer_coding = coding};
}

constexpr TransferCoding kNoTe = TransferCoding::Absent;
constexpr TransferCoding kChunkedTe = TransferCoding::Chunked;
constexpr TransferCoding kOtherTe = TransferCoding::Other;

// Without a length or a coding a request has no body, while a response runs until the connection
// ends. Chunked wins over a length: with length 5 and chunked both sides are Chunked. For a
// response, HEAD and the statuses 100, 101, 204 and 304 come before either, so "Head" expects None
// although both fields are there. A length of -2 is not "absent": it gives None on both sides,
// where -1 gives the response UntilEnd.
const FramingCase kFramingCases[] = {
    {"PositiveLength", facts(200, 5, kNoTe), false, BodyKind::Length, BodyKind::Length},
    {"NoLength", facts(200, -1, kNoTe), false, BodyKind::None, BodyKind::UntilEnd},
    {"ZeroLength", facts(200, 0, kNoTe), false, BodyKind::None, BodyKind::None},
    {"NegativeLength", facts(200, -2, kNoTe), false, BodyKind::None, BodyKind::None},
    {"Chunked", facts(200, -1, kChunkedTe), false, BodyKind::Chunked, BodyKind::Chunked},
    {"ChunkedOverLength", facts(200, 5, kChunkedTe), false, BodyKind::Chunked, BodyKind::Chunked},
    {"OtherCodingOverLength", facts(200, 5, kOtherTe), false, BodyKind::None, BodyKind::UntilEnd},
    {"Head", facts(200, 5, kChunkedTe), true, BodyKind::Chunked, BodyKind::None},
    {"Interim", facts(100, 5, kNoTe), false, BodyKind::Length, BodyKind::None},
    {"Switching", facts(101, -1, kNoTe), false, BodyKind::None, BodyKind::None},
    {"NoContent", facts(204, -1, kChunkedTe), false, BodyKind::Chunked, BodyKind::None},
    {"NotModified", facts(304, 5, kNoTe), false, BodyKind::Length, BodyKind::None},
    {"NoStatus", facts(-1, -1, kNoTe), false, BodyKind::None, BodyKind::UntilEnd},
};

class BodyFramingRule : public ::testing::TestWithParam<FramingCase> {};

TEST_P(BodyFramingRule, DecidesTheBodyOfEachSide) {
    const FramingCase& c = GetParam();
    BodyFraming request = request_body_framing(c.facts);
    BodyFraming response = response_body_framing(c.facts, c.head);
    EXPECT_EQ(request.kind, c.request);
    EXPECT_EQ(response.kind, c.response);
    // The length has a meaning for this kind alone, so it is compared for no other.
    if (request.kind == BodyKind::Length) {
        EXPECT_EQ(request.length, c.facts.content_length);
    }
    if (response.kind == BodyKind::Length) {
        EXPECT_EQ(response.length, c.facts.content_length);
    }
}

INSTANTIATE_TEST_SUITE_P(Facts, BodyFramingRule, ::testing::ValuesIn(kFramingCases),
                         case_name<FramingCase>);

TEST(BodyFramingRule, TransferEncodingInHttp10IsFaulty) {
    const HeaderFacts chunked = facts(-1, -1, TransferCoding::Chunked);
    const HeaderFacts length = facts(-1, 5, TransferCoding::Absent);
    EXPECT_TRUE(is_faulty_request_framing("HTTP/1.0", chunked));
    EXPECT_TRUE(is_faulty_request_framing("HTTP/1.0", facts(-1, -1, TransferCoding::Other)));
    EXPECT_FALSE(is_faulty_request_framing("HTTP/1.0", length));
    EXPECT_FALSE(is_faulty_request_framing("HTTP/1.1", chunked));
}

// Methods are case-sensitive and must match whole, hence "head", "HEADER" and "HEA". 101 is a 1xx
// code but not an interim one: no further response head follows it, as the protocol changes there.
TEST(BodyFramingRule, MethodAndStatusNames) {
    EXPECT_TRUE(is_head_method("HEAD"));
    EXPECT_FALSE(is_head_method("head"));
    EXPECT_FALSE(is_head_method("Head"));
    EXPECT_FALSE(is_head_method("HEADER"));
    EXPECT_FALSE(is_head_method("HEA"));
    EXPECT_TRUE(is_interim_status(100));
    EXPECT_TRUE(is_interim_status(103));
    EXPECT_TRUE(is_interim_status(199));
    EXPECT_FALSE(is_interim_status(101));
    EXPECT_FALSE(is_interim_status(200));
    EXPECT_FALSE(is_interim_status(-1));
}

// `used` is what scan_chunked must return. For a broken body it is also the offset of the
// offending byte, which is not counted: "5 x" breaks at the space, so 1.
struct ChunkedCase {
    const char* name;
    std::string_view body; // what arrives; bytes after the body may follow
    std::size_t used;      // bytes that belong to the body
    ChunkState state;
};

constexpr ChunkState kTrailers = ChunkState::Trailers;

// "Chunks" adds up as 10 bytes for "5", its data and line ends, 6 for the next chunk and 3 for
// "0\r\n", 19 in all; the closing empty line is left to whoever reads the trailers. Sizes have two
// limits: at most 16 digits, even when leading zeros keep the value at 5, and a value of at most
// 7fffffffffffffff. "Overflow" has 16 digits and breaks at the last of them, so 15 are used.
const ChunkedCase kChunkedCases[] = {
    {"LastChunkOnly", "0\r\n\r\n", 3, kTrailers},
    {"Chunks", "5\r\nhello\r\n1\r\n!\r\n0\r\n\r\n", 19, kTrailers},
    {"StopsBeforeTheTrailers", "0\r\nX-Sum: 1\r\n\r\n", 3, kTrailers},
    {"BytesAfterTheLastChunk", "0\r\n\nHTTP/1.1 200", 3, kTrailers},
    {"BareLineFeedAfterSize", "5\nhello\r\n0\r\n\r\n", 1, ChunkState::Broken},
    {"BareLineFeedAfterData", "5\r\nhello\n0\r\n\r\n", 8, ChunkState::Broken},
    {"UpperHex", "A\r\n0123456789\r\n0\r\n\r\n", 18, kTrailers},
    {"SixteenDigits", "0000000000000005\r\nhello\r\n0\r\n\r\n", 28, kTrailers},
    {"SeventeenDigits", "00000000000000005\r\nhello\r\n", 16, ChunkState::Broken},
    {"Extensions", "5;a=b;c\r\nhello\r\n0;last\r\n\r\n", 24, kTrailers},
    {"BlankBeforeExtension", "5 ;a=b\r\nhello\r\n0\r\n\r\n", 1, ChunkState::Broken},
    {"DataNotYetWhole", "5\r\nhel", 6, ChunkState::Data},
    {"LargestSize", "7fffffffffffffff\r\n", 18, ChunkState::Data},
    {"Overflow", "8000000000000000\r\n", 15, ChunkState::Broken},
    {"NoDigits", "\r\n", 0, ChunkState::Broken},
    {"NotHex", "g\r\n", 0, ChunkState::Broken},
    {"Signed", "+5\r\n", 0, ChunkState::Broken},
    {"HexPrefix", "0x5\r\n", 1, ChunkState::Broken},
    {"TextAfterSize", "5 x\r\n", 1, ChunkState::Broken},
    {"ControlInExtension", "5;a\001\r\n", 3, ChunkState::Broken},
    {"BareCrInSizeLine", "5\rX", 2, ChunkState::Broken},
    {"DataTooLong", "5\r\nhelloX\r\n", 8, ChunkState::Broken},
    {"BareCrAfterData", "5\r\nhello\rX", 9, ChunkState::Broken},
};

// Both parameterized tests below share this fixture, so a row added to the table is checked whole
// and at each split.
class ChunkedBody : public ::testing::TestWithParam<ChunkedCase> {};

TEST_P(ChunkedBody, EndsAfterTheLastChunkOrWhereItBreaks) {
    const ChunkedCase& c = GetParam();
    ChunkedScan scan;
    EXPECT_EQ(scan_chunked(scan, c.body.data(), c.body.size()), c.used);
    EXPECT_EQ(scan.state, c.state);
}

// Cuts each body in two at every offset, both ends included, so one part may be empty. This shows
// that the scan keeps all it needs between calls: cut after "5\r\nhe", it must still know that 3
// data bytes are due.
TEST_P(ChunkedBody, SplitAnywhereGivesTheSameEnd) {
    const ChunkedCase& c = GetParam();
    for (std::size_t split = 0; split <= c.body.size(); ++split) {
        ChunkedScan scan;
        std::size_t used = scan_chunked(scan, c.body.data(), split);
        // A scan that has not stopped must have taken its whole part, or the second call would
        // start at the wrong byte. One that has stopped gets no second part, and its count must
        // already be the final one.
        if (!chunked_scan_stopped(scan)) {
            ASSERT_EQ(used, split);
            used += scan_chunked(scan, c.body.data() + split, c.body.size() - split);
        }
        EXPECT_EQ(used, c.used) << "split at " << split;
        EXPECT_EQ(scan.state, c.state) << "split at " << split;
    }
}

INSTANTIATE_TEST_SUITE_P(Bodies, ChunkedBody, ::testing::ValuesIn(kChunkedCases),
                         case_name<ChunkedCase>);

// After the last chunk even a well-formed chunk header is left alone: the count is 0 and the state
// stays, so a caller may call again without losing trailer bytes.
TEST(ChunkedBody, StoppedScanTakesNothingMore) {
    ChunkedScan scan;
    std::string_view body = "0\r\n";
    ASSERT_EQ(scan_chunked(scan, body.data(), body.size()), body.size());
    EXPECT_EQ(scan_chunked(scan, "5\r\n", 3), 0U);
    EXPECT_EQ(scan.state, ChunkState::Trailers);
}

} // namespace
