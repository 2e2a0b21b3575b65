// What decides how an atlas looks: font, size, cell metrics and device pixel ratio. Views whose
// configurations are equal share one atlas.
#pragma once

#include <QString>
#include <QStringList>

#include "client/termview/glyph_metrics.h"

namespace client::termview {

struct AtlasConfig {
  double fontSize = 14; // logical pixels
  QString fontFamily = QStringLiteral("JetBrains Mono");
  int fontWeight = 300;
  QStringList fontFamilyFallback = {
      QStringLiteral("JetBrains Mono"),    QStringLiteral("Menlo"),
      QStringLiteral("Consolas"),          QStringLiteral("Ubuntu Mono"),
      QStringLiteral("DejaVu Sans Mono"),  QStringLiteral("Courier New"),
      QStringLiteral("Apple Color Emoji"), QStringLiteral("Noto Color Emoji"),
      QStringLiteral("Noto Emoji"),        QStringLiteral("Segoe UI Emoji")};
  GlyphMetrics cellMetrics;
  double devicePixelRatio = 1;

  bool operator==(const AtlasConfig&) const = default;
};

struct AtlasConfigHash {
  std::size_t operator()(const AtlasConfig& config) const;
};

} // namespace client::termview
