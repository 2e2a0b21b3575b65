/* The terminal engine's C interface.
 *
 * A terminal parses the byte stream of a program and keeps its screens, scrollback, modes,
 * colours and viewport; render states, iterators, grid references, selections, formatters,
 * encoders and the kitty image store read it or produce input for the program.
 *
 *   GhosttyTerminal t;
 *   GhosttyTerminalOptions o = {.cols = 80, .rows = 24, .max_scrollback = 10000000};
 *   if (ghostty_terminal_new(NULL, &t, o) == GHOSTTY_SUCCESS) {
 *     ghostty_terminal_vt_write(t, (const uint8_t*)"hi\r\n", 4);
 *     ghostty_terminal_free(t);
 *   }
 *
 * Conventions: every fallible call returns a GhosttyResult; a NULL allocator means the library's
 * default one; sized records begin with their own byte size, which the caller fills in; option
 * values go by pointer and a NULL pointer unsets the option. Objects are used from one thread at
 * a time; callbacks run on the calling thread, inside the call that triggers them, at points
 * where the terminal's state is consistent.
 */
#ifndef GHOSTTY_VT_H
#define GHOSTTY_VT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Results and memory ---------------------------------------------------------------- */

typedef int32_t GhosttyResult;
enum {
  GHOSTTY_SUCCESS = 0,
  GHOSTTY_OUT_OF_MEMORY = -1,
  GHOSTTY_INVALID_VALUE = -2,
  GHOSTTY_OUT_OF_SPACE = -3,
  GHOSTTY_NO_VALUE = -4,
};

/* A caller-supplied allocator. Memory that the library hands to the caller (the `_alloc`
 * functions, decoded images) comes from it and goes back to it through ghostty_free. */
typedef struct GhosttyAllocator {
  void* ctx;
  void* (*alloc)(void* ctx, size_t len);
  void (*free)(void* ctx, void* ptr, size_t len);
} GhosttyAllocator;

void* ghostty_alloc(const GhosttyAllocator* allocator, size_t len);
void ghostty_free(const GhosttyAllocator* allocator, void* ptr, size_t len);

/* A byte string returned by value (the enquiry answerback). */
typedef struct GhosttyString {
  const uint8_t* ptr;
  size_t len;
} GhosttyString;

/* ---- Process-wide settings ---------------------------------------------------------------- */

typedef struct GhosttySysImage {
  uint32_t width;
  uint32_t height;
  uint8_t* data; /* RGBA, row by row, from the allocator passed to the decoder */
  size_t data_len;
} GhosttySysImage;

/* Decodes PNG bytes into RGBA pixels allocated with `allocator`; false when it cannot. */
typedef bool (*GhosttySysDecodePngFn)(void* userdata, const GhosttyAllocator* allocator,
                                      const uint8_t* data, size_t len, GhosttySysImage* out);

enum {
  GHOSTTY_SYS_OPT_USERDATA = 0,   /* value: the pointer itself */
  GHOSTTY_SYS_OPT_DECODE_PNG = 1, /* value: a GhosttySysDecodePngFn */
};
GhosttyResult ghostty_sys_set(uint32_t option, const void* value);

/* ---- Terminal ------------------------------------------------------------------------------ */

typedef struct GhosttyTerminalImpl* GhosttyTerminal;

typedef struct GhosttyTerminalOptions {
  uint16_t cols;
  uint16_t rows;
  uint32_t _reserved;
  uint64_t max_scrollback; /* bytes of scrollback storage */
} GhosttyTerminalOptions;

typedef struct GhosttyColorRgb {
  uint8_t r, g, b;
} GhosttyColorRgb;

typedef enum {
  GHOSTTY_COLOR_SCHEME_LIGHT = 0,
  GHOSTTY_COLOR_SCHEME_DARK = 1,
} GhosttyColorScheme;

typedef struct GhosttySizeReportSize {
  uint16_t rows;
  uint16_t columns;
  uint32_t cell_width;  /* device pixels */
  uint32_t cell_height; /* device pixels */
} GhosttySizeReportSize;

#define GHOSTTY_DA_MAX_FEATURES 67
typedef struct GhosttyDeviceAttributesPrimary {
  uint16_t conformance_level;
  uint16_t features[GHOSTTY_DA_MAX_FEATURES];
  uint64_t num_features;
} GhosttyDeviceAttributesPrimary;
typedef struct GhosttyDeviceAttributesSecondary {
  uint16_t device_type;
  uint16_t firmware_version;
  uint16_t rom_cartridge;
} GhosttyDeviceAttributesSecondary;
typedef struct GhosttyDeviceAttributesTertiary {
  uint32_t unit_id;
} GhosttyDeviceAttributesTertiary;
typedef struct GhosttyDeviceAttributes {
  GhosttyDeviceAttributesPrimary primary;
  GhosttyDeviceAttributesSecondary secondary;
  GhosttyDeviceAttributesTertiary tertiary;
} GhosttyDeviceAttributes;

/* Callbacks, installed with ghostty_terminal_set; the value is the function pointer itself. */
typedef void (*GhosttyTerminalWritePtyFn)(GhosttyTerminal, void* userdata, const uint8_t* data,
                                          size_t len);
typedef void (*GhosttyTerminalNotifyFn)(GhosttyTerminal, void* userdata);
typedef GhosttyString (*GhosttyTerminalEnquiryFn)(GhosttyTerminal, void* userdata);
typedef bool (*GhosttyTerminalColorSchemeFn)(GhosttyTerminal, void* userdata, uint32_t* out);
typedef bool (*GhosttyTerminalSizeFn)(GhosttyTerminal, void* userdata, GhosttySizeReportSize* out);
typedef bool (*GhosttyTerminalDeviceAttributesFn)(GhosttyTerminal, void* userdata,
                                                  GhosttyDeviceAttributes* out);

