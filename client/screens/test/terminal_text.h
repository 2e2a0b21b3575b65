// What a terminal view item shows, as plain text (trailing blanks trimmed); empty without a
// controller.
#pragma once

#include <QQuickItem>
#include <QString>

#include "client/termview/terminal_view.h"

namespace client::screens::test {

inline QString terminalText(QQuickItem* item) {
  auto* view = qobject_cast<termview::TerminalView*>(item);
  if (view == nullptr || view->controller() == nullptr) {
    return {};
  }
  auto f = view->controller()->createFormatter(vtbind::FormatterFormat::plain,
                                               vtbind::kDefaultFormatterExtra, true);
  return QString::fromStdString(f->format());
}

} // namespace client::screens::test
