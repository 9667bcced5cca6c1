// The address rules of the HTTP client, and transfers against the release double over TLS.
#include "net/http.h"

#include <gtest/gtest.h>

#include "common/release_host.h"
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
  // Clearing SSL_CERT_DIR and every proxy variable leaves SSL_CERT_FILE as the only trust source
  // and makes the first transfers direct.
  fixtures::EnvGuard env;
  env.set("SSL_CERT_DIR", std::nullopt);
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"})
    env.set(name, std::nullopt);
  net::Request r;
  r.method = "POST";
  r.url = service.base_url() + "/api/clipapp/unlink";
  r.body = "{}";

  // Signed by a CA the service does not use, so the handshake must fail and be classed as a
  // certificate failure.
  env.set("SSL_CERT_FILE", other.ca_file);
  auto untrusted = net::perform(r);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();
  EXPECT_TRUE(net::is_certificate_failure(untrusted.error())) << untrusted.error();
  net::Request closed = r;
  // Port 1 is refused outright; that error must not be classed as a certificate failure, so
  // callers can tell the two apart.
  closed.url = "https://127.0.0.1:1/";
  auto refused = net::perform(closed);
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(net::is_certificate_failure(refused.error())) << refused.error();

  env.set("SSL_CERT_FILE", ca.ca_file);
  auto trusted = net::perform(r);
  ASSERT_TRUE(trusted.ok()) << trusted.error();
  EXPECT_EQ(trusted->status, 200);
  EXPECT_EQ(trusted->body, "{}");

  // A proxy that is not there: honoured by default, passed by when asked to.
  env.set("https_proxy", "http://127.0.0.1:9");
  // Only https_proxy is set, pointing at a closed port, so honouring it makes the transfer fail.
  EXPECT_FALSE(net::perform(r).ok());
  r.no_proxy = true;
  auto direct = net::perform(r);
  ASSERT_TRUE(direct.ok()) << direct.error();
  EXPECT_EQ(direct->status, 200);
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// Transfers over TLS against the release double, its test CA trusted through SSL_CERT_FILE.
class Transfers : public ::testing::Test {
 protected:
  // Serves a 50000-byte body of repeating a to z at /file.bin on the release double and keeps a
  // copy to compare against.
  Transfers() : host_("http-transfers") {
    std::string body;
    for (int i = 0; i < 50000; i++) body += static_cast<char>('a' + i % 26);
    host_.put("/file.bin", body);
    body_ = body;
  }
  // Downloads `url`, recording what reached the sink and every progress report.
  common::Result<net::Response> fetch(const std::string& url, bool https_only = false) {
    net::Request r;
    r.url = url;
    r.https_only = https_only;
    // Both records are cleared per call so each check sees only the latest transfer.
    sunk_.clear();
    reports_.clear();
    return net::download(
        r, [&](const char* d, size_t n) { return sunk_.append(d, n), true; },
        [&](uint64_t received, uint64_t total) {
          reports_.push_back({received, total});
        });
  }
  testing_support::ReleaseHost host_;
  std::string body_, sunk_;
  std::vector<std::pair<uint64_t, uint64_t>> reports_;
};

TEST_F(Transfers, ADownloadReportsEveryChunkWithTheAnnouncedLength) {
  // Run with and without an announced length: the content must reach only the sink, progress must
  // strictly grow to 50000, and total is 50000, or 0 when the length is not sent.
  for (bool length : {true, false}) {
    SCOPED_TRACE(length ? "with a length" : "without a length");
    auto r = fetch(host_.url(length ? "/file.bin?chunk=5000" : "/file.bin?chunk=5000&nolength=1"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(sunk_, body_);
    EXPECT_TRUE(r->body.empty());
    ASSERT_GE(reports_.size(), 2u);
    for (size_t i = 1; i < reports_.size(); i++) EXPECT_GT(reports_[i].first, reports_[i - 1].first);
    EXPECT_EQ(reports_.back().first, body_.size());
    for (auto& [received, total] : reports_) EXPECT_EQ(total, length ? body_.size() : 0u);
  }
}

TEST_F(Transfers, AnErrorAnswerNeverReachesTheSink) {
  auto r = fetch(host_.url("/file.bin?status=404"));
  // A 404 is still a completed transfer; its short body lands in the response while the sink and
  // progress stay untouched.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "status 404\n");
  EXPECT_TRUE(sunk_.empty());
  EXPECT_TRUE(reports_.empty());
}

TEST_F(Transfers, HttpsOnlyRefusesPlainAddressesAndRedirectsToThem) {
  auto plain = fetch("http://127.0.0.1:1/file.bin", true);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error(), "dirección no admitida: solo https");

  const std::string to_plain = host_.url("/file.bin?redirect=http://127.0.0.1:1/file.bin");
  auto refused = fetch(to_plain, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(sunk_.empty());
  // The same redirect without the restriction is followed (and fails on the closed port).
  auto followed = fetch(to_plain);
  ASSERT_FALSE(followed.ok());
  // Differing errors show the https-only refusal happened before any attempt to reach port 1.
  EXPECT_NE(followed.error(), refused.error());

  // A redirect that stays on https is followed under the restriction.
  auto https_redirect = fetch(host_.url("/file.bin?redirect=" + host_.url("/file.bin")), true);
  ASSERT_TRUE(https_redirect.ok()) << https_redirect.error();
  EXPECT_EQ(sunk_, body_);
}

TEST_F(Transfers, TheServerMustBeTrusted) {
  fixtures::EnvGuard env;
  // A file with no certificate leaves nothing to trust, so the handshake fails before any byte
  // reaches the sink.
  env.set("SSL_CERT_FILE", fixtures::source_dir() + "/README.md");  // no certificate in it
  auto r = fetch(host_.url("/file.bin"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(sunk_.empty());
}

}  // namespace