typedef enum {
  GHOSTTY_TERMINAL_OPT_USERDATA = 0,                   /* the pointer itself */
  GHOSTTY_TERMINAL_OPT_WRITE_PTY = 1,                  /* GhosttyTerminalWritePtyFn */
  GHOSTTY_TERMINAL_OPT_BELL = 2,                       /* GhosttyTerminalNotifyFn */
  GHOSTTY_TERMINAL_OPT_ENQUIRY = 3,                    /* GhosttyTerminalEnquiryFn */
  GHOSTTY_TERMINAL_OPT_TITLE_CHANGED = 5,              /* GhosttyTerminalNotifyFn */
  GHOSTTY_TERMINAL_OPT_SIZE = 6,                       /* GhosttyTerminalSizeFn */
  GHOSTTY_TERMINAL_OPT_COLOR_SCHEME = 7,               /* GhosttyTerminalColorSchemeFn */
  GHOSTTY_TERMINAL_OPT_DEVICE_ATTRIBUTES = 8,          /* GhosttyTerminalDeviceAttributesFn */
  GHOSTTY_TERMINAL_OPT_COLOR_FOREGROUND = 11,          /* GhosttyColorRgb */
  GHOSTTY_TERMINAL_OPT_COLOR_BACKGROUND = 12,          /* GhosttyColorRgb */
  GHOSTTY_TERMINAL_OPT_COLOR_CURSOR = 13,              /* GhosttyColorRgb */
  GHOSTTY_TERMINAL_OPT_COLOR_PALETTE = 14,             /* GhosttyColorRgb[256] */
  GHOSTTY_TERMINAL_OPT_KITTY_IMAGE_STORAGE_LIMIT = 15, /* uint64_t bytes */
  GHOSTTY_TERMINAL_OPT_APC_MAX_BYTES = 19,             /* size_t */
  GHOSTTY_TERMINAL_OPT_SELECTION = 21,                 /* GhosttySelection */
  GHOSTTY_TERMINAL_OPT_DEFAULT_CURSOR_STYLE = 22,      /* int32_t visual style */
  GHOSTTY_TERMINAL_OPT_DEFAULT_CURSOR_BLINK = 23,      /* bool */
  GHOSTTY_TERMINAL_OPT_GLYPH_PROTOCOL = 24,            /* bool */
  GHOSTTY_TERMINAL_OPT_PWD_CHANGED = 25,               /* GhosttyTerminalNotifyFn */
} GhosttyTerminalOption;

typedef enum {
  GHOSTTY_TERMINAL_DATA_COLS = 1,                /* uint16_t */
  GHOSTTY_TERMINAL_DATA_ROWS = 2,                /* uint16_t */
  GHOSTTY_TERMINAL_DATA_CURSOR_X = 3,            /* uint16_t, active area */
  GHOSTTY_TERMINAL_DATA_CURSOR_Y = 4,            /* uint16_t, active area */
  GHOSTTY_TERMINAL_DATA_CURSOR_PENDING_WRAP = 5, /* bool */
  GHOSTTY_TERMINAL_DATA_ACTIVE_SCREEN = 6,       /* int32_t GhosttyTerminalScreen */
  GHOSTTY_TERMINAL_DATA_SCROLLBAR = 9,           /* GhosttyTerminalScrollbar */
  GHOSTTY_TERMINAL_DATA_TITLE = 12,              /* GhosttyString, valid until the next write */
  GHOSTTY_TERMINAL_DATA_PWD = 13,                /* GhosttyString, valid until the next write */
  GHOSTTY_TERMINAL_DATA_SCROLLBACK_ROWS = 15,    /* size_t */
  GHOSTTY_TERMINAL_DATA_COLOR_FOREGROUND = 18,   /* GhosttyColorRgb, effective */
  GHOSTTY_TERMINAL_DATA_COLOR_BACKGROUND = 19,   /* GhosttyColorRgb, effective */
  GHOSTTY_TERMINAL_DATA_COLOR_CURSOR = 20,       /* GhosttyColorRgb; no value when unset */
  GHOSTTY_TERMINAL_DATA_KITTY_GRAPHICS = 30,     /* GhosttyKittyGraphics */
  GHOSTTY_TERMINAL_DATA_SELECTION = 31,          /* GhosttySelection; no value when none */
  GHOSTTY_TERMINAL_DATA_VIEWPORT_ACTIVE = 32,    /* bool */
} GhosttyTerminalData;

typedef enum {
  GHOSTTY_TERMINAL_SCREEN_PRIMARY = 0,
  GHOSTTY_TERMINAL_SCREEN_ALTERNATE = 1,
} GhosttyTerminalScreen;

typedef struct GhosttyTerminalScrollbar {
  uint64_t total;
  uint64_t offset;
  uint64_t len;
} GhosttyTerminalScrollbar;

typedef enum {
  GHOSTTY_SCROLL_VIEWPORT_TOP = 0,
  GHOSTTY_SCROLL_VIEWPORT_BOTTOM = 1,
  GHOSTTY_SCROLL_VIEWPORT_DELTA = 2, /* positive: towards newer rows */
  GHOSTTY_SCROLL_VIEWPORT_ROW = 3,   /* first shown row, counted like the scrollbar offset */
} GhosttyTerminalScrollViewportTag;

typedef union GhosttyTerminalScrollViewportValue {
  int64_t delta;
  int64_t row;
  uint64_t _padding[2];
} GhosttyTerminalScrollViewportValue;

typedef struct GhosttyTerminalScrollViewport {
  uint32_t tag;
  GhosttyTerminalScrollViewportValue value;
} GhosttyTerminalScrollViewport;

/* Modes: a DEC private mode is its number, an ANSI mode its number plus this flag. */
#define GHOSTTY_MODE_ANSI 0x8000u

GhosttyResult ghostty_terminal_new(const GhosttyAllocator* allocator, GhosttyTerminal* out,
                                   GhosttyTerminalOptions options);
void ghostty_terminal_free(GhosttyTerminal terminal);
void ghostty_terminal_vt_write(GhosttyTerminal terminal, const uint8_t* data, size_t len);
GhosttyResult ghostty_terminal_resize(GhosttyTerminal terminal, uint16_t cols, uint16_t rows,
                                      uint32_t cell_width_px, uint32_t cell_height_px);
GhosttyResult ghostty_terminal_set(GhosttyTerminal terminal, uint32_t option, const void* value);
GhosttyResult ghostty_terminal_get(GhosttyTerminal terminal, uint32_t data, void* out);
GhosttyResult ghostty_terminal_mode_get(GhosttyTerminal terminal, uint16_t mode, bool* out);
GhosttyResult ghostty_terminal_mode_set(GhosttyTerminal terminal, uint16_t mode, bool enabled);
void ghostty_terminal_scroll_viewport(GhosttyTerminal terminal,
                                      GhosttyTerminalScrollViewport behavior);

/* ---- Grid references and selections ---------------------------------------------------- */

typedef enum {
  GHOSTTY_POINT_ACTIVE = 0,   /* the active area: the bottom rows of the screen */
  GHOSTTY_POINT_VIEWPORT = 1, /* the rows shown now */
  GHOSTTY_POINT_SCREEN = 2,   /* scrollback and active area, oldest row first */
} GhosttyPointTag;

typedef struct GhosttyPointCoordinate {
  uint16_t x;
  uint32_t y;
} GhosttyPointCoordinate;

typedef union GhosttyPointValue {
  GhosttyPointCoordinate coordinate;
  uint64_t _padding[2];
} GhosttyPointValue;

typedef struct GhosttyPoint {
  uint32_t tag;
  GhosttyPointValue value;
} GhosttyPoint;

/* A reference to one cell. Opaque: only passed back, compared and printed. It stays valid while
 * its row is kept, and becomes invalid (not dangling) when the row leaves the scrollback. */
typedef struct GhosttyGridRef {
  size_t size;
  uint64_t node;
  uint16_t x;
  uint16_t y;
} GhosttyGridRef;

typedef struct GhosttySelection {
  size_t size;
  GhosttyGridRef start;
  GhosttyGridRef end;
  bool rectangle;
} GhosttySelection;

