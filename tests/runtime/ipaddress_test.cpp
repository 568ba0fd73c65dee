/*
 * Checks IpAddress, a fixed-size byte value laid out like sockaddr_in or sockaddr_in6 so the
 * kernel can read and fill it directly, along with the free functions that parse, compare and
 * format it. Most tests start from a value filled with 0xa5 or parsed from text, call one
 * operation, and then inspect raw bytes to see exactly which ones it wrote: family at offset 0,
 * port at 2, the IPv4 address at 4, the IPv6 address at 8 and its scope id at 24. Table-driven
 * cases cover parsing, the host and mask predicates, equality, classful masks and broadcast. The
 * text tests compare the dotted form, written without inet_ntop, against inet_ntop at every buffer
 * size.
 */
#include "runtime/socket/ipaddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The parse result is ignored, so an invalid text yields whatever the failed parse leaves: a
// cleared value of the family the tables expect.
IpAddress parsed(const char* text)
{
    IpAddress address;
    parseIpAddress(address, text);
    return address;
}

// Formats into a buffer of kTextSize and also checks that the returned length matches the
// terminated string, so every caller checks toText's count as well.
std::string textOf(const IpAddress& address)
{
    char buffer[IpAddress::kTextSize];
    const int length = address.toText(buffer, sizeof buffer);
    EXPECT_EQ(static_cast<int>(std::strlen(buffer)), length);
    return buffer;
}

// True when every byte in the half-open range [from, to) of the raw value is zero; used to prove
// which bytes an operation cleared.
bool zeroFrom(const IpAddress& address, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i)
        if (address.rawBytes()[i] != 0)
            return false;
    return true;
}

// Every byte is set to 0xa5, so any byte a call leaves unwritten stands out against the zeros a
// correct clear produces.
IpAddress filledWithGarbage()
{
    IpAddress address;
    std::memset(address.rawBytes(), 0xa5, IpAddress::kSize);
    return address;
}

// One parse expectation: the return value (valid), the family the value ends with, and its text
// afterwards, which for a failure is the zero address of that family.
struct ParseCase {
    const char* text;
    int family;
    const char* formatted;
    int valid;
};

// In these rows a text containing a colon ends as family 10 (AF_INET6 on Linux) even when it
// fails, and any other text ends as family 2 (AF_INET). Upper-case hex prints in lower-case
// compressed form, and a trailing blank or a %scope suffix is refused.
const ParseCase kParseCases[] = {
    {"192.168.0.1", 2, "192.168.0.1", 1},
    {"0.0.0.0", 2, "0.0.0.0", 1},
    {"255.255.255.255", 2, "255.255.255.255", 1},
    {"printer", 2, "0.0.0.0", 0},
    {"", 2, "0.0.0.0", 0},
    {"1.2.3", 2, "0.0.0.0", 0},
    {"256.1.1.1", 2, "0.0.0.0", 0},
    {"10.0.0.1 ", 2, "0.0.0.0", 0},
    {"fe80::1", 10, "fe80::1", 1},
    {"FE80:0:0:0:0:0:0:1", 10, "fe80::1", 1},
    {"2001:db8::abcd:1", 10, "2001:db8::abcd:1", 1},
    {"::", 10, "::", 1},
    {"::ffff:10.0.0.1", 10, "::ffff:10.0.0.1", 1},
    {"zz::1", 10, "::", 0},
    {"fe80::1%eth0", 10, "::", 0},
    {":", 10, "::", 0},
};

TEST(IpAddressParse, TextGivesFamilyAndAddress)
{
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(c.text);
        IpAddress address = filledWithGarbage();
        EXPECT_EQ(c.valid, parseIpAddress(address, c.text));
        EXPECT_EQ(c.family, address.family());
        EXPECT_EQ(c.formatted, textOf(address));
        // The whole value is cleared first: port and the bytes around the
        // address are zero whatever the target held.
        EXPECT_EQ(0, address.port());
        // For IPv4, everything after the 4-byte address at offset 4 is checked. For IPv6, the port
        // and flow bytes (2 to 8) are checked, and so is everything after the 16-byte address that
        // ends at 24.
        if (c.family == 2)
            EXPECT_TRUE(zeroFrom(address, 8, IpAddress::kSize));
        else
            EXPECT_TRUE(zeroFrom(address, 2, 8) && zeroFrom(address, 24, IpAddress::kSize));
    }
}

