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

// Feeds rows of bytes or ready-made header facts to the parsing and framing functions and compares
// the results with the expectation in the same row. Status lines go straight to parse_status_code,
// while Transfer-Encoding lines pass through rewrite_head as part of a whole response block.
// Framing rows build HeaderFacts by hand, so they test the body decision apart from header
// parsing. Chunked rows run in one call and then cut in two at each position. Row names become
// test names, so they must be unique within a table and hold just letters, digits or underscores.
template <typename Case> std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

struct StatusCase {
    const char* name;
    std::string_view line;
    int status;
};

// Three digits must follow the protocol after exactly one space, and then a space, a line end or
// the end of the bytes; a row that breaks this expects -1. In FourDigits the byte after 200 is
// another 0, so the result is -1 and not a shortened 200.
const StatusCase kStatusCases[] = {
    {"Usual", "HTTP/1.1 200 OK\r\n", 200},
    {"NoReason", "HTTP/1.0 404\r\n", 404},
    {"NoReasonNoLineEnd", "HTTP/1.0 404", 404},
    {"EmptyReason", "HTTP/1.1 204 \r\n", 204},
    {"BareLfEnd", "HTTP/1.1 304\n", 304},
    {"OtherVersionDigits", "HTTP/2.7 103 Early\r\n", 103},
    {"TwoSpaces", "HTTP/1.1  204 No Content\r\n", -1},
    {"Signed", "HTTP/1.1 +201 Created\r\n", -1},
    {"Negative", "HTTP/1.1 -50 Odd\r\n", -1},
    {"FourDigits", "HTTP/1.1 2000 Big\r\n", -1},
    {"TwoDigits", "HTTP/1.1 20 OK\r\n", -1},
    {"DigitsThenLetter", "HTTP/1.1 100x\r\n", -1},
    {"TabAfterCode", "HTTP/1.1 200\tOK\r\n", -1},
    {"TabAfterProtocol", "HTTP/1.1\t200 OK\r\n", -1},
    {"LeadingSpace", " HTTP/1.1 200 OK\r\n", -1},
    {"LowerCaseName", "http/1.1 200 OK\r\n", -1},
    {"OtherName", "ICY/1.1 200 OK\r\n", -1},
    {"LongVersion", "HTTP/1.10 200 OK\r\n", -1},
    {"NoSpace", "HTTP/1.1\r\n", -1},
    {"NoNumber", "HTTP/1.1 OK\r\n", -1},
    {"Empty", "", -1},
};

class StatusCode : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusCode, ComesOnlyFromAStrictStatusLine) {
    const StatusCase& c = GetParam();
    EXPECT_EQ(parse_status_code(c.line.data(), c.line.size()), c.status);
}

INSTANTIATE_TEST_SUITE_P(Lines, StatusCode, ::testing::ValuesIn(kStatusCases),
                         case_name<StatusCase>);

struct CodingCase {
    const char* name;
    std::vector<std::string> lines;
    TransferCoding coding;
};

// The last non-empty coding over all Transfer-Encoding lines decides: gzip and then chunked on a
// later line give Chunked, the reverse order gives Other. An empty later line leaves the earlier
// result alone, but an empty field on its own is Other, because the field is present. In LongLine
// 23 + 9976 = 9999 bytes precede the comma, and chunked after it must still be found.
const CodingCase kCodingCases[] = {
    {"None", {"Host: a\r\n"}, TransferCoding::Absent},
    {"Chunked", {"Transfer-Encoding: chunked\r\n"}, TransferCoding::Chunked},
    {"AnyCase", {"transfer-encoding:CHUNKED\n"}, TransferCoding::Chunked},
    {"ChunkedLast", {"Transfer-Encoding: gzip, chunked\r\n"}, TransferCoding::Chunked},
    {"ChunkedNotLast", {"Transfer-Encoding: chunked, gzip\r\n"}, TransferCoding::Other},
    {"AcrossLines",
     {"Transfer-Encoding: gzip\r\n", "Host: a\r\n", "Transfer-Encoding:  chunked \r\n"},
     TransferCoding::Chunked},
    {"LaterLineWins",
     {"Transfer-Encoding: chunked\r\n", "Transfer-Encoding: gzip\r\n"},
     TransferCoding::Other},
    {"EmptyCodingsSkipped", {"Transfer-Encoding: chunked , ,\r\n"}, TransferCoding::Chunked},
    {"EmptyLaterLine",
     {"Transfer-Encoding: chunked\r\n", "Transfer-Encoding:\r\n"},
     TransferCoding::Chunked},
    {"EmptyOnly", {"Transfer-Encoding:\r\n"}, TransferCoding::Other},
    {"BlankInside", {"Transfer-Encoding: chun ked\r\n"}, TransferCoding::Other},
    {"LongerWord", {"Transfer-Encoding: chunkedx\r\n"}, TransferCoding::Other},
    {"Parameter", {"Transfer-Encoding: chunked;q=1\r\n"}, TransferCoding::Other},
    {"Folded", {"Transfer-Encoding: gzip,\r\n", " chunked\r\n"}, TransferCoding::Chunked},
    {"NameNotAtStart", {"Host: a\r\n", "X-Transfer-Encoding: chunked\r\n"}, TransferCoding::Absent},
    {"LongLine",
     {"Transfer-Encoding: gzip" + std::string(9976, ' '), ", chunked\r\n"},
     TransferCoding::Chunked},
};

