// The terminal object: content, modes, options, queries, listeners and release; its callbacks.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "native_fixture.h"
#include "vtbind/impl/terminal/terminal.h"

namespace vtbind {
namespace {

using test::g_calls;
using test::str;

// make returns an owning pointer so that a test can choose the moment of destruction, or dispose
// first and destroy later.
class TerminalTest : public test::NativeTest {
protected:
  std::unique_ptr<Terminal> make(std::uint16_t cols = 20, std::uint16_t rows = 5) {
    return std::make_unique<Terminal>(cols, rows, 10'000'000);
  }
};

TEST_F(TerminalTest, CreationFailureRaisesAndMakesNothing) {
  EXPECT_THROW(Terminal(0, 24, 1000), InvalidValueException);
  // A refused creation leaves no handle behind, so there is nothing to free.
  EXPECT_EQ(g_calls.terminalFree, 0);
}

TEST_F(TerminalTest, WriteNotifiesListenersInOrderAndEmptyWritesSkipTheNativeCall) {
  auto t = make();
  std::vector<int> seen;
  t->addListener([&] { seen.push_back(1); });
  auto second = t->addListener([&] { seen.push_back(2); });
  t->write("hello");
  EXPECT_EQ(g_calls.vtWrite, 1);
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  t->write("");
  EXPECT_EQ(g_calls.vtWrite, 1);
  // The empty write adds two more notifications although the count of native writes stays at 1:
  // skipping the engine does not skip the listeners.
  EXPECT_EQ(seen.size(), 4u);
  t->removeListener(second);
  t->removeListener(second); // not there any more: nothing happens
  t->write("x");
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 1, 2, 1}));
}

TEST_F(TerminalTest, ChangingListenersDuringANotificationStopsIt) {
  auto t = make();
  int later = 0;
  // The first listener changes the list while it is being walked. The error reaches the caller of
  // notifyListeners before the second listener gets its turn, so later stays 0.
  t->addListener([&] { t->addListener([] {}); });
  t->addListener([&] { ++later; });
  EXPECT_THROW(t->notifyListeners(), ConcurrentModificationError);
  EXPECT_EQ(later, 0);
}

TEST_F(TerminalTest, ResizeNotifiesOnlyOnSuccess) {
  auto t = make();
  int notified = 0;
  t->addListener([&] { ++notified; });
  t->resize(30, 6, 8, 16);
  EXPECT_EQ(notified, 1);
  // The native side refuses zero columns, and the exception leaves resize before listeners are
  // told.
  EXPECT_THROW(t->resize(0, 6, 8, 16), InvalidValueException);
  EXPECT_EQ(notified, 1);
}

TEST_F(TerminalTest, ScrollingAndTheScrollbar) {
  auto t = make(10, 4);
  for (int i = 0; i < 10; ++i) {
    t->write("line\r\n");
  }
  // Ten lines, each ended by a line break, plus the empty cursor line make 11 rows. Four are
  // visible, so 7 lie above, and at the bottom the offset equals those 7.
  EXPECT_EQ(t->scrollbar(), (Scrollbar{11, 7, 4}));
  EXPECT_EQ(t->scrollbackRows(), 7u);
  EXPECT_TRUE(t->isViewportActive());
  t->scrollViewport(0);
  EXPECT_EQ(g_calls.scroll, 0);
  t->scrollViewport(-3);
  // Three rows up from 7 gives 4, and the viewport no longer follows the active area.
  EXPECT_EQ(t->scrollbar().offset, 4u);
  EXPECT_FALSE(t->isViewportActive());
  t->scrollToBottom();
  EXPECT_EQ(t->scrollbar().offset, 7u);
  // The call with 0 was dropped before the native side; the other two are the move by -3 and the
  // return to the bottom.
  EXPECT_EQ(g_calls.scroll, 2);
}

// Here expected being false means that the mode keeps the value it had before the sequence, not
// that it must be off.
struct ModeCase {
  const char* sequence;
  std::uint16_t mode;
  bool expected;
};

