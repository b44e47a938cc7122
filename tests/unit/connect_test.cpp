// The order in which the resolver's addresses are tried, on lists built
// here: every IPv4 entry in its order, then every IPv6 entry; other families
// are passed over, and no more than the bound are kept.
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

struct OrderCase {
    const char* name;
    std::initializer_list<int> families;
    std::vector<std::size_t> order; // indices into the list
};

TEST(OrderAddresses, Ipv4InOrderThenIpv6InOrder) {
    const OrderCase cases[] = {
        {"IPv4 alone", {AF_INET}, {0}},
        {"IPv4 before IPv6", {AF_INET, AF_INET6}, {0, 1}},
        {"IPv6 entries first, IPv4 later", {AF_INET6, AF_INET6, AF_INET, AF_INET}, {2, 3, 0, 1}},
        {"interleaved", {AF_INET6, AF_INET, AF_INET6, AF_INET}, {1, 3, 0, 2}},
        {"other families passed over", {AF_INET6, AF_UNIX, AF_INET, AF_PACKET}, {2, 0}},
        {"other families only", {AF_UNIX, AF_PACKET, AF_UNSPEC}, {}},
    };
    for (const OrderCase& c : cases) {
        std::vector<addrinfo> list = make_list(c.families);
        const addrinfo* out[kAddressesMax];
        std::size_t count = order_addresses(list.data(), out, kAddressesMax);
        ASSERT_EQ(count, c.order.size()) << c.name;
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(out[i], &list[c.order[i]]) << c.name << " at " << i;
        }
    }
}

TEST(OrderAddresses, KeepsNoMoreThanTheBound) {
    std::vector<addrinfo> list = make_list({AF_INET6, AF_INET, AF_INET, AF_INET});
    const addrinfo* out[2];
    ASSERT_EQ(order_addresses(list.data(), out, 2), 2U);
    EXPECT_EQ(out[0], &list[1]);
    EXPECT_EQ(out[1], &list[2]);
    EXPECT_EQ(order_addresses(nullptr, out, 2), 0U);
}

} // namespace
