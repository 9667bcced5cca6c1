/*
 * In builds with BRIVON_TEST_KNOBS, a non-empty BRIVON_TEST_UPDATE_PUBKEY replaces the configured
 * key and BRIVON_TEST_UPDATE_DELAY sets the first check's delay; otherwise nothing changes.
 */
#include "updater/test_knobs.h"

#include <cstdlib>

namespace updater {

void apply_test_knobs([[maybe_unused]] Config& config, [[maybe_unused]] std::chrono::seconds& first_delay) {
#ifdef BRIVON_TEST_KNOBS
  if (const char* key = std::getenv("BRIVON_TEST_UPDATE_PUBKEY"); key && *key) config.pubkey = key;
  if (const char* delay = std::getenv("BRIVON_TEST_UPDATE_DELAY"); delay && *delay)
    first_delay = std::chrono::seconds(std::atoi(delay));
#endif
}

}  // namespace updater
