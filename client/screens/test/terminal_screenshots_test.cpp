// Pictures of terminals in the app and of a chat's inspector, light and dark, under a real X
// server with Mesa, into the build folder (VARO_SCREENSHOT_DIR): a full-screen program, the
// mirror bar of a terminal sized by another device, an ended terminal, the inspector on
// "Changes", and the phone's session page on a chat and on a terminal. None may log a QML warning.
// An ended terminal, shown scaled, must show every row of its picture.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <algorithm>
#include <array>
#include <cmath>
#include <gtest/gtest.h>
#include <span>

#include "client/chat/test/transcript_fixture.h"
#include "client/kit/test/gui_app.h"
#include "client/screens/test/terminal_scene.h"
#include "client/termview/render_box.h"
#include "client/termview/terminal_view.h"

namespace client::screens::test {
namespace {

using namespace std::chrono_literals;

// A process monitor's screen on the alternate screen: a title bar, meters, a process table
// and a key bar, in colours.
std::string fullScreenProgram(int cols, int rows) {
  std::string out = "\x1b[?1049h\x1b[2J\x1b[H";
  const auto at = [&](int row, int col) {
    out += "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H";
  };
  const auto pad = [](std::string s, int width) {
    s.resize(static_cast<std::size_t>(std::max(width, 0)), ' ');
    return s;
  };
  at(1, 1);
  out += "\x1b[1;30;46m" + pad("  varo-top  load 0.42 0.37 0.30   up 3 days", cols) + "\x1b[0m";
  const char* meters[] = {"CPU", "MEM", "SWP"};
  const int fill[] = {34, 58, 6};
  for (int i = 0; i < 3; ++i) {
    at(3 + i, 2);
    const int width = cols - 12;
    const int used = width * fill[i] / 100;
    out += std::string("\x1b[1m") + meters[i] + "\x1b[0m [\x1b[32m" +
           std::string(static_cast<std::size_t>(used * 2 / 3), '|') + "\x1b[33m" +
           std::string(static_cast<std::size_t>(used - used * 2 / 3), '|') + "\x1b[0m" +
           std::string(static_cast<std::size_t>(width - used), ' ') + "] " +
           std::to_string(fill[i]) + "%";
  }
  at(7, 1);
  out += "\x1b[30;42m" + pad("    PID USER      CPU%  MEM%  TIME+     COMMAND", cols) + "\x1b[0m";
  const char* commands[] = {"varo-cli serve", "cargo build --release",
                            "node agent.js",  "vim src/main.rs",
                            "bash",           "git status",
                            "make -j2",       "python3 -m http.server"};
  for (int i = 0; i < rows - 9 && i < 8; ++i) {
    at(8 + i, 1);
    if (i == 1) {
      out += "\x1b[44;37m";
    }
    char line[160];
    std::snprintf(line, sizeof line, "  %5d dev       %4.1f  %4.1f  %2d:%02d.%02d  %s",
                  4120 + i * 37, 12.5 - i * 1.4, 3.2 + i * 0.7, i, 13 * i % 60, 7 * i % 100,
                  commands[i]);
    out += pad(line, cols) + "\x1b[0m";
  }
  at(rows, 1);
  for (const char* key : {"F1Help", "F3Search", "F5Tree", "F6Sort", "F9Kill", "F10Quit"}) {
    out += std::string("\x1b[0m") + key[0] + key[1] + (key[2] == '0' ? "0" : "") + "\x1b[30;46m" +
           pad(key + (key[2] == '0' ? 3 : 2), 7) + "\x1b[0m";
  }
  at(9, 3);
  return out;
}

struct Scene {
  const char* name;
  std::function<void(TerminalScene&)> prepare;
};

void openTerminal(TerminalScene& t, const char* title) {
  t.publish({terminalSession("t1", title)});
  t.s.context->router()->go("/session/t1");
  t.s.h.settle();
}

// Every scene in both themes on a fresh scene of the layout, saved under `pattern` (%1 the
// scene, %2 the theme); none may log a QML warning.
void shootAll(std::span<const Scene> scenes, Layout layout, QSize size, const char* pattern) {
  const QDir out(QStringLiteral(VARO_SCREENSHOT_DIR));
  ASSERT_TRUE(out.mkpath("."));
  for (auto brightness : {kit::Brightness::light, kit::Brightness::dark}) {
    for (const auto& scene : scenes) {
      TerminalScene t(brightness, layout, size);
      ASSERT_NE(t.s.root, nullptr) << t.s.h.warnings().join('\n').toStdString();
      scene.prepare(t);
      t.s.h.settle();
      t.s.h.clock().advance(1000ms);
      t.s.h.settle();
      // The phone's transcript shows once it has laid out at its latest message, a few frames on.
      if (auto* chat = t.s.h.find("phoneChatView")) {
        auto* list = chat->property("messageList").value<QQuickItem*>();
        for (int i = 0; i < 100 && !list->property("revealed").toBool(); ++i) {
          QEvent frame(QEvent::UpdateRequest);
          QCoreApplication::sendEvent(&t.s.h.window(), &frame);
          t.s.h.settle();
        }
        for (int i = 0; i < 50; ++i)
          QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        t.s.h.settle();
      }
      const QImage shot = t.s.h.grab().convertToFormat(QImage::Format_ARGB32);
      const QString name = QString::fromUtf8(pattern).arg(
          scene.name, brightness == kit::Brightness::dark ? "dark" : "light");
      ASSERT_FALSE(shot.isNull()) << name.toStdString();
      EXPECT_TRUE(shot.save(out.filePath(name))) << name.toStdString();
      EXPECT_TRUE(t.s.h.warnings().isEmpty()) << t.s.h.warnings().join('\n').toStdString();
    }
  }
}

TEST(Screenshots, TerminalsAndInspectorInBothThemes) {
  const Scene scenes[] = {
      {"terminal-fullscreen",
       [](TerminalScene& t) {
         openTerminal(t, "varo-top");
         const Grid g = t.attached().grid;
         t.push(outputEvent(fullScreenProgram(g.cols, g.rows)));
       }},
      {"terminal-mirror",
       [](TerminalScene& t) {
         openTerminal(t, "build on the laptop");
         spb::TerminalEvent e = outputEvent(
             "$ make -j8\r\n[ 12%] Building CXX object core/CMakeFiles/core.dir/store.cpp.o\r\n"
             "[ 25%] Building CXX object core/CMakeFiles/core.dir/grid.cpp.o\r\n"
             "[ 50%] Linking CXX static library libcore.a\r\n$ ");
         e.mutable_snapshot()->set_cols(220);
         e.mutable_snapshot()->set_rows(70);
         t.push(e);
         t.s.h.clock().advance(400ms);
       }},
      {"terminal-ended",
       [](TerminalScene& t) {
         openTerminal(t, "");
         // As a server sends it: the screen at the grid the view asked for, which the exit
         // banner then takes rows from.
         spb::TerminalEvent e =
             outputEvent("$ cargo test\r\nerror[E0425]: cannot find value `grid` in this "
                         "scope\r\nerror: could not compile `core`\r\nroot@vm:~# ");
         e.mutable_snapshot()->set_cols(static_cast<quint32>(t.attached().grid.cols));
         e.mutable_snapshot()->set_rows(static_cast<quint32>(t.attached().grid.rows));
         t.push(e);
         spb::TerminalEvent exit;
         exit.mutable_exit()->set_exit_code(101);
         t.push(exit);
       }},
      {"chat-inspector-changes",
       [](TerminalScene& t) {
         t.changes = {
             fileChange("/w/varo/.worktrees/build-tidy/scripts/build",
                        spb::SESSION_FILE_CHANGE_KIND_MODIFIED, "set -e\ncmake -S .\nninja\n",
                        "set -euo pipefail\ncmake -S . -G Ninja\nninja -j2\n"),
             fileChange("/w/varo/.worktrees/build-tidy/scripts/lib/common.sh",
                        spb::SESSION_FILE_CHANGE_KIND_ADDED, "", "log() {\n  echo \"$@\"\n}\n"),
             fileChange("/w/varo/.worktrees/build-tidy/Makefile",
                        spb::SESSION_FILE_CHANGE_KIND_DELETED, "all:\n\tbash scripts/build\n", "",
                        true),
         };
         t.publish({agentSession("c1")});
         t.s.context->router()->go("/session/c1");
         t.s.h.settle();
         t.s.h.click(t.s.h.find("openDetails"));
         t.s.h.leave();
       }},
      {"chat-history-too-large",
       [](TerminalScene& t) {
         t.service->opens.autoReply = [](const QStringList&) {
           return std::optional<core::Result<core::OpenedSession>>(
               std::unexpected(core::test::grpcFailure(8, QStringLiteral("Buffers full"))));
         };
         t.publish({agentSession("c1")});
         t.s.context->router()->go("/session/c1");
       }},
      {"chat-inspector-no-changes",
       [](TerminalScene& t) {
         t.publish({agentSession("c1")});
         t.s.context->router()->go("/session/c1");
         t.s.h.settle();
         t.s.h.click(t.s.h.find("openDetails"));
         t.s.h.leave();
       }},
  };
  shootAll(scenes, Layout::desktop, {1280, 800}, "screens-%1-desktop-%2.png");
}

// How far a pixel stands out from `background`: its largest channel difference.
int inkOf(QRgb pixel, QRgb background) {
  return std::max({std::abs(qRed(pixel) - qRed(background)),
                   std::abs(qGreen(pixel) - qGreen(background)),
                   std::abs(qBlue(pixel) - qBlue(background))});
}

// An ended terminal's banner takes rows from the grid the program drew, so its picture is shown
// scaled down. Every screen row must show the picture's rows it covers, blended: a screen row
// that showed one neighbouring row of the picture instead drops rows, and the tops of a line's
// glyphs with them. Compared by the ink of each row, the picture's rows resampled to the screen's.
TEST(Screenshots, AnEndedTerminalShownScaledKeepsEveryRowOfItsPicture) {
  TerminalScene t(kit::Brightness::dark);
  openTerminal(t, "");
  spb::TerminalEvent e = outputEvent("$ cargo test\r\nerror[E0425]: cannot find value `grid` in "
                                     "this scope\r\nerror: could not compile `core`\r\n"
                                     "ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789 {}[]()|/\\'\"`^~\r\n"
                                     "root@vm:~# ");
  e.mutable_snapshot()->set_cols(static_cast<quint32>(t.attached().grid.cols));
  e.mutable_snapshot()->set_rows(static_cast<quint32>(t.attached().grid.rows));
  t.push(e);
  spb::TerminalEvent exit;
  exit.mutable_exit()->set_exit_code(101);
  t.push(exit);
  t.s.h.clock().advance(1000ms);
  const QImage shot = t.s.h.grab().convertToFormat(QImage::Format_RGB32);
  auto* view = qobject_cast<termview::TerminalView*>(t.s.h.find("terminalView"));
  ASSERT_NE(view, nullptr);
  ASSERT_NE(view->renderBox(), nullptr);
  const QImage picture = view->renderBox()->frame().convertToFormat(QImage::Format_RGB32);
  const double scale = view->shownScale();
  ASSERT_LT(scale, 0.99);
  ASSERT_GT(scale, 0.5);
  const double ratio = picture.devicePixelRatio();
  // Where the picture lies in the window, and how many window pixels one of its pixels takes.
  const QPointF origin = view->mapToScene(QPointF(view->padding(), view->padding()));
  const double step = scale / ratio;
  const QRgb background = picture.pixel(picture.width() - 1, picture.height() - 1);

  std::vector<double> rows(static_cast<std::size_t>(picture.height()));
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x)
      rows[static_cast<std::size_t>(y)] += inkOf(picture.pixel(x, y), background);
  const double peak = *std::max_element(rows.begin(), rows.end());
  ASSERT_GT(peak, 0);

