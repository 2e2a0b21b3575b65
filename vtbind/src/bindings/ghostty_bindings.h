// Every operation of the bindings, each named after the C call it wraps. Handles are native
// addresses held in integers (0 is none). Operations never throw for a failed native call: they
// answer the pair (Result, value), a Result alone, or a value alone where the call cannot fail;
// the object layer passes them through `check`. They do throw for a result code outside the
// Result table, for an unknown enumeration number and for malformed UTF-8.
//
// NativeBindings is the implementation over the engine; `bindings()` is the process-wide one.
// A test may put a GhosttyBindings of its own in place for a scope (BindingsOverride), to stand
// in for a native side that fails.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vtbind/src/bindings/result.h"
#include "vtbind/src/bindings/types/color.h"
#include "vtbind/src/bindings/types/formatter_extra.h"
#include "vtbind/src/bindings/types/input_types.h"
#include "vtbind/src/bindings/types/kitty_types.h"
#include "vtbind/src/bindings/types/position.h"
#include "vtbind/src/bindings/types/render_types.h"
#include "vtbind/src/bindings/types/selection_types.h"
#include "vtbind/src/bindings/types/style.h"
#include "vtbind/src/bindings/types/terminal_types.h"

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

// Defines the calls through which terminal objects reach the engine, as pure virtual functions, so
// that an object works the same over the real engine or over a replacement. Most native objects
// are used in the same order: a "New" call answers a handle, setters or an "Init" call prepare it,
// getters or "Next" calls read it, and a "Free" call ends it. Rendering chains three of them: a
// state is updated from a terminal, a row iterator is set over the state, and row cells are set
// over the iterator. Handles of all kinds are one integer type, so the compiler does not notice
// when two are swapped.
class GhosttyBindings {
public:
  // Virtual, so that an implementation can be destroyed through a pointer to this class.
  virtual ~GhosttyBindings() = default;

  // ---- terminal ----
  virtual Answer<Handle> terminalNew(std::uint16_t cols, std::uint16_t rows,
                                     std::uint64_t maxScrollback) = 0;
  // Answers nothing, so a caller gets no sign of a second free. The owner has to remember that it
  // has freed the handle, as TerminalCore does with its disposed flag.
  virtual void terminalFree(Handle terminal) = 0;
  // The span is borrowed, so the bytes must stay in place until the call returns. Handlers run
  // inside it: for a cursor position query (ESC [ 6 n) the write-pty handler receives the reply
  // before this returns.
  virtual void terminalVtWrite(Handle terminal, std::span<const std::uint8_t> bytes) = 0;
  // Columns come before rows here, and sizeReportEncode takes them the other way round. An 80 by
  // 24 terminal is passed as 80, 24.
  virtual Result terminalResize(Handle terminal, std::uint16_t cols, std::uint16_t rows,
                                std::uint32_t cellWidth, std::uint32_t cellHeight) = 0;
  // The tag decides how the value is read. The value is signed, so one parameter can express
  // movement in both directions.
  virtual void terminalScrollViewport(Handle terminal, TerminalScrollViewportTag tag,
                                      std::int64_t value) = 0;
  // The mode number also carries its kind: DEC private mode 2004 is passed as 2004, while ANSI
  // mode 4 is 4 + 0x8000 = 32772. Leaving out the offset asks for a different mode.
  virtual Answer<bool> terminalModeGet(Handle terminal, std::uint16_t mode) = 0;
  virtual Result terminalModeSet(Handle terminal, std::uint16_t mode, bool enabled) = 0;
  // None is not the same as black: {0, 0, 0} is an explicit colour, and an empty optional means no
  // colour is given. The same holds for the background and cursor setters.
  virtual Result terminalSetColorForeground(Handle terminal, std::optional<RgbColor> color) = 0;
  virtual Result terminalSetColorBackground(Handle terminal, std::optional<RgbColor> color) = 0;
  virtual Result terminalSetColorCursor(Handle terminal, std::optional<RgbColor> color) = 0;
  // Entries 0 to 255; fewer than 256 throws std::out_of_range before any native call.
  virtual Result terminalSetColorPalette(Handle terminal, std::span<const RgbColor> palette) = 0;
  // Three states, not two: blink, do not blink, and no preference given.
  virtual Result terminalSetDefaultCursorBlink(Handle terminal, std::optional<bool> blink) = 0;
  virtual Result terminalSetGlyphProtocol(Handle terminal, bool enabled) = 0;
  // The option selects the setting and must be one whose value has this width. The signature does
  // not tie the two together, so a 64-bit option passed here compiles just as well.
  virtual Result terminalSetI32(Handle terminal, TerminalOption option, std::int32_t value) = 0;
  virtual Result terminalSetApcSize(Handle terminal, std::size_t bytes) = 0;
  virtual Result terminalSetU64(Handle terminal, TerminalOption option, std::uint64_t value) = 0;
  // Use the colour only after looking at the Result: a colour that was not set shows in the
  // Result, since RgbColor itself has no empty state.
  virtual Answer<RgbColor> terminalGetColor(Handle terminal, TerminalData data) = 0;
  virtual Answer<Scrollbar> terminalGetScrollbar(Handle terminal) = 0;
  virtual Answer<std::uint64_t> terminalGetSize(Handle terminal, TerminalData data) = 0;
  virtual Answer<TerminalScreen> terminalGetActiveScreen(Handle terminal) = 0;
  // Can fail in two ways: a string that is not there is told by the Result, while text that is not
  // valid UTF-8 throws. Terminal::pwd shows both to its callers as different exceptions.
  virtual Answer<std::string> terminalGetString(Handle terminal, TerminalData data) = 0;
  virtual Answer<bool> terminalGetBool(Handle terminal, TerminalData data) = 0;

