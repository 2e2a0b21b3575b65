// The bindings over the engine's C interface: every operation, each named after the C call it
// wraps. Handles are native addresses held in integers (0 is none). Operations never throw for a
// failed native call: they answer the pair (Result, value), a Result alone, or a value alone where
// the call cannot fail; the object layer passes them through `check`. They do throw for a result
// code outside the Result table, for an unknown enumeration number and for malformed UTF-8.
//
// The one seam is the C function table (`ffi::Api`): a test builds NativeBindings over a table
// with some entries swapped and puts it in place for a scope (BindingsOverride), to stand in for
// a native side that fails or to count calls:
//
//   ffi::Api api;
//   api.ghostty_terminal_vt_write = &counting_write;
//   NativeBindings fake(api);
//   BindingsOverride scope(fake);
//
// Scratch memory is local to each operation (records on the stack, buffers in locals), so nothing
// is shared between operations. What outlives an operation is kept here: the native copies of key
// event texts, the callbacks installed on each terminal with their enquiry reply buffers, and the
// process-wide PNG decoder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vtbind/bindings/result.h"
#include "vtbind/bindings/types/color.h"
#include "vtbind/bindings/types/formatter_extra.h"
#include "vtbind/bindings/types/input_types.h"
#include "vtbind/bindings/types/kitty_types.h"
#include "vtbind/bindings/types/position.h"
#include "vtbind/bindings/types/render_types.h"
#include "vtbind/bindings/types/selection_types.h"
#include "vtbind/bindings/types/style.h"
#include "vtbind/bindings/types/terminal_types.h"

#include "vtbind/ffi/api.h"

namespace vtbind {

using Handle = std::uint64_t;
using Bytes = std::vector<std::uint8_t>;

using WritePtyHandler = std::function<void(Bytes)>;
using NotifyHandler = std::function<void()>;
using EnquiryHandler = std::function<Bytes()>;
using ColorSchemeHandler = std::function<ColorScheme()>;
using SizeHandler = std::function<TerminalSizeInfo()>;
using DeviceAttributesHandler = std::function<DeviceAttributesResponse()>;
// PNG file bytes to RGBA pixels, or none when they cannot be decoded.
using PngDecoder = std::function<std::optional<DecodedImage>(std::span<const std::uint8_t>)>;

class NativeBindings {
public:
  explicit NativeBindings(const ffi::Api& api = ffi::Api{});
  ~NativeBindings();
  NativeBindings(const NativeBindings&) = delete;
  NativeBindings& operator=(const NativeBindings&) = delete;

  // ---- terminal ----
  Answer<Handle> terminalNew(std::uint16_t cols, std::uint16_t rows, std::uint64_t maxScrollback);
  void terminalFree(Handle terminal);
  void terminalVtWrite(Handle terminal, std::span<const std::uint8_t> bytes);
  Result terminalResize(Handle terminal, std::uint16_t cols, std::uint16_t rows,
                        std::uint32_t cellWidth, std::uint32_t cellHeight);
  void terminalScrollViewport(Handle terminal, TerminalScrollViewportTag tag, std::int64_t value);
  Answer<bool> terminalModeGet(Handle terminal, std::uint16_t mode);
  Result terminalModeSet(Handle terminal, std::uint16_t mode, bool enabled);
  Result terminalSetColorForeground(Handle terminal, std::optional<RgbColor> color);
  Result terminalSetColorBackground(Handle terminal, std::optional<RgbColor> color);
  Result terminalSetColorCursor(Handle terminal, std::optional<RgbColor> color);
  // Entries 0 to 255; fewer than 256 throws std::out_of_range before any native call.
  Result terminalSetColorPalette(Handle terminal, std::span<const RgbColor> palette);
  Result terminalSetDefaultCursorBlink(Handle terminal, std::optional<bool> blink);
  Result terminalSetGlyphProtocol(Handle terminal, bool enabled);
  Result terminalSetI32(Handle terminal, TerminalOption option, std::int32_t value);
  Result terminalSetApcSize(Handle terminal, std::size_t bytes);
  Result terminalSetU64(Handle terminal, TerminalOption option, std::uint64_t value);
  Answer<RgbColor> terminalGetColor(Handle terminal, TerminalData data);
  Answer<Scrollbar> terminalGetScrollbar(Handle terminal);
  Answer<std::uint64_t> terminalGetSize(Handle terminal, TerminalData data);
  Answer<TerminalScreen> terminalGetActiveScreen(Handle terminal);
  Answer<std::string> terminalGetString(Handle terminal, TerminalData data);
  Answer<bool> terminalGetBool(Handle terminal, TerminalData data);

