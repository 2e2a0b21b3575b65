// The bindings over the engine's C interface.
//
// Scratch memory is local to each operation (records on the stack, buffers in locals), so nothing
// is shared between operations. What outlives an operation is kept here: the native copies of key
// event texts, the callbacks installed on each terminal with their enquiry reply buffers, and the
// process-wide PNG decoder.
#pragma once

#include <memory>
#include <set>
#include <unordered_map>

#include "vtbind/src/bindings/ghostty_bindings.h"
#include "vtbind/src/ffi/api.h"

namespace vtbind {

// Carries out the operations through a table of C functions and owns the memory that the engine
// may still use after a call has returned. Handlers are kept per terminal: a setter stores the C++
// function, an entry point is registered for its option, and the engine reaches the handler
// through it while it processes input. Key texts are kept per event in the same manner. Both maps
// are keyed by native address, so their entries must go when the native object goes, or a later
// object at the same address would meet old data.
class NativeBindings : public GhosttyBindings {
public:
  // The table is held by value, so the argument may be a temporary, as the default is. Passing
  // another table exercises this class over different C functions.
  explicit NativeBindings(const ffi::Api& api = ffi::Api{});
  // Destroying the members releases the stored handlers, reply buffers and key texts. No terminal
  // or key event that still refers to them may be used afterwards.
  ~NativeBindings() override;
  // The engine may hold addresses of buffers owned here, and those buffers have a single owner, so
  // a copy could not take them over.
  NativeBindings(const NativeBindings&) = delete;
  NativeBindings& operator=(const NativeBindings&) = delete;

  // ---- terminal ----
  Answer<Handle> terminalNew(std::uint16_t cols, std::uint16_t rows,
                             std::uint64_t maxScrollback) override;
  // Handlers are dropped by terminalDisposeCallbacks, which belongs before this call. The
  // allocator may give a freed address to a new terminal, and an entry left in callbacks_ would
  // then be taken for that terminal's own.
  void terminalFree(Handle terminal) override;
  // The native call can re-enter this object: an entry point runs a stored handler before the
  // write has returned. The terminal's entry in callbacks_ must therefore stay in place for the
  // whole call.
  void terminalVtWrite(Handle terminal, std::span<const std::uint8_t> bytes) override;
  Result terminalResize(Handle terminal, std::uint16_t cols, std::uint16_t rows,
                        std::uint32_t cellWidth, std::uint32_t cellHeight) override;
  void terminalScrollViewport(Handle terminal, TerminalScrollViewportTag tag,
                              std::int64_t value) override;
  Answer<bool> terminalModeGet(Handle terminal, std::uint16_t mode) override;
  Result terminalModeSet(Handle terminal, std::uint16_t mode, bool enabled) override;
  Result terminalSetColorForeground(Handle terminal, std::optional<RgbColor> color) override;
  Result terminalSetColorBackground(Handle terminal, std::optional<RgbColor> color) override;
  // Resetting the cursor colour is done with an empty optional; terminalGetColor is the way to
  // read it back.
  Result terminalSetColorCursor(Handle terminal, std::optional<RgbColor> color) override;
  // Entries 0 to 255; fewer than 256 throws std::out_of_range before any native call.
  Result terminalSetColorPalette(Handle terminal, std::span<const RgbColor> palette) override;
  Result terminalSetDefaultCursorBlink(Handle terminal, std::optional<bool> blink) override;
  Result terminalSetGlyphProtocol(Handle terminal, bool enabled) override;
  Result terminalSetI32(Handle terminal, TerminalOption option, std::int32_t value) override;
  Result terminalSetApcSize(Handle terminal, std::size_t bytes) override;
  Result terminalSetU64(Handle terminal, TerminalOption option, std::uint64_t value) override;
  Answer<RgbColor> terminalGetColor(Handle terminal, TerminalData data) override;
  Answer<Scrollbar> terminalGetScrollbar(Handle terminal) override;
  Answer<std::uint64_t> terminalGetSize(Handle terminal, TerminalData data) override;
  Answer<TerminalScreen> terminalGetActiveScreen(Handle terminal) override;
  // The text comes back as an owned std::string, so it stays valid when the terminal later changes
  // or is freed.
  Answer<std::string> terminalGetString(Handle terminal, TerminalData data) override;
  Answer<bool> terminalGetBool(Handle terminal, TerminalData data) override;