TEST(IpAddressParse, NullTextGivesEmptyIp4)
{
    IpAddress address = filledWithGarbage();
    // A null text is refused but still resets the value to an empty IPv4 one, with all bytes after
    // the family zero.
    EXPECT_EQ(0, parseIpAddress(address, nullptr));
    EXPECT_EQ(2, address.family());
    EXPECT_TRUE(zeroFrom(address, 2, IpAddress::kSize));
}

TEST(IpAddressParse, FamilyParseKeepsOtherBytes)
{
    IpAddress address;
    address.clear(true);
    address.setPort(8080);
    // parseIpAddressFamily writes only the family and the address, so the port set before
    // survives; parseIpAddress clears it.
    EXPECT_EQ(1, parseIpAddressFamily(address, "10.1.2.3"));
    EXPECT_EQ(2, address.family());
    EXPECT_EQ(8080, address.port());
    EXPECT_EQ("10.1.2.3", textOf(address));

    // A text that does not convert leaves the address as it was.
    EXPECT_EQ(0, parseIpAddressFamily(address, "nonsense"));
    EXPECT_EQ("10.1.2.3", textOf(address));
}

// sockAddrLength gives the size of the matching system structure, and the port is held in network
// byte order. This lets the raw bytes be copied straight into sockaddr_in or sockaddr_in6. ip4Word
// returns the address in the same network order as inet_addr.
TEST(IpAddressLayout, OverlaysSocketAddressStructures)
{
    IpAddress v4;
    v4.fromIp4Bytes(192, 168, 1, 2);
    v4.setPort(80);
    sockaddr_in in4;
    ASSERT_EQ(sizeof in4, v4.sockAddrLength());
    std::memcpy(&in4, v4.rawBytes(), sizeof in4);
    EXPECT_EQ(AF_INET, in4.sin_family);
    EXPECT_EQ(htons(80), in4.sin_port);
    EXPECT_EQ(inet_addr("192.168.1.2"), in4.sin_addr.s_addr);
    EXPECT_EQ(inet_addr("192.168.1.2"), v4.ip4Word());

    IpAddress v6 = parsed("2001:db8::7");
    v6.setPort(443);
    sockaddr_in6 in6;
    ASSERT_EQ(sizeof in6, v6.sockAddrLength());
    std::memcpy(&in6, v6.rawBytes(), sizeof in6);
    EXPECT_EQ(AF_INET6, in6.sin6_family);
    EXPECT_EQ(htons(443), in6.sin6_port);
    in6_addr expected;
    ASSERT_EQ(1, inet_pton(AF_INET6, "2001:db8::7", &expected));
    EXPECT_EQ(0, std::memcmp(&expected, &in6.sin6_addr, sizeof expected));
}

TEST(IpAddressLayout, KernelAcceptsAndFillsTheValue)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    IpAddress local = parsed("127.0.0.1");
    // bind gets port 0, so the kernel picks one. getsockname then writes into a value offered the
    // full kSize, and the nonzero port shows that the kernel's choice landed in the port field.
    ASSERT_EQ(0, bind(fd, local.sockAddr(), local.sockAddrLength()));
    IpAddress bound;
    bound.clear(true);
    socklen_t length = IpAddress::kSize;
    ASSERT_EQ(0, getsockname(fd, bound.sockAddr(), &length));
    close(fd);
    EXPECT_EQ(2, bound.family());
    EXPECT_EQ("127.0.0.1", textOf(bound));
    EXPECT_NE(0, bound.port());
}

TEST(IpAddressCopy, AssignCopiesTheSignificantBytesOfTheSourceFamily)
{
    IpAddress source = parsed("10.0.0.1");
    source.setPort(25);
    IpAddress target = filledWithGarbage();
    // For an IPv4 source, assign copies only kIp4Size bytes, so a 0xa5 byte at index kIp4Size
    // proves that nothing beyond the IPv4 structure was written.
    target.assign(source);
    EXPECT_EQ(2, target.family());
    EXPECT_EQ(25, target.port());
    EXPECT_EQ(0, std::memcmp(source.rawBytes(), target.rawBytes(), IpAddress::kIp4Size));
    EXPECT_EQ(0xa5, target.rawBytes()[IpAddress::kIp4Size]);   // beyond an IPv4 value: untouched

    IpAddress source6 = parsed("fe80::2");
    std::memset(source6.rawBytes() + 24, 7, 4);                  // scope id
    // For an IPv6 source all kSize bytes are copied, scope id included; copyFrom returns the
    // target, so calls can chain.
    EXPECT_EQ(&target, &target.copyFrom(source6));
    EXPECT_EQ(0, std::memcmp(source6.rawBytes(), target.rawBytes(), IpAddress::kSize));
}

