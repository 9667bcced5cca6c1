// A stand-in program for single-instance tests: instance_probe DIR OUT [args…].
// The primary writes "primary" and then one JSON line per forwarded launch to OUT and serves
// until killed; a forwarded launch exits 0; a failed claim exits 3; a launch that found the
// lock held by an instance it could not reach exits 4.
#include <poll.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "shell/single_instance.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::vector<std::string> args(argv, argv + argc);
  auto claim = shell::claim_single_instance(args, argv[1]);
  if (!claim) {
    std::fprintf(stderr, "%s\n", claim.error().c_str());
    return 3;
  }
  if (claim->role == shell::InstanceRole::forwarded) return 0;
  if (claim->role == shell::InstanceRole::unreachable) {
    std::fprintf(stderr, "%s\n", claim->problem.c_str());
    return 4;
  }
  const std::string out = argv[2];
  auto append = [&](const std::string& line) {
    std::ofstream f(out, std::ios::app);
    f << line << "\n";
  };
  append("primary");
  for (;;) {
    pollfd p{claim->primary->listen_fd(), POLLIN, 0};
    if (poll(&p, 1, -1) <= 0) continue;
    claim->primary->accept_one([&](const std::vector<std::string>& a, const std::string& cwd) {
      append(nlohmann::json{{"cwd", cwd}, {"args", a}}.dump());
    });
  }
}