  // ---- callbacks ----
  virtual void terminalSetOnWritePty(Handle terminal, WritePtyHandler handler) = 0;
  virtual void terminalSetOnBell(Handle terminal, NotifyHandler handler) = 0;
  virtual void terminalSetOnTitleChanged(Handle terminal, NotifyHandler handler) = 0;
  virtual void terminalSetOnPwdChanged(Handle terminal, NotifyHandler handler) = 0;
  // An empty handler removes the enquiry callback.
  virtual void terminalSetOnEnquiry(Handle terminal, EnquiryHandler handler) = 0;
  // Unlike the notification handlers, this one has to return its answer at once, because the
  // engine is waiting inside the native call. The size, device attributes and enquiry handlers
  // work the same way.
  virtual void terminalSetOnColorScheme(Handle terminal, ColorSchemeHandler handler) = 0;
  virtual void terminalSetOnSize(Handle terminal, SizeHandler handler) = 0;
  virtual void terminalSetOnDeviceAttributes(Handle terminal, DeviceAttributesHandler handler) = 0;
  // Belongs before terminalFree, while the handle still names a live terminal and no handler can
  // be needed any more.
  virtual void terminalDisposeCallbacks(Handle terminal) = 0;
  // Takes no terminal, because the decoder serves all terminals of the process.
  virtual void sysSetPngDecoder(PngDecoder decoder) = 0;

  // ---- kitty graphics ----
  virtual Handle kittyGraphicsGet(Handle terminal) = 0;
  virtual Answer<Handle> kittyGraphicsPlacementIteratorNew() = 0;
  // Connects an existing iterator to the placements of one graphics handle. Creating the iterator
  // alone gives it nothing to walk over.
  virtual Result kittyGraphicsGetPlacements(Handle graphics, Handle iterator) = 0;
  // Moves to the next placement and answers false at the end, so it serves as the condition of a
  // loop whose body reads the placement.
  virtual bool kittyGraphicsPlacementNext(Handle iterator) = 0;
  virtual Answer<PlacementValues> kittyGraphicsPlacementGet(Handle iterator) = 0;
  virtual Answer<RenderInfo> kittyGraphicsPlacementRenderInfo(Handle iterator, Handle image,
                                                              Handle terminal) = 0;
  virtual void kittyGraphicsPlacementIteratorFree(Handle iterator) = 0;
  // Answers a bare handle without a Result, so 0 is the sign that there is no such image. Test for
  // it before calling the image getters.
  virtual Handle kittyGraphicsImage(Handle graphics, std::uint32_t imageId) = 0;
  virtual Answer<std::uint32_t> kittyGraphicsImageGetId(Handle image) = 0;
  virtual Answer<std::uint32_t> kittyGraphicsImageGetWidth(Handle image) = 0;
  virtual Answer<std::uint32_t> kittyGraphicsImageGetHeight(Handle image) = 0;
  // A plain number, not an enumeration, so an unfamiliar format reaches the caller instead of
  // throwing. Compression is answered the same way.
  virtual Answer<std::uint32_t> kittyGraphicsImageGetFormat(Handle image) = 0;
  virtual Answer<std::uint32_t> kittyGraphicsImageGetCompression(Handle image) = 0;
  virtual Answer<Bytes> kittyGraphicsImageGetPixelData(Handle image) = 0;

