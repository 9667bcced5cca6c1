#pragma once
// A release's package from the host to its installer: the download into memory with its
// progress, the signature checks, and the hand-off of exactly the verified bytes to the
// installer inside them, which replaces the program once the program has ended.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "updater/minisign.h"
#include "updater/release.h"

namespace updater {

// When the download's progress is reported: the percentage of the announced length, each time
// it has risen by 3 points or more since the last report (the first at 3 % or more). Without a
// length nothing is reported.
class ProgressSteps {
 public:
  // `n` more bytes of `total` (0: unknown); the percentage to report now, if any.
  std::optional<uint8_t> add(uint64_t n, uint64_t total);

 private:
  uint64_t received_ = 0;
  uint8_t reported_ = 0;
};

// The longest package the updater takes into memory.
inline constexpr uint64_t kMaxPackageBytes = 1ull << 30;

// The signature of `release` as far as it can be judged before the download: made with `key`,
// its trusted comment bound to it and naming `release.version`, which must be above `current`.
common::Result<Signature> release_signature(const Release& release, const PublicKey& key,
                                            const std::string& current);

// Downloads the package into memory and checks it against `sig` (made by `key`). `progress`
// gets every chunk's length and the announced total (0: unknown). The transfer gives up when
// `cancel` is set or nothing arrives for a minute.
common::Result<std::string> download_package(const Release& release, const PublicKey& key,
                                             const Signature& sig,
                                             const std::function<void(uint64_t n, uint64_t total)>& progress,
                                             const std::atomic<bool>* cancel);

// The prefix an installed program lives in: <prefix>/lib/brivonclips/brivonclips.
common::Result<std::string> install_prefix(const std::string& program_path);

struct InstallPlan {
  std::string work_dir;   // the updater's private folder (made 0700 when missing)
  std::string prefix;     // where the installer puts the new version
  bool passive = true;    // the installer starts the new version when done
  uint32_t wait_pid = 0;  // the installer first waits for this process (ours) to end
};

// Writes `verified` (the package's bytes, already checked) into a new private folder below
// `plan.work_dir`, unpacks it there and starts its `install` detached, so that it outlives
// this program. On failure the folder is removed again.
common::Status start_installer(std::string_view verified, const InstallPlan& plan);

// Removes what the installs of other processes than `own_pid` left in the work folder (their
// packages and unpacked installers); an install of this process is never touched.
void remove_leftover_installs(const std::string& work_dir, uint32_t own_pid);

}  // namespace updater