  // ---- callbacks ----
  void terminalSetOnWritePty(Handle terminal, WritePtyHandler handler) override;
  // The handler is taken by value and kept in the terminal's entry. Whatever it captures lives
  // until it is replaced or the callbacks are dropped.
  void terminalSetOnBell(Handle terminal, NotifyHandler handler) override;
  void terminalSetOnTitleChanged(Handle terminal, NotifyHandler handler) override;
  void terminalSetOnPwdChanged(Handle terminal, NotifyHandler handler) override;
  // An empty handler removes the enquiry callback.
  void terminalSetOnEnquiry(Handle terminal, EnquiryHandler handler) override;
  // The stored function's return value is the answer to the engine. An exception must not leave
  // it, because C frames lie between the handler and the C++ caller.
  void terminalSetOnColorScheme(Handle terminal, ColorSchemeHandler handler) override;
  void terminalSetOnSize(Handle terminal, SizeHandler handler) override;
  void terminalSetOnDeviceAttributes(Handle terminal, DeviceAttributesHandler handler) override;
  // Releases the handlers together with the enquiry reply buffer, so it must not run from inside
  // one of this terminal's own handlers, which would destroy the function being executed.
  void terminalDisposeCallbacks(Handle terminal) override;
  // There is one decoder member, so a later call replaces the decoder for all terminals.
  void sysSetPngDecoder(PngDecoder decoder) override;

  // ---- kitty graphics ----
  Handle kittyGraphicsGet(Handle terminal) override;
  Answer<Handle> kittyGraphicsPlacementIteratorNew() override;
  Result kittyGraphicsGetPlacements(Handle graphics, Handle iterator) override;
  bool kittyGraphicsPlacementNext(Handle iterator) override;
  Answer<PlacementValues> kittyGraphicsPlacementGet(Handle iterator) override;
  // Combines three objects: the placement at which the iterator stands, its image and the
  // terminal. All three must still be alive.
  Answer<RenderInfo> kittyGraphicsPlacementRenderInfo(Handle iterator, Handle image,
                                                      Handle terminal) override;
  void kittyGraphicsPlacementIteratorFree(Handle iterator) override;
  Handle kittyGraphicsImage(Handle graphics, std::uint32_t imageId) override;
  Answer<std::uint32_t> kittyGraphicsImageGetId(Handle image) override;
  Answer<std::uint32_t> kittyGraphicsImageGetWidth(Handle image) override;
  Answer<std::uint32_t> kittyGraphicsImageGetHeight(Handle image) override;
  Answer<std::uint32_t> kittyGraphicsImageGetFormat(Handle image) override;
  Answer<std::uint32_t> kittyGraphicsImageGetCompression(Handle image) override;
  // The pixels are copied into a vector, so the caller may keep them after the image has gone. For
  // a large image that copy is the main cost.
  Answer<Bytes> kittyGraphicsImageGetPixelData(Handle image) override;

