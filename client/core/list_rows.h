// The rows the views are given for listed records: each record as a map under names of our own
// (lower camel case, as the views read them), so the wire schema can change without the views
// following it. A record's key is named for its kind (agentId, presetId) where "id" would not do:
// a view's delegate reads each name as a required property, and QML refuses one named "id". Every
// row of a kind holds the same keys; a value the record does not carry is a null variant, never a
// missing key, so a list model can offer each key as a role. Agents and presets, which views hand
// on to the rules that take a whole record, also hold the record itself as a typed value.
//
//   QVariantMap row = sessionRow(session);
//   row.value("title").isNull();   // the session has no title
//   row = agentRow(agent);
//   row.value("agent").value<ListedAgent>().agent   // the record, for agent rules
#pragma once

#include <QObject>
#include <QVariantMap>

#include "varo/registry/v1/registry.pb.h"
#include "varo/session/v1/session.pb.h"
#include "varo/workspace/v1/workspace.pb.h"

namespace client::core {

// A listed agent as a view hands it to a rule; an empty one (no id) stands for no agent.
class ListedAgent {
  Q_GADGET
  Q_PROPERTY(QString agentId READ agentId CONSTANT)
  Q_PROPERTY(QString description READ description CONSTANT)
  // The registry's picture of the agent; empty: none.
  Q_PROPERTY(QString iconUrl READ iconUrl CONSTANT)

public:
  varo::registry::v1::Agent agent;

  [[nodiscard]] QString agentId() const { return QString::fromStdString(agent.id()); }
  [[nodiscard]] QString description() const { return QString::fromStdString(agent.description()); }
  [[nodiscard]] QString iconUrl() const { return QString::fromStdString(agent.icon()); }
};

// A listed terminal preset as a view hands it to a rule; an empty one is a preset not yet saved.
class ListedPreset {
  Q_GADGET
  Q_PROPERTY(QString presetId READ presetId CONSTANT)
  Q_PROPERTY(QString name READ name CONSTANT)

public:
  varo::registry::v1::TerminalPreset preset;

  [[nodiscard]] QString presetId() const { return QString::fromStdString(preset.id()); }
  [[nodiscard]] QString name() const { return QString::fromStdString(preset.name()); }
};

// id, agentId, cwd, title, workspacePath, isTerminal, createdAt and updatedAt (UTC dates).
[[nodiscard]] QVariantMap sessionRow(const varo::session::v1::Session& session);
// workspacePath, name.
[[nodiscard]] QVariantMap workspaceRow(const varo::workspace::v1::Workspace& workspace);
// worktreePath, branch, commit, isMain, locked, prunable.
[[nodiscard]] QVariantMap worktreeRow(const varo::workspace::v1::Worktree& worktree);
// agentId, name, version, description, repository, website, authors, license, icon, installed,
// updateAvailable, installedVersion, agent (the ListedAgent).
[[nodiscard]] QVariantMap agentRow(const varo::registry::v1::Agent& agent);
// presetId, name, command, args (texts), env (texts by name), preset (the ListedPreset).
[[nodiscard]] QVariantMap presetRow(const varo::registry::v1::TerminalPreset& preset);

} // namespace client::core
