// The JavaScript engine keeps its strings in a garbage-collected heap of its own mapping, which
// LeakSanitizer does not read, so every string the highlighter's bundle made looks leaked at
// exit. Leaks are checked for this program's C++ objects by the chat's other test programs,
// which share the code around the engine except the engine itself.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}
