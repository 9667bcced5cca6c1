#pragma once
// Local times as the page and the files show them.
#include <chrono>
#include <string>

namespace common {

// RFC 3339 in the local time zone: the fraction of the second only as far as needed (none, 3, 6
// or 9 digits) and the offset as ±hh:mm, never "Z". E.g. 2026-03-07T21:04:05.250+01:00.
std::string rfc3339_local(std::chrono::system_clock::time_point t);

}  // namespace common
