#pragma once
// Clip files for the upload tests.
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"

namespace cloud_test {

// `bytes` of random data; written in pieces so that a large file never sits in memory.
inline void make_file(const std::string& path, uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(bytes);
  std::vector<uint64_t> block(1 << 17);
  while (bytes > 0) {
    for (auto& w : block) w = rng();
    const uint64_t n = std::min<uint64_t>(bytes, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    bytes -= n;
  }
}

inline std::string sha256_of(const std::string& path) {
  return fixtures::run({"sha256sum", "-b", path}).out.substr(0, 64);
}

}  // namespace cloud_test
