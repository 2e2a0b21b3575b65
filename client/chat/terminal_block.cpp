#include "client/chat/terminal_block.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include <QQuickItem>
#include <QRegularExpression>

#include "client/kit/theme.h"
#include "client/termview/metrics.h"
#include "client/termview/terminal_view.h"

namespace client::chat {
namespace {

kit::TerminalThemeSpec embeddedSpec(bool dark) {
  return kit::terminal_theme(dark ? kit::kDarkPalette : kit::kLightPalette,
                             kit::TerminalKind::embedded);
}

} // namespace

termview::TerminalTheme terminalViewTheme(const kit::TerminalThemeSpec& spec) {
  std::array<QColor, 16> ansi;
  std::ranges::transform(*spec.ansi, ansi.begin(), kit::to_qcolor);
  // Light palettes keep their light background at the start of the generated ramps.
  auto palette = termview::ColorPalette::generated(ansi, kit::to_qcolor(spec.background),
                                                   kit::to_qcolor(spec.foreground), spec.light);
  termview::CursorTheme cursor;
  cursor.blinkInterval = std::chrono::milliseconds(spec.cursor_blink_ms);
  cursor.opacity = spec.cursor_opacity;
  if (spec.cursor_uses_cell_background) {
    cursor.color = termview::DynamicColor::cellBackground();
  }
  return {*palette, cursor, spec.font_size};
}

QString terminalBlockFooter(const std::optional<spb::TerminalExit>& exit) {
  if (!exit || (exit->has_exit_code() && exit->exit_code() == 0)) {
    return {};
  }
  if (!exit->has_exit_code()) {
    QString text = QStringLiteral("terminated");
    if (exit->has_signal()) {
      text += QStringLiteral(" (") + QString::fromStdString(exit->signal()) + QStringLiteral(")");
    }
    return text;
  }
  return QStringLiteral("exit code %1").arg(exit->exit_code());
}

int terminalBlockRows(const QString& plain, bool endsWithNewline, const QString& vtWithCursor) {
  int lines = plain.isEmpty() ? 1 : 1 + static_cast<int>(plain.count(QLatin1Char('\n')));
  if (endsWithNewline) {
    ++lines;
  }
  static const QRegularExpression cursor(QStringLiteral("\x1b\\[(\\d+);\\d+H"));
  int cursorRow = 1;
  for (auto it = cursor.globalMatch(vtWithCursor); it.hasNext();) {
    bool ok = false;
    const int row = it.next().captured(1).toInt(&ok);
    if (ok) {
      cursorRow = row;
    }
  }
  return std::max(lines, cursorRow);
}

TerminalBlockState::TerminalBlockState(QObject* parent)
    : QObject(parent), controller_(std::make_unique<termview::TerminalControllerImpl>(
                           termview::TerminalConfig::chatBlock())) {}

TerminalBlockState::~TerminalBlockState() {
  if (rowSync_ != 0) {
    kit::scheduler().cancel(std::exchange(rowSync_, 0));
  }
  if (stream_) {
    stream_->cancel();
  }
}

double TerminalBlockState::cellHeight(double devicePixelRatio) {
  return termview::measureCellMetrics(devicePixelRatio, embeddedSpec(false).font_size).cellHeight;
}

void TerminalBlockState::applyTheme(QQuickItem* terminalView, bool dark) {
  if (auto* view = qobject_cast<termview::TerminalView*>(terminalView)) {
    view->setTheme(terminalViewTheme(embeddedSpec(dark)));
  }
}

void TerminalBlockState::setScope(VaroChatSessionScope* scope) {
  if (scope_ == scope) {
    return;
  }
  scope_ = scope;
  emit inputChanged();
}

void TerminalBlockState::setTerminalId(const QString& id) {
  if (terminalId_ == id) {
    return;
  }
  terminalId_ = id;
  emit inputChanged();
}

void TerminalBlockState::start() {
  if (std::exchange(started_, true)) {
    return;
  }
  auto stream = scope_ ? scope_->openTerminalStream(terminalId_) : std::nullopt;
  if (!stream) {
    markUnavailable();
    return;
  }
  stream_ = std::move(stream);
  stream_->listen(
      this, [this](const spb::TerminalEvent& event) { onEvent(event); },
      [this](std::optional<core::GrpcRequestException> failure) {
        // The end of the stream keeps what was shown; only a failure hides it.
        if (failure) {
          markUnavailable();
        }
      });
  scheduleRowSync();
}

void TerminalBlockState::onEvent(const spb::TerminalEvent& event) {
  switch (event.event_case()) {
  case spb::TerminalEvent::kSnapshot:
    // A later snapshot is the whole screen again: start over rather than print it twice.
    if (std::exchange(snapshotSeen_, true)) {
      resetTerminal();
    }
    write(event.snapshot().data());
    break;
  case spb::TerminalEvent::kDelta:
    write(event.delta());
    break;
  case spb::TerminalEvent::kExit:
    exit_ = event.exit();
    emit footerChanged();
    break;
  default:
    // The block keeps its own width whatever size the server's terminal has.
    break;
  }
  scheduleRowSync();
}

void TerminalBlockState::write(const std::string& bytes) {
  if (bytes.empty()) {
    return;
  }
  endsWithNewline_ = bytes.back() == '\n';
  controller_->write(std::string_view(bytes));
}

void TerminalBlockState::resetTerminal() {
  // The view moves to the new terminal before the old one goes, its formatters first.
  const auto old = std::exchange(controller_, std::make_unique<termview::TerminalControllerImpl>(
                                                  termview::TerminalConfig::chatBlock()));
  const auto oldPlain = std::exchange(plain_, nullptr);
  const auto oldCursor = std::exchange(cursor_, nullptr);
  endsWithNewline_ = false;
  const bool rowsChanged = std::exchange(rowCount_, 1) != 1;
  emit controllerChanged();
  if (rowsChanged) {
    emit rowCountChanged();
  }
}

void TerminalBlockState::scheduleRowSync() {
  if (rowSync_ != 0 || unavailable_) {
    return;
  }
  // Counting formats the whole terminal twice: once per frame is enough however much arrives.
  rowSync_ = kit::scheduler().schedule(std::chrono::milliseconds(0), [this] {
    rowSync_ = 0;
    syncRows();
  });
}

void TerminalBlockState::syncRows() {
  if (!controller_) {
    return;
  }
  if (!plain_) {
    plain_ = controller_->createFormatter(vtbind::FormatterFormat::plain,
                                          vtbind::kDefaultFormatterExtra, true);
  }
  if (!cursor_) {
    vtbind::FormatterExtra extra;
    extra.cursor = true;
    cursor_ = controller_->createFormatter(vtbind::FormatterFormat::vt, extra);
  }
  const int rows = terminalBlockRows(QString::fromStdString(plain_->format()), endsWithNewline_,
                                     QString::fromStdString(cursor_->format()));
  if (rows != rowCount_) {
    rowCount_ = rows;
    emit rowCountChanged();
  }
}

void TerminalBlockState::markUnavailable() {
  if (std::exchange(unavailable_, true)) {
    return;
  }
  if (rowSync_ != 0) {
    kit::scheduler().cancel(std::exchange(rowSync_, 0));
  }
  emit unavailableChanged();
}

} // namespace client::chat
#include "moc_terminal_block.cpp"