  // ---- render state ----
  Answer<Handle> renderStateNew() override;
  void renderStateFree(Handle state) override;
  // Both handles must be live. The row iterator and row cells are set up again after an update and
  // before they are read.
  Result renderStateUpdate(Handle state, Handle terminal) override;
  Answer<RenderStateDirty> renderStateGetDirty(Handle state) override;
  Result renderStateSetDirty(Handle state, RenderStateDirty value) override;
  Answer<std::uint16_t> renderStateGetCols(Handle state) override;
  Answer<std::uint16_t> renderStateGetRows(Handle state) override;
  Answer<bool> renderStateGetCursorInViewport(Handle state) override;
  Answer<bool> renderStateGetCursorVisible(Handle state) override;
  Answer<bool> renderStateGetCursorBlinking(Handle state) override;
  Answer<bool> renderStateGetCursorPasswordInput(Handle state) override;
  Answer<bool> renderStateGetCursorViewportWideTail(Handle state) override;
  Answer<std::uint16_t> renderStateGetCursorViewportX(Handle state) override;
  Answer<std::uint16_t> renderStateGetCursorViewportY(Handle state) override;
  Answer<RenderStateCursorVisualStyle> renderStateGetCursorVisualStyle(Handle state) override;
  Answer<TerminalColors> renderStateGetColors(Handle state) override;
  Answer<Handle> rowIteratorNew() override;
  void rowIteratorFree(Handle iterator) override;
  Result rowIteratorInit(Handle iterator, Handle state) override;
  bool rowIteratorNext(Handle iterator) override;
  Answer<bool> rowIteratorGetDirty(Handle iterator) override;
  Result rowIteratorSetDirty(Handle iterator, bool value) override;
  Answer<Handle> rowCellsNew() override;
  void rowCellsFree(Handle cells) override;
  // The second argument is the row iterator, not the render state. Both are plain integers, so
  // passing the wrong one compiles.
  Result rowCellsInit(Handle cells, Handle iterator) override;
  bool rowCellsNext(Handle cells) override;
  Answer<std::uint64_t> rowCellsGetRawCell(Handle cells) override;
  Answer<std::uint32_t> rowCellsGetGraphemeLen(Handle cells) override;
  Answer<std::vector<std::uint32_t>> rowCellsGetGraphemes(Handle cells,
                                                          std::int64_t count) override;
  Answer<Style> rowCellsGetStyle(Handle cells) override;
  Answer<bool> rowCellsGetHasStyling(Handle cells) override;
  Answer<bool> rowCellsGetSelected(Handle cells) override;
  Answer<std::uint32_t> rowCellsGetBgColorArgb(Handle cells) override;
  Answer<std::uint16_t> cellGetStyleId(std::uint64_t cell) override;
  Answer<std::uint32_t> cellGetCodepoint(std::uint64_t cell) override;
  Answer<CellWide> cellGetWide(std::uint64_t cell) override;

  // ---- grid references and selections ----
  Answer<RawGridRef> terminalGridRef(Handle terminal, PointTag tag, Position position) override;
  // Works on a reference obtained from terminalGridRef and answers the cell as a value, which
  // cellGetCodepoint and its neighbours then take apart.
  Answer<std::uint64_t> gridRefCell(const RawGridRef& ref) override;
  Answer<std::uint64_t> gridRefRow(const RawGridRef& ref) override;
  Answer<bool> rowGetWrap(std::uint64_t row) override;
  Answer<Style> gridRefStyle(const RawGridRef& ref) override;
  Answer<std::vector<std::uint32_t>> gridRefGraphemes(const RawGridRef& ref) override;
  Answer<std::string> gridRefHyperlinkUri(const RawGridRef& ref) override;
  Answer<std::optional<RawSelection>> terminalGetSelection(Handle terminal) override;
  // An empty optional clears the selection. The references inside a given one must belong to this
  // terminal; Terminal checks that with requireOwn.
  Result terminalSetSelection(Handle terminal, std::optional<RawSelection> selection) override;
  Answer<bool> terminalSelectionEqual(Handle terminal, const RawSelection& a,
                                      const RawSelection& b) override;
  Answer<std::optional<RawSelection>> terminalSelectionAdjust(Handle terminal,
                                                              const RawSelection& selection,
                                                              SelectionAdjust adjust) override;
  Answer<std::optional<RawSelection>> terminalSelectAll(Handle terminal) override;
  // Trim and unwrap are neighbouring bools, so a swapped pair compiles without a word.
  Answer<std::string> terminalSelectionFormat(Handle terminal, FormatterFormat format,
                                              const RawSelection& selection, bool trim,
                                              bool unwrap) override;

