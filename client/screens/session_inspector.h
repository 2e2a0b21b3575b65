// What the session's header and inspector show of one agent session, as plain values rebuilt
// from the session state on every change: the header's title, tooltip and folder, the "Info"
// tab's sections and the "Changes" tab's summary list. The phone's details panel reads the same
// builders.
//
//   auto sections = buildSessionDetailSections(state.session(), state.activityStatus());
//   auto list = buildSessionChangeListData(summariesOf(state.fileChanges(), cwd));
//   SessionInspectorModel model;  model.setState(&state);   // the same, for QML
#pragma once

#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "client/core/registry_state.h"
#include "client/core/session_state.h"
#include "varo/session/v1/session.pb.h"

namespace client::screens {

struct DetailRow {
  QString label;
  QString value;
  bool monospace = false;
  bool operator==(const DetailRow&) const = default;
};

struct DetailSection {
  QString title;
  std::vector<DetailRow> rows;
  bool operator==(const DetailSection&) const = default;
};

enum class ChangeKind { added, modified, deleted };

struct ChangeSummary {
  QString path;
  ChangeKind kind = ChangeKind::modified;
  bool discontinuous = false;
  int addedLines = 0;
  int removedLines = 0;
  bool operator==(const ChangeSummary&) const = default;
};

enum class SummaryTone { neutral, positive, activity, negative };

struct SummaryMetric {
  QString value;
  QString label;
  SummaryTone tone = SummaryTone::neutral;
  bool operator==(const SummaryMetric&) const = default;
};

struct SummaryListItem {
  QString name;
  std::optional<QString> directory;
  QString badge;
  QString badgeLabel;
  SummaryTone tone = SummaryTone::neutral;
  std::optional<QString> warning;
  std::vector<SummaryMetric> metrics;
  bool operator==(const SummaryListItem&) const = default;
};

struct SummaryListData {
  QString count;
  QString label;
  std::vector<SummaryMetric> metrics;
  std::vector<SummaryListItem> items;
  bool operator==(const SummaryListData&) const = default;
};

using Activity = core::SessionState::ActivityStatus;

[[nodiscard]] QString activityText(Activity activity);
// Sections without rows are left out.
[[nodiscard]] std::vector<DetailSection>
buildSessionDetailSections(const std::optional<varo::session::v1::Session>& session,
                           Activity activity);
// One summary per change in the server's order, its path shown under the working folder.
[[nodiscard]] std::vector<ChangeSummary>
buildSessionChangeSummaries(const std::vector<varo::session::v1::SessionFileChange>& changes,
                            const QString& cwd);
[[nodiscard]] SummaryListData buildSessionChangeListData(const std::vector<ChangeSummary>& list);
// "3 files changed, +12 added, -4 removed".
[[nodiscard]] QString summaryAnnouncement(const SummaryListData& data);

// The header's facts.
[[nodiscard]] QString sessionDetailTitle(const varo::session::v1::Session& session);
[[nodiscard]] std::optional<QString> avatarTooltip(bool connecting, const QString& agentName,
                                                   const QString& agentId);
// The folder "open in" acts on: the worktree when there is one, else the project; none outside
// a project.
[[nodiscard]] std::optional<QString> openPathOf(const QString& workspacePath, const QString& cwd);

// The inspector layout's panes: the content (at least 480) beside the inspector at `width`
// (its default, to which a reset returns), dragged within 240..480.
inline constexpr double kInspectorMinWidth = 240;
inline constexpr double kInspectorMaxWidth = 480;
inline constexpr double kContentMinWidth = 480;
[[nodiscard]] QVariantList inspectorPanes(double width);

// The builders' results over one session state, for the header and the inspector's QML.
class SessionInspectorModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(client::core::SessionState* state READ state WRITE setState NOTIFY stateChanged)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString branch READ branch NOTIFY changed)
  Q_PROPERTY(QString openPath READ openPath NOTIFY changed)
  Q_PROPERTY(QString agentId READ agentId NOTIFY changed)
  // The server's agent registry, for the agent's name and picture (the id and the glyph until
  // both are known).
  Q_PROPERTY(
      client::core::RegistryState* registry READ registry WRITE setRegistry NOTIFY registryChanged)
  Q_PROPERTY(QString agentName READ agentName NOTIFY changed)
  Q_PROPERTY(QString agentIconUrl READ agentIconUrl NOTIFY changed)
  // A loaded session whose agent is not attached yet while no turn runs.
  Q_PROPERTY(bool connecting READ connecting NOTIFY changed)
  Q_PROPERTY(QString avatarTooltip READ avatarTooltipText NOTIFY changed)
  Q_PROPERTY(QVariantList sections READ sections NOTIFY changed)
  // "loading", "error", "empty" or "list": the first that applies.
  Q_PROPERTY(QString changesState READ changesState NOTIFY changed)
  Q_PROPERTY(QString changesError READ changesError NOTIFY changed)
  Q_PROPERTY(QVariantMap changeList READ changeList NOTIFY changed)

public:
  explicit SessionInspectorModel(QObject* parent = nullptr) : QObject(parent) {}

  [[nodiscard]] core::SessionState* state() const { return state_; }
  void setState(core::SessionState* state);
  [[nodiscard]] QString title() const;
  [[nodiscard]] QString branch() const;
  [[nodiscard]] QString openPath() const;
  [[nodiscard]] QString agentId() const;
  [[nodiscard]] core::RegistryState* registry() const { return registry_; }
  void setRegistry(core::RegistryState* registry);
  // The registry's name of the agent, else its id.
  [[nodiscard]] QString agentName() const;
  [[nodiscard]] QString agentIconUrl() const;
  [[nodiscard]] bool connecting() const;
  [[nodiscard]] QString avatarTooltipText() const;
  [[nodiscard]] QVariantList sections() const;
  [[nodiscard]] QString changesState() const;
  [[nodiscard]] QString changesError() const;
  [[nodiscard]] QVariantMap changeList() const;

  Q_INVOKABLE void retry();

signals:
  void stateChanged();
  void registryChanged();
  void changed();

private:
  [[nodiscard]] std::vector<ChangeSummary> summaries() const;
  QPointer<core::SessionState> state_;
  std::vector<QMetaObject::Connection> connections_;
  QPointer<core::RegistryState> registry_;
  QMetaObject::Connection registryConnection_;
};

} // namespace client::screens