typedef enum {
  GHOSTTY_SELECTION_ADJUST_LEFT = 0,
  GHOSTTY_SELECTION_ADJUST_RIGHT = 1,
  GHOSTTY_SELECTION_ADJUST_UP = 2,
  GHOSTTY_SELECTION_ADJUST_DOWN = 3,
  GHOSTTY_SELECTION_ADJUST_HOME = 4,
  GHOSTTY_SELECTION_ADJUST_END = 5,
  GHOSTTY_SELECTION_ADJUST_PAGE_UP = 6,
  GHOSTTY_SELECTION_ADJUST_PAGE_DOWN = 7,
  GHOSTTY_SELECTION_ADJUST_BEGINNING_OF_LINE = 8,
  GHOSTTY_SELECTION_ADJUST_END_OF_LINE = 9,
} GhosttySelectionAdjust;

typedef enum {
  GHOSTTY_FORMATTER_PLAIN = 0,
  GHOSTTY_FORMATTER_VT = 1,
} GhosttyFormatterFormat;

typedef struct GhosttySelectionFormatOptions {
  size_t size;
  uint32_t format;
  bool unwrap; /* join soft-wrapped rows */
  bool trim;   /* drop trailing blanks of each line and blank lines at the end */
  const GhosttySelection* selection;
} GhosttySelectionFormatOptions;

GhosttyResult ghostty_terminal_grid_ref(GhosttyTerminal terminal, GhosttyPoint point,
                                        GhosttyGridRef* out);
GhosttyResult ghostty_terminal_select_all(GhosttyTerminal terminal, GhosttySelection* out);
GhosttyResult ghostty_terminal_selection_adjust(GhosttyTerminal terminal,
                                                GhosttySelection* selection, uint32_t adjust);
GhosttyResult ghostty_terminal_selection_equal(GhosttyTerminal terminal, const GhosttySelection* a,
                                               const GhosttySelection* b, bool* out);
GhosttyResult ghostty_terminal_selection_format_alloc(GhosttyTerminal terminal,
                                                      const GhosttyAllocator* allocator,
                                                      GhosttySelectionFormatOptions options,
                                                      uint8_t** out_ptr, size_t* out_len);

typedef uint64_t GhosttyCell; /* a packed cell word */
typedef uint64_t GhosttyRow;  /* a packed row word */

GhosttyResult ghostty_grid_ref_cell(const GhosttyGridRef* ref, GhosttyCell* out);
GhosttyResult ghostty_grid_ref_row(const GhosttyGridRef* ref, GhosttyRow* out);

/* ---- Styles -------------------------------------------------------------------------------- */

typedef enum {
  GHOSTTY_STYLE_COLOR_NONE = 0,
  GHOSTTY_STYLE_COLOR_PALETTE = 1,
  GHOSTTY_STYLE_COLOR_RGB = 2,
} GhosttyStyleColorTag;

typedef union GhosttyStyleColorValue {
  uint8_t palette;
  GhosttyColorRgb rgb;
  uint64_t _padding;
} GhosttyStyleColorValue;

typedef struct GhosttyStyleColor {
  uint32_t tag;
  GhosttyStyleColorValue value;
} GhosttyStyleColor;

typedef enum {
  GHOSTTY_UNDERLINE_NONE = 0,
  GHOSTTY_UNDERLINE_SINGLE = 1,
  GHOSTTY_UNDERLINE_DOUBLE = 2,
  GHOSTTY_UNDERLINE_CURLY = 3,
  GHOSTTY_UNDERLINE_DOTTED = 4,
  GHOSTTY_UNDERLINE_DASHED = 5,
} GhosttySgrUnderline;

typedef struct GhosttyStyle {
  size_t size;
  GhosttyStyleColor fg_color;
  GhosttyStyleColor bg_color;
  GhosttyStyleColor underline_color;
  bool bold;
  bool italic;
  bool faint;
  bool blink;
  bool inverse;
  bool invisible;
  bool strikethrough;
  bool overline;
  int32_t underline;
} GhosttyStyle;

GhosttyResult ghostty_grid_ref_style(const GhosttyGridRef* ref, GhosttyStyle* out);
/* Code points of the cell; out_len receives the count (also on GHOSTTY_OUT_OF_SPACE). */
GhosttyResult ghostty_grid_ref_graphemes(const GhosttyGridRef* ref, uint32_t* buf, size_t cap,
                                         size_t* out_len);
/* The cell's hyperlink target; GHOSTTY_NO_VALUE without one. */
GhosttyResult ghostty_grid_ref_hyperlink_uri(const GhosttyGridRef* ref, uint8_t* buf, size_t cap,
                                             size_t* out_len);

/* ---- Rows and cells ------------------------------------------------------------------------ */

typedef enum {
  GHOSTTY_CELL_WIDE_NARROW = 0,
  GHOSTTY_CELL_WIDE_WIDE = 1,
  GHOSTTY_CELL_WIDE_SPACER_TAIL = 2,
  GHOSTTY_CELL_WIDE_SPACER_HEAD = 3, /* blank left at a row end before a wrapped wide char */
} GhosttyCellWide;

typedef enum {
  GHOSTTY_CELL_DATA_CODEPOINT = 1,     /* uint32_t */
  GHOSTTY_CELL_DATA_HAS_GRAPHEME = 2,  /* bool: more code points than the first */
  GHOSTTY_CELL_DATA_WIDE = 3,          /* int32_t GhosttyCellWide */
  GHOSTTY_CELL_DATA_HAS_HYPERLINK = 4, /* bool */
  GHOSTTY_CELL_DATA_PROTECTED = 5,     /* bool */
  GHOSTTY_CELL_DATA_STYLE_ID = 6,      /* uint16_t */
} GhosttyCellData;

typedef enum {
  GHOSTTY_ROW_DATA_WRAP = 1,              /* bool: continues on the next row */
  GHOSTTY_ROW_DATA_WRAP_CONTINUATION = 2, /* bool: continues the previous row */
  GHOSTTY_ROW_DATA_HAS_GRAPHEME = 3,      /* bool */
  GHOSTTY_ROW_DATA_HAS_HYPERLINK = 4,     /* bool */
} GhosttyRowData;

GhosttyResult ghostty_cell_get(GhosttyCell cell, uint32_t data, void* out);
GhosttyResult ghostty_row_get(GhosttyRow row, uint32_t data, void* out);

/* ---- Render state ------------------------------------------------------------------------ */

typedef struct GhosttyRenderStateImpl* GhosttyRenderState;
typedef struct GhosttyRenderStateRowIteratorImpl* GhosttyRenderStateRowIterator;
typedef struct GhosttyRenderStateRowCellsImpl* GhosttyRenderStateRowCells;

typedef enum {
  GHOSTTY_RENDER_STATE_DIRTY_FALSE = 0,
  GHOSTTY_RENDER_STATE_DIRTY_PARTIAL = 1,
  GHOSTTY_RENDER_STATE_DIRTY_FULL = 2,
} GhosttyRenderStateDirty;