  // ---- render state ----
  virtual Answer<Handle> renderStateNew() = 0;
  virtual void renderStateFree(Handle state) = 0;
  // The one call in this group that takes the terminal; the getters below take the state alone.
  // Run it after the terminal has changed and before reading.
  virtual Result renderStateUpdate(Handle state, Handle terminal) = 0;
  virtual Answer<RenderStateDirty> renderStateGetDirty(Handle state) = 0;
  // Lets the renderer put the flag back after drawing. Rows carry flags of their own, which are
  // set through rowIteratorSetDirty.
  virtual Result renderStateSetDirty(Handle state, RenderStateDirty value) = 0;
  virtual Answer<std::uint16_t> renderStateGetCols(Handle state) = 0;
  virtual Answer<std::uint16_t> renderStateGetRows(Handle state) = 0;
  // Ask this before the viewport X and Y: when the viewport is scrolled away from the cursor,
  // there is no position to report.
  virtual Answer<bool> renderStateGetCursorInViewport(Handle state) = 0;
  virtual Answer<bool> renderStateGetCursorVisible(Handle state) = 0;
  virtual Answer<bool> renderStateGetCursorBlinking(Handle state) = 0;
  virtual Answer<bool> renderStateGetCursorPasswordInput(Handle state) = 0;
  virtual Answer<bool> renderStateGetCursorViewportWideTail(Handle state) = 0;
  virtual Answer<std::uint16_t> renderStateGetCursorViewportX(Handle state) = 0;
  virtual Answer<std::uint16_t> renderStateGetCursorViewportY(Handle state) = 0;
  virtual Answer<RenderStateCursorVisualStyle> renderStateGetCursorVisualStyle(Handle state) = 0;
  virtual Answer<TerminalColors> renderStateGetColors(Handle state) = 0;
  virtual Answer<Handle> rowIteratorNew() = 0;
  virtual void rowIteratorFree(Handle iterator) = 0;
  // Sets an existing iterator over a state, so one iterator can be reused from frame to frame
  // instead of being made anew.
  virtual Result rowIteratorInit(Handle iterator, Handle state) = 0;
  virtual bool rowIteratorNext(Handle iterator) = 0;
  virtual Answer<bool> rowIteratorGetDirty(Handle iterator) = 0;
  virtual Result rowIteratorSetDirty(Handle iterator, bool value) = 0;
  virtual Answer<Handle> rowCellsNew() = 0;
  virtual void rowCellsFree(Handle cells) = 0;
  // Sets the cells over the row where the iterator now stands. It therefore belongs inside the row
  // loop, after rowIteratorNext and before the first rowCellsNext.
  virtual Result rowCellsInit(Handle cells, Handle iterator) = 0;
  virtual bool rowCellsNext(Handle cells) = 0;
  // The answer is the cell's value, not a handle: nothing has to be freed, and it is what the
  // cellGet calls take.
  virtual Answer<std::uint64_t> rowCellsGetRawCell(Handle cells) = 0;
  virtual Answer<std::uint32_t> rowCellsGetGraphemeLen(Handle cells) = 0;
  virtual Answer<std::vector<std::uint32_t>> rowCellsGetGraphemes(Handle cells,
                                                                  std::int64_t count) = 0;
  virtual Answer<Style> rowCellsGetStyle(Handle cells) = 0;
  virtual Answer<bool> rowCellsGetHasStyling(Handle cells) = 0;
  virtual Answer<bool> rowCellsGetSelected(Handle cells) = 0;
  virtual Answer<std::uint32_t> rowCellsGetBgColorArgb(Handle cells) = 0;
  // Expects a raw cell from rowCellsGetRawCell or gridRefCell. A Handle is the same integer type
  // and would compile here too.
  virtual Answer<std::uint16_t> cellGetStyleId(std::uint64_t cell) = 0;
  virtual Answer<std::uint32_t> cellGetCodepoint(std::uint64_t cell) = 0;
  virtual Answer<CellWide> cellGetWide(std::uint64_t cell) = 0;

