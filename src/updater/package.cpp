/*
 * Takes a release from its signature to a running installer. release_signature judges the
 * signature and version before any download. download_package streams the package into memory
 * through a PackageDigest and verifies it. start_installer writes those same bytes into a fresh
 * private stage folder, unpacks them by piping them to tar, and starts the stage's install script
 * detached. Stage folders carry the pid of the process that made them, so remove_leftover_installs
 * can spare its own process's folders.
 */
#include "updater/package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "net/http.h"
#include "platform/detached.h"
#include "platform/paths.h"
#include "platform/subprocess.h"
#include "platform/unique_fd.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kProgramInPrefix = "/lib/brivonclips/brivonclips";
constexpr std::string_view kStagePrefix = "install-";

common::Error os_failure(const std::string& what, int e) {
  return common::err(what + ": " + platform::os_error_text(e));
}

// A folder only we can use: made 0700 when missing; an existing one must be a real folder of
// ours, and is closed to everyone else.
common::Status private_folder(const std::string& dir) {
  // Missing parents are made private too (they are the program's data folder).
  const std::string parent = fs::path(dir).parent_path().string();
  // Each prefix that ends at a slash, and the parent itself, is made 0700; failures here, an
  // existing folder among them, are ignored because the final folder is checked below.
  for (size_t pos = 1; pos <= parent.size(); ++pos)
    if (pos == parent.size() || parent[pos] == '/') ::mkdir(parent.substr(0, pos).c_str(), 0700);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_failure("Could not create " + dir, errno);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return os_failure(dir, errno);
  // lstat does not follow a link, so a symlink in place of the folder, or a folder owned by
  // another user, is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return common::err("The update folder is not a private folder of this user: " + dir);
  // An existing folder of ours with group or other bits set is narrowed to 0700.
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return os_failure(dir, errno);
  return {};
}

// The bytes into a file that did not exist before (no link followed), synced before it counts.
common::Status write_new_file(const std::string& path, std::string_view bytes) {
  // O_EXCL with O_NOFOLLOW fails if anything already has this name, a link included; the new file
  // is 0600.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return os_failure("Could not create " + path, errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 cannot make progress, so it is reported as out of space instead of
    // looping forever.
    if (n <= 0) return os_failure("Could not write " + path, n < 0 ? errno : ENOSPC);
    done += static_cast<size_t>(n);
  }
  // fsync runs before close so the bytes are on disk before the caller goes on; a failing close
  // counts as a failure too.
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0)
    return os_failure("Could not write " + path, errno);
  return {};
}

