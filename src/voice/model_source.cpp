#include <cstdlib>

#include "voice/voice.h"

namespace voice {

// The update host serves the model beside the release manifest; the digest is that file's.
constexpr const char* kModelUrl = "https://clips.brivonbot.com/models/ggml-base.bin";
constexpr const char* kModelSha256 = "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe";

ModelSource model_source() {
  ModelSource source{kModelUrl, kModelSha256};
#ifdef BRIVON_MODEL_OVERRIDE
  // Test builds fetch a generated model from a local double.
  if (const char* url = std::getenv("BRIVON_MODEL_URL"); url && *url) source.url = url;
  if (const char* sha = std::getenv("BRIVON_MODEL_SHA256"); sha && *sha) source.sha256 = sha;
#endif
  return source;
}

}  // namespace voice