class TransferEncodingField : public ::testing::TestWithParam<CodingCase> {};

TEST_P(TransferEncodingField, LastCodingOfAllItsLinesCounts) {
    const CodingCase& c = GetParam();
    // The response side takes the first line as the status line, so the block needs a valid one
    // before its fields.
    std::string block = "HTTP/1.1 200 OK\r\n";
    for (const std::string& line : c.lines) {
        block += line;
    }
    block += "\r\n";
    std::vector<char> out(kHeadOutBytes);
    // The request side refuses a coding other than chunked, so the Other rows can be compared on
    // the response side alone.
    HeadRewrite head =
        rewrite_head(HeaderSide::Response, block.data(), block.size(), out.data(), out.size());
    ASSERT_EQ(head.verdict, HeadVerdict::Forward);
    EXPECT_EQ(head.facts.transfer_coding, c.coding);
}

INSTANTIATE_TEST_SUITE_P(Fields, TransferEncodingField, ::testing::ValuesIn(kCodingCases),
                         case_name<CodingCase>);

struct FramingCase {
    const char* name;
    HeaderFacts facts;
    bool head;
    BodyKind request;
    BodyKind response;
};

// A length of -1 means no length and a status of -1 no status. Designated initialisers must follow
// the member order of HeaderFacts, which differs from the parameter order here.
constexpr HeaderFacts facts(int status, long long length, TransferCoding coding) {
    return {.content_length = length, .status_code = status, .transfer_coding = coding};
}

constexpr TransferCoding kNoTe = TransferCoding::Absent;
constexpr TransferCoding kChunkedTe = TransferCoding::Chunked;
constexpr TransferCoding kOtherTe = TransferCoding::Other;

// In a response, a HEAD request or a status such as 100, 101, 204 or 304 rules out a body whatever
// the fields say; after that a coding outranks the length, so facts(200, 5, kOtherTe) gives
// UntilEnd and the 5 is ignored. The request side pays no attention to the status: Interim with
// length 5 still has a body. A length of -2 means no body, while -1 lets a response run until the
// end.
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
    if (request.kind == BodyKind::Length) {
        EXPECT_EQ(request.length, c.facts.content_length);
    }
    if (response.kind == BodyKind::Length) {
        EXPECT_EQ(response.length, c.facts.content_length);
    }
}

INSTANTIATE_TEST_SUITE_P(Facts, BodyFramingRule, ::testing::ValuesIn(kFramingCases),
                         case_name<FramingCase>);

// A plain TEST can share the suite name since the parameterised tests run under
// Facts/BodyFramingRule, but test names must differ because both macros build a class name from
// suite and test name. In HTTP/1.0 the mere presence of Transfer-Encoding is faulty, chunked or
// not.
TEST(BodyFramingRule, TransferEncodingInHttp10IsFaulty) {
    const HeaderFacts chunked = facts(-1, -1, TransferCoding::Chunked);
    const HeaderFacts length = facts(-1, 5, TransferCoding::Absent);
    EXPECT_TRUE(is_faulty_request_framing("HTTP/1.0", chunked));
    EXPECT_TRUE(is_faulty_request_framing("HTTP/1.0", facts(-1, -1, TransferCoding::Other)));
    EXPECT_FALSE(is_faulty_request_framing("HTTP/1.0", length));
    EXPECT_FALSE(is_faulty_request_framing("HTTP/1.1", chunked));
}

// The method is matched whole and by letter case, so HEADER and head do not count. Status 101 is
// not interim although it starts with 1: it switches protocols, so no further HTTP response
// follows it.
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

