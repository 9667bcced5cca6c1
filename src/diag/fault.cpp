// The fault hook. Every fault (diag::fault, std::terminate, a fatal signal) in any thread
// writes one "[ERROR GRAVE] " record, runs the handler that was there before, and ends the
// process at once without exit handlers. The record of an uncaught exception or a fatal
// signal says what it can of where it happened: the exception's type and text, the signal's
// address and instruction, the thread's name and a short call stack.
#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>

#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define BRIVON_HAVE_BACKTRACE 1
#endif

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

std::string hex(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

// "file(symbol+0x10)" or, for a function the file does not export, "file(+0x1234)": the offset
// from the file's load address, which addr2line resolves.
std::string code_place(const void* address) {
  Dl_info info{};
  if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "?";
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::string text = info.dli_fname;
  if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
    text += std::string("(") + info.dli_sname + "+" +
            hex(reinterpret_cast<void*>(at - reinterpret_cast<uintptr_t>(info.dli_saddr))) + ")";
  } else {
    text += "(+" + hex(reinterpret_cast<void*>(at - reinterpret_cast<uintptr_t>(info.dli_fbase))) + ")";
  }
  return text;
}

// The instruction that faulted, from the signal's saved registers.
const void* faulting_instruction(void* context) {
  if (context == nullptr) return nullptr;
  auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  return reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<const void*>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return nullptr;
#endif
}

// ", en la dirección 0x0, instrucción 0x… (file(+0x…))" for a fault the processor raised;
// ", enviada por el proceso N" for a signal someone sent (abort() included).
std::string signal_origin(int sig, const siginfo_t* info, const void* pc) {
  if (info == nullptr) return {};
  if (info->si_code <= 0) return ", enviada por el proceso " + std::to_string(info->si_pid);
  std::string text;
  if (sig == SIGSEGV || sig == SIGBUS) text += ", en la dirección " + hex(info->si_addr);
  if (pc == nullptr && (sig == SIGILL || sig == SIGFPE)) pc = info->si_addr;
  if (pc != nullptr) text += ", instrucción " + hex(pc) + " (" + code_place(pc) + ")";
  return text;
}

std::string thread_line() {
  char name[32] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) name[0] = '\0';
  return "\nhilo: " + std::to_string(this_thread_id()) + " \"" + name + "\"";
}

constexpr int kStackFrames = 16;

// "\npila:\n  #0 …" from the frame holding `start` on (the frames of the hook itself are left
// out), or from the caller of this function's caller when `start` is not among them.
std::string stack_text(const void* start) {
#ifdef BRIVON_HAVE_BACKTRACE
  void* frames[kStackFrames + 8];
  int n = ::backtrace(frames, static_cast<int>(sizeof frames / sizeof frames[0]));
  int first = n > 2 ? 2 : 0;
  for (int i = 0; start != nullptr && i < n; ++i) {
    if (frames[i] == start) {
      first = i;
      break;
    }
  }
  std::string text = "\npila:";
  for (int i = first, shown = 0; i < n && shown < kStackFrames; ++i, ++shown) {
    // Return addresses point after the call; one byte back lies inside it.
    const void* inside = i == first && start != nullptr ? frames[i] : static_cast<char*>(frames[i]) - 1;
    text += "\n  #" + std::to_string(shown) + " " + code_place(inside) + " [" + hex(frames[i]) + "]";
  }
  return text;
#else
  (void)start;
  return {};
#endif
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  Entry entry = enter_fault();
  if (entry == Entry::again_same_thread) die_by_signal(sig);
  if (entry == Entry::other_thread) {
    wait_for_other_fault();
    die_by_signal(sig);
  }
  const void* pc = faulting_instruction(context);
  internal::write_record("[ERROR GRAVE] señal fatal recibida:\n" + signal_text(sig) +
                             signal_origin(sig, info, pc) + thread_line() + stack_text(pc),
                         true);

  const struct sigaction& prev = g_prev_action[sig];
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction) prev.sa_sigaction(sig, info, context);
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
    prev.sa_handler(sig);
  }
  die_by_signal(sig);
}

std::string demangled(const std::type_info* type) {
  if (type == nullptr) return {};
  int status = 0;
  char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string text = status == 0 && name != nullptr ? name : type->name();
  std::free(name);
  return text;
}

// "std::runtime_error: <what>", or "excepción de tipo <type>" for one that is no std::exception.
std::string current_exception_text() {
  std::exception_ptr ep = std::current_exception();
  if (!ep) return {};
  const std::string type = demangled(abi::__cxa_current_exception_type());
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return (type.empty() ? std::string("std::exception") : type) + ": " + e.what();
  } catch (...) {
    return type.empty() ? "excepción de tipo desconocido" : "excepción de tipo " + type;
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
    // An exception that nothing catches ends here before the stack unwinds: the throw is below.
    internal::write_record(record + thread_line() + stack_text(nullptr), true);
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
#ifdef BRIVON_HAVE_BACKTRACE
  // The first backtrace() loads the unwinder: better now than inside a fault.
  void* frame[1];
  (void)::backtrace(frame, 1);
#endif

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