TEST_F(TerminalTest, ModesAreDecByNumberAndAnsiWithTheHighBit) {
  const ModeCase cases[] = {
      {"\x1b[?12h", 12, true},       // DEC private 12 (cursor blink)
      {"\x1b[?12h", 32780, false},   // ANSI 12 stays as it was
      {"\x1b[12h", 32780, true},     // ANSI 12 (send/receive)
      {"\x1b[4h", 0x8000 + 4, true}, // ANSI insert mode
      {"\x1b[4h", 4, false},         {"\x1b[?2004h", 2004, true},
  };
  for (const auto& c : cases) {
    // A fresh terminal for each row keeps a mode switched on by one sequence from deciding the
    // next row.
    auto t = make();
    bool before = t->modeGet(c.mode);
    t->write(c.sequence);
    // With expected true the right side is true; with expected false it reduces to before. ANSI
    // modes are asked for with 0x8000 added, so ANSI 12 is 32768 + 12 = 32780 and is separate from
    // private mode 12.
    EXPECT_EQ(t->modeGet(c.mode), c.expected || (before && !c.expected)) << c.sequence;
  }
  auto t = make();
  t->modeSet(2004, true);
  EXPECT_TRUE(t->modeGet(2004));
  t->modeSet(32780, true);
  EXPECT_TRUE(t->modeGet(32780));
  EXPECT_THROW(t->modeSet(5555, true), InvalidValueException);
}

TEST_F(TerminalTest, PaletteNeedsAllEntries) {
  auto t = make();
  // One entry short of the 256 needed. The check has to come before the native call, since the
  // count of option sets must not move.
  std::vector<RgbColor> short_(255, RgbColor{1, 1, 1});
  int setsBefore = g_calls.terminalSet;
  EXPECT_THROW(t->palette(short_), std::out_of_range);
  EXPECT_EQ(g_calls.terminalSet, setsBefore);

  std::vector<RgbColor> long_(300, RgbColor{0, 0, 0});
  long_[1] = {10, 20, 30};
  // Index 256 is the first entry beyond the palette; a longer list is accepted.
  long_[256] = {99, 99, 99};
  t->palette(long_);
  // No reply handler is installed yet, so the reply checked below comes from the second query.
  t->write("\x1b]4;1;?\x1b\\");
  Bytes reply;
  t->onWritePty([&](Bytes b) { reply = std::move(b); });
  t->write("\x1b]4;1;?\x1b\\");
  // Each 8-bit channel is reported as 16 bits by repeating its byte: 10 is 0a and becomes 0a0a, 20
  // becomes 1414 and 30 becomes 1e1e.
  EXPECT_EQ(str(reply), "\x1b]4;1;rgb:0a0a/1414/1e1e\x1b\\");
}

TEST_F(TerminalTest, ColourOptionsSetAndUnset) {
  auto t = make();
  EXPECT_EQ(t->cursorColor(), std::nullopt);
  t->cursorColor(RgbColor{255, 0, 0});
  EXPECT_EQ(t->cursorColor(), (RgbColor{255, 0, 0}));
  t->cursorColor(std::nullopt);
  EXPECT_EQ(t->cursorColor(), std::nullopt);

  Bytes reply;
  t->onWritePty([&](Bytes b) { reply = std::move(b); });
  t->foreground(RgbColor{1, 2, 3});
  t->write("\x1b]10;?\x1b\\");
  EXPECT_EQ(str(reply), "\x1b]10;rgb:0101/0202/0303\x1b\\");
  int nulls = g_calls.terminalSetNull;
  t->foreground(std::nullopt); // unsets instead of writing black
  EXPECT_EQ(g_calls.terminalSetNull, nulls + 1);
  t->write("\x1b]10;?\x1b\\");
  // The default colour itself is not pinned down. The reply must be neither black nor the old
  // colour, and since reply keeps its last content, a missing answer would fail the second check.
  EXPECT_NE(str(reply), "\x1b]10;rgb:0000/0000/0000\x1b\\");
  EXPECT_NE(str(reply), "\x1b]10;rgb:0101/0202/0303\x1b\\");
}

TEST_F(TerminalTest, TheControllersOptionsAreAccepted) {
  auto t = make();
  for (std::uint16_t mode :
       {std::uint16_t(0x8000 + 12), std::uint16_t(7), std::uint16_t(12), std::uint16_t(25),
        std::uint16_t(1007), std::uint16_t(1035), std::uint16_t(1036), std::uint16_t(2027)}) {
    t->modeSet(mode, true);
    EXPECT_TRUE(t->modeGet(mode)) << mode;
  }
  // The modes above can be read back, but for these options the test passes when no setter throws.
  t->kittyImageStorageLimit(67'108'864);
  t->setApcBufferLimit(68'157'440);
  t->setGlyphProtocol(false);
  t->defaultCursorShape(RenderStateCursorVisualStyle::block);
  t->defaultCursorBlink(true);
  t->defaultCursorBlink(std::nullopt);
  t->background(RgbColor{0, 0, 0});
}

