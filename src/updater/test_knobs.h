#pragma once
// Test builds (Debug) only: the end-to-end update tests sign releases with a key of their own
// (BRIVON_TEST_UPDATE_PUBKEY, the Base64 of its public-key file) and start the first check
// sooner (BRIVON_TEST_UPDATE_DELAY, seconds). Other builds ignore both variables.
#include <chrono>

#include "updater/updater.h"

namespace updater {

void apply_test_knobs(Config& config, std::chrono::seconds& first_delay);

}  // namespace updater