typedef enum {
  GHOSTTY_CURSOR_BAR = 0,
  GHOSTTY_CURSOR_BLOCK = 1,
  GHOSTTY_CURSOR_UNDERLINE = 2,
  GHOSTTY_CURSOR_BLOCK_HOLLOW = 3,
} GhosttyRenderStateCursorVisualStyle;

typedef enum {
  GHOSTTY_RENDER_STATE_DATA_COLS = 1,                       /* uint16_t */
  GHOSTTY_RENDER_STATE_DATA_ROWS = 2,                       /* uint16_t */
  GHOSTTY_RENDER_STATE_DATA_DIRTY = 3,                      /* int32_t GhosttyRenderStateDirty */
  GHOSTTY_RENDER_STATE_DATA_ROW_ITERATOR = 4,               /* in: GhosttyRenderStateRowIterator */
  GHOSTTY_RENDER_STATE_DATA_CURSOR_VISUAL_STYLE = 10,       /* int32_t */
  GHOSTTY_RENDER_STATE_DATA_CURSOR_VISIBLE = 11,            /* bool */
  GHOSTTY_RENDER_STATE_DATA_CURSOR_BLINKING = 12,           /* bool */
  GHOSTTY_RENDER_STATE_DATA_CURSOR_PASSWORD_INPUT = 13,     /* bool */
  GHOSTTY_RENDER_STATE_DATA_CURSOR_VIEWPORT_HAS_VALUE = 14, /* bool */
  GHOSTTY_RENDER_STATE_DATA_CURSOR_VIEWPORT_X = 15,         /* uint16_t */
  GHOSTTY_RENDER_STATE_DATA_CURSOR_VIEWPORT_Y = 16,         /* uint16_t */
  GHOSTTY_RENDER_STATE_DATA_CURSOR_VIEWPORT_WIDE_TAIL = 17, /* bool */
} GhosttyRenderStateData;

enum { GHOSTTY_RENDER_STATE_OPT_DIRTY = 0 };     /* int32_t GhosttyRenderStateDirty */
enum { GHOSTTY_RENDER_STATE_ROW_OPT_DIRTY = 0 }; /* bool */

typedef enum {
  GHOSTTY_RENDER_STATE_ROW_DATA_DIRTY = 1, /* bool */
  GHOSTTY_RENDER_STATE_ROW_DATA_RAW = 2,   /* GhosttyRow */
  GHOSTTY_RENDER_STATE_ROW_DATA_CELLS = 3, /* in: GhosttyRenderStateRowCells */
} GhosttyRenderStateRowData;

typedef enum {
  GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_RAW = 1,           /* GhosttyCell */
  GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_STYLE = 2,         /* GhosttyStyle (sized) */
  GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_GRAPHEMES_LEN = 3, /* uint32_t */
  GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_GRAPHEMES_BUF = 4, /* uint32_t[graphemes_len] */
  GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_BG_COLOR = 5,      /* GhosttyColorRgb; no value if default */
  GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_FG_COLOR = 6,      /* GhosttyColorRgb; no value if default */
  GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_SELECTED = 7,      /* bool */
  GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_HAS_STYLING = 8,   /* bool */
} GhosttyRenderStateRowCellsData;

typedef struct GhosttyRenderStateColors {
  size_t size;
  GhosttyColorRgb background;
  GhosttyColorRgb foreground;
  GhosttyColorRgb cursor;
  bool cursor_has_value;
  GhosttyColorRgb palette[256];
} GhosttyRenderStateColors;

GhosttyResult ghostty_render_state_new(const GhosttyAllocator* allocator, GhosttyRenderState* out);
void ghostty_render_state_free(GhosttyRenderState state);
GhosttyResult ghostty_render_state_update(GhosttyRenderState state, GhosttyTerminal terminal);
GhosttyResult ghostty_render_state_get(GhosttyRenderState state, uint32_t data, void* out);
GhosttyResult ghostty_render_state_set(GhosttyRenderState state, uint32_t option,
                                       const void* value);
GhosttyResult ghostty_render_state_colors_get(GhosttyRenderState state,
                                              GhosttyRenderStateColors* out);
GhosttyResult ghostty_render_state_row_iterator_new(const GhosttyAllocator* allocator,
                                                    GhosttyRenderStateRowIterator* out);
void ghostty_render_state_row_iterator_free(GhosttyRenderStateRowIterator iterator);
bool ghostty_render_state_row_iterator_next(GhosttyRenderStateRowIterator iterator);
GhosttyResult ghostty_render_state_row_get(GhosttyRenderStateRowIterator iterator, uint32_t data,
                                           void* out);
GhosttyResult ghostty_render_state_row_set(GhosttyRenderStateRowIterator iterator, uint32_t option,
                                           const void* value);
GhosttyResult ghostty_render_state_row_cells_new(const GhosttyAllocator* allocator,
                                                 GhosttyRenderStateRowCells* out);
void ghostty_render_state_row_cells_free(GhosttyRenderStateRowCells cells);
bool ghostty_render_state_row_cells_next(GhosttyRenderStateRowCells cells);
GhosttyResult ghostty_render_state_row_cells_get(GhosttyRenderStateRowCells cells, uint32_t data,
                                                 void* out);

/* ---- Formatter --------------------------------------------------------------------------- */

typedef struct GhosttyFormatterImpl* GhosttyFormatter;

/* Extra state that VT output can carry so that replaying it restores more than the text. */
typedef struct GhosttyFormatterScreenExtra {
  size_t size;
  bool cursor;         /* final cursor position (CUP) */
  bool style;          /* the current pen (SGR) */
  bool hyperlink;      /* the open hyperlink (OSC 8) */
  bool protection;     /* the protection attribute (DECSCA) */
  bool kitty_keyboard; /* the keyboard protocol flags */
  bool charsets;       /* designated character sets and shifts */
} GhosttyFormatterScreenExtra;

typedef struct GhosttyFormatterTerminalExtra {
  size_t size;
  bool palette;          /* changed palette entries (OSC 4) */
  bool modes;            /* modes that differ from their defaults */
  bool scrolling_region; /* DECSTBM and DECSLRM */
  bool tabstops;         /* tab stops that differ from every 8 columns */
  bool pwd;              /* the working directory (OSC 7) */
  bool keyboard;         /* keypad and cursor-key modes */
  GhosttyFormatterScreenExtra screen;
} GhosttyFormatterTerminalExtra;

typedef struct GhosttyFormatterTerminalOptions {
  size_t size;
  uint32_t format;
  bool unwrap;
  bool trim;
  GhosttyFormatterTerminalExtra extra;
  const GhosttySelection* selection; /* NULL: the whole terminal */
} GhosttyFormatterTerminalOptions;

GhosttyResult ghostty_formatter_terminal_new(const GhosttyAllocator* allocator,
                                             GhosttyFormatter* out, GhosttyTerminal terminal,
                                             GhosttyFormatterTerminalOptions options);