TEST_F(TerminalTest, ScreenAndWorkingDirectory) {
  auto t = make();
  EXPECT_EQ(t->activeScreen(), TerminalScreen::primary);
  t->write("\x1b[?1049h");
  EXPECT_EQ(t->activeScreen(), TerminalScreen::alternate);
  EXPECT_EQ(t->pwd(), "");
  // The address is kept exactly as it was sent, scheme and host included, and an empty one resets
  // it to an empty string.
  t->write("\x1b]7;file://host/tmp/a\x07");
  EXPECT_EQ(t->pwd(), "file://host/tmp/a");
  t->write("\x1b]7;\x07");
  EXPECT_EQ(t->pwd(), "");
}

TEST_F(TerminalTest, DisposeReleasesOnceAndDropsListeners) {
  auto t = make();
  t->addListener([] {});
  t->onBell([] {});
  t->dispose();
  EXPECT_TRUE(t->disposed());
  EXPECT_EQ(t->listenerCount(), 0u);
  EXPECT_EQ(g_calls.terminalFree, 1);
  t->dispose();
  // Runs the destructor on a terminal that is already disposed, the third occasion on which the
  // handle could be freed.
  t.reset();
  EXPECT_EQ(g_calls.terminalFree, 1);
}

TEST_F(TerminalTest, ADisposedTerminalNeverPassesItsFreedHandleOn) {
  auto t = make();
  t->dispose();
  // A view that outlives its controller still calls in; the native side must get the null
  // handle it refuses, not the freed one.
  EXPECT_EQ(t->handle(), Handle{0});
  // Writing to a disposed terminal must pass without an exception, whereas resize reports its
  // failure by throwing.
  t->write("late output");
  EXPECT_THROW(t->resize(100, 30, 8, 16), std::exception);
}

TEST_F(TerminalTest, DestroyingAnUndisposedTerminalDropsItsCallbacksFirst) {
  Handle handle = 0;
  {
    auto t = make();
    // Copied out while the terminal exists, because the callbacks are looked up under this value
    // after it is gone.
    handle = t->handle();
    t->onBell([] {});
    t->onWritePty([](Bytes) {});
    t->onEnquiry([] { return Bytes{'x'}; });
    EXPECT_EQ(native_->installedCallbacks(handle).size(), 3u);
    int nulls = g_calls.terminalSetNull;
    t.reset();
    EXPECT_EQ(g_calls.terminalSetNull, nulls + 3); // every option unset before the free
  }
  EXPECT_EQ(g_calls.terminalFree, 1);
  EXPECT_TRUE(native_->installedCallbacks(handle).empty());
}

// ---- callbacks ----

