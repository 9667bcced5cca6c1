// bench_update [runs=5] [megabytes=100]
//
// The updater's download of a signed package (over TLS into memory, the signature's BLAKE2b
// taken as the chunks arrive, then checked) against the plain way of doing the same by hand:
// `curl -o FILE URL` followed by `minisign -V` on that file. The updater's run also writes the
// verified bytes to a file afterwards (as an install does), timed apart. Both fetch the same package from
// the same release double (tools/release_double, TLS with a test CA) in the same invocation,
// alternating, with one warm-up round each. Prints the medians and their ratio (goal: within
// 1.1x of the reference).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/release_host.h"
#include "fixtures/fixtures.h"
#include "support/bench_stats.h"
#include "updater/minisign.h"
#include "updater/package.h"

using bench::Clock;
using bench::median;
using bench::ms_since;

namespace {}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const size_t megabytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;

  testing_support::ReleaseHost host("bench-update");
  testing_support::SigningKey key(host.dir() + "/key");
  std::string bytes(megabytes << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&bytes[i], &x, 8);
  }
  const std::string package = host.root() + "/package.tar.gz";
  fixtures::write_file(package, bytes);
  bytes.clear();
  bytes.shrink_to_fit();
  const std::string sig_text = key.sign(package, testing_support::trusted_comment("0.2.9"));
  const std::string sig_file = package + ".minisig";

  updater::Release release{"0.2.9", "", host.url("/package.tar.gz"), testing_support::base64(sig_text)};
  auto pub = updater::decode_public_key(key.pubkey());
  auto sig = pub ? updater::release_signature(release, *pub, "0.2.8")
                 : common::Result<updater::Signature>(common::err(pub.error()));
  if (!sig) {
    std::fprintf(stderr, "signature: %s\n", sig.error().c_str());
    return 1;
  }
  std::printf("update download: %zu MB package over TLS from the release double, %d runs each\n", megabytes,
              runs);
  std::fflush(stdout);

  const std::string written = host.dir() + "/updater.out";
  auto ours = [&](double* with_write_ms) {
    updater::ProgressSteps steps;
    int reports = 0;
    auto t0 = Clock::now();
    auto got = updater::download_package(
        release, *pub, *sig, [&](uint64_t n, uint64_t total) { reports += steps.add(n, total).has_value(); },
        nullptr);
    double ms = ms_since(t0);
    if (!got || got->size() != (megabytes << 20) || reports == 0) {
      std::fprintf(stderr, "updater download failed: %s\n", got ? "wrong size" : got.error().c_str());
      std::exit(1);
    }
    fixtures::write_file(written, *got);
    *with_write_ms = ms_since(t0);
    return ms;
  };
  const std::string out = host.dir() + "/curl.out";
  auto reference = [&](double* curl_ms) {
    auto t0 = Clock::now();
    auto c = fixtures::run({"curl", "-sS", "--cacert", host.ca_file(), "-o", out, release.url});
    *curl_ms = ms_since(t0);
    auto v = fixtures::run({"minisign", "-V", "-q", "-p", key.pub_file(), "-m", out, "-x", sig_file});
    double ms = ms_since(t0);
    if (c.status != 0 || v.status != 0) {
      std::fprintf(stderr, "reference failed: %s%s\n", c.err.c_str(), v.err.c_str());
      std::exit(1);
    }
    return ms;
  };

  double curl_ms = 0, write_ms = 0;
  ours(&write_ms);
  reference(&curl_ms);
  std::vector<double> a, aw, b, c;
  for (int i = 0; i < runs; i++) {
    a.push_back(ours(&write_ms));
    aw.push_back(write_ms);
    b.push_back(reference(&curl_ms));
    c.push_back(curl_ms);
    std::printf(
        "  run %d: updater %.0f ms (%.0f ms with the file written), curl + minisign %.0f ms (curl %.0f ms)\n",
        i + 1, a.back(), aw.back(), b.back(), c.back());
    std::fflush(stdout);
  }
  std::printf(
      "median: updater %.0f ms, with the file written %.0f ms; curl + minisign -V %.0f ms (curl alone %.0f "
      "ms)\n",
      median(a), median(aw), median(b), median(c));
  std::printf(
      "ratio updater / (curl + minisign -V): %.2fx, with the file written %.2fx (goal: at most 1.10x)\n",
      median(a) / median(b), median(aw) / median(b));
  return 0;
}
