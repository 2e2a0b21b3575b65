// Pixels under a real X server without a screen (xvfb-run, Mesa): a fixture screen compared with
// its golden picture (colours, box drawing, wide CJK, emoji, the underline styles, each cursor
// shape), and the view driving real programs on a pseudo-terminal (a shell typed into, selected
// by drag, scrolled by wheel and resized; vim), saved under the build folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QQuickWindow>

#include "client/termview/terminal_view.h"
#include "client/termview/test/cell_ink.h"
#include "client/termview/test/pty_program.h"

namespace client::termview {
namespace {

// One QGuiApplication on the platform the environment names (xcb under xvfb-run).
class XApp : public ::testing::Environment {
public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "varo_client_termview_screenshots";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QGuiApplication>(argc, argv);
  }
  void TearDown() override { app_.reset(); }

private:
  std::unique_ptr<QGuiApplication> app_;
};
const auto* const kXApp = ::testing::AddGlobalTestEnvironment(new XApp);

class Screen {
public:
  explicit Screen(QSize size) {
    window.resize(size);
    window.setColor(Qt::black);
    window.show();
  }
  TerminalView* addView(QRectF where, TerminalControllerImpl& controller) {
    auto* view = new TerminalView(window.contentItem());
    view->setPosition(where.topLeft());
    view->setSize(where.size());
    view->setController(&controller);
    return view;
  }
  QImage grab() {
    QCoreApplication::processEvents();
    return window.grabWindow();
  }
  void key(Qt::Key k, const QString& text = {}) {
    QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier, text);
    QCoreApplication::sendEvent(&window, &press);
    QKeyEvent release(QEvent::KeyRelease, k, Qt::NoModifier, text);
    QCoreApplication::sendEvent(&window, &release);
  }
  void type(const QString& text) {
    for (QChar c : text) {
      const int k = c == '\r'      ? Qt::Key_Return
                    : c.isLetter() ? Qt::Key_A + (c.toLower().unicode() - 'a')
                                   : c.unicode();
      key(static_cast<Qt::Key>(k), c == '\r' ? QStringLiteral("\r") : QString(c));
    }
  }
  void mouse(QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons) {
    QMouseEvent event(type, at, window.mapToGlobal(at), button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &event);
  }
  void wheel(QPointF at, int angle) {
    QWheelEvent event(at, window.mapToGlobal(at), QPoint(), QPoint(0, angle), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&window, &event);
  }

  QQuickWindow window;
};

QString shotPath(const QString& name) {
  QDir().mkpath(QStringLiteral(VARO_SCREENSHOT_DIR));
  return QStringLiteral(VARO_SCREENSHOT_DIR "/") + name;
}

// The share of pixels whose channels differ by more than `tolerance`.
double differingShare(const QImage& a, const QImage& b, int tolerance) {
  if (a.size() != b.size()) {
    return 1;
  }
  const QImage x = a.convertToFormat(QImage::Format_RGB32);
  const QImage y = b.convertToFormat(QImage::Format_RGB32);
  std::int64_t differing = 0;
  for (int row = 0; row < x.height(); ++row) {
    for (int col = 0; col < x.width(); ++col) {
      const QRgb p = x.pixel(col, row);
      const QRgb q = y.pixel(col, row);
      if (std::abs(qRed(p) - qRed(q)) > tolerance || std::abs(qGreen(p) - qGreen(q)) > tolerance ||
          std::abs(qBlue(p) - qBlue(q)) > tolerance) {
        ++differing;
      }
    }
  }
  return static_cast<double>(differing) / (x.width() * x.height());
}

constexpr const char* kFixture =
    "\x1b[1mbold\x1b[m \x1b[2mfaint\x1b[m \x1b[3mitalic\x1b[m \x1b[7minverse\x1b[m "
    "\x1b[9mstrike\x1b[m \x1b[53mover\x1b[m\r\n"
    "\x1b[31mred \x1b[32mgreen \x1b[33myellow \x1b[34mblue \x1b[35mmagenta \x1b[36mcyan\x1b[m "
    "\x1b[38;5;208m208\x1b[m \x1b[38;2;255;105;180mrgb\x1b[m \x1b[41;37m on red \x1b[m\r\n"
    "\x1b[4msingle\x1b[m \x1b[4:2mdouble\x1b[m \x1b[4:3mcurly\x1b[m \x1b[4:4mdotted\x1b[m "
    "\x1b[4:5mdashed\x1b[m \x1b[4;58;2;255;0;0mcoloured\x1b[m\r\n"
    "\xE2\x94\x8C\xE2\x94\x80\xE2\x94\x80\xE2\x94\xAC\xE2\x94\x80\xE2\x94\x80\xE2\x94\x90 "
    "\xE2\x96\x88\xE2\x96\x93\xE2\x96\x92\xE2\x96\x91 \xE2\xA3\xBF\xE2\xA0\x9B "
    "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97 \xED\x95\x9C\xEA\xB8\x80 "
    "\xF0\x9F\x98\x80\xF0\x9F\x9A\x80 a->b != c\r\n"
    "\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80\xE2\x94\xB4\xE2\x94\x80\xE2\x94\x80\xE2\x94\x98 "
    "$ cursor:";

