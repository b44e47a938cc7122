// The Date header's formatter, compared with the C library's gmtime and
// strftime in the POSIX locale: English names, UTC, fixed length.
#include "front/reply.h"

#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

namespace {

std::string reference_date(std::time_t time) {
    std::tm broken{};
    gmtime_r(&time, &broken);
    char out[100];
    std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &broken);
    return out;
}

struct DateCase {
    std::time_t time;
    const char* date;
};

TEST(FormatHttpDate, KnownInstants) {
    const DateCase cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {68255999, "Tue, 29 Feb 1972 23:59:59 GMT"},  // first leap day
        {946684799, "Fri, 31 Dec 1999 23:59:59 GMT"}, // the last second of 1999
        {946684800, "Sat, 01 Jan 2000 00:00:00 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"}, // 2000 is a leap year
        {951868800, "Wed, 01 Mar 2000 00:00:00 GMT"},
        {1709164800, "Thu, 29 Feb 2024 00:00:00 GMT"},
        {2147483647, "Tue, 19 Jan 2038 03:14:07 GMT"}, // the last 32-bit second
        {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},
        {4107369600, "Sat, 27 Feb 2100 00:00:00 GMT"},
        {4107542399, "Sun, 28 Feb 2100 23:59:59 GMT"}, // 2100 is not a leap year
        {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
        {4133980799, "Fri, 31 Dec 2100 23:59:59 GMT"},
    };
    for (const DateCase& c : cases) {
        char out[30];
        format_http_date(c.time, out);
        EXPECT_STREQ(out, c.date) << c.time;
        EXPECT_EQ(reference_date(c.time), c.date) << "the table itself is wrong at " << c.time;
    }
}

} // namespace
