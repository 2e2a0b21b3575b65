/*
 * Computes the sidebar's shown width and the header inset, and keeps the remembered width and
 * collapsed flag in a preference store. Changes reach memory and QML at once; store writes wait
 * until initialize() has loaded the old values. The service keeps the width as given, and
 * sidebarWidthFor() limits it for display.
 */
#include "client/screens/desktop_layout.h"

#include <algorithm>
#include <cmath>

#include <QVariantMap>

namespace client::screens {

namespace {

bool usableWidth(double w) {
  return std::isfinite(w) && w > 0;
}

} // namespace

double sidebarWidthFor(std::optional<double> remembered) {
  const double w = remembered && usableWidth(*remembered) ? *remembered : kSidebarDefaultWidth;
  // A remembered 500 shows as 360 and 100 as 220.
  return std::clamp(w, kSidebarMinWidth, kSidebarMaxWidth);
}

QVariantList sidebarPanes(double width) {
  return {QVariantMap{{"id", "sidebar"},
                      {"pixels", width},
                      {"minSize", kSidebarMinWidth},
                      {"maxSize", kSidebarMaxWidth}},
          QVariantMap{{"id", "detail"}, {"fraction", 1.0}, {"minSize", kDetailMinWidth}}};
}

double leadingChromeOffset(Chrome chrome, bool fullScreen) {
  if (chrome == Chrome::macOS) {
    return fullScreen ? 9 : 86;
  }
  return fullScreen ? 0 : 9;
}

double windowChromeInset(int controls, double leadingOffset, bool sidebarCollapsed) {
  // Without the check on controls, a count of 0 would add a negative spacing below.
  if (!sidebarCollapsed || controls <= 0) {
    return 0;
  }
  constexpr double kButton = 28;
  constexpr double kSpacing = 2;
  // The gap after the row, the separator and the space after it.
  constexpr double kAfterRow = 8 + 1 + 8;
  // Three controls with an offset of 86 give 84 + 4 + 86 + 17 = 191.
  return controls * kButton + (controls - 1) * kSpacing + leadingOffset + kAfterRow;
}

DesktopLayoutService::DesktopLayoutService(std::shared_ptr<core::PreferenceStore> prefs,
                                           QObject* parent)
    : QObject(parent), prefs_(std::move(prefs)) {}

DesktopLayoutService::~DesktopLayoutService() {
  if (pendingSave_ != 0) {
    kit::scheduler().cancel(pendingSave_);
  }
}

void DesktopLayoutService::initialize() {
  loaded_ = true;
  if (auto text = prefs_->getString(kWidthKey)) {
    bool ok = false;
    const double w = text->toDouble(&ok);
    // Text that is no number, or a width that is not finite and positive, counts as none
    // remembered.
    width_ = ok && usableWidth(w) ? std::optional(w) : std::nullopt;
  } else {
    width_.reset();
  }
  // A missing key or any text but "true" means not collapsed.
  collapsed_ = prefs_->getString(kCollapsedKey) == QStringLiteral("true");
  emit sidebarWidthChanged();
  emit sidebarCollapsedChanged();
}

QVariant DesktopLayoutService::sidebarWidthVariant() const {
  return width_ ? QVariant(*width_) : QVariant();
}

void DesktopLayoutService::saveSidebarWidth(double width) {
  if (!usableWidth(width) || width_ == width) {
    return;
  }
  width_ = width;
  emit sidebarWidthChanged();
  if (pendingSave_ != 0) {
    kit::scheduler().cancel(pendingSave_);
  }
  // Each new width restarts the delay, and the callback reads width_ when it fires: a drag through
  // 300, 310 and 320 without a longer pause writes 320 once.
  pendingSave_ = kit::scheduler().schedule(kLayoutSaveDelay, [this] {
    pendingSave_ = 0;
    if (loaded_ && width_ && usableWidth(*width_)) {
      prefs_->setString(kWidthKey, QString::number(*width_));
    }
  });
}

void DesktopLayoutService::setSidebarCollapsed(bool collapsed) {
  if (collapsed == collapsed_) {
    return;
  }
  collapsed_ = collapsed;
  // Before loading, the flag changes in memory alone, and initialize() then replaces it with the
  // stored one.
  if (loaded_) {
    prefs_->setString(kCollapsedKey, collapsed ? QStringLiteral("true") : QStringLiteral("false"));
  }
  emit sidebarCollapsedChanged();
}

} // namespace client::screens
#include "moc_desktop_layout.cpp"
