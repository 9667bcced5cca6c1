// bench_upload [runs=5] [megabytes=100]
//
// Clip upload throughput: the service link's upload_clip of a clip file (announce, reply, the
// PUT streamed from the file, uploadDone) to the service double, against `curl -T` of the same
// file to the same PUT endpoint, taking turns in the same invocation. The double reads and
// hashes every byte the same way for both. Prints the medians in MB/s and the ratio of the
// times (goal: the program within 1.1x curl). Build it in a Release folder for meaningful
// figures.
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cloud/account_file.h"
#include "cloud/cloud.h"
#include "fixtures/fixtures.h"
#include "platform/token_protector.h"
#include "support/bench_stats.h"

namespace {

using bench::Clock;
using bench::median;
using bench::ms_since;

class QuietEvents : public cloud::CloudEvents {
 public:
  void cloud_changed(const cloud::CloudStatus&) override {}
  void plan_limit(uint32_t) override {}
  cloud::RecordingState recording_state() override { return {}; }
  void open_in_browser(const std::string&) override {}
  void show_main_window() override {}
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const uint64_t megabytes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  const std::string dir = fixtures::make_temp_dir("bench_upload");
  const std::string file = dir + "/clip.mp4";
  const uint64_t size = megabytes << 20;
  fixtures::write_random_file(file, size);

  fixtures::ServiceDouble service;  // plain HTTP on loopback: the transfer, not TLS, is measured
  if (!service.ok()) {
    std::fprintf(stderr, "the service double did not start\n");
    return 1;
  }
  std::filesystem::create_directories(dir + "/roaming");
  std::shared_ptr<platform::TokenProtector> protector = platform::make_token_protector(dir + "/local");
  if (!cloud::save_account_file(dir + "/roaming/account.json",
                                cloud::LinkedAccount{service.base_url(), "tok", "canal"}, *protector)) {
    std::fprintf(stderr, "could not write the account\n");
    return 1;
  }
  QuietEvents events;
  cloud::Cloud link(dir + "/roaming", events, cloud::CloudOptions{"0.2.8", protector});
  link.start();
  if (!fixtures::wait_until([&] { return link.is_connected(); }, std::chrono::seconds(20))) {
    std::fprintf(stderr, "no session with the double\n");
    return 1;
  }

  const cloud::ClipFile clip{file, "clip.mp4", size, 100.0, 100};
  std::vector<double> program_ms, curl_ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto up = link.upload_clip("l-bench" + std::to_string(i), clip, "local");
    program_ms.push_back(ms_since(t0));
    if (!up) {
      std::fprintf(stderr, "upload failed: %s\n", up.error().c_str());
      return 1;
    }
    t0 = Clock::now();
    auto curl =
        fixtures::run({"curl", "-sS", "-f", "-o", "/dev/null", "-H", "Content-Type: video/mp4", "-H",
                       "Expect:", "-T", file, service.base_url() + "/upload/curl" + std::to_string(i)});
    curl_ms.push_back(ms_since(t0));
    if (curl.status != 0) {
      std::fprintf(stderr, "curl failed: %s\n", curl.err.c_str());
      return 1;
    }
  }
  const double p = median(program_ms), c = median(curl_ms);
  const double mb = static_cast<double>(size) / 1e6;
  std::printf("%llu MiB clip, %d runs each, plain HTTP on loopback\n",
              static_cast<unsigned long long>(megabytes), runs);
  std::printf("program upload_clip: median %.0f ms (%.0f MB/s)\n", p, mb / (p / 1000));
  std::printf("curl -T:             median %.0f ms (%.0f MB/s)\n", c, mb / (c / 1000));
  std::printf("ratio %.3f (program time / curl time); goal <= 1.1: %s\n", p / c,
              p / c <= 1.1 ? "met" : "missed");
  std::filesystem::remove_all(dir);
  return 0;
}