  // ---- callbacks ----
  void terminalSetOnWritePty(Handle terminal, WritePtyHandler handler);
  void terminalSetOnBell(Handle terminal, NotifyHandler handler);
  void terminalSetOnTitleChanged(Handle terminal, NotifyHandler handler);
  void terminalSetOnPwdChanged(Handle terminal, NotifyHandler handler);
  // An empty handler removes the enquiry callback.
  void terminalSetOnEnquiry(Handle terminal, EnquiryHandler handler);
  void terminalSetOnColorScheme(Handle terminal, ColorSchemeHandler handler);
  void terminalSetOnSize(Handle terminal, SizeHandler handler);
  void terminalSetOnDeviceAttributes(Handle terminal, DeviceAttributesHandler handler);
  void terminalDisposeCallbacks(Handle terminal);
  void sysSetPngDecoder(PngDecoder decoder);

  // ---- kitty graphics ----
  Handle kittyGraphicsGet(Handle terminal);
  Answer<Handle> kittyGraphicsPlacementIteratorNew();
  Result kittyGraphicsGetPlacements(Handle graphics, Handle iterator);
  bool kittyGraphicsPlacementNext(Handle iterator);
  Answer<PlacementValues> kittyGraphicsPlacementGet(Handle iterator);
  Answer<RenderInfo> kittyGraphicsPlacementRenderInfo(Handle iterator, Handle image,
                                                      Handle terminal);
  void kittyGraphicsPlacementIteratorFree(Handle iterator);
  Handle kittyGraphicsImage(Handle graphics, std::uint32_t imageId);
  Answer<std::uint32_t> kittyGraphicsImageGetId(Handle image);
  Answer<std::uint32_t> kittyGraphicsImageGetWidth(Handle image);
  Answer<std::uint32_t> kittyGraphicsImageGetHeight(Handle image);
  Answer<std::uint32_t> kittyGraphicsImageGetFormat(Handle image);
  Answer<std::uint32_t> kittyGraphicsImageGetCompression(Handle image);
  Answer<Bytes> kittyGraphicsImageGetPixelData(Handle image);

  // ---- render state ----
  Answer<Handle> renderStateNew();
  void renderStateFree(Handle state);
  Result renderStateUpdate(Handle state, Handle terminal);
  Answer<RenderStateDirty> renderStateGetDirty(Handle state);
  Result renderStateSetDirty(Handle state, RenderStateDirty value);
  Answer<std::uint16_t> renderStateGetCols(Handle state);
  Answer<std::uint16_t> renderStateGetRows(Handle state);
  Answer<bool> renderStateGetCursorInViewport(Handle state);
  Answer<bool> renderStateGetCursorVisible(Handle state);
  Answer<bool> renderStateGetCursorBlinking(Handle state);
  Answer<bool> renderStateGetCursorPasswordInput(Handle state);
  Answer<bool> renderStateGetCursorViewportWideTail(Handle state);
  Answer<std::uint16_t> renderStateGetCursorViewportX(Handle state);
  Answer<std::uint16_t> renderStateGetCursorViewportY(Handle state);
  Answer<RenderStateCursorVisualStyle> renderStateGetCursorVisualStyle(Handle state);
  Answer<TerminalColors> renderStateGetColors(Handle state);
  Answer<Handle> rowIteratorNew();
  void rowIteratorFree(Handle iterator);
  Result rowIteratorInit(Handle iterator, Handle state);
  bool rowIteratorNext(Handle iterator);
  Answer<bool> rowIteratorGetDirty(Handle iterator);
  Result rowIteratorSetDirty(Handle iterator, bool value);
  Answer<Handle> rowCellsNew();
  void rowCellsFree(Handle cells);
  Result rowCellsInit(Handle cells, Handle iterator);
  bool rowCellsNext(Handle cells);
  Answer<std::uint64_t> rowCellsGetRawCell(Handle cells);
  Answer<std::uint32_t> rowCellsGetGraphemeLen(Handle cells);
  Answer<std::vector<std::uint32_t>> rowCellsGetGraphemes(Handle cells, std::int64_t count);
  Answer<Style> rowCellsGetStyle(Handle cells);
  Answer<bool> rowCellsGetHasStyling(Handle cells);
  Answer<bool> rowCellsGetSelected(Handle cells);
  Answer<std::uint32_t> rowCellsGetBgColorArgb(Handle cells);
  Answer<std::uint16_t> cellGetStyleId(std::uint64_t cell);
  Answer<std::uint32_t> cellGetCodepoint(std::uint64_t cell);
  Answer<CellWide> cellGetWide(std::uint64_t cell);

