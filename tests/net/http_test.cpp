// The address rules of the HTTP client; transfers are tested against the service double.
#include "net/http.h"

#include <gtest/gtest.h>

namespace {

TEST(HttpAddresses, OnlyWebAddressesAndLoopbackHosts) {
  struct Case {
    const char* url;
    bool web;
    bool loopback;
  } cases[] = {
      {"https://brivonbot.com/api", true, false},
      {"HTTP://127.0.0.1:8080/x", true, true},
      {"http://127.10.20.30/", true, true},
      {"http://localhost:9/", true, true},
      {"http://[::1]:9/", true, true},
      {"http://user@127.0.0.1/", true, true},
      {"http://127.0.0.1.evil.example/", true, false},
      {"http://evil.example/?h=127.0.0.1", true, false},
      {"http://128.0.0.1/", true, false},
      {"file:///etc/passwd", false, false},
      {"ftp://127.0.0.1/", false, true},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(net::is_web_address(c.url), c.web);
    EXPECT_EQ(net::is_loopback_address(c.url), c.loopback);
  }
}

TEST(HttpAddresses, OtherSchemesAreRefusedBeforeAnyTransfer) {
  net::Request r;
  r.url = "file:///etc/hostname";
  auto answer = net::perform(r);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "dirección no admitida: solo http y https");
}

}  // namespace
