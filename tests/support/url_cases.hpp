#pragma once
// URL cases with their expected parse, shared by the URL parser's unit test
// and by the browser test that holds our parser against Chromium's. The rows
// follow the URL Standard's rules and cover the shapes used to slip a host
// past a guard: userinfo, backslashes, mixed case, trailing dots, IDN,
// IPv4 in decimal, hex and octal, IPv6, ports, tabs and newlines. Where the
// browser departs from the standard (escapes inside IPv6 brackets, octal and
// hex in an embedded IPv4 part, asterisks in domains, "xn--" labels kept as
// written) the rows follow the browser, since the host the guard judges must
// be the host the browser loads. A space in a host is the one exception: the
// browser loads it as "%20", here it makes the URL invalid, which keeps the
// guard closed.
#include <string_view>

namespace qn::testing {

// How the browser's own parser treats a row, next to ours.
enum class Browser {
  Agrees,          // the same host, or a failure on both sides
  AcceptsOnlyThere,  // refused here, parsed by the browser: the guard stays closed
  AcceptsOnlyHere,   // parsed here, refused by the browser: the browser never loads it
};

struct UrlCase {
  const char* input;
  const char* base;      // nullptr: parsed alone
  const char* href;      // nullptr: the parse fails
  const char* hostname;  // the serialized host ("" when none)
  Browser browser = Browser::Agrees;
};

inline constexpr UrlCase kUrlCases[] = {
    // Schemes, case, white space, tabs and newlines.
    {"http://example.com/", nullptr, "http://example.com/", "example.com"},
    {"HTTP://EXAMPLE.COM", nullptr, "http://example.com/", "example.com"},
    {"  http://example.com/  ", nullptr, "http://example.com/", "example.com"},
    {"http://exa\tmple.com/\n", nullptr, "http://example.com/", "example.com"},
    {"http://exa\r\nmple.com/", nullptr, "http://example.com/", "example.com"},
    {"\x01http://example.com/\x1f", nullptr, "http://example.com/", "example.com"},
    {"ht\ttp://example.com/", nullptr, "http://example.com/", "example.com"},
    // Slashes and backslashes.
    {"http:\\\\example.com\\a\\b", nullptr, "http://example.com/a/b", "example.com"},
    {"http:example.com/", nullptr, "http://example.com/", "example.com"},
    {"http:/example.com/", nullptr, "http://example.com/", "example.com"},
    {"http:////example.com", nullptr, "http://example.com/", "example.com"},
    {"https:/\\/\\example.com", nullptr, "https://example.com/", "example.com"},
    {"http://evil.com\\@example.com/", nullptr, "http://evil.com/@example.com/", "evil.com"},
    {"http://evil.com\\.example.com/", nullptr, "http://evil.com/.example.com/", "evil.com"},
    {"http://evil.com#@example.com/", nullptr, "http://evil.com/#@example.com/", "evil.com"},
    {"http://evil.com?@example.com/", nullptr, "http://evil.com/?@example.com/", "evil.com"},
    {"http://example.com\t@evil.com/", nullptr, "http://example.com@evil.com/", "evil.com"},
    {"http://example.com\n:80@evil.com/", nullptr, "http://example.com:80@evil.com/", "evil.com"},
    // Userinfo.
    {"http://user:pass@example.com:8080/p?q#f", nullptr, "http://user:pass@example.com:8080/p?q#f", "example.com"},
    {"http://example.com@evil.com/", nullptr, "http://example.com@evil.com/", "evil.com"},
    {"http://user@evil.com@example.com/", nullptr, "http://user%40evil.com@example.com/", "example.com"},
    {"http://a:b@c:d@host/", nullptr, "http://a:b%40c%3Ad@host/", "host"},
    {"http://@example.com/", nullptr, "http://example.com/", "example.com"},
    {"http://:@example.com/", nullptr, "http://example.com/", "example.com"},
    {"http://evil.com:80@example.com/", nullptr, "http://evil.com:80@example.com/", "example.com"},
    {"http://user@/", nullptr, nullptr, ""},
    {"http:///", nullptr, nullptr, ""},
    {"http://", nullptr, nullptr, ""},
    // Ports.
    {"http://example.com:80/", nullptr, "http://example.com/", "example.com"},
    {"http://example.com:0080/", nullptr, "http://example.com/", "example.com"},
    {"https://example.com:443/", nullptr, "https://example.com/", "example.com"},
    {"https://example.com:80/", nullptr, "https://example.com:80/", "example.com"},
    {"ws://example.com:80/", nullptr, "ws://example.com/", "example.com"},
    {"wss://Example.com:443/x", nullptr, "wss://example.com/x", "example.com"},
    {"http://example.com:/", nullptr, "http://example.com/", "example.com"},
    {"http://example.com:65535/", nullptr, "http://example.com:65535/", "example.com"},
    {"http://example.com:65536/", nullptr, nullptr, ""},
    {"http://example.com:8a/", nullptr, nullptr, ""},
    {"http://example.com:99999999999999999999/", nullptr, nullptr, ""},
    // Trailing dots and case.
    {"http://EXAMPLE.com./", nullptr, "http://example.com./", "example.com."},
    {"http://example.com../", nullptr, "http://example.com../", "example.com.."},
    {"http://ExAmPlE.CoM/", nullptr, "http://example.com/", "example.com"},
    // IPv4 in its many forms.
    {"http://127.0.0.1/", nullptr, "http://127.0.0.1/", "127.0.0.1"},
    {"http://0x7f.1/", nullptr, "http://127.0.0.1/", "127.0.0.1"},
    {"http://2130706433/", nullptr, "http://127.0.0.1/", "127.0.0.1"},
    {"http://017700000001/", nullptr, "http://127.0.0.1/", "127.0.0.1"},
    {"http://0177.0.0.1/", nullptr, "http://127.0.0.1/", "127.0.0.1"},
    {"http://0177.1/", nullptr, "http://127.0.0.1/", "127.0.0.1"},
    {"http://0x7f.0.0.1:80/", nullptr, "http://127.0.0.1/", "127.0.0.1"},
    {"http://000000000000000000000177.0.0.1/", nullptr, "http://127.0.0.1/", "127.0.0.1"},
    {"http://127.1/", nullptr, "http://127.0.0.1/", "127.0.0.1"},
    {"http://127.0.1/", nullptr, "http://127.0.0.1/", "127.0.0.1"},
    {"http://0x7F000001/", nullptr, "http://127.0.0.1/", "127.0.0.1"},
    {"http://0X7f.0X0.0x0.0X1/", nullptr, "http://127.0.0.1/", "127.0.0.1"},
    {"http://127.0.0.1./", nullptr, "http://127.0.0.1/", "127.0.0.1"},
    {"http://0/", nullptr, "http://0.0.0.0/", "0.0.0.0"},
    {"http://0x/", nullptr, "http://0.0.0.0/", "0.0.0.0"},
    {"http://00x7f.1/", nullptr, nullptr, ""},
    {"http://4294967295/", nullptr, "http://255.255.255.255/", "255.255.255.255"},
    {"http://4294967296/", nullptr, nullptr, ""},
    {"http://0x100000000/", nullptr, nullptr, ""},
    {"http://256.0.0.1/", nullptr, nullptr, ""},
    {"http://1.2.3.4.5/", nullptr, nullptr, ""},
    {"http://1.2.3.08/", nullptr, nullptr, ""},
    {"http://09.2.3.4/", nullptr, nullptr, ""},
    {"http://1..2/", nullptr, nullptr, ""},
    {"http://foo.0x/", nullptr, nullptr, ""},
    {"http://foo.09/", nullptr, nullptr, ""},
    {"http://1.2.3.4x/", nullptr, "http://1.2.3.4x/", "1.2.3.4x"},
    {"http://0x7f.0.0.1x/", nullptr, "http://0x7f.0.0.1x/", "0x7f.0.0.1x"},
    {"http://%31%32%37.0.0.1/", nullptr, "http://127.0.0.1/", "127.0.0.1"},
    {"http://127.0.0.1.example.com/", nullptr, "http://127.0.0.1.example.com/", "127.0.0.1.example.com"},
    // IPv6.
    {"http://[::1]/", nullptr, "http://[::1]/", "[::1]"},
    {"http://[0:0:0:0:0:0:0:1]:3000/", nullptr, "http://[::1]:3000/", "[::1]"},
    {"http://[2001:DB8::1]/", nullptr, "http://[2001:db8::1]/", "[2001:db8::1]"},
    {"http://[::ffff:127.0.0.1]/", nullptr, "http://[::ffff:7f00:1]/", "[::ffff:7f00:1]"},
    {"http://[1:0:0:2::3:0]/", nullptr, "http://[1::2:0:0:3:0]/", "[1::2:0:0:3:0]"},
    {"http://[0000:0000:0000:0000:0000:0000:0000:0001]/", nullptr, "http://[::1]/", "[::1]"},
    {"http://[::]/", nullptr, "http://[::]/", "[::]"},
    {"HTTP://[::FFFF:7F00:1]:80/", nullptr, "http://[::ffff:7f00:1]/", "[::ffff:7f00:1]"},
    {"http://[::1/", nullptr, nullptr, ""},
    {"http://[1::2::3]/", nullptr, nullptr, ""},
    {"http://[::1.2.3]/", nullptr, nullptr, ""},
    {"http://[::127.0.0.01]/", nullptr, "http://[::7f00:1]/", "[::7f00:1]"},
    {"http://[::0x7f.0.0.010]/", nullptr, "http://[::7f00:8]/", "[::7f00:8]"},
    {"http://[::127.1]/", nullptr, nullptr, ""},
    {"http://[::127.0.0.08]/", nullptr, nullptr, ""},
    {"http://[:1]/", nullptr, nullptr, ""},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, nullptr, ""},
    {"http://[12345::1]/", nullptr, nullptr, ""},
    {"http://[::1]x/", nullptr, nullptr, ""},
    {"http://[::%31]/", nullptr, "http://[::1]/", "[::1]"},
    {"http://[%3A%3A1]/", nullptr, "http://[::1]/", "[::1]"},
    {"http://%5B::1]/", nullptr, nullptr, "", Browser::AcceptsOnlyThere},
    {"http://[::1]:8080@evil.com/", nullptr, "http://%5B:%3A1%5D%3A8080@evil.com/", "evil.com"},
    // Percent-decoding of hosts.
    {"http://%65xample.com/", nullptr, "http://example.com/", "example.com"},
    {"http://%45XAMPLE.com/", nullptr, "http://example.com/", "example.com"},
    {"http://example%2Ecom/", nullptr, "http://example.com/", "example.com"},
    {"http://ex%00ample.com/", nullptr, nullptr, ""},
    {"http://ex%25ample.com/", nullptr, nullptr, ""},
    {"http://ex%ample.com/", nullptr, nullptr, ""},
    {"http://evil.com%2F.example.com/", nullptr, nullptr, ""},
    {"http://evil.com%40example.com/", nullptr, nullptr, ""},
    {"http://%C3%BC.de/", nullptr, "http://xn--tda.de/", "xn--tda.de"},
    {"http://%ff.com/", nullptr, nullptr, ""},
    // Hosts with characters that are refused.
    {"http://a b/", nullptr, nullptr, "", Browser::AcceptsOnlyThere},
    {"http://exa mple.invalid/", nullptr, nullptr, "", Browser::AcceptsOnlyThere},
    {"http://a%20b/", nullptr, nullptr, "", Browser::AcceptsOnlyThere},
    {"http://a\xc2\xa0" "b/", nullptr, nullptr, "", Browser::AcceptsOnlyThere},
    {"http://*.example.com/", nullptr, "http://%2A.example.com/", "%2A.example.com"},
    {"http://%2a/", nullptr, "http://%2A/", "%2A"},
    {"http://a<b/", nullptr, nullptr, ""},
    {"http://a>b/", nullptr, nullptr, ""},
    {"http://a^b/", nullptr, nullptr, ""},
    {"http://a|b/", nullptr, nullptr, ""},
    {"http://a[b/", nullptr, nullptr, ""},
    // IDN.
    {"http://b\xc3\xbc" "cher.de/", nullptr, "http://xn--bcher-kva.de/", "xn--bcher-kva.de"},
    {"http://B\xc3\x9c" "CHER.de/", nullptr, "http://xn--bcher-kva.de/", "xn--bcher-kva.de"},
    {"http://fa\xc3\x9f.de/", nullptr, "http://xn--fa-hia.de/", "xn--fa-hia.de"},
    {"http://xn--bcher-kva.de/", nullptr, "http://xn--bcher-kva.de/", "xn--bcher-kva.de"},
    {"http://XN--BCHER-KVA.de/", nullptr, "http://xn--bcher-kva.de/", "xn--bcher-kva.de"},
    {"http://\xef\xbd\x85\xef\xbd\x98\xef\xbd\x81\xef\xbd\x8d\xef\xbd\x90\xef\xbd\x8c\xef\xbd\x85\xef\xbc\x8e\xef\xbd\x83"
     "\xef\xbd\x8f\xef\xbd\x8d/",
     nullptr, "http://example.com/", "example.com"},
    {"http://example\xe3\x80\x82" "com/", nullptr, "http://example.com/", "example.com"},
    {"http://example\xef\xbc\x8e" "com/", nullptr, "http://example.com/", "example.com"},
    {"http://example\xef\xbd\xa1" "com/", nullptr, "http://example.com/", "example.com"},
    // Digits written another way become an address once mapped.
    {"http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/", nullptr, "http://127.0.0.1/", "127.0.0.1"},
    {"http://\xe2\x91\xa0\xe2\x91\xa1\xe2\x91\xa6.0.0.1/", nullptr, "http://127.0.0.1/", "127.0.0.1"},
    {"http://127\xe3\x80\x82" "0.0.1/", nullptr, "http://127.0.0.1/", "127.0.0.1"},
    {"http://e\xcc\x81xample.com/", nullptr, "http://xn--xample-9ua.com/", "xn--xample-9ua.com"},
    {"http://\xe2\x85\xa7.com/", nullptr, "http://viii.com/", "viii.com"},
    // Full-width escapes become escapes by the mapping and are decoded once more.
    {"http://\xef\xbc\x85\xef\xbc\x94\xef\xbc\x91.com/", nullptr, "http://a.com/", "a.com"},
    {"http://%ef%bc%85%ef%bc%94%ef%bc%91.com/", nullptr, "http://a.com/", "a.com"},
    {"http://\xef\xbc\x85\xef\xbc\x92\xef\xbc\x95\xef\xbc\x94\xef\xbc\x91.com/", nullptr, nullptr, ""},
    {"http://\xef\xbc\x85\xef\xbd\x83\xef\xbc\x93\xef\xbc\x85\xef\xbd\x82\xef\xbd\x83.com/", nullptr, nullptr, ""},
    {"http://\xc3\xbc\xef\xbc\x85\xef\xbc\x94\xef\xbc\x91.com/", nullptr, nullptr, "", Browser::AcceptsOnlyThere},
    {"http://a\xe2\x80\x8d" "b.com/", nullptr, nullptr, ""},
    {"http://ex\xef\xbf\xbd" "ample.com/", nullptr, nullptr, ""},
    {"http://xn--a.com/", nullptr, "http://xn--a.com/", "xn--a.com"},
    {"http://xn--/", nullptr, "http://xn--/", "xn--"},
    {"http://a\xe1\xba\x9e" "b.com/", nullptr, "http://xn--ab-gia.com/", "xn--ab-gia.com"},
    {"http://-\xc3\xbc.com/", nullptr, nullptr, "", Browser::AcceptsOnlyThere},
    {"http://\xf0\x9f\x92\xa9.com/", nullptr, nullptr, "", Browser::AcceptsOnlyThere},
    {"http://1a.\xd7\xa9/", nullptr, "http://1a.xn--ueb/", "1a.xn--ueb", Browser::AcceptsOnlyHere},
    // Paths, queries and fragments.
    {"https://x/../../a", nullptr, "https://x/a", "x"},
    {"https://x/a/./b/../c", nullptr, "https://x/a/c", "x"},
    {"https://x/a/%2e%2E/b", nullptr, "https://x/b", "x"},
    {"http://example.com/\xc3\xa4?\xc3\xa4#\xc3\xa4", nullptr, "http://example.com/%C3%A4?%C3%A4#%C3%A4",
     "example.com"},
    {"http://example.com/a b", nullptr, "http://example.com/a%20b", "example.com"},
    {"http://example.com/?a'b", nullptr, "http://example.com/?a%27b", "example.com"},
    // Other schemes.
    {"data:text/plain,hi", nullptr, "data:text/plain,hi", ""},
    {"javascript:void(0)", nullptr, "javascript:void(0)", ""},
    {"about:blank", nullptr, "about:blank", ""},
    {"blob:https://example.com/uuid", nullptr, "blob:https://example.com/uuid", ""},
    {"chrome-error://chromewebdata/", nullptr, "chrome-error://chromewebdata/", "chromewebdata"},
    {"foo://EXAMPLE.com/?a'b", nullptr, "foo://EXAMPLE.com/?a%27b", "EXAMPLE.com"},
    {"sc://\xc3\xb1/", nullptr, "sc://%C3%B1/", "%C3%B1"},
    {"mailto:a@b", nullptr, "mailto:a@b", ""},
    {"file:///C:/x", nullptr, "file:///C:/x", ""},
    {"file://localhost/etc", nullptr, "file://localhost/etc", "localhost"},
    {"ftp://example.com:21/", nullptr, "ftp://example.com/", "example.com"},
    {"not a url", nullptr, nullptr, ""},
    {"", nullptr, nullptr, ""},
    {"/relative", nullptr, nullptr, ""},
    // Relative references.
    {"c", "https://example.com/a/b?q#f", "https://example.com/a/c", "example.com"},
    {"/next", "https://example.com/a/b?q#f", "https://example.com/next", "example.com"},
    {"../x", "https://example.com/a/b?q#f", "https://example.com/x", "example.com"},
    {"?z", "https://example.com/a/b?q#f", "https://example.com/a/b?z", "example.com"},
    {"#g", "https://example.com/a/b?q#f", "https://example.com/a/b?q#g", "example.com"},
    {"", "https://example.com/a/b?q#f", "https://example.com/a/b?q", "example.com"},
    {"//other.org/p", "https://example.com/a/b?q#f", "https://other.org/p", "other.org"},
    {"\\\\other.org\\p", "https://example.com/a/b?q#f", "https://other.org/p", "other.org"},
    {"/\\evil.com/", "https://example.com/a/b?q#f", "https://evil.com/", "evil.com"},
    {"\\/evil.com/", "https://example.com/a/b?q#f", "https://evil.com/", "evil.com"},
    {"/\t/evil.com/", "https://example.com/a/b?q#f", "https://evil.com/", "evil.com"},
    {"https:/\\evil.com/", "https://example.com/a/b?q#f", "https://evil.com/", "evil.com"},
    {"https:other", "https://example.com/a/b?q#f", "https://example.com/a/other", "example.com"},
    {"http:other", "https://example.com/a/b?q#f", "http://other/", "other"},
    {"/ /evil.com", "https://example.com/a/b?q#f", "https://example.com/%20/evil.com", "example.com"},
    {"http://127.0.0.1:8080/x", "https://example.com/", "http://127.0.0.1:8080/x", "127.0.0.1"},
    {"/next", "about:blank", nullptr, ""},
    {"#x", "about:blank", "about:blank#x", ""},
};

}  // namespace qn::testing