  // ---- grid references and selections ----
  Answer<RawGridRef> terminalGridRef(Handle terminal, PointTag tag, Position position);
  Answer<std::uint64_t> gridRefCell(const RawGridRef& ref);
  Answer<std::uint64_t> gridRefRow(const RawGridRef& ref);
  Answer<bool> rowGetWrap(std::uint64_t row);
  Answer<Style> gridRefStyle(const RawGridRef& ref);
  Answer<std::vector<std::uint32_t>> gridRefGraphemes(const RawGridRef& ref);
  Answer<std::string> gridRefHyperlinkUri(const RawGridRef& ref);
  Answer<std::optional<RawSelection>> terminalGetSelection(Handle terminal);
  Result terminalSetSelection(Handle terminal, std::optional<RawSelection> selection);
  Answer<bool> terminalSelectionEqual(Handle terminal, const RawSelection& a,
                                      const RawSelection& b);
  Answer<std::optional<RawSelection>>
  terminalSelectionAdjust(Handle terminal, const RawSelection& selection, SelectionAdjust adjust);
  Answer<std::optional<RawSelection>> terminalSelectAll(Handle terminal);
  Answer<std::string> terminalSelectionFormat(Handle terminal, FormatterFormat format,
                                              const RawSelection& selection, bool trim,
                                              bool unwrap);

  // ---- formatter ----
  Answer<Handle> formatterTerminalNew(Handle terminal, FormatterFormat format,
                                      const FormatterExtra& extra, bool trim, bool unwrap);
  Answer<std::string> formatterFormat(Handle formatter);
  void formatterFree(Handle formatter);

  // ---- selection gestures ----
  Answer<Handle> selectionGestureNew();
  void selectionGestureFree(Handle gesture, Handle terminal);
  void selectionGestureReset(Handle gesture, Handle terminal);
  Answer<std::optional<RawSelection>> selectionGestureEvent(Handle gesture, Handle terminal,
                                                            Handle event);
  Answer<Handle> selectionGestureEventNew(SelectionGestureEventType type);
  void selectionGestureEventFree(Handle event);
  Result selectionGestureEventSetRef(Handle event, const RawGridRef& ref);
  Result selectionGestureEventSetPosition(Handle event, double x, double y);
  Result selectionGestureEventSetRectangle(Handle event, bool rectangle);
  Result selectionGestureEventSetGeometry(Handle event, std::int64_t columns,
                                          std::int64_t cellWidth, double third,
                                          std::int64_t gridHeight);
  Result selectionGestureEventSetViewport(Handle event, Position viewport);
  Result selectionGestureEventSetTimeNs(Handle event, std::uint64_t ns);
  Result selectionGestureEventSetRepeatIntervalNs(Handle event, std::uint64_t ns);
  Result selectionGestureEventSetRepeatDistance(Handle event, double distance);
  Result selectionGestureEventSetBehaviors(Handle event, const SelectionGestureBehaviors& b);
  Result selectionGestureEventClear(Handle event, SelectionGestureEventOption option);