GhosttyResult ghostty_formatter_format_alloc(GhosttyFormatter formatter,
                                             const GhosttyAllocator* allocator, uint8_t** out_ptr,
                                             size_t* out_len);
void ghostty_formatter_free(GhosttyFormatter formatter);

/* ---- Selection gestures ----------------------------------------------------------------- */

typedef struct GhosttySelectionGestureImpl* GhosttySelectionGesture;
typedef struct GhosttySelectionGestureEventImpl* GhosttySelectionGestureEvent;

typedef enum {
  GHOSTTY_SELECTION_GESTURE_PRESS = 0,
  GHOSTTY_SELECTION_GESTURE_RELEASE = 1,
  GHOSTTY_SELECTION_GESTURE_DRAG = 2,
  GHOSTTY_SELECTION_GESTURE_AUTOSCROLL_TICK = 3,
} GhosttySelectionGestureEventType;

typedef enum {
  GHOSTTY_SELECTION_GESTURE_EVENT_OPT_REF = 0,                      /* GhosttyGridRef */
  GHOSTTY_SELECTION_GESTURE_EVENT_OPT_POSITION = 1,                 /* GhosttySurfacePosition */
  GHOSTTY_SELECTION_GESTURE_EVENT_OPT_REPEAT_DISTANCE = 2,          /* double */
  GHOSTTY_SELECTION_GESTURE_EVENT_OPT_TIME_NS = 3,                  /* uint64_t */
  GHOSTTY_SELECTION_GESTURE_EVENT_OPT_REPEAT_INTERVAL_NS = 4,       /* uint64_t */
  GHOSTTY_SELECTION_GESTURE_EVENT_OPT_WORD_BOUNDARY_CODEPOINTS = 5, /* GhosttyCodepoints */
  GHOSTTY_SELECTION_GESTURE_EVENT_OPT_BEHAVIORS = 6, /* GhosttySelectionGestureBehaviors */
  GHOSTTY_SELECTION_GESTURE_EVENT_OPT_RECTANGLE = 7, /* bool */
  GHOSTTY_SELECTION_GESTURE_EVENT_OPT_GEOMETRY = 8,  /* GhosttySelectionGestureGeometry */
  GHOSTTY_SELECTION_GESTURE_EVENT_OPT_VIEWPORT = 9,  /* GhosttyPointCoordinate */
} GhosttySelectionGestureEventOption;

typedef enum {
  GHOSTTY_SELECTION_BEHAVIOR_CELL = 0,
  GHOSTTY_SELECTION_BEHAVIOR_WORD = 1,
  GHOSTTY_SELECTION_BEHAVIOR_LINE = 2,
} GhosttySelectionGestureBehavior;

typedef struct GhosttySurfacePosition {
  double x;
  double y;
} GhosttySurfacePosition;

typedef struct GhosttySelectionGestureGeometry {
  uint32_t columns;
  uint32_t cell_width;
  uint32_t padding_left; /* pixels left of column 0 */
  uint32_t grid_height;
} GhosttySelectionGestureGeometry;

typedef struct GhosttySelectionGestureBehaviors {
  uint32_t press[3]; /* unit for the first, second and third press of a series */
} GhosttySelectionGestureBehaviors;

typedef struct GhosttyCodepoints {
  const uint32_t* ptr;
  size_t len;
} GhosttyCodepoints;

GhosttyResult ghostty_selection_gesture_new(const GhosttyAllocator* allocator,
                                            GhosttySelectionGesture* out);
void ghostty_selection_gesture_free(GhosttySelectionGesture gesture, GhosttyTerminal terminal);
void ghostty_selection_gesture_reset(GhosttySelectionGesture gesture, GhosttyTerminal terminal);
/* Feeds one event; the selection described so far, or GHOSTTY_NO_VALUE when there is none. */
GhosttyResult ghostty_selection_gesture_event(GhosttySelectionGesture gesture,
                                              GhosttyTerminal terminal,
                                              GhosttySelectionGestureEvent event,
                                              GhosttySelection* out);
GhosttyResult ghostty_selection_gesture_event_new(const GhosttyAllocator* allocator,
                                                  GhosttySelectionGestureEvent* out, uint32_t type);
void ghostty_selection_gesture_event_free(GhosttySelectionGestureEvent event);
GhosttyResult ghostty_selection_gesture_event_set(GhosttySelectionGestureEvent event,
                                                  uint32_t option, const void* value);

/* ---- Key encoding ------------------------------------------------------------------------ */

typedef struct GhosttyKeyEncoderImpl* GhosttyKeyEncoder;
typedef struct GhosttyKeyEventImpl* GhosttyKeyEvent;

enum {
  GHOSTTY_MODS_SHIFT = 0x1,
  GHOSTTY_MODS_CTRL = 0x2,
  GHOSTTY_MODS_ALT = 0x4,
  GHOSTTY_MODS_SUPER = 0x8,
  GHOSTTY_MODS_CAPS_LOCK = 0x10,
  GHOSTTY_MODS_NUM_LOCK = 0x20,
};

typedef enum {
  GHOSTTY_KEY_ACTION_RELEASE = 0,
  GHOSTTY_KEY_ACTION_PRESS = 1,
  GHOSTTY_KEY_ACTION_REPEAT = 2,
} GhosttyKeyAction;