TEST(TerminalScreenshots, GoldenFixtureFrame) {
  Screen screen(QSize(720, 200));
  TerminalControllerImpl main(TerminalConfig::sessionView());
  main.write(kFixture);
  screen.addView(QRectF(0, 0, 720, 120), main);
  // One small view per cursor shape: block, underline, bar, and an unfocused (hollow) block.
  const char* shapes[] = {"\x1b[2 q", "\x1b[4 q", "\x1b[6 q", "\x1b[2 q"};
  std::vector<std::unique_ptr<TerminalControllerImpl>> cursors;
  std::vector<TerminalView*> views;
  for (int i = 0; i < 4; ++i) {
    cursors.push_back(std::make_unique<TerminalControllerImpl>(TerminalConfig::sessionView()));
    cursors.back()->write(std::string(shapes[i]) + "ab");
    views.push_back(screen.addView(QRectF(10 + i * 175, 130, 165, 60), *cursors.back()));
  }
  views[2]->forceActiveFocus(); // the others draw their cursor unfocused
  const QImage frame = screen.grab();
  ASSERT_FALSE(frame.isNull());
  ASSERT_TRUE(frame.save(shotPath(QStringLiteral("termview_fixture.png"))));
  const QString golden = QStringLiteral(VARO_GOLDEN_DIR "/fixture_frame.png");
  if (qEnvironmentVariableIsSet("VARO_UPDATE_GOLDEN")) {
    ASSERT_TRUE(frame.save(golden));
  }
  const QImage expected(golden);
  ASSERT_FALSE(expected.isNull()) << "no golden picture at " << golden.toStdString();
  EXPECT_LT(differingShare(frame, expected, 24), 0.005);
}

