/*
 * Formats a time point as local RFC 3339 text. The whole seconds go through localtime_r and
 * strftime, the nanosecond remainder is appended, and then the UTC offset from tm_gmtoff.
 */
#include "common/time_text.h"

#include <cstdio>
#include <ctime>

namespace common {

using namespace std::chrono;

std::string rfc3339_local(system_clock::time_point t) {
  auto secs = time_point_cast<seconds>(t);
  // time_point_cast truncates toward zero, so before the epoch it lands after t. Stepping back
  // keeps the remainder non-negative: -0.25 s becomes -1 s plus 750000000 ns.
  if (secs > t) secs -= seconds(1);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = date;
  if (nanos != 0) {
    char frac[32];
    // Uses the shortest of 3, 6 or 9 digits that shows the remainder exactly: 250000000 ns gives
    // ".250".
    if (nanos % 1000000 == 0)
      std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1000000));
    else if (nanos % 1000 == 0)
      std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1000));
    else
      std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    out += frac;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char zone[48];
  // An offset of -12600 s gives "-03:30".
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + zone;
}

}  // namespace common
