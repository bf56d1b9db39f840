/*
 * Checks the text form of a binding in both directions: each sample's parts must compose to an
 * exact text, and that text must parse back into equal parts. A second table holds texts the
 * parser must refuse.
 */
#include <gtest/gtest.h>

#include "platform/rpc/string_binding.h"

namespace dmi::rpc {
namespace {

// The round trip rests on this comparison, so a part left out here could be lost in parsing
// unnoticed.
bool operator==(const StringBindingParts &a, const StringBindingParts &b) {
    return a.objectUuid == b.objectUuid && a.protseq == b.protseq && a.networkAddress == b.networkAddress &&
           a.endpoint == b.endpoint && a.options == b.options;
}

TEST(RpcStringBinding, ComposeEscapesDelimitersAndParseGivesThePartsBack) {
    struct Case {
        StringBindingParts parts;
        const char *text;
    };
    // The first unescaped colon ends the protocol sequence, so "::1" keeps its colons bare while
    // the one in "odd:seq" takes a backslash.
    const Case cases[] = {
        {{"", "ncacn_ip_tcp", "127.0.0.1", "135", ""}, "ncacn_ip_tcp:127.0.0.1[135]"},
        {{"", "ncacn_ip_tcp", "::1", "", ""}, "ncacn_ip_tcp:::1"},
        {{"", "ncalrpc", "", "dmi-1", ""}, "ncalrpc:[dmi-1]"},
        {{"12345678-1234-1234-1234-123456789abc", "ncacn_ip_tcp", "h", "1", ""},
         "12345678-1234-1234-1234-123456789abc@ncacn_ip_tcp:h[1]"},
        {{"", "ncacn_ip_tcp", "h", "1", "a=b,c=d"}, "ncacn_ip_tcp:h[1,a=b,c=d]"},
        // An endpoint cannot add options, an address cannot add an endpoint.
        {{"", "ncacn_ip_tcp", "h", "135,evil=1", ""}, "ncacn_ip_tcp:h[135\\,evil\\=1]"},
        {{"", "ncacn_ip_tcp", "h[99]", "", ""}, "ncacn_ip_tcp:h\\[99\\]"},
        {{"", "ncalrpc", "", "a]b[c", ""}, "ncalrpc:[a\\]b\\[c]"},
        {{"", "ncacn_ip_tcp", "x@y", "back\\slash", ""}, "ncacn_ip_tcp:x\\@y[back\\\\slash]"},
        {{"", "odd:seq", "h", "", ""}, "odd\\:seq:h"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ComposeStringBinding(c.parts), c.text);
        // Fresh for each case, so no part can linger from the previous one.
        StringBindingParts back;
        ASSERT_EQ(ParseStringBinding(c.text, back), RPC_S_OK) << c.text;
        EXPECT_TRUE(back == c.parts) << c.text << " gave " << back.protseq << "|" << back.networkAddress << "|"
                                     << back.endpoint << "|" << back.options;
    }
}

TEST(RpcStringBinding, MalformedTextsAreRefused) {
    // Among these, "h[1" never closes its bracket, "h[1]x" goes on after it, and the text ending
    // in a backslash has nothing left to escape.
    for (const char *bad : {"", "ncacn_ip_tcp", ":host", "uuid@", "ncacn_ip_tcp:h[1", "ncacn_ip_tcp:h[1]x",
                            "ncacn_ip_tcp:h[1]]", "ncacn_ip_tcp:h[a[b]", "ncacn_ip_tcp:h\\", "a@b@c:h",
                            "ncacn_ip_tcp:h,x", "ncacn_ip_tcp:h=x"}) {
        StringBindingParts p;
        EXPECT_EQ(ParseStringBinding(bad, p), RPC_S_INVALID_STRING_BINDING) << bad;
    }
}

} // namespace
} // namespace dmi::rpc
