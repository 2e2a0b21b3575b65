// Result codes, check, the exception kinds, enumeration numbers and reading native styles.
#include <gtest/gtest.h>

#include <thread>

#include "native_fixture.h"
#include "vtbind/bindings/result.h"
#include "vtbind/impl/terminal/grid_ref.h"

namespace vtbind {
namespace {

// A row pairs a native number with its enumerator and with the text the thrown exception must
// carry. A null message marks the row where check has to return the value instead of throwing.
struct ResultCase {
  int32_t code;
  Result result;
  const char* message; // nullptr for success
};

const ResultCase kResults[] = {
    {0, Result::success, nullptr},
    {-1, Result::outOfMemory, "Memory allocation failed."},
    {-2, Result::invalidValue, "Invalid value provided."},
    {-3, Result::outOfSpace, "Output buffer too small."},
    {-4, Result::noValue, "Requested value is not set."},
};

TEST(ResultTest, CodesMapToResultsAndCheckThrowsTheKindsMessage) {
  for (const auto& c : kResults) {
    // The rows share the same assertions, so the trace puts the code of the failing row into the
    // report.
    SCOPED_TRACE(c.code);
    EXPECT_EQ(fromValue<Result>(c.code), c.result);
    if (c.message == nullptr) {
      // The 7 is an arbitrary payload: success must hand it back unchanged, and the failing rows
      // carry it too.
      EXPECT_EQ(check(Answer<int>{c.result, 7}), 7);
      continue;
    }
    try {
      (void)check(Answer<int>{c.result, 7});
      // Reached when check returns normally. ADD_FAILURE records the failure without throwing, so
      // the loop goes on to the next row.
      ADD_FAILURE() << "no exception";
    } catch (const VtbindException& e) {
      EXPECT_EQ(e.message, c.message);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(ResultTest, EachFailureThrowsItsOwnType) {
  EXPECT_THROW(check(Result::outOfMemory), OutOfMemoryException);
  EXPECT_THROW(check(Result::invalidValue), InvalidValueException);
  EXPECT_THROW(check(Result::outOfSpace), OutOfSpaceException);
  EXPECT_THROW(check(Result::noValue), NoValueException);
  EXPECT_NO_THROW(check(Result::success));
}

// An empty string and a zero are proper answers when the result is success, and a good-looking
// string is worthless when it is not. The result code alone has to decide, not the look of the
// value.
TEST(ResultTest, CheckPassesPlaceholdersOnSuccessAndIgnoresValuesOnFailure) {
  EXPECT_EQ(check(Answer<std::string>{Result::success, ""}), "");
  EXPECT_EQ(check(Answer<int>{Result::success, 0}), 0);
  EXPECT_THROW((void)check(Answer<std::string>{Result::noValue, "looks fine"}), NoValueException);
}

TEST(ResultTest, TheNoValueExceptionIsOneInstance) {
  // Catching by reference gives access to the exception object itself, so its address can be
  // compared between the three rounds. A catch by value would compare the address of a local copy.
  const void* first = nullptr;
  for (int i = 0; i < 3; ++i) {
    try {
      check(Result::noValue);
    } catch (const NoValueException& e) {
      if (first == nullptr) {
        first = &e;
      }
      EXPECT_EQ(&e, first);
      EXPECT_EQ(e.message, "Requested value is not set.");
    }
  }
  // Without a throw the handler and its comparisons would not run at all, and the loop would pass
  // silently; this makes sure that something was caught.
  EXPECT_NE(first, nullptr);
}

// The conversion sits in a closure because fromValue takes the enumeration as a template argument,
// which a row of plain data could not supply at run time.
struct UnknownCase {
  std::string expected;
  std::function<void()> convert;
};

TEST(ResultTest, UnknownNumbersNameTheirEnumeration) {
  // The numbers lie outside what each enumeration accepts. For Result the accepted codes run from
  // -4 to 0, so 1 and -5 are the nearest ones beyond either end.
  const UnknownCase cases[] = {
      {"Unknown value for Result: 1", [] { (void)fromValue<Result>(1); }},
      {"Unknown value for Result: -5", [] { (void)fromValue<Result>(-5); }},
      {"Unknown value for TerminalScreen: 2", [] { (void)fromValue<TerminalScreen>(2); }},
      {"Unknown value for RenderStateDirty: 3", [] { (void)fromValue<RenderStateDirty>(3); }},
      {"Unknown value for RenderStateCursorVisualStyle: 4",
       [] { (void)fromValue<RenderStateCursorVisualStyle>(4); }},
      {"Unknown value for StyleColorTag: 3", [] { (void)fromValue<StyleColorTag>(3); }},
      {"Unknown value for SgrUnderline: 6", [] { (void)fromValue<SgrUnderline>(6); }},
      {"Unknown value for CellWide: 4", [] { (void)fromValue<CellWide>(4); }},
      {"Unknown value for KittyImageFormat: 5", [] { (void)fromValue<KittyImageFormat>(5); }},
      {"Unknown value for KittyImageCompression: 2",
       [] { (void)fromValue<KittyImageCompression>(2); }},
  };
  for (const auto& c : cases) {
    try {
      c.convert();
      ADD_FAILURE() << "no exception for " << c.expected;
    } catch (const std::invalid_argument& e) {
      // One side is a std::string, so this compares the characters and not two pointers.
      EXPECT_EQ(e.what(), c.expected);
    }
  }
}

// A native side that answers with codes outside the table: the converter rejects them before
// any operation looks at them.
class OddCodes : public test::NativeTest {
protected:
  // Static because the constructor calls it to build the argument for the NativeTest base, at a
  // time when no part of the object exists yet.
  static ffi::Api api() {
    ffi::Api a;
    a.ghostty_terminal_mode_get = [](GhosttyTerminal, uint16_t mode, bool*) -> GhosttyResult {
      // The requested mode picks the bad code: mode 1 answers 1 and any other mode answers -5. The
      // output bool is left unwritten, so the exception has to come from the code.
      return mode == 1 ? 1 : -5;
    };
    return a;
  }
  OddCodes() : NativeTest(api()) {}
};

TEST_F(OddCodes, ResultCodesOutsideTheTableRaise) {
  Terminal t(10, 3, 1000);
  try {
    (void)t.modeGet(1);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown value for Result: 1");
  }
  try {
    (void)t.modeGet(2);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown value for Result: -5");
  }
}

TEST(ThreadDeathTest, TheBindingsAbortOffTheirThread) {
  // In this style the child process runs the test again from its start instead of continuing from
  // a fork. The call to bindings() below is therefore repeated in the child, which ties the
  // bindings to the child's own main thread before the second thread tries them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  (void)bindings(); // this thread is now the bindings' thread
  // The join keeps the statement from ending before the other thread has made its call. If that
  // call returned, the statement would complete and the expectation would fail.
  EXPECT_DEATH(
      {
        std::thread other([] { (void)bindings(); });
        other.join();
      },
      "off their thread");
}

TEST(ColorTest, ValuesCompareByKindAndPrint) {
  EXPECT_EQ(CellColor(RgbColor{1, 2, 3}), CellColor(RgbColor{1, 2, 3}));
  // Both colours hold a 1, but an RGB value and a palette index are different kinds and must not
  // compare equal.
  EXPECT_NE(CellColor(RgbColor{1, 2, 3}), CellColor(PaletteColor{1}));
  EXPECT_EQ(CellColor(DefaultColor{}), CellColor(DefaultColor{}));
  EXPECT_EQ(toString(RgbColor{1, 2, 3}), "RgbColor(1, 2, 3)");
  EXPECT_EQ(toString(PaletteColor{9}), "PaletteColor(9)");
  EXPECT_EQ(toString(DefaultColor{}), "DefaultColor()");
  EXPECT_EQ(std::hash<RgbColor>{}({1, 2, 3}), std::hash<RgbColor>{}({1, 2, 3}));
  // The three raw colours carry the same channels 1, 2, 3 and the same index 9, so the tag alone
  // decides what is read: rgb takes the channels, palette takes the 9, and none ignores them all.
  EXPECT_EQ(cellColorFromRaw({StyleColorTag::rgb, 1, 2, 3, 9}), CellColor(RgbColor{1, 2, 3}));
  EXPECT_EQ(cellColorFromRaw({StyleColorTag::palette, 1, 2, 3, 9}), CellColor(PaletteColor{9}));
  EXPECT_EQ(cellColorFromRaw({StyleColorTag::none, 1, 2, 3, 9}), CellColor(DefaultColor{}));
}

// Reading the native style record: a native side that fills the record of a grid-reference style
// read with what each case gives.
GhosttyStyle g_record;
// The replaced style read stores its finding here because its lambda captures nothing and cannot
// reach the test object.
bool g_sizeSeen = false;

// read places a record in g_record and then asks native_ for a style; the replaced function copies
// the record out, and the binding converts it. The reference passed is empty, which works because
// the replacement does not look at it.
class StyleRecords : public test::NativeTest {
protected:
  static ffi::Api api() {
    ffi::Api a;
    a.ghostty_grid_ref_style = [](const GhosttyGridRef*, GhosttyStyle* out) -> GhosttyResult {
      g_sizeSeen = out->size == 72;
      // The caller's size is kept aside because the assignment overwrites the whole record, and
      // the records built by the tests leave their size at zero.
      std::size_t size = out->size;
      *out = g_record;
      out->size = size;
      return GHOSTTY_SUCCESS;
    };
    return a;
  }
  StyleRecords() : NativeTest(api()) {}

  Style read(const GhosttyStyle& record) {
    g_record = record;
    return check(native_->gridRefStyle({}));
  }
};

TEST_F(StyleRecords, RecordsReadAsStyles) {
  static_assert(sizeof(GhosttyStyle) == 72);
  GhosttyStyle zero{};
  EXPECT_EQ(read(zero), Style{});
  EXPECT_TRUE(g_sizeSeen);

  GhosttyStyle colours{};
  colours.fg_color.tag = GHOSTTY_STYLE_COLOR_PALETTE;
  colours.fg_color.value.palette = 255;
  colours.bg_color.tag = GHOSTTY_STYLE_COLOR_RGB;
  colours.bg_color.value.rgb = {0x12, 0x34, 0x56};
  Style s = read(colours);
  EXPECT_EQ(s.foreground, CellColor(PaletteColor{255}));
  EXPECT_EQ(s.background, CellColor(RgbColor{18, 52, 86}));
  // An untagged underline colour reads as an empty optional, while an untagged foreground reads as
  // DefaultColor, as the next record shows.
  EXPECT_FALSE(s.underlineColor.has_value());

  GhosttyStyle underline{};
  underline.underline = GHOSTTY_UNDERLINE_CURLY;
  underline.underline_color.tag = GHOSTTY_STYLE_COLOR_RGB;
  underline.underline_color.value.rgb = {1, 2, 3};
  s = read(underline);
  EXPECT_EQ(s.underline, SgrUnderline::curly);
  EXPECT_EQ(s.underlineColor, CellColor(RgbColor{1, 2, 3}));
  EXPECT_EQ(s.foreground, CellColor(DefaultColor{}));

  // The two line flags are set one at a time, so mixing up their fields would be noticed.
  GhosttyStyle strike{};
  strike.strikethrough = true;
  s = read(strike);
  EXPECT_TRUE(s.strikethrough);
  EXPECT_FALSE(s.overline);
  GhosttyStyle over{};
  over.overline = true;
  s = read(over);
  EXPECT_FALSE(s.strikethrough);
  EXPECT_TRUE(s.overline);

  GhosttyStyle flags{};
  flags.bold = flags.italic = flags.faint = flags.blink = flags.inverse = flags.invisible = true;
  s = read(flags);
  EXPECT_TRUE(s.bold && s.italic && s.faint && s.blink && s.inverse && s.invisible);
}

TEST_F(StyleRecords, UnknownUnderlineAndTagRaise) {
  GhosttyStyle badUnderline{};
  badUnderline.underline = 6;
  EXPECT_THROW(
      {
        try {
          read(badUnderline);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "Unknown value for SgrUnderline: 6");
          // Thrown again so that the surrounding EXPECT_THROW sees the exception; swallowed here,
          // it would count as no exception at all.
          throw;
        }
      },
      std::invalid_argument);
  GhosttyStyle badTag{};
  // The underline stays zero, which is a valid number, so the tag is the one bad value in this
  // record.
  badTag.fg_color.tag = 3;
  EXPECT_THROW(
      {
        try {
          read(badTag);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "Unknown value for StyleColorTag: 3");
          throw;
        }
      },
      std::invalid_argument);
}

} // namespace
} // namespace vtbind