  // ---- formatter ----
  Answer<Handle> formatterTerminalNew(Handle terminal, FormatterFormat format,
                                      const FormatterExtra& extra, bool trim, bool unwrap) override;
  // May be called repeatedly on one formatter, and answers an owned string each time.
  Answer<std::string> formatterFormat(Handle formatter) override;
  void formatterFree(Handle formatter) override;

  // ---- selection gestures ----
  Answer<Handle> selectionGestureNew() override;
  void selectionGestureFree(Handle gesture, Handle terminal) override;
  void selectionGestureReset(Handle gesture, Handle terminal) override;
  // The second and third handles are the terminal and the event, in that order. An empty optional
  // with a successful Result means the event led to no selection.
  Answer<std::optional<RawSelection>> selectionGestureEvent(Handle gesture, Handle terminal,
                                                            Handle event) override;
  Answer<Handle> selectionGestureEventNew(SelectionGestureEventType type) override;
  void selectionGestureEventFree(Handle event) override;
  Result selectionGestureEventSetRef(Handle event, const RawGridRef& ref) override;
  Result selectionGestureEventSetPosition(Handle event, double x, double y) override;
  Result selectionGestureEventSetRectangle(Handle event, bool rectangle) override;
  Result selectionGestureEventSetGeometry(Handle event, std::int64_t columns,
                                          std::int64_t cellWidth, double third,
                                          std::int64_t gridHeight) override;
  // Takes a grid Position, whereas selectionGestureEventSetPosition takes two doubles; the two are
  // separate details of one event.
  Result selectionGestureEventSetViewport(Handle event, Position viewport) override;
  Result selectionGestureEventSetTimeNs(Handle event, std::uint64_t ns) override;
  Result selectionGestureEventSetRepeatIntervalNs(Handle event, std::uint64_t ns) override;
  Result selectionGestureEventSetRepeatDistance(Handle event, double distance) override;
  Result selectionGestureEventSetBehaviors(Handle event,
                                           const SelectionGestureBehaviors& b) override;
  // Takes back one option and leaves the event alive, so an event can be reused without the
  // details of its last use.
  Result selectionGestureEventClear(Handle event, SelectionGestureEventOption option) override;

  // ---- key encoding ----
  Answer<Handle> keyEncoderNew() override;
  void keyEncoderFree(Handle encoder) override;
  void keyEncoderSetOptFromTerminal(Handle encoder, Handle terminal) override;
  Answer<std::string> keyEncoderEncode(Handle encoder, Handle event) override;
  Answer<Handle> keyEventNew() override;
  // The text copy in keyTexts_ has to last as long as the event may point to it, and must not stay
  // behind, since a new event may get the same address.
  void keyEventFree(Handle event) override;
  void keyEventSetKey(Handle event, Key key) override;
  void keyEventSetAction(Handle event, KeyAction action) override;
  void keyEventSetMods(Handle event, std::uint16_t mods) override;
  void keyEventSetConsumedMods(Handle event, std::uint16_t mods) override;
  void keyEventSetUnshiftedCodepoint(Handle event, std::uint32_t codepoint) override;
  void keyEventSetComposing(Handle event, bool composing) override;
  // The view is borrowed from the caller, but the engine goes on reading the text after this
  // returns, so a copy is kept under the event's handle. Setting a new text replaces that copy,
  // and the event must then no longer point to the old one. Lengths count bytes, not characters:
  // "é" is 2.
  void keyEventSetUtf8(Handle event, std::optional<std::string_view> text) override;

