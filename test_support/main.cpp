// Entry point of every test executable: a fixed, quiet environment for the code under test.
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <execinfo.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// The test that runs now, kept where a crash handler can read it without allocating.
char current_test[512] = "(no test running)";

class CurrentTest : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo& info) override {
    const std::string name = std::string(info.test_suite_name()) + "." + info.name();
    std::strncpy(current_test, name.c_str(), sizeof current_test - 1);
  }
  void OnTestEnd(const testing::TestInfo&) override {
    std::strncpy(current_test, "(between tests)", sizeof current_test - 1);
  }
};

const char* signal_name(int signal) {
  switch (signal) {
  case SIGABRT:
    return "SIGABRT";
  case SIGSEGV:
    return "SIGSEGV";
  case SIGBUS:
    return "SIGBUS";
  case SIGFPE:
    return "SIGFPE";
  case SIGILL:
    return "SIGILL";
  default:
    return "(another signal)";
  }
}

void write_text(const char* text) {
  (void)!::write(STDERR_FILENO, text, std::strlen(text));
}

// A test that dies by a signal (an abort, a bad access) says which test it was and where it
// stood, on standard error, which the test command keeps in its log; then it dies as it would
// have, so a core is still written where the system writes one.
void on_fatal_signal(int signal) {
  write_text("\n*** fatal signal ");
  write_text(signal_name(signal));
  write_text(" in ");
  write_text(current_test);
  write_text("; the stack:\n");
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
  std::signal(signal, SIG_DFL);
  ::raise(signal);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

} // namespace

int main(int argc, char** argv) {
  // Log lines asserted by tests carry no colour codes; grpc's default poller can stall exit.
  setenv("NO_COLOR", "1", 0);
  setenv("GRPC_POLL_STRATEGY", "poll", 0);
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new CurrentTest);
  // The sanitizers report fatal signals themselves (with handle_abort for aborts).
  if (!kSanitized) {
    // Loaded before any crash: backtrace() may allocate on its first call.
    void* warm[1];
    (void)::backtrace(warm, 1);
    for (int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
      std::signal(signal, on_fatal_signal);
    }
  }
  return RUN_ALL_TESTS();
}
