// Grid references, selections, the formatter and selection gestures over real terminals.
#include <gtest/gtest.h>

#include <cstring>

#include "native_fixture.h"
#include "vtbind/impl/terminal/formatter.h"
#include "vtbind/impl/terminal/selection_gesture.h"
#include "vtbind/impl/terminal/terminal.h"

namespace vtbind {
namespace {

using test::g_calls;

// Holds one entry for each call, in call order: {32, 33} means a first attempt with 32 places and
// one more with 33. Tests clear it in between to look at a single read.
std::vector<std::size_t> g_caps; // capacities the buffer-filling reads were offered

// Starts from the counting table and replaces three of its entries. Each replacement notes the
// call and forwards it to the real function, so the tests observe true native behaviour.
ffi::Api recordingApi() {
  ffi::Api a = test::countingApi();
  a.ghostty_grid_ref_graphemes = [](const GhosttyGridRef* r, uint32_t* buf, size_t cap, size_t* n) {
    g_caps.push_back(cap);
    return ::ghostty_grid_ref_graphemes(r, buf, cap, n);
  };
  a.ghostty_grid_ref_hyperlink_uri = [](const GhosttyGridRef* r, uint8_t* buf, size_t cap,
                                        size_t* n) {
    g_caps.push_back(cap);
    return ::ghostty_grid_ref_hyperlink_uri(r, buf, cap, n);
  };
  a.ghostty_free = [](const GhosttyAllocator* al, void* p, size_t n) {
    // Assigning the entry drops whatever countingApi had put there, so the count of freed buffers
    // has to be kept here.
    ++g_calls.freed;
    ::ghostty_free(al, p, n);
  };
  return a;
}

class SelectionTest : public test::NativeTest {
protected:
  // g_caps is global and outlives the fixture, so capacities recorded by an earlier test have to
  // be removed.
  SelectionTest() : NativeTest(recordingApi()) { g_caps.clear(); }
  // Members are built after the base class, so the recording table is already handed over when
  // this terminal is created.
  Terminal t_{20, 4, 10'000};
  GridRef at(std::int64_t row, std::int64_t col) { return GridRef::at(t_, {row, col}); }
};

TEST_F(SelectionTest, GridRefsReadCells) {
  // A bold A goes to column 0. The three bytes after the reset are one character two columns wide:
  // column 1 holds it and column 2 is its spacer tail.
  t_.write("\x1b[1mA\x1b[0m\xe4\xb8\xad");
  GridRef a = at(0, 0);
  EXPECT_EQ(a.content(), "A");
  EXPECT_TRUE(a.style().bold);
  EXPECT_EQ(a.wide(), CellWide::narrow);
  EXPECT_NE(a.cell(), 0u);
  EXPECT_EQ(at(0, 1).wide(), CellWide::wide);
  EXPECT_TRUE(at(0, 1).isWide());
  EXPECT_EQ(at(0, 2).wide(), CellWide::spacerTail);
  EXPECT_FALSE(at(0, 2).isWide());
  // Column 5 was not written to; it is a valid cell whose content is empty, not an error.
  EXPECT_EQ(at(0, 5).content(), "");
  EXPECT_TRUE(at(0, 5).graphemes().empty());
  EXPECT_EQ(a, at(0, 0));
  EXPECT_NE(a, at(0, 1));
  EXPECT_EQ(std::hash<GridRef>{}(a), std::hash<GridRef>{}(at(0, 0)));
  EXPECT_EQ(a.toString(), "GridRef(0,0)");

  Terminal other(20, 4, 10'000);
  EXPECT_NE(a, GridRef::at(other, {0, 0})); // another terminal object
  // With 4 rows and 20 columns the last valid indexes are 3 and 19, so row 4 and column 20 are the
  // first ones refused.
  EXPECT_THROW(at(4, 0), InvalidValueException);
  EXPECT_THROW(at(0, 20), InvalidValueException);
}

TEST_F(SelectionTest, SoftWrappedRowsAreReported) {
  // Of the 25 characters, 20 fill row 0 and 5 run on into row 1. The flag belongs to the row that
  // continues, so row 0 has it and row 1 does not.
  t_.write(std::string(25, 'x'));
  EXPECT_TRUE(at(0, 0).rowWrap());
  EXPECT_FALSE(at(1, 0).rowWrap());
}

TEST_F(SelectionTest, LongGraphemesTakeExactlyOneRetry) {
  // A combining accent in UTF-8: two bytes, one code point, no column of its own. It joins the
  // cell of the letter before it.
  std::string accent = "\xcc\x81";
  std::string cell = "e";
  for (int i = 0; i < 32; ++i) {
    cell += accent; // 33 code points
  }
  t_.write(cell + "\r\ne" + accent);
  EXPECT_EQ(at(0, 0).content(), cell);
  // The letter and its 32 accents make 33 code points, one more than the first buffer holds. The
  // second attempt offers exactly the needed 33.
  EXPECT_EQ(g_caps, (std::vector<std::size_t>{32, 33}));
  g_caps.clear();
  // Letter and accent are 2 code points and fit the first buffer, so there is no second call.
  EXPECT_EQ(at(1, 0).graphemes().size(), 2u);
  EXPECT_EQ(g_caps, (std::vector<std::size_t>{32}));
}

TEST_F(SelectionTest, HyperlinkTargets) {
  // The prefix is 12 characters long, which makes this target exactly 256 bytes, the capacity of
  // the first attempt. The longer one has 12 + 300 = 312 bytes.
  std::string exact = "https://e.x/" + std::string(256 - 12, 'a');
  std::string longer = "https://e.x/" + std::string(300, 'b');
  // The sequence with a target opens a link and the one with an empty target closes it, so A
  // carries the first link, B carries none and C carries the longer one.
  t_.write("\x1b]8;;" + exact + "\x1b\\A\x1b]8;;\x1b\\B\x1b]8;;" + longer + "\x1b\\C");
  EXPECT_EQ(at(0, 0).hyperlinkUri(), exact);
  // A target that fills the buffer completely still counts as fitting; a retry here would mean an
  // off-by-one in the size test.
  EXPECT_EQ(g_caps, (std::vector<std::size_t>{256}));
  g_caps.clear();
  EXPECT_EQ(at(0, 1).hyperlinkUri(), std::nullopt);
  g_caps.clear();
  EXPECT_EQ(at(0, 2).hyperlinkUri(), longer);
  // The retry uses the length reported by the first attempt, 312, instead of growing the buffer by
  // guesswork.
  EXPECT_EQ(g_caps, (std::vector<std::size_t>{256, longer.size()}));
}

TEST_F(SelectionTest, SettingReadingAndClearingTheSelection) {
  t_.write("hello world");
  EXPECT_EQ(t_.selection(), std::nullopt);
  int notified = 0;
  t_.addListener([&] { ++notified; });
  auto all = t_.selectAll();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(notified, 0); // selecting all only answers
  t_.selection(all);
  EXPECT_EQ(notified, 1);
  ASSERT_TRUE(t_.selection().has_value());
  EXPECT_EQ(*t_.selection(), *all);
  EXPECT_TRUE(t_.selection()->equal(*all));
  EXPECT_EQ(t_.formatSelection(*all, true), "hello world");
  // An empty optional clears the selection, and clearing notifies listeners just as setting does.
  t_.selection(std::nullopt);
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(t_.selection(), std::nullopt);
}

TEST_F(SelectionTest, AnEmptyTerminalHasNothingToSelect) {
  EXPECT_EQ(t_.selectAll(), std::nullopt);
}

TEST_F(SelectionTest, SelectionsOfAnotherTerminalAreRefused) {
  t_.write("mine");
  Terminal other(20, 4, 10'000);
  other.write("theirs");
  // The terminal gets a selection of its own first, so that the refused one can be shown to have
  // left it in place.
  t_.selection(t_.selectAll());
  auto theirs = other.selectAll();
  ASSERT_TRUE(theirs.has_value());
  try {
    t_.selection(theirs);
    ADD_FAILURE();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.name, "selection");
    EXPECT_EQ(e.message, "must belong to this terminal");
  }
  EXPECT_EQ(t_.formatSelection(*t_.selection(), true), "mine"); // unchanged
  EXPECT_THROW((void)t_.formatSelection(*theirs, true), ArgumentError);
  try {
    (void)t_.selection()->equal(*theirs);
    ADD_FAILURE();
  } catch (const ArgumentError& e) {
    // The name tells which parameter was rejected: the setter reports its selection, while equal
    // reports the other operand.
    EXPECT_EQ(e.name, "other");
    EXPECT_EQ(e.message, "must belong to this selection terminal");
  }
}

TEST_F(SelectionTest, AdjustingMakesANewSelection) {
  t_.write("abcdef");
  auto all = t_.selectAll();
  ASSERT_TRUE(all);
  Selection before = *all;
  // The end moves back one cell, from column 5 to column 4, which drops the f. The adjusted
  // selection is a new value, so the one it was made from stays as it was.
  Selection left = all->adjust(SelectionAdjust::left);
  EXPECT_EQ(*all, before);
  EXPECT_NE(left, before);
  EXPECT_FALSE(left.equal(before));
  EXPECT_EQ(t_.formatSelection(left, true), "abcde");
  // The text form puts the column before the row: the end in row 0, column 5 prints as (5,0),
  // whereas at() takes the row first.
  EXPECT_EQ(before.toString(), "Selection(GridRef(0,0) -> GridRef(5,0))");
}

TEST_F(SelectionTest, FormattingFreesTheNativeOutput) {
  t_.write("abc");
  auto all = t_.selectAll();
  // The baseline is taken after selectAll, so the difference covers the formatting call alone.
  // Exactly one more rules out both a leak and a second free.
  int freed = g_calls.freed;
  EXPECT_EQ(t_.formatSelection(*all, true), "abc");
  EXPECT_EQ(g_calls.freed, freed + 1);
}

// ---- formatter ----

TEST_F(SelectionTest, FormattersFollowTheTerminal) {
  // Made while the terminal is still empty and then used three times, which shows that format
  // reads the current content and not a snapshot from construction.
  Formatter plain(t_, FormatterFormat::plain, kDefaultFormatterExtra, /*trim=*/true);
  EXPECT_EQ(plain.format(), "");
  t_.write("one\r\ntwo");
  EXPECT_EQ(plain.format(), "one\ntwo");
  t_.write("\r\nthree");
  EXPECT_EQ(plain.format(), "one\ntwo\nthree");

  FormatterExtra withCursor;
  withCursor.cursor = true;
  Formatter vt(t_, FormatterFormat::vt, withCursor);
  std::string out = vt.format();
  // The cursor stands behind the five letters of the third line. The sequence counts from one,
  // hence row 3, column 6.
  EXPECT_NE(out.find("\x1b[3;6H"), std::string::npos) << out;
}

TEST(FormatterExtraTest, OnlyTheCursorSwitchIsTheSeventh) {
  auto none = kDefaultFormatterExtra.switches();
  EXPECT_EQ(std::count(none.begin(), none.end(), true), 0);
  FormatterExtra cursor;
  cursor.cursor = true;
  auto s = cursor.switches();
  EXPECT_EQ(std::count(s.begin(), s.end(), true), 1);
  // Position matters here, not just the count: the cursor switch has index 6 in the array.
  EXPECT_TRUE(s[6]);
  // The native record puts that switch at offset 40 of the 56-byte options.
  static_assert(sizeof(GhosttyFormatterTerminalOptions) == 56);
  // The switch is nested three records deep, so its place in the options is the sum of the offsets
  // at each level.
  static_assert(offsetof(GhosttyFormatterTerminalOptions, extra) +
                    offsetof(GhosttyFormatterTerminalExtra, screen) +
                    offsetof(GhosttyFormatterScreenExtra, cursor) ==
                40);
}

int g_formatterFrees = 0;

class FormatterRelease : public test::NativeTest {
protected:
  static ffi::Api api() {
    ffi::Api a;
    a.ghostty_formatter_free = [](GhosttyFormatter f) {
      ++g_formatterFrees;
      ::ghostty_formatter_free(f);
    };
    return a;
  }
  FormatterRelease() : NativeTest(api()) { g_formatterFrees = 0; }
};

TEST_F(FormatterRelease, FreedExactlyOnce) {
  Terminal t(5, 2, 100);
  {
    // Two explicit calls and the destructor at the end of the block give three chances to release;
    // one native free may result. The second formatter is released by its destructor alone, which
    // brings the total to 2.
    Formatter f(t, FormatterFormat::plain);
    f.dispose();
    f.dispose();
  }
  EXPECT_EQ(g_formatterFrees, 1);
  { Formatter g(t, FormatterFormat::plain); }
  EXPECT_EQ(g_formatterFrees, 2);
}

// ---- selection gestures ----

class GestureTest : public SelectionTest {
protected:
  // The behaviours are listed by press count: the first press works on cells, the second on words,
  // the third on the line. Presses count as repeats when they follow within 300,000,000 ns, or 0.3
  // s, and within the distance of 100.
  GestureTest() {
    press_.setBehaviors({SelectionGestureBehavior::cell, SelectionGestureBehavior::word,
                         SelectionGestureBehavior::line});
    press_.setRepeatDistance(100.0);
    press_.setRepeatIntervalNs(300'000'000);
  }

  // Fills in the event and applies it to the gesture. The address of the event tells its kind: the
  // time goes to the press alone, the rectangle flag and the geometry to the drag alone, so timeNs
  // and rectangle have no effect on other events.
  std::optional<Selection> step(SelectionGestureEvent& e, std::int64_t row, std::int64_t col,
                                std::uint64_t timeNs, bool rectangle = false) {
    e.setRef(GridRef::at(t_, {row, col}, PointTag::viewport));
    // Cells count as 8 wide and 16 high, and the point lies one unit inside the cell: row 2,
    // column 2 gives 17, 33.
    e.setPosition(double(col) * 8 + 1, double(row) * 16 + 1);
    if (&e == &press_) {
      e.setTimeNs(timeNs);
    }
    if (&e == &drag_) {
      e.setRectangle(rectangle);
      e.setGeometry({20, 8, 0.0, 64});
    }
    e.clear(SelectionGestureEventOption::wordBoundaryCodepoints);
    return gesture_.apply(e);
  }
  // Separate marker texts for no selection and for no formatted text keep a failing comparison
  // readable and avoid reading an empty optional.
  std::string text(const std::optional<Selection>& s) {
    return s ? t_.formatSelection(*s, !s->rectangle()).value_or("<none>") : "<no selection>";
  }

  SelectionGestureEvent drag_{SelectionGestureEventType::drag};
  SelectionGestureEvent press_{SelectionGestureEventType::press};
  SelectionGestureEvent release_{SelectionGestureEventType::release};
  SelectionGestureEvent tick_{SelectionGestureEventType::autoscrollTick};
  // Declared last and so destroyed first, before the events and before the terminal t_ that the
  // base class holds.
  SelectionGesture gesture_{t_};
};

TEST_F(GestureTest, PressesSelectCellsWordsAndLines) {
  t_.write("foo bar-baz qux");
  EXPECT_EQ(step(press_, 0, 4, 1'000'000), std::nullopt); // one press selects nothing
  // The press was on column 4, the b, and the drag ends on column 6, the r, so cell by cell this
  // selects the first three letters of the word.
  EXPECT_EQ(text(step(drag_, 0, 6, 0)), "bar");
  EXPECT_TRUE(step(release_, 0, 6, 0).has_value());

  // This comes 0.999 s after the first press, beyond the 0.3 s limit, so counting starts again at
  // one. The presses at 1.1 s and 1.2 s follow 0.1 s apart and become the second and third,
  // selecting the word and then the line.
  EXPECT_EQ(step(press_, 0, 5, 1'000'000'000), std::nullopt);
  step(release_, 0, 5, 0);
  EXPECT_EQ(text(step(press_, 0, 5, 1'100'000'000)), "bar-baz");
  step(release_, 0, 5, 0);
  EXPECT_EQ(text(step(press_, 0, 5, 1'200'000'000)), "foo bar-baz qux");
}

TEST_F(GestureTest, RectanglesSelectColumns) {
  t_.write("abcd\r\nefgh\r\nijkl");
  step(press_, 0, 1, 1'000'000);
  // From row 0, column 1 to row 2, column 2 the rectangle takes columns 1 and 2 of each row.
  auto block = step(drag_, 2, 2, 0, /*rectangle=*/true);
  ASSERT_TRUE(block.has_value());
  EXPECT_TRUE(block->rectangle());
  EXPECT_EQ(text(block), "bc\nfg\njk");
  EXPECT_EQ(block->toString().find(", rectangle)") != std::string::npos, true);
  // The same drag without the flag and without a new press: the gesture still starts from the old
  // press, but now the text runs from b to the end of its line, through the middle line and up to
  // k.
  auto lines = step(drag_, 2, 2, 0, /*rectangle=*/false);
  EXPECT_EQ(text(lines), "bcd\nefgh\nijk");
}

TEST_F(GestureTest, AReleaseWithoutAReferenceStillApplies) {
  t_.write("abc");
  step(press_, 0, 0, 1'000'000);
  step(drag_, 0, 2, 0);
  // The release carries no cell at all here, and apply has to accept that.
  release_.setRef(std::nullopt);
  EXPECT_NO_THROW((void)gesture_.apply(release_));
  gesture_.reset();
}

TEST_F(GestureTest, AutoscrollTicksExtendTheSelection) {
  for (int i = 0; i < 8; ++i) {
    t_.write("row" + std::to_string(i) + "\r\n");
  }
  // Eight written lines and the empty cursor line make nine rows, of which four are visible. The
  // viewport starts at row 5, and moving up by 4 puts it at row 1, which leaves one row above it
  // for the tick to reach.
  t_.scrollViewport(-4);
  step(press_, 1, 0, 1'000'000);
  step(drag_, 0, 2, 0);
  tick_.setViewport({0, 2});
  // The x of 17 is column 2, as in step; the negative y lies above the top row of the viewport.
  tick_.setPosition(17, -10);
  tick_.setRectangle(false);
  tick_.setGeometry({20, 8, 0.0, 64});
  tick_.clear(SelectionGestureEventOption::wordBoundaryCodepoints);
  auto s = gesture_.apply(tick_);
  ASSERT_TRUE(s.has_value());
  // Only the presence of row text is checked, not how far a single tick extends the selection.
  EXPECT_NE(text(s).find("row"), std::string::npos);
}

int g_gestureFrees = 0;
// Starts as a value that is not null, so the final comparison with nullptr cannot succeed merely
// because nothing was recorded.
GhosttyTerminal g_freedWith = reinterpret_cast<GhosttyTerminal>(1);

class GestureRelease : public test::NativeTest {
protected:
  static ffi::Api api() {
    ffi::Api a;
    a.ghostty_selection_gesture_free = [](GhosttySelectionGesture g, GhosttyTerminal t) {
      ++g_gestureFrees;
      g_freedWith = t;
      ::ghostty_selection_gesture_free(g, t);
    };
    // Each attempt to set or clear an event option fails, which the last test of this fixture
    // relies on.
    a.ghostty_selection_gesture_event_set = [](GhosttySelectionGestureEvent, uint32_t,
                                               const void*) -> GhosttyResult {
      return GHOSTTY_OUT_OF_MEMORY;
    };
    return a;
  }
  GestureRelease() : NativeTest(api()) { g_gestureFrees = 0; }
};

TEST_F(GestureRelease, AGestureOfADisposedTerminalIsFreedWithoutIt) {
  auto t = std::make_unique<Terminal>(5, 2, 100);
  { SelectionGesture live(*t); }
  // While the terminal is alive, the native free is given its handle along with the gesture.
  EXPECT_EQ(g_freedWith, reinterpret_cast<GhosttyTerminal>(t->handle()));
  SelectionGesture g(*t);
  // The terminal is released before the gesture made on it. From then on the free must get a null
  // terminal, since the old handle no longer refers to anything.
  t->dispose();
  g.dispose();
  g.dispose();
  // One free for the gesture in the block and one for this one; the repeated dispose adds none.
  EXPECT_EQ(g_gestureFrees, 2);
  EXPECT_EQ(g_freedWith, nullptr);
}

TEST_F(GestureRelease, FailedOptionSettersRaiseTheirKind) {
  SelectionGestureEvent e(SelectionGestureEventType::press);
  try {
    e.setTimeNs(1);
    ADD_FAILURE();
  } catch (const OutOfMemoryException& ex) {
    EXPECT_EQ(ex.message, "Memory allocation failed.");
  }
  // Clearing an option goes through the same native entry as setting it, so its failure is raised
  // in the same way.
  EXPECT_THROW(e.clear(SelectionGestureEventOption::ref), OutOfMemoryException);
}

} // namespace
} // namespace vtbind

namespace vtbind {
namespace {

// The options record a formatter is made with, as the native side receives it.
unsigned char g_options[56];

class FormatterOptions : public test::NativeTest {
protected:
  static ffi::Api api() {
    ffi::Api a;
    a.ghostty_formatter_terminal_new = [](const GhosttyAllocator* al, GhosttyFormatter* out,
                                          GhosttyTerminal t, GhosttyFormatterTerminalOptions o) {
      // The record arrives by value and is gone after the call, so its bytes are copied out before
      // the real function is called.
      std::memcpy(g_options, &o, sizeof g_options);
      return ::ghostty_formatter_terminal_new(al, out, t, o);
    };
    return a;
  }
  FormatterOptions() : NativeTest(api()) {}
};

TEST_F(FormatterOptions, SwitchBytesAndSizes) {
  Terminal t(5, 2, 100);
  // Reads eight bytes in the machine's own byte order. The copy avoids reading a byte array
  // through a pointer to another type.
  auto u64 = [](std::size_t at) {
    std::uint64_t v = 0;
    std::memcpy(&v, g_options + at, 8);
    return v;
  };
  {
    Formatter plain(t, FormatterFormat::plain, kDefaultFormatterExtra, /*trim=*/true);
    // Each nested record begins with its own size: 56 for the whole at 0, 32 for the extra part at
    // 16 and 16 for the screen part at 32.
    EXPECT_EQ(u64(0), 56u);
    EXPECT_EQ(g_options[8], 0);  // plain
    EXPECT_EQ(g_options[12], 0); // unwrap
    EXPECT_EQ(g_options[13], 1); // trim
    EXPECT_EQ(u64(16), 32u);
    EXPECT_EQ(u64(32), 16u);
    // Two groups of six switches follow the sizes of the extra and screen parts.
    for (std::size_t at : {24, 25, 26, 27, 28, 29, 40, 41, 42, 43, 44, 45}) {
      EXPECT_EQ(g_options[at], 0) << at;
    }
    EXPECT_EQ(u64(48), 0u); // no selection: the whole terminal
  }
  FormatterExtra cursor;
  cursor.cursor = true;
  Formatter vt(t, FormatterFormat::vt, cursor);
  EXPECT_EQ(g_options[8], 1);
  for (std::size_t at : {24, 25, 26, 27, 28, 29, 40, 41, 42, 43, 44, 45}) {
    // Of the twelve switches, byte 40 alone is set, which is the offset computed for the cursor
    // switch.
    EXPECT_EQ(g_options[at], at == 40 ? 1 : 0) << at;
  }
}

} // namespace
} // namespace vtbind
