#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "diag/log.h"
#include "fixtures.h"

namespace fs = std::filesystem;

namespace {

using fixtures::read_file;

// The last record of the log: from the last line that starts with a time stamp to the end.
std::string last_record(const std::string& log) {
  std::regex stamp(R"((^|\n)\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
  size_t last = std::string::npos;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), stamp); it != std::sregex_iterator(); ++it)
    last = static_cast<size_t>(it->position() + it->length());
  return last == std::string::npos ? std::string() : log.substr(last);
}

bool ended_abnormally(int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }

struct FaultCase {
  const char* name;
  std::function<void()> raise_fault;
  std::string expected_record;  // a regex
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultHook : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultHook, WritesTheLastRecordThenEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child re-runs this test body, so the folder must be the same in both processes.
  std::string dir = fixtures::binary_dir() + "/test-tmp/fault-hook-" + GetParam().name;
  std::string log = dir + "/brivonclips.log";
  EXPECT_EXIT(
      {
        fs::remove_all(dir);
        diag::init_log(dir);
        diag::install_fault_hook();
        diag::log_line("[app] antes del fallo");
        GetParam().raise_fault();
        std::_Exit(0);
      },
      ended_abnormally, "");
  std::string text = read_file(log);
  EXPECT_NE(text.find("[app] antes del fallo\n"), std::string::npos) << text;
  std::string record = last_record(text);
  EXPECT_TRUE(std::regex_match(record, std::regex(GetParam().expected_record))) << record;
}

// The thread and the call stack that follow every exception or signal record.
#define THREAD_AND_STACK R"(\nhilo: \d+ ".*"\npila:(\n  #\d+ \S+ \[0x[0-9a-f]+\])+\n)"
// A frame of this test program, where the faults below happen.
#define HERE R"(\S*fault_hook_test\(\+0x[0-9a-f]+\))"

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultHook,
    testing::Values(
        FaultCase{"fault", [] { diag::fault("boom"); },
                  R"(\[ERROR GRAVE\] fallo interno en .*fault_hook_test\.cpp:\d+:\d+:\nboom\n)"},
        // The stack is taken before it unwinds: the frame after the throw is the thrower's.
        FaultCase{
            "uncaught_in_thread",
            [] { std::thread([] { throw std::runtime_error("desde un hilo"); }).join(); },
            R"(\[ERROR GRAVE\] terminación por excepción no capturada:\nstd::runtime_error: desde un hilo)"
            R"(\nhilo: \d+ ".*"\npila:(\n.*)*\(__cxa_throw\+0x[0-9a-f]+\) \[0x[0-9a-f]+\]\n  #\d+ )" HERE
            R"( .*(\n.*)*\n)"},
        FaultCase{
            "uncaught_int_in_thread", [] { std::thread([] { throw 42; }).join(); },
            R"(\[ERROR GRAVE\] terminación por excepción no capturada:\nexcepción de tipo int)" THREAD_AND_STACK},
        FaultCase{
            "abort_signal", [] { ::raise(SIGABRT); },
            R"(\[ERROR GRAVE\] señal fatal recibida:\nsignal: 6 \(SIGABRT\), enviada por el proceso \d+)" THREAD_AND_STACK},
        // A fault of the processor names the address and the instruction, which heads the stack.
        FaultCase{"null_write_in_thread",
                  [] {
                    std::thread([] {
                      volatile int* nowhere = nullptr;
                      *nowhere = 1;
                    }).join();
                  },
                  R"(\[ERROR GRAVE\] señal fatal recibida:\nsignal: 11 \(SIGSEGV\), en la dirección 0x0, )"
                  R"(instrucción 0x[0-9a-f]+ \()" HERE R"(\)\nhilo: \d+ ".*"\npila:\n  #0 )" HERE
                  R"( \[0x[0-9a-f]+\](\n  #\d+ \S+ \[0x[0-9a-f]+\])*\n)"},
        FaultCase{
            "bus_signal_in_thread", [] { std::thread([] { ::raise(SIGBUS); }).join(); },
            R"(\[ERROR GRAVE\] señal fatal recibida:\nsignal: 7 \(SIGBUS\), enviada por el proceso \d+)" THREAD_AND_STACK}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// Kept outside the death-test macro, which would put every call on the macro's own line.
// g++ reports the column of the call's opening parenthesis.
constexpr int kFaultLine = __LINE__ + 1;
[[noreturn]] void fault_at_known_place() { diag::fault("boom"); }
constexpr int kFaultColumn = sizeof("[[noreturn]] void fault_at_known_place() { diag::fault");

TEST(FaultLocation, NamesTheCallersLineAndColumn) {
  std::string dir = fixtures::binary_dir() + "/test-tmp/fault-hook-location";
  EXPECT_EXIT(
      {
        fs::remove_all(dir);
        diag::init_log(dir);
        diag::install_fault_hook();
        fault_at_known_place();
      },
      ended_abnormally, "");
  std::string record = last_record(read_file(dir + "/brivonclips.log"));
  EXPECT_NE(record.find("fault_hook_test.cpp:" + std::to_string(kFaultLine) + ":" +
                        std::to_string(kFaultColumn) + ":\nboom\n"),
            std::string::npos)
      << record;
}

}  // namespace
