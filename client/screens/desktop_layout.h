// The desktop shell's sidebar: its width (remembered, written 450 ms after the last change) and
// whether it is collapsed (written at once), the width the split page shows, and how far page
// headers step aside for the window controls while the sidebar is hidden.
//
//   DesktopLayoutService layout(prefs);
//   layout.initialize();
//   layout.saveSidebarWidth(300);          // stored 450 ms later unless another width follows
//   sidebarWidthFor(layout.sidebarWidth()) // 300; 266 with none, clamped to 220..360
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <QObject>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "client/core/connection_history.h"
#include "client/kit/scheduler.h"

namespace client::screens {

inline constexpr double kSidebarMinWidth = 220;
inline constexpr double kSidebarMaxWidth = 360;
inline constexpr double kSidebarDefaultWidth = 266;
inline constexpr double kDetailMinWidth = 480;
inline constexpr std::chrono::milliseconds kLayoutSaveDelay{450};

// The width the split page shows for a remembered one (none: the default), always 220..360.
[[nodiscard]] double sidebarWidthFor(std::optional<double> remembered);

// The split page's panes for its multi-pane layout: the sidebar at `width` (its default, to
// which a reset returns), dragged within 220..360, beside the detail of at least 480.
[[nodiscard]] QVariantList sidebarPanes(double width);

// Where the window controls start: room for the macOS window buttons (86, 9 in full screen); a
// window with native decorations draws its buttons outside the content (9, 0 in full screen).
enum class Chrome { macOS, nativeDecorations };
[[nodiscard]] double leadingChromeOffset(Chrome chrome, bool fullScreen);
// The inset page headers leave free: the controls row, its gap and separator while the sidebar is
// collapsed; 0 while the sidebar is shown (the controls then sit over it).
[[nodiscard]] double windowChromeInset(int controls, double leadingOffset, bool sidebarCollapsed);

class DesktopLayoutService : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the screens' context")
  // A number, or null with none remembered.
  Q_PROPERTY(QVariant sidebarWidth READ sidebarWidthVariant NOTIFY sidebarWidthChanged)
  Q_PROPERTY(bool sidebarCollapsed READ sidebarCollapsed WRITE setSidebarCollapsed NOTIFY
                 sidebarCollapsedChanged)

public:
  static inline const QString kWidthKey = QStringLiteral("desktopLayout.sidebar.width");
  static inline const QString kCollapsedKey = QStringLiteral("desktopLayout.sidebar.collapsed");

  explicit DesktopLayoutService(std::shared_ptr<core::PreferenceStore> prefs,
                                QObject* parent = nullptr);
  ~DesktopLayoutService() override;

  // Reads both values; until then changes live in memory only.
  void initialize();
  [[nodiscard]] std::optional<double> sidebarWidth() const { return width_; }
  [[nodiscard]] QVariant sidebarWidthVariant() const;
  [[nodiscard]] bool sidebarCollapsed() const { return collapsed_; }
  Q_INVOKABLE void saveSidebarWidth(double width);
  void setSidebarCollapsed(bool collapsed);
  Q_INVOKABLE void toggleSidebarCollapsed() { setSidebarCollapsed(!collapsed_); }

signals:
  void sidebarWidthChanged();
  void sidebarCollapsedChanged();

private:
  std::shared_ptr<core::PreferenceStore> prefs_;
  bool loaded_ = false;
  std::optional<double> width_;
  bool collapsed_ = false;
  kit::Scheduler::Handle pendingSave_ = 0;
};

} // namespace client::screens
