// One render cache, and with it one set of glyph atlases, for every terminal view under this
// item. A view without a scope above it keeps a cache of its own.
//
//   TerminalScope {              // QML
//       TerminalView { ... }
//       TerminalView { ... }     // both draw from the same atlases
//   }
#pragma once

#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include "client/termview/atlas.h"

namespace client::termview {

class TerminalScope : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT

public:
  explicit TerminalScope(QQuickItem* parent = nullptr);
  ~TerminalScope() override;

  [[nodiscard]] TerminalRenderCache& renderCache() { return cache_; }

  // The nearest scope enclosing `item`, or none.
  [[nodiscard]] static TerminalScope* of(const QQuickItem* item);

private:
  // Atlas handles that outlive the cache keep their atlas: views may go after the scope.
  TerminalRenderCache cache_;
};

} // namespace client::termview
