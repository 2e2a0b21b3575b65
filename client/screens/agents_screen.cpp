#include "client/screens/agents_screen.h"

#include <algorithm>
#include <cmath>

#include <QDesktopServices>
#include <QVariantList>

namespace client::screens {

int cardGridColumns(double width) {
  if (!std::isfinite(width)) {
    return 1;
  }
  const double columns = std::ceil((width - 64.0) / 312.0);
  return static_cast<int>(std::clamp(columns, 1.0, 8.0));
}

int cardGridRows(int cards, int columns) {
  if (cards <= 0 || columns <= 0) {
    return 0;
  }
  return (cards + columns - 1) / columns;
}

double cardGridCellWidth(double width) {
  const int columns = cardGridColumns(width);
  return std::max(0.0, (width - kCardGridGap * (columns - 1)) / columns);
}

CardGridLayout cardGridLayout(double width, const std::vector<double>& naturalHeights) {
  const auto columns = static_cast<std::size_t>(cardGridColumns(width));
  const double cellWidth = cardGridCellWidth(width);
  CardGridLayout layout;
  layout.cells.reserve(naturalHeights.size());
  double top = 0;
  for (std::size_t first = 0; first < naturalHeights.size(); first += columns) {
    const std::size_t end = std::min(first + columns, naturalHeights.size());
    double tallest = 0;
    for (std::size_t i = first; i < end; ++i) {
      if (std::isfinite(naturalHeights[i])) {
        tallest = std::max(tallest, naturalHeights[i]);
      }
    }
    for (std::size_t i = first; i < end; ++i) {
      const auto column = static_cast<double>(i - first);
      layout.cells.push_back({column * (cellWidth + kCardGridGap), top, tallest});
    }
    layout.height = top + tallest;
    top = layout.height + kCardGridGap;
  }
  return layout;
}

QString agentTitle(const Agent& agent) {
  return QString::fromStdString(agent.name().empty() ? agent.id() : agent.name());
}

QString agentVersionLabel(const Agent& agent) {
  const QString version = QString::fromStdString(agent.version());
  if (agent.update_available() && agent.has_installed_version() &&
      agent.installed_version() != agent.version()) {
    return QString::fromStdString(agent.installed_version()) + QStringLiteral(" → ") + version;
  }
  return version;
}

AgentCardAction agentCardAction(const Agent& agent, bool busy) {
  if (busy) {
    return {AgentActionKind::Busy, {}, 0, false, false, false};
  }
  if (agent.update_available()) {
    return {AgentActionKind::Update, QStringLiteral("Update"), 0xE04A, true, true, false};
  }
  if (agent.installed()) {
    return {AgentActionKind::Uninstall, QStringLiteral("Uninstall"), 0xE18E, false, false, true};
  }
  return {AgentActionKind::Install, QStringLiteral("Install"), 0xE0B2, false, true, false};
}

std::vector<EntityLink> agentLinks(const Agent& agent) {
  std::vector<EntityLink> links;
  if (!agent.repository().empty()) {
    links.push_back(
        {QStringLiteral("Repository"), 0xE093, QString::fromStdString(agent.repository())});
  }
  if (!agent.website().empty()) {
    links.push_back({QStringLiteral("Website"), 0xE0E8, QString::fromStdString(agent.website())});
  }
  return links;
}

std::optional<QUrl> openableLink(const QString& text) {
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) {
    return std::nullopt;
  }
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
    return std::nullopt;
  }
  return url;
}

ListPaneState listPaneState(bool loading, bool hasError, int count) {
  if (count > 0) {
    return ListPaneState::List;
  }
  if (loading) {
    return ListPaneState::Loading;
  }
  return hasError ? ListPaneState::Error : ListPaneState::Empty;
}

namespace {

QString actionName(AgentActionKind kind) {
  switch (kind) {
  case AgentActionKind::Busy:
    return QStringLiteral("busy");
  case AgentActionKind::Update:
    return QStringLiteral("update");
  case AgentActionKind::Uninstall:
    return QStringLiteral("uninstall");
  case AgentActionKind::Install:
    break;
  }
  return QStringLiteral("install");
}

} // namespace

QVariantMap agentCardView(const Agent& agent, bool busy) {
  const AgentCardAction action = agentCardAction(agent, busy);
  QVariantList links;
  for (const auto& l : agentLinks(agent)) {
    links.append(QVariantMap{{QStringLiteral("label"), l.label},
                             {QStringLiteral("icon"), int(l.icon)},
                             {QStringLiteral("url"), l.url}});
  }
  return {{QStringLiteral("id"), QString::fromStdString(agent.id())},
          {QStringLiteral("title"), agentTitle(agent)},
          // The registry's picture of the agent; empty: the agent glyph.
          {QStringLiteral("iconUrl"),
           agent.has_icon() ? QString::fromStdString(agent.icon()) : QString()},
          {QStringLiteral("version"), agentVersionLabel(agent)},
          {QStringLiteral("description"), QString::fromStdString(agent.description())},
          {QStringLiteral("highlighted"), agent.installed()},
          {QStringLiteral("action"), actionName(action.kind)},
          {QStringLiteral("label"), action.label},
          {QStringLiteral("icon"), int(action.icon)},
          {QStringLiteral("accent"), action.accent},
          {QStringLiteral("install"), action.install},
          {QStringLiteral("confirm"), action.confirmFirst},
          {QStringLiteral("links"), links}};
}

bool openRegistryLink(const QString& text) {
  const auto url = openableLink(text);
  if (!url) {
    return false;
  }
  QDesktopServices::openUrl(*url);
  return true;
}

} // namespace client::screens