/* Physical keys, numbered by their position in this list. */
typedef enum {
  GHOSTTY_KEY_UNIDENTIFIED,
  GHOSTTY_KEY_BACKQUOTE,
  GHOSTTY_KEY_BACKSLASH,
  GHOSTTY_KEY_BRACKET_LEFT,
  GHOSTTY_KEY_BRACKET_RIGHT,
  GHOSTTY_KEY_COMMA,
  GHOSTTY_KEY_DIGIT_0,
  GHOSTTY_KEY_DIGIT_1,
  GHOSTTY_KEY_DIGIT_2,
  GHOSTTY_KEY_DIGIT_3,
  GHOSTTY_KEY_DIGIT_4,
  GHOSTTY_KEY_DIGIT_5,
  GHOSTTY_KEY_DIGIT_6,
  GHOSTTY_KEY_DIGIT_7,
  GHOSTTY_KEY_DIGIT_8,
  GHOSTTY_KEY_DIGIT_9,
  GHOSTTY_KEY_EQUAL,
  GHOSTTY_KEY_INTL_BACKSLASH,
  GHOSTTY_KEY_INTL_RO,
  GHOSTTY_KEY_INTL_YEN,
  GHOSTTY_KEY_A,
  GHOSTTY_KEY_B,
  GHOSTTY_KEY_C,
  GHOSTTY_KEY_D,
  GHOSTTY_KEY_E,
  GHOSTTY_KEY_F,
  GHOSTTY_KEY_G,
  GHOSTTY_KEY_H,
  GHOSTTY_KEY_I,
  GHOSTTY_KEY_J,
  GHOSTTY_KEY_K,
  GHOSTTY_KEY_L,
  GHOSTTY_KEY_M,
  GHOSTTY_KEY_N,
  GHOSTTY_KEY_O,
  GHOSTTY_KEY_P,
  GHOSTTY_KEY_Q,
  GHOSTTY_KEY_R,
  GHOSTTY_KEY_S,
  GHOSTTY_KEY_T,
  GHOSTTY_KEY_U,
  GHOSTTY_KEY_V,
  GHOSTTY_KEY_W,
  GHOSTTY_KEY_X,
  GHOSTTY_KEY_Y,
  GHOSTTY_KEY_Z,
  GHOSTTY_KEY_MINUS,
  GHOSTTY_KEY_PERIOD,
  GHOSTTY_KEY_QUOTE,
  GHOSTTY_KEY_SEMICOLON,
  GHOSTTY_KEY_SLASH,
  GHOSTTY_KEY_ALT_LEFT,
  GHOSTTY_KEY_ALT_RIGHT,
  GHOSTTY_KEY_BACKSPACE,
  GHOSTTY_KEY_CAPS_LOCK,
  GHOSTTY_KEY_CONTEXT_MENU,
  GHOSTTY_KEY_CONTROL_LEFT,
  GHOSTTY_KEY_CONTROL_RIGHT,
  GHOSTTY_KEY_ENTER,
  GHOSTTY_KEY_META_LEFT,
  GHOSTTY_KEY_META_RIGHT,
  GHOSTTY_KEY_SHIFT_LEFT,
  GHOSTTY_KEY_SHIFT_RIGHT,
  GHOSTTY_KEY_SPACE,
  GHOSTTY_KEY_TAB,
  GHOSTTY_KEY_CONVERT,
  GHOSTTY_KEY_KANA_MODE,
  GHOSTTY_KEY_NON_CONVERT,
  GHOSTTY_KEY_DELETE,
  GHOSTTY_KEY_END,
  GHOSTTY_KEY_HELP,
  GHOSTTY_KEY_HOME,
  GHOSTTY_KEY_INSERT,
  GHOSTTY_KEY_PAGE_DOWN,
  GHOSTTY_KEY_PAGE_UP,
  GHOSTTY_KEY_ARROW_DOWN,
  GHOSTTY_KEY_ARROW_LEFT,
  GHOSTTY_KEY_ARROW_RIGHT,
  GHOSTTY_KEY_ARROW_UP,
  GHOSTTY_KEY_NUM_LOCK,
  GHOSTTY_KEY_NUMPAD_0,
  GHOSTTY_KEY_NUMPAD_1,
  GHOSTTY_KEY_NUMPAD_2,
  GHOSTTY_KEY_NUMPAD_3,
  GHOSTTY_KEY_NUMPAD_4,
  GHOSTTY_KEY_NUMPAD_5,
  GHOSTTY_KEY_NUMPAD_6,
  GHOSTTY_KEY_NUMPAD_7,
  GHOSTTY_KEY_NUMPAD_8,
  GHOSTTY_KEY_NUMPAD_9,
  GHOSTTY_KEY_NUMPAD_ADD,
  GHOSTTY_KEY_NUMPAD_BACKSPACE,
  GHOSTTY_KEY_NUMPAD_CLEAR,
  GHOSTTY_KEY_NUMPAD_CLEAR_ENTRY,
  GHOSTTY_KEY_NUMPAD_COMMA,
  GHOSTTY_KEY_NUMPAD_DECIMAL,
  GHOSTTY_KEY_NUMPAD_DIVIDE,
  GHOSTTY_KEY_NUMPAD_ENTER,
  GHOSTTY_KEY_NUMPAD_EQUAL,
  GHOSTTY_KEY_NUMPAD_MEMORY_ADD,
  GHOSTTY_KEY_NUMPAD_MEMORY_CLEAR,
  GHOSTTY_KEY_NUMPAD_MEMORY_RECALL,
  GHOSTTY_KEY_NUMPAD_MEMORY_STORE,
  GHOSTTY_KEY_NUMPAD_MEMORY_SUBTRACT,
  GHOSTTY_KEY_NUMPAD_MULTIPLY,
  GHOSTTY_KEY_NUMPAD_PAREN_LEFT,
  GHOSTTY_KEY_NUMPAD_PAREN_RIGHT,
  GHOSTTY_KEY_NUMPAD_SUBTRACT,
  GHOSTTY_KEY_NUMPAD_SEPARATOR,
  GHOSTTY_KEY_NUMPAD_UP,
  GHOSTTY_KEY_NUMPAD_DOWN,
  GHOSTTY_KEY_NUMPAD_RIGHT,
  GHOSTTY_KEY_NUMPAD_LEFT,
  GHOSTTY_KEY_NUMPAD_BEGIN,
  GHOSTTY_KEY_NUMPAD_HOME,
  GHOSTTY_KEY_NUMPAD_END,
  GHOSTTY_KEY_NUMPAD_INSERT,
  GHOSTTY_KEY_NUMPAD_DELETE,
  GHOSTTY_KEY_NUMPAD_PAGE_UP,
  GHOSTTY_KEY_NUMPAD_PAGE_DOWN,
  GHOSTTY_KEY_ESCAPE,
  GHOSTTY_KEY_F1,
  GHOSTTY_KEY_F2,
  GHOSTTY_KEY_F3,
  GHOSTTY_KEY_F4,
  GHOSTTY_KEY_F5,
  GHOSTTY_KEY_F6,
  GHOSTTY_KEY_F7,
  GHOSTTY_KEY_F8,
  GHOSTTY_KEY_F9,
  GHOSTTY_KEY_F10,
  GHOSTTY_KEY_F11,
  GHOSTTY_KEY_F12,
  GHOSTTY_KEY_F13,
  GHOSTTY_KEY_F14,
  GHOSTTY_KEY_F15,
  GHOSTTY_KEY_F16,
  GHOSTTY_KEY_F17,
  GHOSTTY_KEY_F18,
  GHOSTTY_KEY_F19,
  GHOSTTY_KEY_F20,
  GHOSTTY_KEY_F21,
  GHOSTTY_KEY_F22,
  GHOSTTY_KEY_F23,
  GHOSTTY_KEY_F24,
  GHOSTTY_KEY_F25,
  GHOSTTY_KEY_FN,
  GHOSTTY_KEY_FN_LOCK,
  GHOSTTY_KEY_PRINT_SCREEN,
  GHOSTTY_KEY_SCROLL_LOCK,
  GHOSTTY_KEY_PAUSE,
  GHOSTTY_KEY_BROWSER_BACK,
  GHOSTTY_KEY_BROWSER_FAVORITES,
  GHOSTTY_KEY_BROWSER_FORWARD,
  GHOSTTY_KEY_BROWSER_HOME,
  GHOSTTY_KEY_BROWSER_REFRESH,
  GHOSTTY_KEY_BROWSER_SEARCH,
  GHOSTTY_KEY_BROWSER_STOP,
  GHOSTTY_KEY_EJECT,
  GHOSTTY_KEY_LAUNCH_APP_1,
  GHOSTTY_KEY_LAUNCH_APP_2,
  GHOSTTY_KEY_LAUNCH_MAIL,
  GHOSTTY_KEY_MEDIA_PLAY_PAUSE,
  GHOSTTY_KEY_MEDIA_SELECT,
  GHOSTTY_KEY_MEDIA_STOP,
  GHOSTTY_KEY_MEDIA_TRACK_NEXT,
  GHOSTTY_KEY_MEDIA_TRACK_PREVIOUS,
  GHOSTTY_KEY_POWER,
  GHOSTTY_KEY_SLEEP,
  GHOSTTY_KEY_AUDIO_VOLUME_DOWN,
  GHOSTTY_KEY_AUDIO_VOLUME_MUTE,
  GHOSTTY_KEY_AUDIO_VOLUME_UP,
  GHOSTTY_KEY_WAKE_UP,
  GHOSTTY_KEY_COPY,
  GHOSTTY_KEY_CUT,
  GHOSTTY_KEY_PASTE,
  GHOSTTY_KEY_COUNT
} GhosttyKey;

