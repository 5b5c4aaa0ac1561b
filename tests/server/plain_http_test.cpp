// Plain http to the server only where the traffic never leaves this
// computer: the one rule that the configuration and the API client share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/plain_http.hpp"

namespace qn::server {
namespace {

TEST(PlainHttp, OnlyToThisComputerNamedLiterally) {
  struct Case {
    std::string url;
    bool loopback;  // is_loopback_http_url
    bool allowed;   // check_plain_http
  };
  const std::vector<Case> cases = {
      // This computer, as every URL reader takes it.
      {"http://127.0.0.1:8080/", true, true},
      {"http://127.1.2.3", true, true},
      {"http://127.255.255.255:65535/a?b#c", true, true},
      {"http://localhost:9000/api", true, true},
      {"http://LOCALHOST", true, true},
      {"HTTP://localhost:9", true, true},
      {"http://[::1]:8443/", true, true},
      {"http://127.0.0.1:/", true, true},
      // Elsewhere, or this computer in a form another reader may read otherwise.
      {"http://", false, false},
      {"http://q.example", false, false},
      {"http://10.0.0.1", false, false},
      {"http://127.0.0.1.evil.example/", false, false},
      {"http://localhost.evil/", false, false},
      {"http://localhost./", false, false},
      {"http://127.0.0.1@evil.example/", false, false},
      {"http://user@localhost/", false, false},
      {"http://127.0.0.1\\@evil.example", false, false},
      {"http://localhost\\@evil.example/", false, false},
      {"http://local%68ost/", false, false},
      {"http://[::2]/", false, false},
      {"http://[0:0:0:0:0:0:0:1]/", false, false},
      {"http://127.0.0.01/", false, false},
      {"http://127.1/", false, false},
      {"http://0x7f.0.0.1/", false, false},
      {"http://2130706433/", false, false},
      {"http://127.0.0.1:80x/", false, false},
      {"http://[::1]x/", false, false},
      {"http://[::1", false, false},
      {"http:localhost", false, false},
      {"http:\\\\localhost", false, false},
      {" http://q.example", false, false},
      {"\thttp://localhost", false, false},
      // Not plain http: the rule has nothing to say.
      {"https://anything.example", false, true},
      {"https://user@x.test", false, true},
      {"ftp://q.example", false, true},
      {"not a url", false, true},
      {"", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_loopback_http_url(c.url), c.loopback) << c.url;
    const auto r = check_plain_http(c.url);
    EXPECT_EQ(static_cast<bool>(r), c.allowed) << c.url;
    if (!r) {
      EXPECT_EQ(r.error().message, kPlainHttpRefused) << c.url;
    }
  }
}

}  // namespace
}  // namespace qn::server
