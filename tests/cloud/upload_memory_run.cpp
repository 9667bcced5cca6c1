// Uploads a 200 MB clip to the service double over TLS and prints how far the process's
// resident memory rose above where it stood before the upload (peak, from /proc/self/status).
// Exit 0 when the rise stays under 20 MB, 1 when it does not, 2 when the upload failed.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "cloud_test_support.h"

namespace {

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

}  // namespace

int main() {
  using namespace cloud_test;
  test_ca();
  fixtures::ServiceDouble service(test_ca());
  if (!service.ok()) return 2;
  Folders folders;
  RecordingEvents events;
  write_account(folders, service.base_url(), "tok");
  auto link = make_cloud(folders, events);
  link->start();
  if (!eventually([&] { return link->is_connected(); })) return 2;

  const std::string big = folders.root + "/big.mp4";
  const uint64_t size = 200ull << 20;
  fixtures::write_random_file(big, size);
  // A small upload first, so that what every upload shares (TLS contexts, the CA store) is
  // loaded before the measurement.
  const std::string small = folders.root + "/small.mp4";
  fixtures::write_random_file(small, 100000);
  if (!link->upload_clip("l-warm", cloud::ClipFile{small, "small.mp4", 100000, 1.0, 1}, "local")) return 2;

  { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak counts from here
  const long before = status_kib("VmRSS:");
  auto up = link->upload_clip("l-big", cloud::ClipFile{big, "big.mp4", size, 100.0, 100}, "local");
  const long peak = status_kib("VmHWM:");
  if (!up) {
    std::fprintf(stderr, "upload failed: %s\n", up.error().c_str());
    return 2;
  }
  json put;
  for (auto& r : http_requests(service, "put"))
    if (r["path"] == "/upload/l-big") put = r;
  if (put.is_null() || put["size"] != size || put["sha256"] != fixtures::sha256_file(big)) {
    std::fprintf(stderr, "the double did not get the clip's bytes\n");
    return 2;
  }
  std::printf("resident memory grew by %ld KiB (before %ld KiB, peak %ld KiB)\n", peak - before, before,
              peak);
  std::filesystem::remove_all(folders.root);
  return peak - before < 20 * 1024 ? 0 : 1;
}
