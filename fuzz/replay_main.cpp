// Replays a fuzz target's corpus with the project's own compiler: each file once through the
// target's entry point, so CI keeps every input the fuzzers ever found fixed.
//
// Built once per target, with FUZZ_NAME (the target's name, a test name) and FUZZ_CORPORA (its
// corpus folders, separated by '|') defined.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

TEST(FuzzReplay, FUZZ_NAME) {
  int files = 0;
  std::string_view dirs = FUZZ_CORPORA;
  while (!dirs.empty()) {
    const auto bar = dirs.find('|');
    const fs::path dir(dirs.substr(0, bar));
    dirs = bar == std::string_view::npos ? std::string_view() : dirs.substr(bar + 1);
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (!entry.is_regular_file())
        continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::string data(std::istreambuf_iterator<char>(in), {});
      SCOPED_TRACE(entry.path().string());
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
      ++files;
    }
  }
  // A missing or emptied corpus would otherwise pass without testing anything.
  EXPECT_GE(files, 3);
}

} // namespace
