// Reading desktop entries: the shell's own parser against GLib's GDesktopAppInfo (the one other
// reader on this system), over the same folder of entries shaped like a desktop's: a main group
// with translated names and comments, MIME types and keywords, and two actions.
//
//   build-rel/bench/desktop_entries/bench_desktop_entries
#include <gio/gdesktopappinfo.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QByteArray>
#include <QFile>

#include "client/desktop/external_apps.h"

namespace fs = std::filesystem;

namespace {

// Both benchmarks walk all of these files in one iteration, so a reported time covers 200 files
// while the item rate is per file.
constexpr int kEntries = 200;

// The eight locales add 16 translated lines to the 11 plain ones of the main group; i changes only
// the names.
std::string entryText(int i) {
  std::string text = "[Desktop Entry]\nType=Application\nName=Editor " + std::to_string(i) + "\n";
  for (const char* locale : {"de", "fr", "es", "it", "ja", "pt_BR", "ru", "zh_CN"}) {
    text += std::string("Name[") + locale + "]=Editor " + std::to_string(i) + " " + locale + "\n";
    text += std::string("Comment[") + locale + "]=Edit text files, " + locale + "\n";
  }
  // GLib refuses an entry whose TryExec program cannot be found, so the entry names one that is
  // normally present.
  text += "Comment=Edit text files\nExec=/usr/bin/true --new-window %F\nTryExec=/usr/bin/true\n"
          "Icon=accessories-text-editor\nTerminal=false\nCategories=Utility;TextEditor;\n"
          "MimeType=text/plain;text/x-c;text/x-c++;text/x-python;text/markdown;\n"
          "Keywords=text;editor;code;\nActions=new-window;new-file;\n\n"
          "[Desktop Action new-window]\nName=New Window\nExec=/usr/bin/true --new-window\n\n"
          "[Desktop Action new-file]\nName=New File\nExec=/usr/bin/true --new-file\n";
  return text;
}

// Owns the files on disk from constructor to destructor. The process id in the name keeps two runs
// at the same time apart.
struct Folder {
  fs::path dir = fs::temp_directory_path() / ("varo-bench-entries-" + std::to_string(::getpid()));
  std::vector<std::string> files;
  Folder() {
    fs::create_directories(dir);
    for (int i = 0; i < kEntries; ++i) {
      const auto path = dir / ("editor-" + std::to_string(i) + ".desktop");
      // The temporary stream closes at the end of the statement, so each file is complete before
      // its path is listed.
      std::ofstream(path) << entryText(i);
      files.push_back(path.string());
    }
  }
  ~Folder() { fs::remove_all(dir); }
};

const Folder& folder() {
  // Built on the first call and removed at process exit, so both benchmarks read the same files.
  static const Folder f;
  return f;
}

// Read and parse every file, as the listing does.
void BM_OwnParser(benchmark::State& state) {
  // Fetched ahead of the loop, which keeps writing the files out of the timing.
  const auto& files = folder().files;
  for (auto _ : state) {
    int found = 0;
    for (const auto& path : files) {
      QFile file(QString::fromStdString(path));
      if (!file.open(QIODevice::ReadOnly)) {
        continue;
      }
      const auto entry = client::desktop::parseDesktopEntry(file.readAll());
      found += entry && !entry->exec.isEmpty() ? 1 : 0;
    }
    // Keeps the compiler from dropping the parse as unused work.
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files.size()));
}
BENCHMARK(BM_OwnParser)->Unit(benchmark::kMicrosecond);

void BM_GDesktopAppInfo(benchmark::State& state) {
  const auto& files = folder().files;
  for (auto _ : state) {
    int found = 0;
    for (const auto& path : files) {
      // Opens and reads the file itself, matching the QFile read timed in the other benchmark. The
      // caller owns the returned reference.
      GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
      if (info == nullptr) {
        continue;
      }
      // The command line belongs to info, so it is tested before the unref.
      found += g_app_info_get_commandline(G_APP_INFO(info)) != nullptr ? 1 : 0;
      g_object_unref(info);
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files.size()));
}
BENCHMARK(BM_GDesktopAppInfo)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