TEST(IpAddressCopy, Ip4SettersKeepOtherBytes)
{
    IpAddress address = parsed("fe80::1");
    address.setPort(99);
    // fromIp4Word sets the family to IPv4 and writes bytes 4 to 7 only. The port stays, and byte
    // 8, which held the start of the fe80:: address, is left as it was.
    address.fromIp4Word(inet_addr("1.2.3.4"));
    EXPECT_EQ(2, address.family());
    EXPECT_EQ(99, address.port());
    EXPECT_EQ("1.2.3.4", textOf(address));
    EXPECT_EQ(0xfe, address.rawBytes()[8]);   // first byte of the former fe80:: stays

    address.fromIp4Bytes(5, 6, 7, 8);
    EXPECT_EQ(inet_addr("5.6.7.8"), address.ip4Word());
}

// Expected values, as 0 or 1, of the five predicates for one text.
struct PredicateCase {
    const char* text;
    int ip6, linkLocal4, usableHost, plausibleMask, set;
};

// In these rows isUsableHost is false for an IPv4 address whose last byte is 0 or 255, and true
// for every IPv6 one, even ::. isLinkLocal4 holds only for 169.254.x.x, not for its ::ffff: mapped
// form, and isSet is false only for the all-zero addresses. isPlausibleMask is 1 for IPv4 rows
// with an even last byte, and 0 for odd ones and for IPv6.
const PredicateCase kPredicateCases[] = {
    {"0.0.0.0", 0, 0, 0, 1, 0},
    {"10.0.0.1", 0, 0, 1, 0, 1},
    {"10.0.0.0", 0, 0, 0, 1, 1},
    {"10.0.0.254", 0, 0, 1, 1, 1},
    {"10.0.0.255", 0, 0, 0, 0, 1},
    {"169.254.3.4", 0, 1, 1, 1, 1},
    {"169.254.0.0", 0, 1, 0, 1, 1},
    {"169.253.3.4", 0, 0, 1, 1, 1},
    {"170.254.3.4", 0, 0, 1, 1, 1},
    {"255.255.255.0", 0, 0, 0, 1, 1},
    {"255.255.255.252", 0, 0, 1, 1, 1},
    {"1.0.0.124", 0, 0, 1, 1, 1},
    {"fe80::1", 1, 0, 1, 0, 1},
    {"::", 1, 0, 1, 0, 0},
    {"::ff", 1, 0, 1, 0, 1},
    {"::ffff:169.254.1.1", 1, 0, 1, 0, 1},
};

TEST(IpAddressPredicates, Table)
{
    for (const PredicateCase& c : kPredicateCases) {
        SCOPED_TRACE(c.text);
        const IpAddress address = parsed(c.text);
        EXPECT_EQ(c.ip6, address.isIp6());
        EXPECT_EQ(c.linkLocal4, address.isLinkLocal4());
        EXPECT_EQ(c.usableHost, address.isUsableHost());
        EXPECT_EQ(c.plausibleMask, address.isPlausibleMask());
        EXPECT_EQ(c.set, address.isSet());
    }
}

// isSet looks at the address bytes alone: neither a port nor, for IPv6, a scope id makes an
// all-zero address count as set.
TEST(IpAddressPredicates, SetIgnoresPortAndScope)
{
    IpAddress v4;
    v4.setPort(80);
    EXPECT_EQ(0, v4.isSet());
    IpAddress v6;
    v6.clear(true);
    v6.setPort(80);
    std::memset(v6.rawBytes() + 24, 1, 4);
    EXPECT_EQ(0, v6.isSet());
}

TEST(IpAddressPredicates, AllIp4)
{
    const IpAddress a = parsed("1.1.1.1"), b = parsed("0.0.0.0"), c = parsed("::1");
    // allIp4 is 1 only when all three arguments are IPv4. The all-zero IPv4 address still counts,
    // and an IPv6 one in any position gives 0.
    EXPECT_EQ(1, allIp4(a, b, a));
    EXPECT_EQ(0, allIp4(a, b, c));
    EXPECT_EQ(0, allIp4(c, a, b));
}

struct EqualsCase {
    const char* a;
    const char* b;
    int equal;
};

const EqualsCase kEqualsCases[] = {
    {"10.0.0.1", "10.0.0.1", 1},
    {"10.0.0.1", "10.0.0.2", 0},
    {"10.0.0.1", "::ffff:10.0.0.1", 0},
    {"0.0.0.0", "::", 0},
    {"fe80::1", "fe80::1", 1},
    {"fe80::1", "fe80::2", 0},
    {"2001:db8::1", "2001:db8:0:0:0:0:0:1", 1},
};