TEST_F(TerminalTest, ReplacingABellHandlerCallsOnlyTheNewOne) {
  auto t = make();
  int first = 0;
  int second = 0;
  t->onBell([&] { ++first; });
  t->onBell([&] { ++second; });
  t->write("\x07");
  // Installing a handler replaces the earlier one instead of adding to it, unlike addListener.
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST_F(TerminalTest, NotificationsReachTheirHandlers) {
  auto t = make();
  int titles = 0;
  int pwds = 0;
  std::string seenPwd;
  t->onTitleChanged([&] { ++titles; });
  t->onPwdChanged([&] {
    ++pwds;
    seenPwd = t->pwd(); // a handler may query the terminal
  });
  // Title and directory arrive in one write, and the handlers run while it is still in progress.
  // The new directory is already stored when its handler asks for it.
  t->write("\x1b]2;hello\x07\x1b]7;file://h/x\x07");
  EXPECT_EQ(titles, 1);
  EXPECT_EQ(pwds, 1);
  EXPECT_EQ(seenPwd, "file://h/x");
}

TEST_F(TerminalTest, QuestionsAreAnsweredByTheirHandlers) {
  auto t = make(80, 24);
  Bytes out;
  t->onWritePty([&](Bytes b) { out.insert(out.end(), b.begin(), b.end()); });
  // The three groups answer the three attribute queries in turn: primary, secondary and tertiary.
  t->onDeviceAttributes([] { return DeviceAttributesResponse{{62, {}}, {1, 0, 0}, {0}}; });
  t->onSize([] { return TerminalSizeInfo{24, 80, 8, 16}; });
  t->onColorScheme([] { return ColorScheme::dark; });
  t->write("\x1b[c\x1b[>c\x1b[=c\x1b[14t\x1b[?996n");
  // The size reply gives height before width in pixels: 24 rows of 16 are 384 and 80 columns of 8
  // are 640. The last group of the attributes is padded to eight digits, and dark is reported as
  // 1.
  EXPECT_EQ(str(out), "\x1b[?62c\x1b[>1;0;0c\x1bP!|00000000\x1b\\\x1b[4;384;640t\x1b[?997;1n");

  out.clear();
  // Replaces the earlier handler. Its features 1 and 22 follow the 64 in the primary reply, and
  // the 9 is padded to 00000009.
  t->onDeviceAttributes([] { return DeviceAttributesResponse{{64, {1, 22}}, {41, 7, 0}, {9}}; });
  t->write("\x1b[c\x1b[>c\x1b[=c");
  EXPECT_EQ(str(out), "\x1b[?64;1;22c\x1b[>41;7;0c\x1bP!|00000009\x1b\\");
}

TEST_F(TerminalTest, ThrowingHandlersNeverReachTheEngine) {
  auto t = make(80, 24);
  Bytes out;
  t->onWritePty([&](Bytes b) { out.insert(out.end(), b.begin(), b.end()); });
  t->onSize([]() -> TerminalSizeInfo { throw std::runtime_error("size"); });
  t->onColorScheme([]() -> ColorScheme { throw std::runtime_error("scheme"); });
  t->onDeviceAttributes([]() -> DeviceAttributesResponse { throw std::runtime_error("da"); });
  t->onBell([] { throw std::runtime_error("bell"); });
  t->onEnquiry([]() -> Bytes { throw std::runtime_error("enq"); });
  t->write("\x1b[14t\x1b[?996n\x07\x05");
  // The engine hears false and the empty reply: it answers as if no handler were installed.
  auto plain = make(80, 24);
  Bytes plainOut;
  plain->onWritePty([&](Bytes b) { plainOut.insert(plainOut.end(), b.begin(), b.end()); });
  plain->write("\x1b[14t\x1b[?996n\x07\x05");
  EXPECT_EQ(str(out), str(plainOut));
  // A handler that threw leaves no reply stored for the engine to read.
  EXPECT_TRUE(native_->enquiryReply(t->handle()).empty());

  t->onWritePty([](Bytes) { throw std::runtime_error("write"); });
  t->write("\x1b[5n"); // the reply is lost, nothing else happens
}

TEST_F(TerminalTest, EnquiryRepliesLiveUntilReplacedOrDisposed) {
  auto t = make();
  Bytes out;
  t->onWritePty([&](Bytes b) { out.insert(out.end(), b.begin(), b.end()); });
  int n = 0;
  // The two replies differ in length, 3 and 4 bytes, so a size alone later shows which one is
  // held.
  t->onEnquiry([&] { return ++n == 1 ? Bytes{'o', 'n', 'e'} : Bytes{'t', 'w', 'o', '!'}; });
  t->write("\x05");
  auto first = native_->enquiryReply(t->handle());
  // Compared before the next enquiry, because that one replaces the stored reply.
  EXPECT_EQ(std::string(first.begin(), first.end()), "one");
  t->write("\x05");
  auto second = native_->enquiryReply(t->handle());
  EXPECT_EQ(std::string(second.begin(), second.end()), "two!");
  EXPECT_EQ(str(out), "onetwo!");

  // Removing the handler keeps the reply buffer until the callbacks are dropped.
  t->onEnquiry(nullptr);
  t->write("\x05");
  // The output has not grown: with the handler removed, the enquiry sends nothing, although the
  // last reply is still held.
  EXPECT_EQ(str(out), "onetwo!");
  EXPECT_EQ(native_->enquiryReply(t->handle()).size(), 4u);
  // Saved before dispose, since handle() returns 0 afterwards and the lookup below needs the old
  // value.
  Handle h = t->handle();
  t->dispose();
  EXPECT_TRUE(native_->enquiryReply(h).empty());
}

TEST_F(TerminalTest, RemovingAnEnquiryHandlerThatWasNeverSetOnlyUnsetsTheOption) {
  auto t = make();
  int nulls = g_calls.terminalSetNull;
  t->onEnquiry(nullptr);
  // The native option is unset once even though nothing was installed, and no callback entry is
  // created on the way.
  EXPECT_EQ(g_calls.terminalSetNull, nulls + 1);
  EXPECT_TRUE(native_->installedCallbacks(t->handle()).empty());
}

TEST_F(TerminalTest, ALaterTerminalInstallsItsOwnCallbacks) {
  int firstBells = 0;
  int secondBells = 0;
  {
    auto t = make();
    t->onBell([&] { ++firstBells; });
    t->dispose();
  }
  // The second terminal may be given the address that the first one freed, so callbacks left under
  // the old handle could otherwise be mistaken for its own.
  auto u = make();
  u->onBell([&] { ++secondBells; });
  u->write("\x07");
  EXPECT_EQ(firstBells, 0);
  EXPECT_EQ(secondBells, 1);
}

// ---- the PNG decoder ----

int g_allocs = 0;

class PngTest : public test::NativeTest {
protected:
  static ffi::Api api() {
    ffi::Api a;
    // Counts requests for native memory and passes them on, which lets the tests see whether
    // decoded pixels were copied for the engine.
    a.ghostty_alloc = [](const GhosttyAllocator* al, size_t len) {
      ++g_allocs;
      return ::ghostty_alloc(al, len);
    };
    return a;
  }
  PngTest() : NativeTest(api()) { g_allocs = 0; }
  // The decoder is set for the whole process and not for one terminal. The decoders capture locals
  // of their test by reference, so one left installed could be called after those locals are gone.
  ~PngTest() override { ::ghostty_sys_set(GHOSTTY_SYS_OPT_DECODE_PNG, nullptr); }

  static std::string base64(const Bytes& in) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Three bytes form 24 bits and give four digits of six bits each. Writing the test as i + 2 <
    // size avoids subtracting from an unsigned size, which would wrap for short input.
    for (; i + 2 < in.size(); i += 3) {
      unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
      out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
    }
    // One byte left over gives two digits and two padding signs; two bytes left over give three
    // digits and one.
    if (i + 1 == in.size()) {
      unsigned v = in[i] << 16;
      out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
      unsigned v = (in[i] << 16) | (in[i + 1] << 8);
      out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
    }
    return out;
  }
  // 24 bytes encode to 32 digits without padding. The decoders in these tests do not interpret
  // them, so they serve just to show that the bytes arrive intact.
  const Bytes png_ = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13,
                      'I',  'H', 'D', 'R', 0,    0,    0,    1,    0, 0, 0, 1};
};

