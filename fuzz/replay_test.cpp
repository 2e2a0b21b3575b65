// Runs the fuzz target over its seed corpus and the engine's captured streams, so that CI
// replays them with the regular compiler.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

TEST(FuzzReplay, VtParserCorpus) {
  int files = 0;
  for (const char* dir : {VT_FUZZ_CORPUS, VT_CAPTURED_CORPUS}) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::string data(std::istreambuf_iterator<char>(in), {});
      SCOPED_TRACE(entry.path().string());
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
      ++files;
    }
  }
  EXPECT_GT(files, 10);
}

} // namespace
