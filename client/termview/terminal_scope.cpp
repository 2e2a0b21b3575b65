/*
 * Walks up the parent items from the one above the given item, so a scope passed in finds the
 * scope around it and not itself.
 */
#include "client/termview/terminal_scope.h"

namespace client::termview {

TerminalScope::TerminalScope(QQuickItem* parent) : QQuickItem(parent) {}

TerminalScope::~TerminalScope() = default;

TerminalScope* TerminalScope::of(const QQuickItem* item) {
  for (QQuickItem* up = item != nullptr ? item->parentItem() : nullptr; up != nullptr;
       up = up->parentItem()) {
    if (auto* scope = qobject_cast<TerminalScope*>(up)) {
      return scope;
    }
  }
  return nullptr;
}

} // namespace client::termview
#include "moc_terminal_scope.cpp"
