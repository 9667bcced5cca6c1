#pragma once
// minisign signatures, checked with libsodium: the release key signs every package, and the
// updater runs nothing that this check has not passed. Public keys and signatures come as
// minisign writes them (a comment line, then Base64), or as the Base64 of such a file (the
// form of the configuration and of the release manifest). Both signature forms are read: the
// prehashed "ED" (Ed25519 over the BLAKE2b-512 of the file, minisign's default) and the legacy
// "Ed" (Ed25519 over the file itself).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace updater {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false: legacy "Ed"
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // without "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// A public-key file, or its key line alone.
common::Result<PublicKey> parse_public_key(std::string_view text);
// The Base64 of a public-key file.
common::Result<PublicKey> decode_public_key(std::string_view base64_of_file);
// A signature file (untrusted comment, signature, trusted comment, global signature).
common::Result<Signature> parse_signature(std::string_view text);
// The Base64 of a signature file.
common::Result<Signature> decode_signature(std::string_view base64_of_file);

// The key id as minisign prints it: upper-case hex of the little-endian number, no leading zeros.
std::string key_id_text(const std::array<uint8_t, 8>& id);

// What can be checked before the package is there: the key id, and the global signature that
// binds the trusted comment to the signature.
common::Status check_signature_header(const PublicKey& key, const Signature& sig);

// The value of the "version:" field of a trusted comment (fields apart by tabs or blanks).
std::optional<std::string> signed_version(std::string_view trusted_comment);

// The signed bytes, fed as they arrive: a prehashed signature needs only the running BLAKE2b
// of the file; a legacy one is checked over the whole file, which the caller keeps.
class PackageDigest {
 public:
  explicit PackageDigest(bool prehashed);
  ~PackageDigest();
  PackageDigest(const PackageDigest&) = delete;
  PackageDigest& operator=(const PackageDigest&) = delete;
  void update(const char* data, size_t len);
  // Checks the signature, header included, over what was fed (prehashed) or over `whole`
  // (legacy: the same bytes, kept by the caller). Ends the digest.
  common::Status verify(const PublicKey& key, const Signature& sig, std::string_view whole);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The whole check over bytes in memory: key id, global signature and signature.
common::Status verify(const PublicKey& key, const Signature& sig, std::string_view data);

}  // namespace updater