TEST_F(PngTest, DecodedPixelsGoToTheEngine) {
  Bytes seen;
  setPngDecoder([&](std::span<const std::uint8_t> bytes) -> std::optional<DecodedImage> {
    // The span is a view of memory owned elsewhere, so the bytes are copied for the comparison
    // after the write.
    seen.assign(bytes.begin(), bytes.end());
    // One pixel by one, with four bytes for that pixel.
    return DecodedImage{1, {0xAB, 0xAB, 0xAB, 0xFF}, 1};
  });
  Terminal t(10, 3, 1000);
  Bytes out;
  t.onWritePty([&](Bytes b) { out.insert(out.end(), b.begin(), b.end()); });
  // The command sends an image in PNG format under the number 5, and the reply repeats that
  // number.
  t.write("\x1b_Ga=t,f=100,i=5;" + base64(png_) + "\x1b\\");
  EXPECT_EQ(str(out), "\x1b_Gi=5;OK\x1b\\");
  EXPECT_EQ(seen, png_);
  // One allocation is enough: the block that carries the decoded pixels over to the engine.
  EXPECT_EQ(g_allocs, 1);
}

TEST_F(PngTest, ARejectedPngAllocatesNothing) {
  // An empty optional is how a decoder refuses an image. No pixels exist then, so no native memory
  // may be requested.
  setPngDecoder([](std::span<const std::uint8_t>) { return std::optional<DecodedImage>(); });
  Terminal t(10, 3, 1000);
  Bytes out;
  t.onWritePty([&](Bytes b) { out.insert(out.end(), b.begin(), b.end()); });
  t.write("\x1b_Ga=t,f=100,i=5;" + base64(png_) + "\x1b\\");
  EXPECT_EQ(g_allocs, 0);
  EXPECT_NE(str(out), "\x1b_Gi=5;OK\x1b\\");
  // A decoder that throws has to end like one that refuses: write returns normally and the
  // allocation count stays at zero.
  setPngDecoder([](std::span<const std::uint8_t>) -> std::optional<DecodedImage> {
    throw std::runtime_error("decoder");
  });
  t.write("\x1b_Ga=t,f=100,i=6;" + base64(png_) + "\x1b\\");
  EXPECT_EQ(g_allocs, 0);
}

} // namespace
} // namespace vtbind