GhosttyResult ghostty_key_encoder_new(const GhosttyAllocator* allocator, GhosttyKeyEncoder* out);
void ghostty_key_encoder_free(GhosttyKeyEncoder encoder);
/* Copies the keyboard modes of the terminal (cursor keys, keypad, alt/meta handling,
 * modifyOtherKeys, keyboard protocol flags) into the encoder. */
void ghostty_key_encoder_setopt_from_terminal(GhosttyKeyEncoder encoder, GhosttyTerminal terminal);
GhosttyResult ghostty_key_encoder_encode(GhosttyKeyEncoder encoder, GhosttyKeyEvent event,
                                         char* buf, size_t cap, size_t* out_len);

GhosttyResult ghostty_key_event_new(const GhosttyAllocator* allocator, GhosttyKeyEvent* out);
void ghostty_key_event_free(GhosttyKeyEvent event);
void ghostty_key_event_set_key(GhosttyKeyEvent event, uint32_t key);
void ghostty_key_event_set_action(GhosttyKeyEvent event, uint32_t action);
void ghostty_key_event_set_mods(GhosttyKeyEvent event, uint16_t mods);
void ghostty_key_event_set_consumed_mods(GhosttyKeyEvent event, uint16_t mods);
void ghostty_key_event_set_unshifted_codepoint(GhosttyKeyEvent event, uint32_t codepoint);
void ghostty_key_event_set_composing(GhosttyKeyEvent event, bool composing);
/* Borrows the text: it must stay valid until the next call of this setter or the event's end. */
void ghostty_key_event_set_utf8(GhosttyKeyEvent event, const char* utf8, size_t len);

/* ---- Mouse, focus, paste and size reports ---------------------------------------------- */

typedef struct GhosttyMouseEncoderImpl* GhosttyMouseEncoder;
typedef struct GhosttyMouseEventImpl* GhosttyMouseEvent;

typedef enum {
  GHOSTTY_MOUSE_PRESS = 0,
  GHOSTTY_MOUSE_RELEASE = 1,
  GHOSTTY_MOUSE_MOTION = 2,
} GhosttyMouseAction;

typedef enum {
  GHOSTTY_MOUSE_BUTTON_NONE = 0,
  GHOSTTY_MOUSE_BUTTON_LEFT = 1,
  GHOSTTY_MOUSE_BUTTON_RIGHT = 2,
  GHOSTTY_MOUSE_BUTTON_MIDDLE = 3,
  GHOSTTY_MOUSE_BUTTON_FOUR = 4,  /* wheel up */
  GHOSTTY_MOUSE_BUTTON_FIVE = 5,  /* wheel down */
  GHOSTTY_MOUSE_BUTTON_SIX = 6,   /* wheel left */
  GHOSTTY_MOUSE_BUTTON_SEVEN = 7, /* wheel right */
  GHOSTTY_MOUSE_BUTTON_EIGHT = 8,
  GHOSTTY_MOUSE_BUTTON_NINE = 9,
  GHOSTTY_MOUSE_BUTTON_TEN = 10,
  GHOSTTY_MOUSE_BUTTON_ELEVEN = 11,
} GhosttyMouseButton;

typedef enum {
  GHOSTTY_MOUSE_TRACKING_NONE = 0,
  GHOSTTY_MOUSE_TRACKING_X10 = 1,
  GHOSTTY_MOUSE_TRACKING_NORMAL = 2,
  GHOSTTY_MOUSE_TRACKING_BUTTON = 3,
  GHOSTTY_MOUSE_TRACKING_ANY = 4,
} GhosttyMouseTracking;

typedef enum {
  GHOSTTY_MOUSE_FORMAT_X10 = 0,
  GHOSTTY_MOUSE_FORMAT_UTF8 = 1,
  GHOSTTY_MOUSE_FORMAT_SGR = 2,
  GHOSTTY_MOUSE_FORMAT_URXVT = 3,
  GHOSTTY_MOUSE_FORMAT_SGR_PIXELS = 4,
} GhosttyMouseFormat;

typedef struct GhosttyMousePosition {
  float x; /* device pixels */
  float y;
} GhosttyMousePosition;

typedef struct GhosttyMouseEncoderSize {
  size_t size;
  uint32_t screen_width;
  uint32_t screen_height;
  uint32_t cell_width;
  uint32_t cell_height;
  uint32_t padding_top;
  uint32_t padding_bottom;
  uint32_t padding_right;
  uint32_t padding_left;
} GhosttyMouseEncoderSize;

typedef enum {
  GHOSTTY_MOUSE_ENCODER_OPT_TRACKING = 0, /* uint32_t GhosttyMouseTracking */
  GHOSTTY_MOUSE_ENCODER_OPT_FORMAT = 1,   /* uint32_t GhosttyMouseFormat */
  GHOSTTY_MOUSE_ENCODER_OPT_SIZE = 2,     /* GhosttyMouseEncoderSize */
} GhosttyMouseEncoderOption;

GhosttyResult ghostty_mouse_encoder_new(const GhosttyAllocator* allocator,
                                        GhosttyMouseEncoder* out);
void ghostty_mouse_encoder_free(GhosttyMouseEncoder encoder);
void ghostty_mouse_encoder_setopt(GhosttyMouseEncoder encoder, uint32_t option, const void* value);
/* Copies the terminal's mouse tracking mode and report format into the encoder. */
void ghostty_mouse_encoder_setopt_from_terminal(GhosttyMouseEncoder encoder,
                                                GhosttyTerminal terminal);
GhosttyResult ghostty_mouse_encoder_encode(GhosttyMouseEncoder encoder, GhosttyMouseEvent event,
                                           char* buf, size_t cap, size_t* out_len);

GhosttyResult ghostty_mouse_event_new(const GhosttyAllocator* allocator, GhosttyMouseEvent* out);
void ghostty_mouse_event_free(GhosttyMouseEvent event);
void ghostty_mouse_event_set_action(GhosttyMouseEvent event, uint32_t action);
void ghostty_mouse_event_set_button(GhosttyMouseEvent event, uint32_t button);
void ghostty_mouse_event_set_mods(GhosttyMouseEvent event, uint16_t mods);
void ghostty_mouse_event_set_position(GhosttyMouseEvent event, GhosttyMousePosition position);