  // ---- grid references and selections ----
  virtual Answer<RawGridRef> terminalGridRef(Handle terminal, PointTag tag, Position position) = 0;
  virtual Answer<std::uint64_t> gridRefCell(const RawGridRef& ref) = 0;
  // Answers the raw row value that rowGetWrap takes.
  virtual Answer<std::uint64_t> gridRefRow(const RawGridRef& ref) = 0;
  virtual Answer<bool> rowGetWrap(std::uint64_t row) = 0;
  virtual Answer<Style> gridRefStyle(const RawGridRef& ref) = 0;
  virtual Answer<std::vector<std::uint32_t>> gridRefGraphemes(const RawGridRef& ref) = 0;
  virtual Answer<std::string> gridRefHyperlinkUri(const RawGridRef& ref) = 0;
  // Two layers: the Result tells whether the call worked, and the optional inside tells whether
  // anything is selected. An empty optional with a successful Result is a normal answer.
  virtual Answer<std::optional<RawSelection>> terminalGetSelection(Handle terminal) = 0;
  virtual Result terminalSetSelection(Handle terminal, std::optional<RawSelection> selection) = 0;
  virtual Answer<bool> terminalSelectionEqual(Handle terminal, const RawSelection& a,
                                              const RawSelection& b) = 0;
  // The given selection is left as it is, and the adjusted one comes back as a new value. Making
  // it the terminal's selection takes a separate terminalSetSelection.
  virtual Answer<std::optional<RawSelection>> terminalSelectionAdjust(Handle terminal,
                                                                      const RawSelection& selection,
                                                                      SelectionAdjust adjust) = 0;
  virtual Answer<std::optional<RawSelection>> terminalSelectAll(Handle terminal) = 0;
  virtual Answer<std::string> terminalSelectionFormat(Handle terminal, FormatterFormat format,
                                                      const RawSelection& selection, bool trim,
                                                      bool unwrap) = 0;

  // ---- formatter ----
  virtual Answer<Handle> formatterTerminalNew(Handle terminal, FormatterFormat format,
                                              const FormatterExtra& extra, bool trim,
                                              bool unwrap) = 0;
  // Format, extras, trimming and unwrapping were given when the formatter was made, so a different
  // combination needs another formatter.
  virtual Answer<std::string> formatterFormat(Handle formatter) = 0;
  virtual void formatterFree(Handle formatter) = 0;

  // ---- selection gestures ----
  virtual Answer<Handle> selectionGestureNew() = 0;
  // Needs the terminal as well as the gesture, so the order of release matters: once the terminal
  // is disposed, its handle must no longer be passed on. TerminalCore's flag lets the gesture's
  // owner find that out.
  virtual void selectionGestureFree(Handle gesture, Handle terminal) = 0;
  virtual void selectionGestureReset(Handle gesture, Handle terminal) = 0;
  virtual Answer<std::optional<RawSelection>> selectionGestureEvent(Handle gesture, Handle terminal,
                                                                    Handle event) = 0;
  // The type is chosen here and has no setter. The remaining details are filled in by the setters
  // below before the event goes to selectionGestureEvent.
  virtual Answer<Handle> selectionGestureEventNew(SelectionGestureEventType type) = 0;
  virtual void selectionGestureEventFree(Handle event) = 0;
  virtual Result selectionGestureEventSetRef(Handle event, const RawGridRef& ref) = 0;
  virtual Result selectionGestureEventSetPosition(Handle event, double x, double y) = 0;
  virtual Result selectionGestureEventSetRectangle(Handle event, bool rectangle) = 0;
  virtual Result selectionGestureEventSetGeometry(Handle event, std::int64_t columns,
                                                  std::int64_t cellWidth, double third,
                                                  std::int64_t gridHeight) = 0;
  virtual Result selectionGestureEventSetViewport(Handle event, Position viewport) = 0;
  virtual Result selectionGestureEventSetTimeNs(Handle event, std::uint64_t ns) = 0;
  // Nanoseconds, as for the event time: a repeat interval of 500 ms is 500,000,000.
  virtual Result selectionGestureEventSetRepeatIntervalNs(Handle event, std::uint64_t ns) = 0;
  virtual Result selectionGestureEventSetRepeatDistance(Handle event, double distance) = 0;
  virtual Result selectionGestureEventSetBehaviors(Handle event,
                                                   const SelectionGestureBehaviors& b) = 0;
  virtual Result selectionGestureEventClear(Handle event, SelectionGestureEventOption option) = 0;

