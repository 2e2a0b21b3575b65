// Qt Quick 6.4 keeps the texture of a picture its image loader decoded (a resource PNG of a list
// delegate, say) in its shared pixmap cache past the engine's end, where LeakSanitizer reports
// it; the stacks pass through QQuickPixmap::load or, for its texture, textureForFactory. Our own
// image code (tinting, greying, providers) is checked by the unit tests, which load no pictures
// through Qt Quick. Qt's libraries keep no frame pointers: only the slow unwinder sees that frame.
// It costs per frame it walks, on every allocation (with 30 frames, the default, over half of a
// view test's time): those frames are the fourth to sixth of their allocation's stack (with
// three, six view tests report the leak), so ten are kept.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:QQuickPixmap::load\nleak:QSGRenderContext::textureForFactory\n";
}
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0:malloc_context_size=10";
}
