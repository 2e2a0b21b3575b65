// Runs the demo agent on standard input and output; log lines go to standard error.
#include <cstdio>

#include "demo_agent/demo_agent.h"
#include "rt/runtime.h"

int main() {
  rt::Runtime runtime;
  auto result = runtime.block_on(demo_agent::run_stdio());
  if (!result) {
    std::fprintf(stderr, "failed to run demo agent: %s\n", result.error().to_string().c_str());
    return 1;
  }
  return 0;
}