  // ---- mouse, focus, paste, size reports ----
  Answer<Handle> mouseEncoderNew() override;
  void mouseEncoderFree(Handle encoder) override;
  void mouseEncoderSetOptFromTerminal(Handle encoder, Handle terminal) override;
  void mouseEncoderSetSize(Handle encoder, const MouseEncoderSize& size) override;
  Answer<std::string> mouseEncoderEncode(Handle encoder, Handle event) override;
  Answer<Handle> mouseEventNew() override;
  void mouseEventFree(Handle event) override;
  void mouseEventSetAction(Handle event, MouseAction action) override;
  void mouseEventSetButton(Handle event, MouseButton button) override;
  void mouseEventSetMods(Handle event, std::uint16_t mods) override;
  void mouseEventSetPosition(Handle event, float x, float y) override;
  Answer<std::string> focusEncode(FocusEvent event) override;
  // Answers bytes where the other encoders answer a string, so the result can go to the program as
  // it is.
  Answer<Bytes> pasteEncode(std::string_view text, bool bracketed) override;
  Answer<std::string> sizeReportEncode(SizeReportStyle style, std::uint16_t rows,
                                       std::uint16_t cols, std::uint32_t cellWidth,
                                       std::uint32_t cellHeight) override;

  // What is registered for a terminal's callbacks, for inspection: the options with an installed
  // entry point, and the enquiry reply buffer (empty span when none).
  [[nodiscard]] std::vector<TerminalOption> installedCallbacks(Handle terminal) const;
  // A view into the terminal's entry, not a copy: it ends with the next enquiry reply or when the
  // callbacks are dropped.
  [[nodiscard]] std::span<const std::uint8_t> enquiryReply(Handle terminal) const;
  // Looks the event up without creating an entry, which operator[] would do.
  [[nodiscard]] bool hasKeyEventText(Handle event) const { return keyTexts_.contains(event); }

  // Per terminal: the installed handlers by option, and the current enquiry reply.
  struct TerminalCallbacks {
    // Records which options have an entry point registered with the engine; installedCallbacks
    // reports from this rather than from the handlers.
    std::set<TerminalOption> installed;
    // Receives its bytes as an owned vector, so it may keep them or send them later.
    WritePtyHandler writePty;
    NotifyHandler bell;
    NotifyHandler titleChanged;
    NotifyHandler pwdChanged;
    // Returns a temporary buffer that would end with the callback. The reply is therefore moved to
    // storage that stays in place while the engine reads it.
    EnquiryHandler enquiry;
    ColorSchemeHandler colorScheme;
    SizeHandler size;
    DeviceAttributesHandler deviceAttributes;
    // On the heap, so the bytes keep their address. They must live until the engine has finished
    // with the reply, and are replaced by the next one.
    std::unique_ptr<std::uint8_t[]> replyData;
    // Pointer and length of the reply in the engine's own form. It must change together with
    // replyData: a reply of 5 bytes has length 5, and null with 0 stands for no reply yet.
    GhosttyString replyRecord{nullptr, 0};
  };

private:
  // The reference points into callbacks_. Adding other terminals does not disturb it, but erasing
  // this terminal's entry ends it.
  TerminalCallbacks& callbacksOf(Handle terminal);
  // An untyped pointer lets one function register callbacks of different signatures. The compiler
  // cannot check the match, so the caller must pair each option with an entry point of exactly the
  // signature the engine expects for it.
  void install(Handle terminal, TerminalOption option, const void* entryPoint);

  ffi::Api api_;
  // By key event handle. The arrays store no length, so the length has to be handed to the engine
  // along with the pointer.
  std::unordered_map<Handle, std::unique_ptr<char[]>> keyTexts_;
  // An unordered_map keeps its elements in place when it grows, so a reference or address taken
  // from one entry survives the arrival of more terminals.
  std::unordered_map<Handle, TerminalCallbacks> callbacks_;
  // Empty until one is set, and an empty std::function throws when called, so it has to be tested
  // before use.
  PngDecoder pngDecoder_;
};

} // namespace vtbind
