// The address rules of the HTTP client; transfers are tested against the service double.
#include "net/http.h"

#include <gtest/gtest.h>

#include "fixtures.h"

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

TEST(HttpTransfers, TlsIsVerifiedAgainstSslCertFileAndProxiesCanBeBypassed) {
  auto ca = fixtures::make_test_ca(fixtures::make_temp_dir("http-ca"));
  auto other = fixtures::make_test_ca(fixtures::make_temp_dir("http-other-ca"));
  fixtures::ServiceDouble service(ca);
  ASSERT_TRUE(service.ok());
  fixtures::EnvGuard env;
  env.set("SSL_CERT_DIR", std::nullopt);
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"})
    env.set(name, std::nullopt);
  net::Request r;
  r.method = "POST";
  r.url = service.base_url() + "/api/clipapp/unlink";
  r.body = "{}";

  env.set("SSL_CERT_FILE", other.ca_file);
  auto untrusted = net::perform(r);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();

  env.set("SSL_CERT_FILE", ca.ca_file);
  auto trusted = net::perform(r);
  ASSERT_TRUE(trusted.ok()) << trusted.error();
  EXPECT_EQ(trusted->status, 200);
  EXPECT_EQ(trusted->body, "{}");

  // A proxy that is not there: honoured by default, passed by when asked to.
  env.set("https_proxy", "http://127.0.0.1:9");
  EXPECT_FALSE(net::perform(r).ok());
  r.no_proxy = true;
  auto direct = net::perform(r);
  ASSERT_TRUE(direct.ok()) << direct.error();
  EXPECT_EQ(direct->status, 200);
}

}  // namespace