  const int left = static_cast<int>(std::floor(origin.x()));
  const int right =
      std::min(shot.width(), static_cast<int>(std::ceil(origin.x() + picture.width() * step)));
  const int top = static_cast<int>(std::ceil(origin.y()));
  const int bottom =
      std::min(shot.height(), static_cast<int>(std::floor(origin.y() + picture.height() * step)));
  double worst = 0;
  int worstRow = -1;
  for (int j = top; j < bottom; ++j) {
    double shown = 0;
    for (int x = left; x < right; ++x)
      shown += inkOf(shot.pixel(x, j), background);
    // The picture's row under this screen row's centre, blended with its neighbour.
    const double at = std::clamp((j + 0.5 - origin.y()) / step - 0.5, 0.0,
                                 static_cast<double>(picture.height() - 1));
    const auto below = static_cast<std::size_t>(std::floor(at));
    const std::size_t above = std::min(below + 1, rows.size() - 1);
    const double expected =
        step * (rows[below] + (at - static_cast<double>(below)) * (rows[above] - rows[below]));
    if (std::abs(shown - expected) > worst) {
      worst = std::abs(shown - expected);
      worstRow = j;
    }
  }
  EXPECT_LT(worst, 0.1 * step * peak) << "window row " << worstRow;
}

// The screen rectangle of the view's cells [first, last) of `row`, as the items around it show
// them (the box's scale included).
QRect cellsOnScreen(const termview::TerminalView& view, int row, int first, int last) {
  const auto& m = view.metrics();
  const QPointF at(view.padding(), view.padding());
  return QRectF(view.mapToScene(at + QPointF(first * m.cellWidth, row * m.cellHeight)),
                view.mapToScene(at + QPointF(last * m.cellWidth, (row + 1) * m.cellHeight)))
      .toAlignedRect();
}

// How much of `color` the pixel of `area` that is nearest to it holds over `background`: 1 when
// a pixel shows the colour itself, 0 when none differs from the background in its direction.
double strongestShare(const QImage& shot, const QRect& area, QRgb color, QRgb background) {
  const auto channels = [](QRgb c) {
    return std::array<double, 3>{double(qRed(c)), double(qGreen(c)), double(qBlue(c))};
  };
  const auto target = channels(color);
  const auto base = channels(background);
  double length = 0;
  for (int i = 0; i < 3; ++i)
    length += (target[i] - base[i]) * (target[i] - base[i]);
  double best = 0;
  for (int y = std::max(0, area.top()); y <= std::min(shot.height() - 1, area.bottom()); ++y) {
    for (int x = std::max(0, area.left()); x <= std::min(shot.width() - 1, area.right()); ++x) {
      const auto pixel = channels(shot.pixel(x, y));
      // The pixel's part along the way from the background to the colour, less how far it
      // strays from that way: text of another colour does not count as the colour.
      double along = 0;
      double off = 0;
      for (int i = 0; i < 3; ++i)
        along += (pixel[i] - base[i]) * (target[i] - base[i]);
      along /= length;
      for (int i = 0; i < 3; ++i) {
        const double d = pixel[i] - (base[i] + along * (target[i] - base[i]));
        off += d * d;
      }
      best = std::max(best, along - std::sqrt(off / length));
    }
  }
  return best;
}

// A grid mirrored from another device is shown whole, scaled down to fit the pane however large
// it is (up to the largest a server keeps), never wrapped at a smaller grid: the program's first
// row, last row and last column are where the pane places those cells, inside the pane. Each
// corner holds a block of colour as the program drew it. Where the text is too small to read,
// the bar says so beside "Fit to this screen". Every case in both themes, saved.
TEST(Screenshots, AMirroredGridIsShownWholeWithItsFirstAndLastRowsAndLastColumn) {
  struct Case {
    const char* name;
    Layout layout;
    QSize window;
    Grid remote;
  };
  const Case cases[] = {
      {"desktop-46x42", Layout::desktop, {1280, 720}, {46, 42}},
      {"desktop-204x63", Layout::desktop, {1280, 720}, {204, 63}},
      {"desktop-456x164", Layout::desktop, {1280, 720}, {456, 164}},
      {"desktop-1024x512", Layout::desktop, {1280, 720}, {1024, 512}},
      {"phone-77x36", Layout::phone, {390, 600}, {77, 36}},
      {"phone-124x36", Layout::phone, {390, 600}, {124, 36}},
      {"phone-204x63", Layout::phone, {390, 600}, {204, 63}},
      {"phone-1024x512", Layout::phone, {390, 600}, {1024, 512}},
  };
  struct Corner {
    const char* what;
    QRgb colour;
    bool bottom, right;
  };
  const Corner corners[] = {
      {"first row, first column", qRgb(0, 70, 230), false, false},
      {"first row, last column", qRgb(230, 150, 0), false, true},
      {"last row, first column", qRgb(0, 170, 0), true, false},
      {"last row, last column", qRgb(230, 0, 0), true, true},
  };
  const QDir out(QStringLiteral(VARO_SCREENSHOT_DIR));
  ASSERT_TRUE(out.mkpath("."));
  for (const Case& c : cases) {
    for (auto brightness : {kit::Brightness::light, kit::Brightness::dark}) {
      const QString name = QStringLiteral("screens-mirror-%1-%2.png")
                               .arg(c.name, brightness == kit::Brightness::dark ? "dark" : "light");
      SCOPED_TRACE(name.toStdString());
      TerminalScene t(brightness, c.layout, c.window);
      t.publish({terminalSession("t1", "followed from another device")});
      if (c.layout == Layout::phone) {
        t.s.context->nav()->push("/session/t1");
      } else {
        t.s.context->router()->go("/session/t1");
      }
      t.s.h.settle();
      spb::TerminalEvent e = outputEvent("$ seq 1 50\r\n");
      e.mutable_snapshot()->set_cols(static_cast<quint32>(c.remote.cols));
      e.mutable_snapshot()->set_rows(static_cast<quint32>(c.remote.rows));
      t.push(e);
      // The bar shows and takes its height from the pane.
      t.s.h.clock().advance(1000ms);
      t.s.h.settle();
      auto* view = qobject_cast<termview::TerminalView*>(t.s.h.find("terminalView"));
      ASSERT_NE(view, nullptr);
      const int cols = c.remote.cols;
      const int rows = c.remote.rows;
      // The view's grid is the program's: nothing is wrapped at another width.
      EXPECT_EQ(view->columns(), cols);
      EXPECT_EQ(view->rows(), rows);
      ASSERT_LT(view->shownScale(), 0.99);
      // A block in each corner, a few pixels across however small the cells are shown.
      const int blockCols = std::max(1, (cols + 63) / 64);
      const int blockRows = std::max(1, (rows + 31) / 32);
      std::string screen = "\x1b[H\x1b[2J";
      const auto colour = [](QRgb c) {
        return "\x1b[48;2;" + std::to_string(qRed(c)) + ";" + std::to_string(qGreen(c)) + ";" +
               std::to_string(qBlue(c)) + "m";
      };
      for (const Corner& corner : corners) {
        const int top = corner.bottom ? rows - blockRows : 0;
        const int left = corner.right ? cols - blockCols : 0;
        for (int r = top; r < top + blockRows; ++r) {
          screen += "\x1b[" + std::to_string(r + 1) + ";" + std::to_string(left + 1) + "H" +
                    colour(corner.colour) + std::string(static_cast<std::size_t>(blockCols), ' ') +
                    "\x1b[0m";
        }
      }
      // The cursor away from the corners.
      screen += "\x1b[" + std::to_string(rows / 2 + 1) + ";" + std::to_string(cols / 2 + 1) + "H";
      t.push(outputEvent(screen, false));
      t.s.h.clock().advance(1000ms);
      // Output shown scaled down is drawn once it pauses, on the view's own timers.
      QElapsedTimer waited;
      waited.start();
      while (view->holdingFrame() && waited.elapsed() < 10'000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      }
      EXPECT_FALSE(view->holdingFrame());
      t.s.h.settle();
      const QImage shot = t.s.h.grab().convertToFormat(QImage::Format_RGB32);
      EXPECT_TRUE(shot.save(out.filePath(name)));
      EXPECT_TRUE(t.s.h.warnings().isEmpty()) << t.s.h.warnings().join('\n').toStdString();

      auto* pane = t.s.h.find("terminalViewport");
      ASSERT_NE(pane, nullptr);
      const QRect shown =
          pane->mapRectToScene(QRectF(0, 0, pane->width(), pane->height())).toAlignedRect();
      const QRgb background = view->theme().palette().background().rgb();
      for (const Corner& corner : corners) {
        SCOPED_TRACE(corner.what);
        const int top = corner.bottom ? rows - blockRows : 0;
        const int left = corner.right ? cols - blockCols : 0;
        const QRect block =
            cellsOnScreen(*view, top, left, left + blockCols)
                .united(cellsOnScreen(*view, top + blockRows - 1, left, left + blockCols));
        EXPECT_TRUE(shown.contains(block)) << "at " << block.x() << "," << block.y();
        EXPECT_GT(strongestShare(shot, block, corner.colour, background), 0.5)
            << "at " << block.x() << "," << block.y() << " size " << block.width() << "x"
            << block.height();
      }
      // The bar names the grid and, where the text is too small to read, says so.
      auto* bar = t.s.h.find("mirrorBarText");
      ASSERT_NE(bar, nullptr);
      const QString said = bar->property("text").toString();
      EXPECT_TRUE(said.startsWith(
          QStringLiteral("Mirroring %1×%2 from another device").arg(cols).arg(rows)))
          << said.toStdString();
      if (view->shownScale() < 0.45) {
        EXPECT_TRUE(said.endsWith(", too small to read here")) << said.toStdString();
      } else if (view->shownScale() > 0.55) {
        EXPECT_FALSE(said.contains("too small")) << said.toStdString();
      }
      EXPECT_FALSE(bar->property("truncated").toBool()) << said.toStdString();
      auto* fit = t.s.h.find("fitToScreen");
      ASSERT_NE(fit, nullptr);
      EXPECT_TRUE(shown.contains(
          fit->mapRectToScene(QRectF(0, 0, fit->width(), fit->height())).toAlignedRect()));
    }
  }
}

// The phone's session page: an agent session in the shared chat view, and a terminal session in
// the terminal pane.
TEST(Screenshots, ThePhoneSessionPageInBothThemes) {
  const Scene scenes[] = {
      {"session-chat",
       [](TerminalScene& t) {
         t.service->opens.autoReply = [](const QStringList& args) {
           core::OpenedSession o;
           o.session = agentSession(args.at(0).toUtf8().constData());
           o.agentAttached = true;
           o.messages = {
               chat::test::user_message("Why does the build script fail on a clean tree?"),
               chat::test::agent_message(
                   "It runs `ninja` before configuring. I changed `scripts/build` to "
                   "configure with **-G Ninja** first:\n\n```sh\ncmake -S . -G Ninja\n"
                   "ninja -j2\n```")};
           return std::optional<core::Result<core::OpenedSession>>(o);
         };
         t.publish({agentSession("c1")});
         t.s.context->nav()->push("/session/c1");
       }},
      {"session-history-too-large",
       [](TerminalScene& t) {
         t.service->opens.autoReply = [](const QStringList&) {
           return std::optional<core::Result<core::OpenedSession>>(
               std::unexpected(core::test::grpcFailure(8, QStringLiteral("Buffers full"))));
         };
         t.publish({agentSession("c1")});
         t.s.context->nav()->push("/session/c1");
       }},
      {"session-terminal",
       [](TerminalScene& t) {
         t.publish({terminalSession("t1", "server logs")});
         t.s.context->nav()->push("/session/t1");
         t.s.h.settle();
         t.push(outputEvent("$ varo-cli serve\r\nlistening on 127.0.0.1:50051\r\n"));
       }},
  };
  shootAll(scenes, Layout::phone, {390, 844}, "screens-phone-%1-%2.png");
}

} // namespace
} // namespace client::screens::test