TEST(IpAddressEquals, ComparesFamilyAndAddressOnly)
{
    for (const EqualsCase& c : kEqualsCases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        IpAddress a = parsed(c.a), b = parsed(c.b);
        // Port and (for IPv6) flow information and scope id do not count.
        a.setPort(1);
        b.setPort(2);
        // Flow information and scope id exist only in the IPv6 layout. In an IPv4 value, bytes 4
        // to 7 are the address itself, so they are marked only when b is IPv6.
        if (b.isIp6()) {
            std::memset(b.rawBytes() + 4, 9, 4);    // flow information
            std::memset(b.rawBytes() + 24, 9, 4);   // scope id
        }
        // All four forms must agree, and equality must be symmetric.
        EXPECT_EQ(c.equal, a.equals(b));
        EXPECT_EQ(c.equal, b.equals(a));
        EXPECT_EQ(c.equal, ipAddressEquals(a, b));
        EXPECT_EQ(!c.equal, a.differs(b));
    }
}

TEST(IpAddressDerivations, Ip4Word)
{
    // Only the ::ffff: mapped form yields the embedded IPv4 word. The compatible form, a mapped
    // suffix behind a nonzero prefix, and an unknown family all give 0, the last even with bytes 4
    // to 7 set.
    EXPECT_EQ(inet_addr("10.0.0.1"), parsed("10.0.0.1").ip4Word());
    EXPECT_EQ(inet_addr("10.0.0.1"), parsed("::ffff:10.0.0.1").ip4Word());
    EXPECT_EQ(0u, parsed("::1").ip4Word());
    EXPECT_EQ(0u, parsed("::10.0.0.1").ip4Word());          // compatible, not mapped
    EXPECT_EQ(0u, parsed("1::ffff:10.0.0.1").ip4Word());
    IpAddress other;
    other.setFamily(0);
    std::memset(other.rawBytes() + 4, 1, 4);
    EXPECT_EQ(0u, other.ip4Word());
}

struct MaskCase {
    const char* address;
    const char* mask;
};

const MaskCase kMaskCases[] = {
    {"0.0.0.0", "255.0.0.0"},         {"10.0.0.1", "255.0.0.0"},       {"127.255.255.255", "255.0.0.0"},
    {"128.0.0.1", "255.255.0.0"},     {"172.16.0.1", "255.255.0.0"},   {"191.255.0.1", "255.255.0.0"},
    {"192.0.0.1", "255.255.255.0"},   {"192.168.1.1", "255.255.255.0"}, {"223.1.1.1", "255.255.255.0"},
    {"224.0.0.1", "0.0.0.0"},         {"230.1.1.1", "0.0.0.0"},         {"255.255.255.255", "0.0.0.0"},
};

TEST(IpAddressDerivations, ClassfulMask)
{
    for (const MaskCase& c : kMaskCases) {
        SCOPED_TRACE(c.address);
        IpAddress mask = filledWithGarbage();
        parsed(c.address).mask(mask);
        EXPECT_EQ(2, mask.family());
        EXPECT_EQ(c.mask, textOf(mask));
        // mask() rewrites the whole output as an IPv4 value: the port and everything after the
        // mask bytes are zero, even over 0xa5.
        EXPECT_TRUE(zeroFrom(mask, 2, 4) && zeroFrom(mask, 8, IpAddress::kSize));

        IpAddress inPlace = parsed(c.address);
        // Passing the object as its own output still gives the right mask, so the input is read
        // before it is overwritten.
        inPlace.mask(inPlace);
        EXPECT_EQ(c.mask, textOf(inPlace));
    }
}

