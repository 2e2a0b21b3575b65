// The scroll position of a terminal view, shared with its owner (a scrollbar beside the view
// reads and moves it): the view attaches its position, the owner reads and moves it through
// `position()`. A view given none makes and owns one.
//
//   TerminalScrollController scroll;           // QML: scrollController: pane.scrollController
//   view->setScrollController(&scroll);
//   if (auto* p = scroll.position()) p->jumpTo(0);
//
// One controller serves one view: with two positions attached, `position()` is none and the
// views take no line steps from it.
#pragma once

#include <vector>

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "client/termview/render_box.h"

namespace client::termview {

class TerminalScrollController : public QObject {
  Q_OBJECT
  QML_ELEMENT

public:
  explicit TerminalScrollController(QObject* parent = nullptr);
  ~TerminalScrollController() override;

  [[nodiscard]] vtbind::TerminalScreen activeScreen() const { return activeScreen_; }
  // Every attached position follows, in the order they were attached.
  void setActiveScreen(vtbind::TerminalScreen screen);

  // The position starts on the controller's active screen.
  void attach(TerminalScrollState& position);
  void detach(TerminalScrollState& position);
  // The one attached position; none when no view, or more than one, is attached.
  [[nodiscard]] TerminalScrollState* position() const;
  [[nodiscard]] std::size_t positionCount() const { return positions_.size(); }

private:
  vtbind::TerminalScreen activeScreen_ = vtbind::TerminalScreen::primary;
  std::vector<TerminalScrollState*> positions_;
};

} // namespace client::termview