typedef enum {
  GHOSTTY_FOCUS_GAINED = 0,
  GHOSTTY_FOCUS_LOST = 1,
} GhosttyFocusEvent;

GhosttyResult ghostty_focus_encode(uint32_t event, char* buf, size_t cap, size_t* out_len);

/* Pasted bytes as the program should receive them. `data` is not modified. A NULL buffer with
 * capacity 0 asks for the needed length (GHOSTTY_OUT_OF_SPACE, or success when it is 0). */
GhosttyResult ghostty_paste_encode(char* data, size_t len, bool bracketed, char* buf, size_t cap,
                                   size_t* out_len);

typedef enum {
  GHOSTTY_SIZE_REPORT_MODE_2048 = 0, /* in-band size report */
  GHOSTTY_SIZE_REPORT_CSI_14_T = 1,  /* text area in pixels */
  GHOSTTY_SIZE_REPORT_CSI_16_T = 2,  /* cell in pixels */
  GHOSTTY_SIZE_REPORT_CSI_18_T = 3,  /* text area in cells */
} GhosttySizeReportStyle;

GhosttyResult ghostty_size_report_encode(uint32_t style, GhosttySizeReportSize size, char* buf,
                                         size_t cap, size_t* out_len);

/* ---- Kitty graphics ------------------------------------------------------------------- */

typedef struct GhosttyKittyGraphicsImpl* GhosttyKittyGraphics;
typedef struct GhosttyKittyImageImpl* GhosttyKittyGraphicsImage;
typedef struct GhosttyKittyPlacementIteratorImpl* GhosttyKittyGraphicsPlacementIterator;

typedef enum {
  GHOSTTY_KITTY_IMAGE_FORMAT_RGB = 0,
  GHOSTTY_KITTY_IMAGE_FORMAT_RGBA = 1,
  GHOSTTY_KITTY_IMAGE_FORMAT_PNG = 2,
  GHOSTTY_KITTY_IMAGE_FORMAT_GRAY_ALPHA = 3,
  GHOSTTY_KITTY_IMAGE_FORMAT_GRAY = 4,
} GhosttyKittyImageFormat;

typedef enum {
  GHOSTTY_KITTY_IMAGE_COMPRESSION_NONE = 0,
  GHOSTTY_KITTY_IMAGE_COMPRESSION_ZLIB_DEFLATE = 1,
} GhosttyKittyImageCompression;

enum { GHOSTTY_KITTY_GRAPHICS_DATA_PLACEMENT_ITERATOR = 1 }; /* in: the iterator to fill */

typedef enum {
  GHOSTTY_KITTY_IMAGE_DATA_ID = 1,          /* uint32_t */
  GHOSTTY_KITTY_IMAGE_DATA_NUMBER = 2,      /* uint32_t, the image number (I=) or 0 */
  GHOSTTY_KITTY_IMAGE_DATA_WIDTH = 3,       /* uint32_t */
  GHOSTTY_KITTY_IMAGE_DATA_HEIGHT = 4,      /* uint32_t */
  GHOSTTY_KITTY_IMAGE_DATA_FORMAT = 5,      /* uint32_t GhosttyKittyImageFormat */
  GHOSTTY_KITTY_IMAGE_DATA_COMPRESSION = 6, /* uint32_t GhosttyKittyImageCompression */
  GHOSTTY_KITTY_IMAGE_DATA_DATA_PTR = 7,    /* const uint8_t* */
  GHOSTTY_KITTY_IMAGE_DATA_DATA_LEN = 8,    /* size_t */
} GhosttyKittyGraphicsImageData;

typedef enum {
  GHOSTTY_KITTY_PLACEMENT_DATA_IMAGE_ID = 1,
  GHOSTTY_KITTY_PLACEMENT_DATA_PLACEMENT_ID = 2,
  GHOSTTY_KITTY_PLACEMENT_DATA_IS_VIRTUAL = 3, /* bool */
  GHOSTTY_KITTY_PLACEMENT_DATA_X_OFFSET = 4,
  GHOSTTY_KITTY_PLACEMENT_DATA_Y_OFFSET = 5,
  GHOSTTY_KITTY_PLACEMENT_DATA_SOURCE_X = 6,
  GHOSTTY_KITTY_PLACEMENT_DATA_SOURCE_Y = 7,
  GHOSTTY_KITTY_PLACEMENT_DATA_SOURCE_WIDTH = 8,
  GHOSTTY_KITTY_PLACEMENT_DATA_SOURCE_HEIGHT = 9,
  GHOSTTY_KITTY_PLACEMENT_DATA_COLUMNS = 10,
  GHOSTTY_KITTY_PLACEMENT_DATA_ROWS = 11,
  GHOSTTY_KITTY_PLACEMENT_DATA_Z = 12, /* int32_t */
} GhosttyKittyGraphicsPlacementData;

typedef struct GhosttyKittyGraphicsPlacementRenderInfo {
  size_t size;
  uint32_t pixel_width;
  uint32_t pixel_height;
  uint32_t grid_cols;
  uint32_t grid_rows;
  int32_t viewport_col;
  int32_t viewport_row;
  bool viewport_visible;
  uint32_t source_x;
  uint32_t source_y;
  uint32_t source_width;
  uint32_t source_height;
} GhosttyKittyGraphicsPlacementRenderInfo;

/* Fills a placement iterator with the store's placements (selector 1). */
GhosttyResult ghostty_kitty_graphics_get(GhosttyKittyGraphics graphics, uint32_t data, void* out);
/* The image with that id, or NULL. */
GhosttyKittyGraphicsImage ghostty_kitty_graphics_image(GhosttyKittyGraphics graphics,
                                                       uint32_t image_id);
GhosttyResult ghostty_kitty_graphics_image_get(GhosttyKittyGraphicsImage image, uint32_t data,
                                               void* out);
GhosttyResult
ghostty_kitty_graphics_placement_iterator_new(const GhosttyAllocator* allocator,
                                              GhosttyKittyGraphicsPlacementIterator* out);
void ghostty_kitty_graphics_placement_iterator_free(GhosttyKittyGraphicsPlacementIterator iterator);
bool ghostty_kitty_graphics_placement_next(GhosttyKittyGraphicsPlacementIterator iterator);
GhosttyResult ghostty_kitty_graphics_placement_get(GhosttyKittyGraphicsPlacementIterator iterator,
                                                   uint32_t data, void* out);
GhosttyResult ghostty_kitty_graphics_placement_render_info(
    GhosttyKittyGraphicsPlacementIterator iterator, GhosttyKittyGraphicsImage image,
    GhosttyTerminal terminal, GhosttyKittyGraphicsPlacementRenderInfo* out);

#ifdef __cplusplus
}
#endif

#endif /* GHOSTTY_VT_H */