  // ---- key encoding ----
  virtual Answer<Handle> keyEncoderNew() = 0;
  virtual void keyEncoderFree(Handle encoder) = 0;
  // keyEncoderEncode takes no terminal, so terminal modes that affect the encoding reach the
  // encoder through this call. Repeat it when they may have changed.
  virtual void keyEncoderSetOptFromTerminal(Handle encoder, Handle terminal) = 0;
  virtual Answer<std::string> keyEncoderEncode(Handle encoder, Handle event) = 0;
  virtual Answer<Handle> keyEventNew() = 0;
  virtual void keyEventFree(Handle event) = 0;
  virtual void keyEventSetKey(Handle event, Key key) = 0;
  virtual void keyEventSetAction(Handle event, KeyAction action) = 0;
  virtual void keyEventSetMods(Handle event, std::uint16_t mods) = 0;
  virtual void keyEventSetConsumedMods(Handle event, std::uint16_t mods) = 0;
  // The character the key gives without Shift: for Shift+A on a US layout this is 97 ('a'), while
  // the event's text is "A".
  virtual void keyEventSetUnshiftedCodepoint(Handle event, std::uint32_t codepoint) = 0;
  virtual void keyEventSetComposing(Handle event, bool composing) = 0;
  virtual void keyEventSetUtf8(Handle event, std::optional<std::string_view> text) = 0;

  // ---- mouse, focus, paste, size reports ----
  virtual Answer<Handle> mouseEncoderNew() = 0;
  virtual void mouseEncoderFree(Handle encoder) = 0;
  virtual void mouseEncoderSetOptFromTerminal(Handle encoder, Handle terminal) = 0;
  virtual void mouseEncoderSetSize(Handle encoder, const MouseEncoderSize& size) = 0;
  virtual Answer<std::string> mouseEncoderEncode(Handle encoder, Handle event) = 0;
  virtual Answer<Handle> mouseEventNew() = 0;
  virtual void mouseEventFree(Handle event) = 0;
  virtual void mouseEventSetAction(Handle event, MouseAction action) = 0;
  virtual void mouseEventSetButton(Handle event, MouseButton button) = 0;
  virtual void mouseEventSetMods(Handle event, std::uint16_t mods) = 0;
  virtual void mouseEventSetPosition(Handle event, float x, float y) = 0;
  virtual Answer<std::string> focusEncode(FocusEvent event) = 0;
  // The caller decides on bracketing, normally from mode 2004, which terminalModeGet answers.
  virtual Answer<Bytes> pasteEncode(std::string_view text, bool bracketed) = 0;
  // Rows come before columns here, the reverse of terminalResize: an 80 by 24 terminal is passed
  // as 24, 80. Both are 16-bit integers, so a swap compiles.
  virtual Answer<std::string> sizeReportEncode(SizeReportStyle style, std::uint16_t rows,
                                               std::uint16_t cols, std::uint32_t cellWidth,
                                               std::uint32_t cellHeight) = 0;
};

// The process-wide bindings, made on first use and kept until the process ends. Every binding
// operation, callback and release runs on one thread (the client's UI thread): the first thread
// that asks for the bindings becomes it, and a call from any other thread aborts.
GhosttyBindings& bindings();

// Checks that the caller is on the bindings' thread; aborts otherwise.
void assertBindingsThread();

// Puts `replacement` in place of the process-wide bindings until the override ends. Objects keep
// the bindings they were made with.
class BindingsOverride {
public:
  // The replacement is borrowed. It must outlive this override and also the objects made
  // meanwhile, since they go on using it.
  explicit BindingsOverride(GhosttyBindings& replacement);
  // Puts the earlier bindings back, so nested overrides have to end in the reverse of the order in
  // which they began, as scoped locals do.
  ~BindingsOverride();
  // A copy would restore the earlier bindings a second time, possibly in the middle of another
  // override.
  BindingsOverride(const BindingsOverride&) = delete;
  BindingsOverride& operator=(const BindingsOverride&) = delete;

private:
  // Not owned; it is remembered only to be put back.
  GhosttyBindings* previous_;
};

} // namespace vtbind
