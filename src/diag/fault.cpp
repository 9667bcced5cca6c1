// The fault hook. Every fault (diag::fault, std::terminate, a fatal signal) in any thread
// writes one "[ERROR GRAVE] " record, runs the handler that was there before, and ends the
// process at once without exit handlers.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "diag/log.h"
#include "diag/log_internal.h"

namespace diag {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

std::atomic<bool> g_installed{false};
// Thread id of the first thread that faulted (0: none yet).
std::atomic<long> g_faulting_thread{0};
std::terminate_handler g_prev_terminate = nullptr;
struct sigaction g_prev_action[NSIG];

alignas(16) char g_alt_stack[64 * 1024];

long this_thread_id() { return static_cast<long>(::syscall(SYS_gettid)); }

enum class Entry { first, again_same_thread, other_thread };

Entry enter_fault() {
  long expected = 0;
  long me = this_thread_id();
  if (g_faulting_thread.compare_exchange_strong(expected, me)) return Entry::first;
  return expected == me ? Entry::again_same_thread : Entry::other_thread;
}

[[noreturn]] void die_by_signal(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

// Another thread is already writing its fault record and will end the process; give it time.
void wait_for_other_fault() {
  for (int i = 0; i < 400; ++i) ::usleep(5000);
}

std::string signal_text(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  std::string text = "signal: " + std::to_string(sig);
  if (abbrev) text += std::string(" (SIG") + abbrev + ")";
  return text;
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  Entry entry = enter_fault();
  if (entry == Entry::again_same_thread) die_by_signal(sig);
  if (entry == Entry::other_thread) {
    wait_for_other_fault();
    die_by_signal(sig);
  }
  internal::write_record("[ERROR GRAVE] señal fatal recibida:\n" + signal_text(sig), true);

  const struct sigaction& prev = g_prev_action[sig];
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction) prev.sa_sigaction(sig, info, context);
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
    prev.sa_handler(sig);
  }
  die_by_signal(sig);
}

std::string current_exception_text() {
  std::exception_ptr ep = std::current_exception();
  if (!ep) return {};
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "excepción de tipo desconocido";
  }
}

void on_terminate() {
  Entry entry = enter_fault();
  if (entry == Entry::other_thread) {
    wait_for_other_fault();
    die_by_signal(SIGABRT);
  }
  if (entry == Entry::first) {
    std::string record;
    if (std::current_exception()) {
      std::string text = current_exception_text();
      record = "[ERROR GRAVE] terminación por excepción no capturada";
      if (!text.empty()) record += ":\n" + text;
    } else {
      record = "[ERROR GRAVE] terminación sin excepción activa (std::terminate)";
    }
    internal::write_record(record, true);
  }
  // The previous handler (by default libstdc++'s report on stderr) usually aborts; our
  // SIGABRT handler then sees the same thread and goes straight to the default action.
  if (g_prev_terminate && entry == Entry::first) g_prev_terminate();
  die_by_signal(SIGABRT);
}

}  // namespace

void install_fault_hook() {
  if (g_installed.exchange(true)) return;
  g_prev_terminate = std::set_terminate(on_terminate);

  // A stack overflow on the installing (main) thread can still be reported.
  stack_t ss{};
  ss.ss_sp = g_alt_stack;
  ss.ss_size = sizeof g_alt_stack;
  ::sigaltstack(&ss, nullptr);

  for (int sig : kFatalSignals) {
    struct sigaction act {};
    act.sa_sigaction = on_fatal_signal;
    act.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&act.sa_mask);
    ::sigaction(sig, &act, &g_prev_action[sig]);
  }
}

[[noreturn]] void fault(std::string_view message, std::source_location where) {
  std::string description = "fallo interno en ";
  description += where.file_name();
  description += ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
  if (!message.empty()) {
    description += ":\n";
    description += message;
  }
  Entry entry = enter_fault();
  if (entry == Entry::other_thread) {
    wait_for_other_fault();
    die_by_signal(SIGABRT);
  }
  if (entry == Entry::first && g_installed.load())
    internal::write_record("[ERROR GRAVE] " + description, true);
  if (entry == Entry::first) {
    // The standard report, as it would appear without the hook.
    std::string report = "BrivonClips: " + description + "\n";
    (void)!::write(STDERR_FILENO, report.data(), report.size());
  }
  die_by_signal(SIGABRT);
}

}  // namespace diag
