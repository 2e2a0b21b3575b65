#include "client/kit/pane_controller.h"

#include <cmath>

#include <QtDebug>

namespace client::kit {

namespace rc = resize_calculator;

PaneController::PaneController(std::vector<PaneEntry> entries, QObject* parent)
    : QObject(parent), entries_(std::move(entries)) {}

QVariantList PaneController::entryMaps() const {
  QVariantList out;
  for (const auto& e : entries_) {
    QVariantMap m{{"id", QString::fromStdString(e.id)}, {"minSize", e.min_size}};
    m.insert(e.size.is_pixel() ? "pixels" : "fraction", e.size.value);
    if (e.max_size) {
      m.insert("maxSize", *e.max_size);
    }
    out.push_back(m);
  }
  return out;
}

void PaneController::setEntryMaps(const QVariantList& maps) {
  entries_.clear();
  sizes_ = {};
  for (const auto& v : maps) {
    const auto m = v.toMap();
    PaneEntry e{m.value("id").toString().toStdString(),
                m.contains("pixels") ? PaneSize::pixel(m.value("pixels").toDouble())
                                     : PaneSize::fraction(m.value("fraction", 1.0).toDouble()),
                m.value("minSize").toDouble(), std::nullopt};
    if (m.contains("maxSize") && !m.value("maxSize").isNull()) {
      e.max_size = m.value("maxSize").toDouble();
    }
    entries_.push_back(std::move(e));
  }
  emit entriesChanged();
  notify();
}

QStringList PaneController::ids() const {
  QStringList out;
  for (const auto& e : entries_) {
    out.push_back(QString::fromStdString(e.id));
  }
  return out;
}

void PaneController::notify() {
  ++revision_;
  emit changed();
}

std::expected<void, PaneNotFound> PaneController::resizeStep(const std::string& after_id,
                                                             const std::string& before_id,
                                                             double total, double delta,
                                                             double thickness) {
  if (delta == 0) {
    return {};
  }
  auto done = rc::resize(entries_, sizes_, after_id, before_id, total, delta, thickness);
  if (done) {
    notify();
  }
  return done;
}

void PaneController::resize(const QString& afterId, const QString& beforeId, double total,
                            double delta, double thickness) {
  if (auto r = resizeStep(afterId.toStdString(), beforeId.toStdString(), total, delta, thickness);
      !r) {
    qWarning("%s", r.error().to_string().c_str());
  }
}

void PaneController::beginResize(const QString&, const QString&) {
  resizing_ = true;
  notify();
}

void PaneController::endResize(const QString& beforeId, const QString& afterId) {
  resizing_ = false;
  for (const auto& id : {beforeId.toStdString(), afterId.toStdString()}) {
    sizes_.over_max.erase(id);
    sizes_.under_min.erase(id);
  }
  notify();
}

void PaneController::resetSize(const QString& id) {
  const auto key = id.toStdString();
  sizes_.pixel.erase(key);
  sizes_.fraction.erase(key);
  sizes_.over_max.erase(key);
  sizes_.under_min.erase(key);
  notify();
}

double PaneController::pixelSizeOf(const QString& id) const {
  const auto it = sizes_.pixel.find(id.toStdString());
  return it == sizes_.pixel.end() ? std::nan("") : it->second;
}

PaneLayoutSize PaneController::effectiveSize(const QString& id) const {
  for (const auto& e : entries_) {
    if (e.id == id.toStdString()) {
      const auto s = rc::effective_size(e, sizes_);
      return {s.is_pixel(), s.value, s.is_pixel() ? 0 : rc::flex_weight(s.value)};
    }
  }
  return {};
}

DividerColors divider_colors(QColor divider, QColor hover, QColor focus, bool hovered,
                             bool dragging, bool focused) {
  const QColor rest = divider.isValid() ? divider : QColor::fromRgba(0xFF757575);
  QColor band = rest;
  if (hovered || dragging) {
    band = hover.isValid() ? hover : rest;
  } else if (focused) {
    band = focus.isValid() ? focus : (hover.isValid() ? hover : rest);
  }
  auto half = [](QColor c) {
    c.setAlphaF(0.5f);
    return c;
  };
  QColor line;
  if (rest.rgba() == 0x00000000u) {
    line = hovered || dragging || focused ? half(band) : QColor(Qt::transparent);
  } else {
    line = divider.isValid() ? half(divider) : QColor::fromRgba(0xFF424242);
  }
  return {band, line};
}

} // namespace client::kit
#include "moc_pane_controller.cpp"