  // ---- key encoding ----
  Answer<Handle> keyEncoderNew();
  void keyEncoderFree(Handle encoder);
  void keyEncoderSetOptFromTerminal(Handle encoder, Handle terminal);
  Answer<std::string> keyEncoderEncode(Handle encoder, Handle event);
  Answer<Handle> keyEventNew();
  void keyEventFree(Handle event);
  void keyEventSetKey(Handle event, Key key);
  void keyEventSetAction(Handle event, KeyAction action);
  void keyEventSetMods(Handle event, std::uint16_t mods);
  void keyEventSetConsumedMods(Handle event, std::uint16_t mods);
  void keyEventSetUnshiftedCodepoint(Handle event, std::uint32_t codepoint);
  void keyEventSetComposing(Handle event, bool composing);
  void keyEventSetUtf8(Handle event, std::optional<std::string_view> text);

  // ---- mouse, focus, paste, size reports ----
  Answer<Handle> mouseEncoderNew();
  void mouseEncoderFree(Handle encoder);
  void mouseEncoderSetOptFromTerminal(Handle encoder, Handle terminal);
  void mouseEncoderSetSize(Handle encoder, const MouseEncoderSize& size);
  Answer<std::string> mouseEncoderEncode(Handle encoder, Handle event);
  Answer<Handle> mouseEventNew();
  void mouseEventFree(Handle event);
  void mouseEventSetAction(Handle event, MouseAction action);
  void mouseEventSetButton(Handle event, MouseButton button);
  void mouseEventSetMods(Handle event, std::uint16_t mods);
  void mouseEventSetPosition(Handle event, float x, float y);
  Answer<std::string> focusEncode(FocusEvent event);
  Answer<Bytes> pasteEncode(std::string_view text, bool bracketed);
  Answer<std::string> sizeReportEncode(SizeReportStyle style, std::uint16_t rows,
                                       std::uint16_t cols, std::uint32_t cellWidth,
                                       std::uint32_t cellHeight);

  // What is registered for a terminal's callbacks, for inspection: the options with an installed
  // entry point, and the enquiry reply buffer (empty span when none).
  [[nodiscard]] std::vector<TerminalOption> installedCallbacks(Handle terminal) const;
  [[nodiscard]] std::span<const std::uint8_t> enquiryReply(Handle terminal) const;
  [[nodiscard]] bool hasKeyEventText(Handle event) const { return keyTexts_.contains(event); }

  // Per terminal: the installed handlers by option, and the current enquiry reply.
  struct TerminalCallbacks {
    std::set<TerminalOption> installed;
    WritePtyHandler writePty;
    NotifyHandler bell;
    NotifyHandler titleChanged;
    NotifyHandler pwdChanged;
    EnquiryHandler enquiry;
    ColorSchemeHandler colorScheme;
    SizeHandler size;
    DeviceAttributesHandler deviceAttributes;
    std::unique_ptr<std::uint8_t[]> replyData;
    GhosttyString replyRecord{nullptr, 0};
  };

private:
  TerminalCallbacks& callbacksOf(Handle terminal);
  void install(Handle terminal, TerminalOption option, const void* entryPoint);

  ffi::Api api_;
  std::unordered_map<Handle, std::unique_ptr<char[]>> keyTexts_;
  std::unordered_map<Handle, TerminalCallbacks> callbacks_;
  PngDecoder pngDecoder_;
};

// The process-wide bindings, made on first use and kept until the process ends. Every binding
// operation, callback and release runs on one thread (the client's UI thread): the first thread
// that asks for the bindings becomes it, and a call from any other thread aborts.
NativeBindings& bindings();

// Checks that the caller is on the bindings' thread; aborts otherwise.
void assertBindingsThread();

// Puts `replacement` in place of the process-wide bindings until the override ends. Objects keep
// the bindings they were made with.
class BindingsOverride {
public:
  explicit BindingsOverride(NativeBindings& replacement);
  ~BindingsOverride();
  BindingsOverride(const BindingsOverride&) = delete;
  BindingsOverride& operator=(const BindingsOverride&) = delete;

private:
  NativeBindings* previous_;
};

} // namespace vtbind
