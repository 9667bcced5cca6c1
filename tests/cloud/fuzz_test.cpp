// The fuzz run of the service link (cloud_fuzz) under the sanitizers with the leak check on:
// malformed frames and HTTP answers must end in neither a crash, nor a leak, nor a lost
// account, and the link must connect again.
#include <gtest/gtest.h>

#include "fixtures.h"

namespace {

TEST(CloudFuzz, MalformedServiceNeitherCrashesNorLeaksNorUnlinks) {
  auto r = fixtures::run({CLOUD_FUZZ_EXE},
                         {"ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=23",
                          "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"},
                         std::chrono::minutes(15));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("sessions survived"), std::string::npos) << r.err;
}

}  // namespace