// Emoji that text fonts also cover, rounded and square boxes, wide CJK glyphs and the underline
// styles on a light and a dark theme, saved per pixel ratio (the test command runs this at 1 and
// at 2). The emoji are in colour on both: a monochrome glyph would be drawn in the text colour,
// invisible on light.
TEST(TerminalScreenshots, EmojiBoxesAndUnderlinesInBothThemes) {
  Screen screen(QSize(520, 260));
  const std::array<QColor, 16> base = {
      QColor(0x1d, 0x1f, 0x21), QColor(0xcc, 0x66, 0x66), QColor(0x5a, 0x8a, 0x28),
      QColor(0xb0, 0x86, 0x24), QColor(0x41, 0x72, 0xae), QColor(0x92, 0x54, 0x9b),
      QColor(0x3a, 0x8e, 0x87), QColor(0xc5, 0xc8, 0xc6), QColor(0x66, 0x66, 0x66),
      QColor(0xd5, 0x4e, 0x53), QColor(0x79, 0x9a, 0x2a), QColor(0xc7, 0xa5, 0x27),
      QColor(0x5a, 0x86, 0xba), QColor(0xa3, 0x77, 0xb8), QColor(0x50, 0xa0, 0x91),
      QColor(0xea, 0xea, 0xea)};
  struct Theme {
    const char* name;
    QColor background;
    QColor text;
  };
  const Theme themes[] = {{"light", QColor(0xfa, 0xfa, 0xf8), QColor(0x22, 0x22, 0x22)},
                          {"dark", QColor(0x1d, 0x1f, 0x21), QColor(0xc5, 0xc8, 0xc6)}};
  const char* text =
      "\xE2\x9A\xA0\xEF\xB8\x8F \xE2\x9C\x94\xEF\xB8\x8F \xE2\x9A\xA1 "
      "\xE2\x98\x80\xEF\xB8\x8F \xE2\x9D\xA4\xEF\xB8\x8F \xE2\x98\x95 "
      "\xF0\x9F\x98\x80\r\n"
      "\xE2\x95\xAD\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x95\xAE "
      "\xE2\x94\x8C\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x90 "
      "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97 \xE6\xBC\xA2\xE5\xAD\x97 "
      "\xE3\x81\xB2\xE3\x82\x89\xE3\x81\x8C\xE3\x81\xAA \xED\x95\x9C\xEA\xB8\x80\r\n"
      "\xE2\x94\x82"
      "ab \xE2\x94\x82 \xE2\x94\x82"
      "cd \xE2\x94\x82\r\n"
      "\xE2\x95\xB0\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x95\xAF "
      "\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x98\r\n"
      "\x1b[4msingle\x1b[m \x1b[4:2mdouble\x1b[m \x1b[4:3mcurly\x1b[m \x1b[4:4mdotted\x1b[m "
      "\x1b[4:5mdashed\x1b[m \x1b[9mstrike\x1b[m\r\n";
  std::vector<std::unique_ptr<TerminalControllerImpl>> controllers;
  std::vector<TerminalView*> views;
  for (int i = 0; i < 2; ++i) {
    controllers.push_back(std::make_unique<TerminalControllerImpl>(TerminalConfig::sessionView()));
    controllers.back()->write(text);
    views.push_back(screen.addView(QRectF(0, i * 130, 520, 130), *controllers.back()));
    views.back()->setTheme(
        TerminalTheme(*ColorPalette::generated(base, themes[i].background, themes[i].text, false),
                      CursorTheme::sessionView(), 13));
  }
  const QImage frame = screen.grab();
  ASSERT_FALSE(frame.isNull());
  const int ratio = static_cast<int>(std::lround(screen.window.devicePixelRatio()));
  ASSERT_TRUE(frame.save(shotPath(QStringLiteral("termview_emoji_boxes_ratio%1.png").arg(ratio))));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(themes[i].name);
    const auto& m = views[i]->metrics();
    // Each emoji's two cells, along the first row; the colour font's check mark is grey itself.
    for (int emoji : {0, 2, 3, 4, 5, 6}) {
      SCOPED_TRACE(emoji);
      bool coloured = false;
      for (double y = 0; y < m.cellHeight && !coloured; y += 1) {
        for (double x = 0; x < 2 * m.cellWidth && !coloured; x += 1) {
          const QRgb p = frame.pixel(
              QPointF((emoji * 3 * m.cellWidth + x) * ratio, (i * 130 + y) * ratio).toPoint());
          const int spread =
              std::max({qRed(p), qGreen(p), qBlue(p)}) - std::min({qRed(p), qGreen(p), qBlue(p)});
          coloured = spread > 48;
        }
      }
      EXPECT_TRUE(coloured);
    }
  }
}

TEST(TerminalScreenshots, ShellTypedIntoSelectedScrolledAndResized) {
  Screen screen(QSize(800, 420));
  TerminalControllerImpl controller(TerminalConfig::sessionView());
  TerminalView* view = screen.addView(QRectF(0, 0, 800, 420), controller);
  screen.grab();
  test::PtyProgram shell({"/bin/sh"}, view->columns(), view->rows());
  ASSERT_TRUE(shell.started());
  controller.onOutput = [&](const QByteArray& bytes) { shell.send(bytes); };
  auto text = [&] {
    return controller.createFormatter(vtbind::FormatterFormat::plain, {}, true)->format();
  };
  auto pump = [&](const std::string& needle) {
    return shell.pumpUntil([&](std::string_view bytes) { controller.write(bytes); },
                           [&] { return text().find(needle) != std::string::npos; },
                           [] { QCoreApplication::processEvents(); });
  };
  ASSERT_TRUE(pump("$"));
  view->forceActiveFocus();
  screen.type("echo typed-here\r");
  ASSERT_TRUE(pump("\ntyped-here"));

  // A drag over the echoed word selects it.
  const auto& m = view->metrics();
  const double y = 1.5 * m.cellHeight;
  screen.mouse(QEvent::MouseButtonPress, QPointF(0.5 * m.cellWidth, y), Qt::LeftButton,
               Qt::LeftButton);
  screen.mouse(QEvent::MouseMove, QPointF(5.5 * m.cellWidth, y), Qt::NoButton, Qt::LeftButton);
  screen.mouse(QEvent::MouseMove, QPointF(9.5 * m.cellWidth, y), Qt::NoButton, Qt::LeftButton);
  screen.mouse(QEvent::MouseButtonRelease, QPointF(9.5 * m.cellWidth, y), Qt::LeftButton,
               Qt::NoButton);
  EXPECT_EQ(controller.selectedText(), "typed-here");
  screen.grab().save(shotPath(QStringLiteral("termview_shell_selection.png")));

  // Enough output to scroll back through, then three lines up by wheel.
  controller.clearSelection();
  screen.type("seq 1 200\r");
  ASSERT_TRUE(pump("\n200\n"));
  screen.grab();
  const auto bottom = controller.terminal().scrollbar();
  screen.wheel(QPointF(100, 100), 120);
  EXPECT_EQ(controller.terminal().scrollbar().offset, bottom.offset - 3);
  screen.grab().save(shotPath(QStringLiteral("termview_shell_scrolled.png")));

  // A smaller window: fewer columns and rows, the program told so.
  const int columns = view->columns();
  view->setSize(QSizeF(400, 300));
  screen.grab();
  EXPECT_LT(view->columns(), columns);
  shell.resize(view->columns(), view->rows());
  screen.type("stty size\r");
  ASSERT_TRUE(pump(std::to_string(view->rows()) + " " + std::to_string(view->columns())));
  screen.grab().save(shotPath(QStringLiteral("termview_shell_resized.png")));
}

