// The agents section's rules: how many card columns a width holds, what a card shows and offers,
// which state the list pane shows, and which registry links may be opened.
//
//   cardGridColumns(700)                   // 3
//   agentCardAction(agent, busy).kind      // Busy, Update, Uninstall or Install
//   openableLink("https://example.org")    // the URL; "file:///etc" gives none
#pragma once

#include <optional>
#include <vector>

#include <QString>
#include <QUrl>
#include <QVariantMap>

#include "varo/registry/v1/registry.pb.h"

namespace client::screens {

// Columns of the card grid for an available width: ceil((W - 64) / 312), within 1..8.
[[nodiscard]] int cardGridColumns(double width);
// Rows needed for `cards` cards in `columns` columns.
[[nodiscard]] int cardGridRows(int cards, int columns);

inline constexpr double kCardGridGap = 12;

// The width of one card: an equal share of the width, 12 points between neighbours. A short last
// row keeps this share, so its cards have the width of the cards above.
[[nodiscard]] double cardGridCellWidth(double width);

struct CardGridCell {
  double x = 0;
  double y = 0;
  double height = 0;
  friend bool operator==(const CardGridCell&, const CardGridCell&) = default;
};
struct CardGridLayout {
  std::vector<CardGridCell> cells;
  double height = 0; // of all rows
};
// Where each card goes: cards fill the rows in order, every card of a row takes the height of the
// row's tallest card (its natural height), and rows are 12 points apart.
[[nodiscard]] CardGridLayout cardGridLayout(double width,
                                            const std::vector<double>& naturalHeights);

using Agent = varo::registry::v1::Agent;

// The name, or the id when the agent has no name.
[[nodiscard]] QString agentTitle(const Agent& agent);
// "installed → registry" while an update is offered and the installed version is known and
// different; the registry's version otherwise.
[[nodiscard]] QString agentVersionLabel(const Agent& agent);

enum class AgentActionKind { Busy, Update, Uninstall, Install };
struct AgentCardAction {
  AgentActionKind kind;
  QString label;     // the button's tooltip; empty while busy
  char16_t icon;     // code point of the icon font; 0 while busy
  bool accent;       // the accent tone (Update) instead of the normal one
  bool install;      // runs install (Update, Install) rather than uninstall
  bool confirmFirst; // asks the user before running: removing an agent is not undone by a click
};
[[nodiscard]] AgentCardAction agentCardAction(const Agent& agent, bool busy);

struct EntityLink {
  QString label;
  char16_t icon;
  QString url;
};
// "Repository" then "Website", each only when its URL text is not empty.
[[nodiscard]] std::vector<EntityLink> agentLinks(const Agent& agent);

// A link text the browser may be asked to open: it must parse and be http or https. Anything
// else (file:, javascript:, custom schemes, no scheme) would hand a registry entry's text to
// whatever program the platform maps that scheme to.
[[nodiscard]] std::optional<QUrl> openableLink(const QString& text);

// What a list pane over the registry shows, first match wins: loading with nothing listed, the
// error with nothing listed, the empty state, or the list (with the error above it when one is
// set).
enum class ListPaneState { Loading, Error, Empty, List };
[[nodiscard]] ListPaneState listPaneState(bool loading, bool hasError, int count);

// What the card view shows for an agent: title, version, action (busy, update, uninstall,
// install), label, icon, accent, confirm, highlighted, description and links ({label, icon, url}).
[[nodiscard]] QVariantMap agentCardView(const Agent& agent, bool busy);
// Hands an openable link to the platform's browser without waiting; anything else is ignored.
bool openRegistryLink(const QString& text);

} // namespace client::screens