TEST(IpAddressDerivations, MaskOfIp6IsRefused)
{
    IpAddress mask = filledWithGarbage();
    // mask() on an IPv6 address writes an error line to stderr, captured here, and leaves the
    // output as an empty IPv4 value.
    testing::internal::CaptureStderr();
    parsed("fe80::1").mask(mask);
    EXPECT_EQ("! ERROR, mask() no valid call for IPv6 !\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(2, mask.family());
    EXPECT_TRUE(zeroFrom(mask, 2, IpAddress::kSize));
}

TEST(IpAddressDerivations, Broadcast)
{
    struct {
        const char* address;
        const char* mask;
        const char* broadcast;
    } cases[] = {
        {"192.168.1.10", "255.255.255.0", "192.168.1.255"},
        {"10.1.2.3", "255.0.0.0", "10.255.255.255"},
        {"172.16.5.4", "255.255.240.0", "172.16.15.255"},
        {"10.1.2.3", "0.0.0.0", "255.255.255.255"},
        {"10.1.2.3", "255.255.255.255", "10.1.2.3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        IpAddress out = filledWithGarbage();
        parsed(c.address).broadcastFor(out, parsed(c.mask));
        EXPECT_EQ(c.broadcast, textOf(out));
    }
    IpAddress out;
    // An IPv6 address gets no broadcast: the output becomes an unset value of family 10.
    parsed("fe80::1").broadcastFor(out, parsed("255.255.255.0"));
    EXPECT_EQ(10, out.family());
    EXPECT_EQ(0, out.isSet());
}

// An unknown family prints -error-. When the text does not fit, toText writes as much of -error-
// as the buffer holds and returns the count written: size 8 fits all 7 characters, size 4 gives
// -er, and size 0 writes nothing.
TEST(IpAddressText, ErrorsAndSmallBuffers)
{
    IpAddress unknown;
    unknown.setFamily(0);
    EXPECT_EQ("-error-", textOf(unknown));

    char small[8];
    const IpAddress v6 = parsed("2001:db8::abcd:1");
    EXPECT_EQ(7, v6.toText(small, sizeof small));
    EXPECT_STREQ("-error-", small);

    char tiny[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(0, v6.toText(tiny, 0));
    EXPECT_EQ('x', tiny[0]);
    EXPECT_EQ(3, v6.toText(tiny, sizeof tiny));
    EXPECT_STREQ("-er", tiny);
}

// The dotted text is written without inet_ntop; it must match it for
// every byte value in every position and for every buffer size.
TEST(IpAddressText, Ip4TextMatchesTheSystemConversion)
{
    for (int position = 0; position < 4; ++position) {
        for (int value = 0; value < 256; ++value) {
            uint8_t bytes[4] = {7, 93, 200, 1};
            bytes[position] = static_cast<uint8_t>(value);
            IpAddress address;
            address.clear(false);
            address.fromIp4Bytes(bytes[0], bytes[1], bytes[2], bytes[3]);
            char expected[INET_ADDRSTRLEN];
            ASSERT_NE(nullptr, inet_ntop(AF_INET, bytes, expected, sizeof expected));
            SCOPED_TRACE(expected);
            EXPECT_EQ(expected, textOf(address));
        }
    }
    const IpAddress widest = parsed("255.255.255.255");
    const IpAddress narrow = parsed("1.2.3.4");
    for (std::size_t size = 1; size <= 17; ++size) {
        SCOPED_TRACE(size);
        for (const IpAddress* address : {&widest, &narrow}) {
            char expected[17];
            const uint8_t* raw = address->rawBytes() + 4;
            if (inet_ntop(AF_INET, raw, expected, static_cast<socklen_t>(size)) == nullptr)
                std::snprintf(expected, size, "%s", "-error-");
            char got[17];
            // Filled with x so that a missing terminator shows in the string compare.
            std::memset(got, 'x', sizeof got);
            EXPECT_EQ(static_cast<int>(std::strlen(expected)), address->toText(got, size));
            EXPECT_STREQ(expected, got);
        }
    }
}

TEST(IpAddressText, PrintWritesTheText)
{
    char* data = nullptr;
    std::size_t size = 0;
    // open_memstream collects the stream in a heap buffer, so the exact bytes print writes, with
    // no line end, can be compared.
    FILE* stream = open_memstream(&data, &size);
    ASSERT_NE(nullptr, stream);
    parsed("fe80::1").print(stream);
    std::fputc(' ', stream);
    parsed("10.9.8.7").print(stream);
    std::fclose(stream);
    EXPECT_STREQ("fe80::1 10.9.8.7", data);
    std::free(data);
}

TEST(IpAddressText, IpTextRotatesSixteenBuffers)
{
    // ipText hands out sixteen buffers in turn, so sixteen results used in one statement stay
    // valid together.
    const char* results[16];
    for (int i = 0; i < 16; ++i) {
        IpAddress address;
        address.fromIp4Bytes(10, 0, 0, static_cast<uint8_t>(i + 1));
        results[i] = ipText(address);
    }
    // All sixteen are still intact, as one output line needs them.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ("10.0.0." + std::to_string(i + 1), results[i]);

    // The seventeenth call reuses the first buffer: the pointer is the same and its text is
    // overwritten, while the second buffer still holds its value.
    const char* seventeenth = ipText(parsed("fe80::1"));
    EXPECT_EQ(results[0], seventeenth);
    EXPECT_STREQ("fe80::1", results[0]);
    EXPECT_STREQ("10.0.0.2", results[1]);
}

}  // namespace