struct ChunkedCase {
    const char* name;
    std::string_view body; // what arrives; bytes after the body may follow
    // For a broken body this is the index of the refused byte, which is itself not taken.
    std::size_t used;      // bytes that belong to the body
    ChunkState state;
};

// Chunks adds up to 10 bytes for hello, 6 for the exclamation mark and 5 for the last chunk, 21 in
// total. Sizes are bounded by value and not by digit count: 23 digits with leading zeros pass,
// while Overflow breaks at its sixteenth digit, where the value would reach 2^63. A bare CR is
// taken, and the scan breaks at the byte after it.
const ChunkedCase kChunkedCases[] = {
    {"LastChunkOnly", "0\r\n\r\n", 5, ChunkState::Done},
    {"Chunks", "5\r\nhello\r\n1\r\n!\r\n0\r\n\r\n", 21, ChunkState::Done},
    {"BareLineFeedAfterSize", "5\nhello\r\n0\r\n\r\n", 1, ChunkState::Broken},
    {"BareLineFeedAfterData", "5\r\nhello\n0\r\n\r\n", 8, ChunkState::Broken},
    {"BareLineFeedEndingTrailers", "0\r\n\n", 3, ChunkState::Broken},
    {"UpperHex", "A\r\n0123456789\r\n0\r\n\r\n", 20, ChunkState::Done},
    {"LeadingZeros", "00000000000000000000005\r\nhello\r\n0\r\n\r\n", 37, ChunkState::Done},
    {"Extensions", "5;a=b;c\r\nhello\r\n0;last\r\n\r\n", 26, ChunkState::Done},
    {"BlankBeforeExtension", "5 ;a=b\r\nhello\r\n0\r\n\r\n", 1, ChunkState::Broken},
    {"Trailers", "0\r\nX-Sum: 1\r\nY: 2\r\n\r\n", 21, ChunkState::Done},
    {"BareLineFeedInTrailer", "0\r\nY: 2\n\r\n", 7, ChunkState::Broken},
    {"BareCrInTrailer", "0\r\nY: 2\rZ\r\n\r\n", 8, ChunkState::Broken},
    {"BytesAfterTheEnd", "0\r\n\r\nHTTP/1.1 200", 5, ChunkState::Done},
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
    {"BareCrEndingTrailers", "0\r\n\rX", 4, ChunkState::Broken},
};

class ChunkedBody : public ::testing::TestWithParam<ChunkedCase> {};

TEST_P(ChunkedBody, EndsAfterTheLastChunkOrWhereItBreaks) {
    const ChunkedCase& c = GetParam();
    ChunkedScan scan;
    EXPECT_EQ(scan_chunked(scan, c.body.data(), c.body.size()), c.used);
    EXPECT_EQ(scan.state, c.state);
}

// The scan has to carry its place from one call to the next, even between a CR and its LF or in
// the middle of a size.
TEST_P(ChunkedBody, SplitAnywhereGivesTheSameEnd) {
    const ChunkedCase& c = GetParam();
    for (std::size_t split = 0; split <= c.body.size(); ++split) {
        ChunkedScan scan;
        std::size_t used = scan_chunked(scan, c.body.data(), split);
        // A finished scan, done or broken, may stop short of the split; an unfinished one must
        // have taken everything it was given, or bytes would be lost between the calls.
        // BytesAfterTheEnd cut at 6 finishes in the first call with 5 used.
        if (!chunked_finished(scan)) {
            ASSERT_EQ(used, split);
            used += scan_chunked(scan, c.body.data() + split, c.body.size() - split);
        }
        EXPECT_EQ(used, c.used) << "split at " << split;
        EXPECT_EQ(scan.state, c.state) << "split at " << split;
    }
}

INSTANTIATE_TEST_SUITE_P(Bodies, ChunkedBody, ::testing::ValuesIn(kChunkedCases),
                         case_name<ChunkedCase>);

TEST(ChunkedBody, FinishedScanTakesNothingMore) {
    ChunkedScan scan;
    std::string_view body = "0\r\n\r\n";
    ASSERT_EQ(scan_chunked(scan, body.data(), body.size()), body.size());
    // These bytes would be a valid size line for a fresh scan, so the result of 0 comes from the
    // finished state.
    EXPECT_EQ(scan_chunked(scan, "5\r\n", 3), 0U);
    EXPECT_EQ(scan.state, ChunkState::Done);
}

} // namespace
