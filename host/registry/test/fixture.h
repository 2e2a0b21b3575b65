/*
 * Gives each install test its own home folder and runtime, plus helpers to run a task to its end
 * and to look at the files it left. The constructor sets VARO_HOME for the whole process, so it
 * must run before any install call, and two such tests cannot share a process at the same time.
 */
#pragma once
// A fresh data folder (VARO_HOME) and a runtime per test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "registry/install.h"
#include "rt/runtime.h"
#include "support.h"

namespace registry::test {

class InstallFixture : public ::testing::Test {
protected:
  InstallFixture() {
    home_ = tmp_.path() / "home";
    ::setenv("VARO_HOME", home_.c_str(), 1);
  }

  template <class T> T run(rt::Task<T> task) { return runtime_.block_on(std::move(task)); }

  std::filesystem::path agents() const { return home_ / "agents"; }

  static registry::Agent agent(const std::string& id) {
    registry::Agent a;
    a.id = id;
    a.name = "Agent " + id;
    a.version = "1.2.3";
    a.description = "test agent";
    return a;
  }

  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A file that cannot be opened reads as an empty string, so absent and empty look the same.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Names directly inside a folder, sorted.
  static std::vector<std::string> listing(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code form, a missing folder gives an empty list instead of an exception.
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir tmp_;
  std::filesystem::path home_;
  rt::Runtime runtime_;
};

} // namespace registry::test
