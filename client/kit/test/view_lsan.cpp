// Qt Quick 6.4 keeps the texture of a picture its image loader decoded (a resource PNG of a list
// delegate, say) in its shared pixmap cache past the engine's end, where LeakSanitizer reports
// it; the stacks all pass through QQuickPixmap::load. Our own image code (tinting, greying,
// providers) is checked by the unit tests, which load no pictures through Qt Quick.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:QQuickPixmap::load\n";
}
