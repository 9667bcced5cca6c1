#pragma once
// What the updater tests publish releases with: a release host (tools/release_double over TLS
// with a test CA that SSL_CERT_FILE points to while it lives), a minisign key pair made by
// Debian's minisign, and small tar.gz packages.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/fixtures.h"

namespace testing_support {

// Base64, standard alphabet (as the configuration and the manifest carry key and signature).
inline std::string base64(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = uint8_t(in[i]) << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A minisign key pair in `dir`, without a password.
class SigningKey {
 public:
  explicit SigningKey(const std::string& dir) : pub_(dir + "/release.pub"), sec_(dir + "/release.key") {
    std::filesystem::create_directories(dir);
    auto r = fixtures::run({"minisign", "-G", "-W", "-f", "-p", pub_, "-s", sec_});
    if (r.status != 0) throw std::runtime_error("minisign -G failed: " + r.err);
  }
  // The public-key file's Base64, as the updater's configuration holds it.
  std::string pubkey() const { return base64(fixtures::read_file(pub_)); }
  const std::string& pub_file() const { return pub_; }
  const std::string& secret_file() const { return sec_; }
  // The signature file of `file` (written beside it as FILE.minisig) with this trusted comment.
  std::string sign(const std::string& file, const std::string& trusted_comment, bool legacy = false) const {
    std::vector<std::string> argv = {"minisign", "-S", "-s", sec_, "-m", file, "-t", trusted_comment};
    if (legacy) argv.push_back("-l");
    auto r = fixtures::run(argv);
    if (r.status != 0) throw std::runtime_error("minisign -S failed: " + r.err);
    return fixtures::read_file(file + ".minisig");
  }

 private:
  std::string pub_, sec_;
};

// The release double, serving `root` on 127.0.0.1 over TLS.
class ReleaseHost {
 public:
  explicit ReleaseHost(const std::string& name) : dir_(fixtures::make_temp_dir(name)), root_(dir_ + "/www") {
    std::filesystem::create_directories(root_);
    ca_ = fixtures::make_test_ca(dir_ + "/ca");
    env_.set("SSL_CERT_FILE", ca_.ca_file);
    env_.set("SSL_CERT_DIR", std::nullopt);
    log_ = dir_ + "/host.log";
    pid_ = fixtures::start_background(
        {"/usr/bin/python3", fixtures::source_dir() + "/tools/release_double/release_double.py", root_,
         ca_.cert_file, ca_.key_file},
        {}, log_);
    fixtures::wait_until([&] { return fixtures::read_file(log_).find('\n') != std::string::npos; },
                         std::chrono::seconds(20));
    port_ = std::atoi(fixtures::read_file(log_).c_str());
    if (port_ <= 0) throw std::runtime_error("release double did not start: " + fixtures::read_file(log_));
  }
  ~ReleaseHost() { fixtures::stop_process(pid_); }
  ReleaseHost(const ReleaseHost&) = delete;
  ReleaseHost& operator=(const ReleaseHost&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& root() const { return root_; }
  const std::string& ca_file() const { return ca_.ca_file; }
  std::string url(const std::string& path_and_query) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path_and_query;
  }
  void put(const std::string& path, const std::string& bytes) const {
    std::filesystem::create_directories(std::filesystem::path(root_ + path).parent_path());
    fixtures::write_file(root_ + path, bytes);
  }
  // The requests answered so far ("GET /path?query"), in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::istringstream in(fixtures::read_file(log_));
    std::string line;
    std::getline(in, line);  // the port
    while (std::getline(in, line))
      if (line.rfind("GET ", 0) == 0) out.push_back(line);
    return out;
  }

 private:
  std::string dir_, root_, log_;
  fixtures::TestCa ca_;
  fixtures::EnvGuard env_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A manifest offering `version` for linux-x86_64.
inline std::string manifest(const std::string& version, const std::string& notes, const std::string& url,
                            const std::string& signature_file_text) {
  std::string escaped;
  for (char c : notes) escaped += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
  return R"({"version":")" + version + R"(","notes":")" + escaped +
         R"(","pub_date":"2026-01-01T00:00:00Z",)" + R"("platforms":{"linux-x86_64":{"url":")" + url +
         R"(","signature":")" + base64(signature_file_text) + R"("}}})";
}

// The trusted comment our release script writes.
inline std::string trusted_comment(const std::string& version) {
  return "timestamp:1767225600\tfile:brivonclips-" + version + "-linux-x86_64.tar.gz\tversion:" + version;
}

// A tar.gz of folder `top` (below `parent`), made by tar.
inline std::string make_tar_gz(const std::string& parent, const std::string& top, const std::string& out) {
  auto r = fixtures::run({"tar", "-czf", out, "-C", parent, top});
  if (r.status != 0) throw std::runtime_error("tar failed: " + r.err);
  return fixtures::read_file(out);
}

}  // namespace testing_support