// The `install` of the one top folder of an unpacked package.
common::Result<std::string> find_installer(const std::string& unpacked) {
  std::error_code ec;
  std::vector<fs::path> tops;
  for (auto it = fs::directory_iterator(unpacked, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    tops.push_back(it->path());
  const char* missing = "The package has no installer";
  // A package holds exactly one top folder; zero or several entries, or an unreadable folder, all
  // mean there is no installer.
  if (tops.size() != 1) return common::err(missing);
  fs::path installer = tops[0] / "install";
  struct stat st {};
  if (::lstat(installer.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return common::err(missing);
  return installer.string();
}

// tar reads the archive from us, not from the file: what it unpacks are the verified bytes.
common::Status unpack(std::string_view archive, const std::string& into) {
  platform::SpawnOptions tar;
  tar.argv = {"tar", "--extract", "--gzip", "--no-same-owner", "--file", "-", "--directory", into};
  tar.pipe_stdin = true;
  tar.pipe_stderr = true;
  auto child = platform::spawn(tar);
  if (!child) return common::err("The package could not be unpacked: " + child.error());
  auto in = child.value()->take_stdin();
  auto errors_pipe = child.value()->take_stderr();
  std::string errors;
  // tar's error stream is read on its own thread while the archive is written, so a tar that fills
  // that pipe cannot stall and leave the write blocked.
  std::thread drain([&] {
    char buf[4096];
    long n;
    while ((n = errors_pipe->read(buf, sizeof buf)) > 0) errors.append(buf, static_cast<size_t>(n));
  });
  in->write_all(archive.data(), archive.size());  // a tar that stops early is judged by its status
  in->close();
  // A tar still running after ten minutes is killed and then reaped, so the status is read only
  // after the child has ended.
  auto status = child.value()->wait_for(10min);
  if (!status) {
    child.value()->kill();
    status = child.value()->wait();
  }
  drain.join();
  if (status->success()) return {};
  return common::err("The package could not be unpacked (" + status->text() +
                     "): " + errors.substr(0, errors.find('\n')));
}

}  // namespace

std::optional<uint8_t> ProgressSteps::add(uint64_t n, uint64_t total) {
  received_ += n;
  if (total == 0) return std::nullopt;
  // Example: total 1000, chunks of 25 then 10 bytes: 2 % reports nothing and 3 % is reported,
  // after which the next report needs 6 %. The value is capped at 100 when more arrives than was
  // announced.
  const auto percent = static_cast<uint8_t>(std::min<uint64_t>(received_ * 100 / total, 100));
  if (percent < reported_ + 3) return std::nullopt;
  reported_ = percent;
  return percent;
}

common::Result<Signature> release_signature(const Release& release, const PublicKey& key,
                                            const std::string& current) {
  auto sig = decode_signature(release.signature);
  if (!sig) return sig;
  if (auto header = check_signature_header(key, *sig); !header) return common::err(header.error());
  // The manifest itself is not signed: only the trusted comment ties the package to a version.
  auto named = signed_version(sig->trusted_comment);
  if (!named)
    return common::err("The package signature names no version; refusing version " + release.version);
  if (*named != release.version)
    return common::err("The package is signed as version " + *named + ", not as the offered " +
                       release.version);
  // A running version that does not parse as a semantic version also refuses the update, as does
  // an equal one.
  auto offered = parse_semver(release.version);
  auto running = parse_semver(current);
  if (!offered || !running || !(*offered > *running))
    return common::err("Version " + release.version + " is not newer than the running " + current);
  return sig;
}

common::Result<std::string> download_package(const Release& release, const PublicKey& key,
                                             const Signature& sig,
                                             const std::function<void(uint64_t n, uint64_t total)>& progress,
                                             const std::atomic<bool>* cancel) {
  net::Request request;
  request.url = release.url;
  request.https_only = true;
  request.connect_timeout = 15s;
  request.total_timeout = 0ms;
  request.low_speed_bytes = 1;
  request.low_speed_time = 60s;

  PackageDigest digest(sig.prehashed);
  std::string bytes;
  bool too_long = false;
  uint64_t seen = 0;
  auto sink = [&](const char* data, size_t n) {
    // Refusing the chunk stops the transfer before the buffer passes 1 GiB; too_long is checked
    // first after the download, so this reason wins over the download's own failure.
    if (bytes.size() + n > kMaxPackageBytes) {
      too_long = true;
      return false;
    }
    bytes.append(data, n);
    digest.update(data, n);
    return true;
  };
  auto on_chunk = [&](uint64_t received, uint64_t total) {
    // The announced length reserves the buffer once, but never beyond the 1 GiB cap, so a false
    // length cannot force a huge allocation.
    if (total > bytes.capacity() && total <= kMaxPackageBytes) bytes.reserve(total);
    // received is a running total; the difference from the previous one gives progress this
    // chunk's own length.
    if (progress) progress(received - seen, total);
    seen = received;
  };
  auto answer = net::download(request, sink, on_chunk, cancel);
  if (too_long) return common::err("The package is larger than 1 GiB");
  if (!answer) return common::err(answer.error());
  if (answer->status < 200 || answer->status > 299)
    return common::err("Download request failed with status: " + std::to_string(answer->status));
  // Only after this check do the bytes count as the package; for a legacy signature the buffer
  // itself is what gets verified.
  if (auto checked = digest.verify(key, sig, bytes); !checked) return common::err(checked.error());
  return bytes;
}

common::Result<std::string> install_prefix(const std::string& program_path) {
  std::string_view p = program_path;
  // Example: "/opt/lib/brivonclips/brivonclips" gives "/opt"; the path must be absolute and longer
  // than the suffix alone.
  if (p.size() <= kProgramInPrefix.size() || !p.ends_with(kProgramInPrefix) || p[0] != '/')
    return common::err("BrivonClips is not installed in a prefix (" + program_path +
                       "); install it with the release package's installer to update it");
  std::string prefix(p.substr(0, p.size() - kProgramInPrefix.size()));
  return prefix.empty() ? std::string("/") : prefix;
}

common::Status start_installer(std::string_view verified, const InstallPlan& plan) {
  if (auto ok = private_folder(plan.work_dir); !ok) return ok;
  // Named after this process, so that its own leftover cleanup never takes it.
  std::string stage =
      (fs::path(plan.work_dir) / (std::string(kStagePrefix) + std::to_string(plan.wait_pid) + "-XXXXXX"))
          .string();
  // mkdtemp replaces the XXXXXX and makes the folder 0700; from here on every failure goes through
  // fail, which removes the folder again.
  if (!::mkdtemp(stage.data())) return os_failure("Could not create a folder in " + plan.work_dir, errno);
  auto fail = [&](common::Error e) -> common::Status {
    std::error_code ec;
    fs::remove_all(stage, ec);
    return e;
  };

  const std::string archive = stage + "/package.tar.gz";
  const std::string unpacked = stage + "/unpacked";
  if (auto written = write_new_file(archive, verified); !written) return fail(common::err(written.error()));
  if (::mkdir(unpacked.c_str(), 0700) != 0) return fail(os_failure(unpacked, errno));
  // tar gets the verified bytes from memory, not the archive file, so a change to the file on disk
  // cannot alter what is unpacked.
  if (auto unpacking = unpack(verified, unpacked); !unpacking) return fail(common::err(unpacking.error()));
  auto installer = find_installer(unpacked);
  if (!installer) return fail(common::err(installer.error()));

  // Running the script through /bin/sh means it needs no execute bit from the archive.
  std::vector<std::string> argv = {"/bin/sh", *installer, "--prefix", plan.prefix};
  if (plan.wait_pid) argv.insert(argv.end(), {"--wait-pid", std::to_string(plan.wait_pid)});
  if (plan.passive) argv.push_back("--passive");
  if (auto started = platform::start_detached(argv, stage + "/install.log"); !started)
    return fail(common::err("The installer could not be started: " + started.error()));
  return {};
}

void remove_leftover_installs(const std::string& work_dir, uint32_t own_pid) {
  // The trailing dash stops pid 12 from sparing the folders of pid 123: "install-123-…" does not
  // start with "install-12-".
  const std::string own = std::string(kStagePrefix) + std::to_string(own_pid) + "-";
  std::error_code ec;
  for (auto it = fs::directory_iterator(work_dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code rm;
    // Removal errors are ignored, so a folder that cannot be removed stays until a later run.
    if (name.starts_with(kStagePrefix) && !name.starts_with(own)) fs::remove_all(it->path(), rm);
  }
}

}  // namespace updater
