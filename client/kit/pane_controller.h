// The state of a multi-pane split layout: its panes, their current sizes and whether a divider
// drag is running. Every change notifies (`changed`) so the layout and the pages that persist
// the sizes follow.
//
//   PaneController c({{"sidebar", PaneSize::pixel(266), 220, 360},
//                     {"detail", PaneSize::fraction(1), 480, std::nullopt}});
//   c.resize("detail", "sidebar", 1280, +40, 1);   // the sidebar grows to 306
#pragma once

#include <QColor>
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "client/kit/resize_calculator.h"

namespace client::kit {

// A pane's size as the layout takes it: its width in pixels, or a flex weight of what the
// pixel panes leave.
struct PaneLayoutSize {
  Q_GADGET
  QML_ANONYMOUS
  Q_PROPERTY(bool pixel MEMBER pixel CONSTANT)
  Q_PROPERTY(double value MEMBER value CONSTANT)
  Q_PROPERTY(int flex MEMBER flex CONSTANT)

public:
  bool pixel = false;
  double value = 0;
  int flex = 0;
};

class PaneController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool isResizing READ isResizing NOTIFY changed)
  Q_PROPERTY(int revision READ revision NOTIFY changed)
  // Entries as maps {id, pixels | fraction, minSize, maxSize}; taken once.
  Q_PROPERTY(QVariantList entries READ entryMaps WRITE setEntryMaps NOTIFY entriesChanged)
  Q_PROPERTY(QStringList ids READ ids NOTIFY entriesChanged)

public:
  explicit PaneController(QObject* parent = nullptr) : QObject(parent) {}
  PaneController(std::vector<PaneEntry> entries, QObject* parent = nullptr);

  const std::vector<PaneEntry>& paneEntries() const { return entries_; }
  const PaneSizes& sizes() const { return sizes_; }
  bool isResizing() const { return resizing_; }
  int revision() const { return revision_; }
  QVariantList entryMaps() const;
  void setEntryMaps(const QVariantList& maps);
  QStringList ids() const;

  std::expected<void, PaneNotFound> resizeStep(const std::string& after_id,
                                               const std::string& before_id, double total,
                                               double delta, double thickness);

  Q_INVOKABLE void resize(const QString& afterId, const QString& beforeId, double total,
                          double delta, double thickness);
  Q_INVOKABLE void beginResize(const QString& beforeId, const QString& afterId);
  Q_INVOKABLE void endResize(const QString& beforeId, const QString& afterId);
  Q_INVOKABLE void resetSize(const QString& id);
  // The pane's stored pixel width, NaN when it has none.
  Q_INVOKABLE double pixelSizeOf(const QString& id) const;
  // The pane's size for layout; an unknown pane has neither pixels nor weight.
  Q_INVOKABLE client::kit::PaneLayoutSize effectiveSize(const QString& id) const;

signals:
  void changed();
  void entriesChanged();

private:
  void notify();

  std::vector<PaneEntry> entries_;
  PaneSizes sizes_;
  bool resizing_ = false;
  int revision_ = 0;
};

// Divider colours of one resting/hovered/dragged/focused state. An invalid colour stands for a
// theme field that is not set.
struct DividerColors {
  QColor band;
  QColor line;
};
DividerColors divider_colors(QColor divider, QColor hover, QColor focus, bool hovered,
                             bool dragging, bool focused);

// The divider theme of a multi-pane layout (`PaneTheme` in QML), with its defaults.
class PaneTheme : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor dividerColor MEMBER dividerColor NOTIFY changed)
  Q_PROPERTY(QColor hoverColor MEMBER hoverColor NOTIFY changed)
  Q_PROPERTY(QColor focusColor MEMBER focusColor NOTIFY changed)
  Q_PROPERTY(double thickness MEMBER thickness NOTIFY changed)
  Q_PROPERTY(double hitSize MEMBER hitSize NOTIFY changed)

public:
  using QObject::QObject;
  QColor dividerColor;
  QColor hoverColor;
  QColor focusColor;
  double thickness = 4;
  double hitSize = 8;

  Q_INVOKABLE QColor bandColor(bool hovered, bool dragging, bool focused) const {
    return divider_colors(dividerColor, hoverColor, focusColor, hovered, dragging, focused).band;
  }
  Q_INVOKABLE QColor lineColor(bool hovered, bool dragging, bool focused) const {
    return divider_colors(dividerColor, hoverColor, focusColor, hovered, dragging, focused).line;
  }

signals:
  void changed();
};

} // namespace client::kit
