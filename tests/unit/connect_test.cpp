// The choice of one address from the resolver's list, on lists built here:
// the first IPv4 entry wins wherever it stands, else the first IPv6 entry;
// other families are passed over.
#include "origin/connect.h"

#include <gtest/gtest.h>
#include <initializer_list>
#include <sys/socket.h>
#include <vector>

namespace {

// A resolver list of entries with these families, linked in this order.
std::vector<addrinfo> make_list(std::initializer_list<int> families) {
    std::vector<addrinfo> entries(families.size());
    std::size_t i = 0;
    for (int family : families) {
        entries[i].ai_family = family;
        entries[i].ai_socktype = SOCK_STREAM;
        ++i;
    }
    for (i = 0; i + 1 < entries.size(); ++i) {
        entries[i].ai_next = &entries[i + 1];
    }
    return entries;
}

struct ChoiceCase {
    const char* name;
    std::initializer_list<int> families;
    int chosen; // index into the list, -1 for none
};

TEST(ChooseAddress, FirstIpv4ElseFirstIpv6) {
    const ChoiceCase cases[] = {
        {"IPv4 alone", {AF_INET}, 0},
        {"IPv4 before IPv6", {AF_INET, AF_INET6}, 0},
        {"IPv6 entries first, IPv4 later", {AF_INET6, AF_INET6, AF_INET, AF_INET}, 2},
        {"IPv4 last of a long list", {AF_INET6, AF_UNIX, AF_INET6, AF_INET6, AF_INET}, 4},
        {"first of two IPv4", {AF_INET, AF_INET}, 0},
        {"IPv6 only", {AF_INET6, AF_INET6}, 0},
        {"IPv6 after another family", {AF_UNIX, AF_INET6, AF_INET6}, 1},
        {"other families only", {AF_UNIX, AF_PACKET, AF_UNSPEC}, -1},
    };
    for (const ChoiceCase& c : cases) {
        std::vector<addrinfo> list = make_list(c.families);
        const addrinfo* expected =
            c.chosen < 0 ? nullptr : &list[static_cast<std::size_t>(c.chosen)];
        EXPECT_EQ(choose_address(list.data()), expected) << c.name;
    }
}

TEST(ChooseAddress, EmptyListChoosesNothing) {
    EXPECT_EQ(choose_address(nullptr), nullptr);
}

} // namespace
