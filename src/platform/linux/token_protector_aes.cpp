// Token sealing on Linux: AES-256-GCM (OpenSSL EVP) under a random 32-byte key that belongs to
// this user, kept in "token.key" (0600) in the local data folder. The caller's context text is
// the associated data, so a sealed token moved to another purpose does not open.
// Sealed form: one version byte, the 12-byte nonce, the cipher text, the 16-byte tag.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/read_file.h"
#include "platform/token_protector.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

constexpr unsigned char kVersion = 1;
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr const char* kKeyFile = "token.key";

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

// The key bytes wiped when they go out of scope.
struct Key {
  unsigned char bytes[kKeyBytes] = {};
  ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

bool write_all(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Missing folders are made private; one that exists keeps its mode.
bool make_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  if (!make_private_dirs(dir.parent_path())) return false;
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

class AesGcmProtector final : public TokenProtector {
 public:
  explicit AesGcmProtector(std::string dir) : dir_(std::move(dir)) {}

  common::Result<std::string> protect(std::string_view plain, std::string_view context) override {
    Key key;
    if (!load_key(key) && !create_key(key)) return common::err("no se pudo crear la clave de cifrado");
    std::string out(1 + kNonceBytes + plain.size() + kTagBytes, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    bytes[0] = kVersion;
    unsigned char* nonce = bytes + 1;
    unsigned char* body = nonce + kNonceBytes;
    if (RAND_bytes(nonce, kNonceBytes) != 1) return common::err("no se pudo cifrar");
    Cipher c(EVP_CIPHER_CTX_new());
    int n = 0;
    if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) != 1 ||
        EVP_EncryptUpdate(c.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(context.data()),
                          static_cast<int>(context.size())) != 1 ||
        EVP_EncryptUpdate(c.get(), body, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(c.get(), body + n, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, body + plain.size()) != 1)
      return common::err("no se pudo cifrar");
    return out;
  }

  std::optional<std::string> unprotect(std::string_view sealed, std::string_view context) override {
    if (sealed.size() < 1 + kNonceBytes + kTagBytes || static_cast<unsigned char>(sealed[0]) != kVersion)
      return std::nullopt;
    Key key;
    if (!load_key(key)) return std::nullopt;
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data()) + 1;
    const auto* body = nonce + kNonceBytes;
    const size_t body_len = sealed.size() - 1 - kNonceBytes - kTagBytes;
    std::string out(body_len, '\0');
    auto* plain = reinterpret_cast<unsigned char*>(out.data());
    unsigned char tag[kTagBytes];
    std::copy(body + body_len, body + body_len + kTagBytes, tag);
    Cipher c(EVP_CIPHER_CTX_new());
    int n = 0;
    if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) != 1 ||
        EVP_DecryptUpdate(c.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(context.data()),
                          static_cast<int>(context.size())) != 1 ||
        EVP_DecryptUpdate(c.get(), plain, &n, body, static_cast<int>(body_len)) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) != 1 ||
        EVP_DecryptFinal_ex(c.get(), plain + n, &n) != 1) {
      OPENSSL_cleanse(out.data(), out.size());
      return std::nullopt;
    }
    return out;
  }

 private:
  std::string key_path() const { return (std::filesystem::path(dir_) / kKeyFile).string(); }

  // A key is a regular file of exactly 32 bytes (found with another mode, it is made private
  // again); anything else is no key, and a FIFO or link planted there is neither waited on nor
  // followed.
  bool load_key(Key& key) const {
    if (dir_.empty()) return false;
    ReadOptions options;
    options.max_bytes = kKeyBytes;
    options.make_private = true;
    auto read = read_file(key_path(), options);
    if (!read || !read.value() || read.value()->size() != kKeyBytes) {
      if (read && read.value()) OPENSSL_cleanse(read.value()->data(), read.value()->size());
      return false;
    }
    std::copy(read.value()->begin(), read.value()->end(), key.bytes);
    OPENSSL_cleanse(read.value()->data(), read.value()->size());
    return true;
  }

  // The key is written whole under a temporary name and then linked into place, which fails
  // when another process got there first: both then use the one key that won.
  bool create_key(Key& key) const {
    if (!make_private_dirs(dir_)) return false;
    Key fresh;
    if (RAND_bytes(fresh.bytes, kKeyBytes) != 1) return false;
    std::string tmp = key_path() + ".XXXXXX";
    UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd) return false;
    bool ok = ::fchmod(fd.get(), 0600) == 0 && write_all(fd.get(), fresh.bytes, kKeyBytes) &&
              ::fsync(fd.get()) == 0;
    if (ok && ::link(tmp.c_str(), key_path().c_str()) != 0 && errno != EEXIST) ok = false;
    ::unlink(tmp.c_str());
    if (!ok) return false;
    UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
    return load_key(key);
  }

  const std::string dir_;
};

}  // namespace

std::unique_ptr<TokenProtector> make_token_protector(std::string key_dir) {
  return std::make_unique<AesGcmProtector>(std::move(key_dir));
}

}  // namespace platform