TEST(TerminalScreenshots, VimOnAPseudoTerminal) {
  Screen screen(QSize(900, 560));
  TerminalControllerImpl controller(TerminalConfig::sessionView());
  TerminalView* view = screen.addView(QRectF(0, 0, 900, 560), controller);
  screen.grab();
  test::PtyProgram vim({"/usr/bin/vim", "-u", "DEFAULTS", "-N", "-i", "NONE", VARO_SOURCE_FILE},
                       view->columns(), view->rows());
  ASSERT_TRUE(vim.started());
  controller.onOutput = [&](const QByteArray& bytes) { vim.send(bytes); };
  auto text = [&] {
    return controller.createFormatter(vtbind::FormatterFormat::plain, {}, true)->format();
  };
  ASSERT_TRUE(vim.pumpUntil([&](std::string_view bytes) { controller.write(bytes); },
                            [&] { return text().find("namespace client") != std::string::npos; },
                            [] { QCoreApplication::processEvents(); }));
  const QImage shot = screen.grab();
  ASSERT_TRUE(shot.save(shotPath(QStringLiteral("termview_vim.png"))));
  // vim's syntax colours reached the pixels: more than the two default colours are on screen.
  QSet<QRgb> colours;
  for (int yy = 0; yy < shot.height(); yy += 3) {
    for (int xx = 0; xx < shot.width(); xx += 3) {
      colours.insert(shot.pixel(xx, yy));
    }
  }
  EXPECT_GT(colours.size(), 20);
}

// Runs of punctuation against letters, as tables and rules print them: on the picture, every
// cell that holds a character has ink and every blank cell has none, so the run's last character
// is found in its own cell and the letter after it right beside. Laid out at the font's advances,
// 123 dots ended three cells before their letter and 203 five.
TEST(TerminalScreenshots, PunctuationRunsFillTheirCells) {
  const std::vector<std::string> rows = {
      std::string(123, '.') + "E",
      std::string(123, '-') + "E",
      std::string(59, '#') + " x",
      std::string(100, '=') + " total",
      "name " + std::string(90, '.') + " value",
      "| a | " + std::string(40, '-') + " | " + std::string(40, '=') + " |",
      std::string(203, '.') + "E",
      std::string(203, '-') + "E",
  };
  Screen screen(QSize(1900, 300));
  TerminalControllerImpl controller(TerminalConfig::sessionView());
  TerminalView* view = screen.addView(QRectF(0, 0, 1900, 300), controller);
  screen.grab();
  ASSERT_GE(view->columns(), 204);
  std::string bytes;
  for (const auto& row : rows) {
    bytes += row + "\r\n";
  }
  controller.write(bytes);
  const QImage shot = screen.grab().convertToFormat(QImage::Format_RGB32);
  ASSERT_TRUE(shot.save(shotPath(QStringLiteral("termview_punctuation.png"))));
  const double ratio = shot.devicePixelRatio();
  const double cw = view->metrics().cellWidth * ratio;
  const double ch = view->metrics().cellHeight * ratio;
  const QRgb background = shot.pixel(shot.width() - 2, 2);
  auto inked = [&](int row, int col) {
    return termview::test::cellInked(shot, QPointF(0, 0), cw, ch, background, row, col);
  };
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::string seen;
    std::string want;
    for (std::size_t c = 0; c < rows[r].size() + 2; ++c) {
      want += c < rows[r].size() && rows[r][c] != ' ' ? 'x' : ' ';
      seen += inked(static_cast<int>(r), static_cast<int>(c)) ? 'x' : ' ';
    }
    EXPECT_EQ(seen, want) << "row " << r << ": " << rows[r];
  }
}

} // namespace
} // namespace client::termview
