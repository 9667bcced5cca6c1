#pragma once
// How often and how long a pairing polls, as the service's start reply asks, bounded.
#include <cstdint>
#include <nlohmann/json.hpp>

namespace cloud {

struct PairingTimes {
  uint64_t interval = 3;      // seconds between polls, at least 2
  uint64_t expires_in = 600;  // seconds from the start of polling
};

// `interval` and `expiresIn` count only as whole numbers without sign, fraction or exponent
// (else 3 and 600); both are capped at a day, so no clock arithmetic can overflow.
PairingTimes pairing_times(const nlohmann::json& start_reply);

}  // namespace cloud
