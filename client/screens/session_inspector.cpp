/*
 * Turns the state of one agent session into the display data of an inspector panel: detail rows, a
 * title and tooltip, and a list of changed files with line counts. The free functions do the
 * shaping from plain values, and SessionInspectorModel reads a SessionState and a RegistryState
 * and wraps the results in variant lists and maps for QML. File changes pass through two steps,
 * first a diff per file into ChangeSummary, then names, badges and totals into SummaryListData.
 * The model keeps none of these results: its getters compute them on each call, and one changed
 * signal tells the listener that they may differ.
 */
#include "client/screens/session_inspector.h"

#include <algorithm>

#include "client/chat/line_diff.h"
#include "client/screens/session_create.h"
#include "client/screens/terminal_pane.h"

namespace client::screens {

namespace spb = varo::session::v1;

namespace {

// Both metrics are present even at zero, so a file with three new lines and none removed gives
// "+3" and "-0".
std::vector<SummaryMetric> lineMetrics(int added, int removed) {
  return {{QStringLiteral("+%1").arg(added), QStringLiteral("added"), SummaryTone::positive},
          {QStringLiteral("-%1").arg(removed), QStringLiteral("removed"), SummaryTone::negative}};
}

QString toneName(SummaryTone tone) {
  // The switch has no default label, so a compiler can warn when an enumerator is added and not
  // handled. Neutral and any value outside the enum reach the return below it.
  switch (tone) {
  case SummaryTone::positive:
    return QStringLiteral("positive");
  case SummaryTone::activity:
    return QStringLiteral("activity");
  case SummaryTone::negative:
    return QStringLiteral("negative");
  case SummaryTone::neutral:
    break;
  }
  return QStringLiteral("neutral");
}

QVariantList metricsVariant(const std::vector<SummaryMetric>& metrics) {
  QVariantList out;
  for (const auto& m : metrics) {
    // The announcement joins value and label into one phrase such as "+3 added", for use where the
    // two are not shown side by side.
    out << QVariantMap{{"value", m.value},
                       {"label", m.label},
                       {"tone", toneName(m.tone)},
                       {"announcement", m.value + QLatin1Char(' ') + m.label}};
  }
  return out;
}

} // namespace

QString activityText(Activity activity) {
  switch (activity) {
  case Activity::Running:
    return QStringLiteral("Running");
  case Activity::WaitingPermission:
    return QStringLiteral("Waiting for permission");
  case Activity::Failed:
    return QStringLiteral("Failed");
  case Activity::Idle:
    break;
  }
  return QStringLiteral("Idle");
}

// Builds up to three sections in a fixed order: Session, Workspace, Configuration. The last two
// are left out when they have nothing to show, and without a session the result is empty.
std::vector<DetailSection> buildSessionDetailSections(const std::optional<spb::Session>& session,
                                                      Activity activity) {
  if (!session) {
    return {};
  }
  std::vector<DetailSection> sections;
  sections.push_back({QStringLiteral("Session"),
                      {{QStringLiteral("Agent"), QString::fromStdString(session->agent_id())},
                       {QStringLiteral("Status"), activityText(activity)}}});

  const QString workspace = QString::fromStdString(session->workspace_path());
  const QString cwd = QString::fromStdString(session->cwd());
  if (!workspace.isEmpty()) {
    DetailSection section{QStringLiteral("Workspace"),
                          {{QStringLiteral("Project"), pathBasename(workspace)}}};
    // A branch row appears only when the session runs outside the project folder itself. Its text
    // is the folder's last segment, not something read from git: workspace "/src/app" with cwd
    // "/src/wt/fix-1" shows "fix-1".
    if (!cwd.isEmpty() && cwd != workspace) {
      if (const QString branch = pathBasename(cwd); !branch.isEmpty()) {
        section.rows.push_back({QStringLiteral("Branch"), branch, true});
      }
    }
    section.rows.push_back({QStringLiteral("Worktree"), cwd, true});
    sections.push_back(std::move(section));
  }

  DetailSection config{QStringLiteral("Configuration"), {}};
  if (session->has_modes() && !session->modes().current_mode_id().empty()) {
    const auto& modes = session->modes();
    // The id is the fallback name, kept when the current mode is not among the available ones.
    QString name = QString::fromStdString(modes.current_mode_id());
    for (const auto& mode : modes.available_modes()) {
      if (mode.id() == modes.current_mode_id()) {
        name = QString::fromStdString(mode.name());
        break;
      }
    }
    config.rows.push_back({QStringLiteral("Mode"), name});
  }
  for (const auto& option : session->config_options()) {
    // Same fallback as for the mode: the raw value stays when no listed choice matches it. Options
    // are shown in the order the session carries them.
    QString value = QString::fromStdString(option.current_value());
    for (const auto& choice : option.options()) {
      if (choice.value() == option.current_value()) {
        value = QString::fromStdString(choice.name());
        break;
      }
    }
    config.rows.push_back({QString::fromStdString(option.name()), value});
  }
  // A heading over nothing says nothing: a session whose modes carry no current mode has none.
  if (!config.rows.empty()) {
    sections.push_back(std::move(config));
  }
  return sections;
}

// Reduces each change to a path relative to cwd, a kind and two line counts. The output keeps the
// order of the input, one summary per change, so a path that occurs twice gives two entries.
std::vector<ChangeSummary>
buildSessionChangeSummaries(const std::vector<spb::SessionFileChange>& changes,
                            const QString& cwd) {
  QString prefix;
  if (!cwd.isEmpty()) {
    // The prefix must end in a separator, or cwd "/src/app" would also match "/src/app2/x.cpp" and
    // cut it to "2/x.cpp". An empty cwd leaves the prefix empty, and paths then stay whole.
    prefix = cwd.endsWith('/') || cwd.endsWith('\\') ? cwd : cwd + QLatin1Char('/');
  }
  std::vector<ChangeSummary> out;
  out.reserve(changes.size());
  for (const auto& change : changes) {
    ChangeSummary s;
    s.path = QString::fromStdString(change.path());
    if (!prefix.isEmpty() && s.path.startsWith(prefix)) {
      s.path = s.path.mid(prefix.size());
    }
    switch (change.kind()) {
    case spb::SESSION_FILE_CHANGE_KIND_ADDED:
      s.kind = ChangeKind::added;
      break;
    case spb::SESSION_FILE_CHANGE_KIND_DELETED:
      s.kind = ChangeKind::deleted;
      break;
    // An unspecified kind, or one this build does not know, also counts as modified.
    default:
      s.kind = ChangeKind::modified;
      break;
    }
    // The counts come from diffing the full old and new texts, so the cost grows with file size
    // and is paid again on each call.
    const auto diff = chat::compute_line_diff(QString::fromStdString(change.old_text()),
                                              QString::fromStdString(change.new_text()));
    for (const auto& line : diff) {
      // Lines of any other kind, such as unchanged context, add to neither count.
      s.addedLines += line.kind == chat::DiffLineKind::Added ? 1 : 0;
      s.removedLines += line.kind == chat::DiffLineKind::Removed ? 1 : 0;
    }
    s.discontinuous = change.discontinuous();
    out.push_back(std::move(s));
  }
  return out;
}

SummaryListData buildSessionChangeListData(const std::vector<ChangeSummary>& list) {
  SummaryListData data;
  data.count = QString::number(list.size());
  // Only exactly one file takes the singular; zero reads "files changed".
  data.label = list.size() == 1 ? QStringLiteral("file changed") : QStringLiteral("files changed");
  int added = 0;
  int removed = 0;
  for (const auto& s : list) {
    added += s.addedLines;
    removed += s.removedLines;
    SummaryListItem item;
    // lastIndexOf gives -1 for a missing separator, so the maximum is the rightmost one of either
    // style, or -1 when there is none.
    const qsizetype cut = std::max(s.path.lastIndexOf('/'), s.path.lastIndexOf('\\'));
    // "src/ui/a.cpp" has its cut at 6 and splits into "a.cpp" and "src/ui". "/a.cpp" has its cut
    // at 0 and gets a name but no directory. A path that ends in a separator would leave an empty
    // name, so it is shown whole.
    if (cut >= 0 && cut + 1 < s.path.size()) {
      item.name = s.path.mid(cut + 1);
      if (cut > 0) {
        item.directory = s.path.left(cut);
      }
    } else {
      item.name = s.path;
    }
    switch (s.kind) {
    case ChangeKind::added:
      item.badge = "A", item.badgeLabel = "Added", item.tone = SummaryTone::positive;
      break;
    case ChangeKind::modified:
      item.badge = "M", item.badgeLabel = "Modified", item.tone = SummaryTone::activity;
      break;
    case ChangeKind::deleted:
      item.badge = "D", item.badgeLabel = "Deleted", item.tone = SummaryTone::negative;
      break;
    }
    if (s.discontinuous) {
      item.warning = QStringLiteral("Version history changed");
    }
    item.metrics = lineMetrics(s.addedLines, s.removedLines);
    data.items.push_back(std::move(item));
  }
  // The totals use the same form as the items, so the header's figures are the sums of the rows
  // below it.
  data.metrics = lineMetrics(added, removed);
  return data;
}

// Puts the whole header into one sentence, for example "2 files changed, +5 added, -1 removed".
QString summaryAnnouncement(const SummaryListData& data) {
  QString text = data.count + QLatin1Char(' ') + data.label;
  if (!data.metrics.empty()) {
    QStringList metrics;
    for (const auto& m : data.metrics) {
      metrics << m.value + QLatin1Char(' ') + m.label;
    }
    text += QStringLiteral(", ") + metrics.join(QStringLiteral(", "));
  }
  return text;
}

QString sessionDetailTitle(const spb::Session& session) {
  if (!session.title().empty()) {
    return QString::fromStdString(session.title());
  }
  if (!session.agent_id().empty()) {
    return QString::fromStdString(session.agent_id());
  }
  return QStringLiteral("Chat");
}

// The first match wins: while connecting, the status hides the agent's name, and the id stands in
// for a missing name. No value means there is nothing to show.
std::optional<QString> avatarTooltip(bool connecting, const QString& agentName,
                                     const QString& agentId) {
  if (connecting) {
    return QStringLiteral("Connecting to agent…");
  }
  if (!agentName.isEmpty()) {
    return agentName;
  }
  if (!agentId.isEmpty()) {
    return agentId;
  }
  return std::nullopt;
}

// Without a workspace there is nothing to open, even when cwd is set. Otherwise cwd is preferred,
// so a session in a worktree opens that worktree rather than the project folder.
std::optional<QString> openPathOf(const QString& workspacePath, const QString& cwd) {
  if (workspacePath.isEmpty()) {
    return std::nullopt;
  }
  return cwd.isEmpty() ? workspacePath : cwd;
}

// The content pane is sized by fraction and the inspector by pixels. The width is passed on as
// given; the limits travel beside it and are not applied here.
QVariantList inspectorPanes(double width) {
  return {QVariantMap{{"id", "content"}, {"fraction", 1.0}, {"minSize", kContentMinWidth}},
          QVariantMap{{"id", "inspector"},
                      {"pixels", width},
                      {"minSize", kInspectorMinWidth},
                      {"maxSize", kInspectorMaxWidth}}};
}

// ---- the model for QML

void SessionInspectorModel::setState(core::SessionState* state) {
  // Setting the same state again must stop here, or listeners would be notified for nothing.
  if (state_ == state) {
    return;
  }
  // The old state may live on after the switch, so its connections are cut one by one; otherwise
  // its signals would still raise changed on this model.
  for (const auto& c : connections_) {
    QObject::disconnect(c);
  }
  connections_.clear();
  state_ = state;
  if (state_) {
    // The loop works because these signals share one member pointer type, which the braced list
    // needs. A signal with other parameters has to be connected separately.
    for (auto signal :
         {&core::SessionState::sessionChanged, &core::SessionState::fileChangesChanged,
          &core::SessionState::isLoadingFileChangesChanged,
          &core::SessionState::fileChangesErrorChanged,
          &core::SessionState::activityStatusChanged}) {
      connections_.push_back(connect(state_, signal, this, &SessionInspectorModel::changed));
    }
  }
  // Emitted for a null state too, so that readers drop the previous session's values.
  emit stateChanged();
  emit changed();
}

QString SessionInspectorModel::title() const {
  return state_ && state_->session() ? sessionDetailTitle(*state_->session())
                                     : QStringLiteral("Chat");
}

QString SessionInspectorModel::branch() const {
  if (!state_ || !state_->session()) {
    return {};
  }
  return branchOf(QString::fromStdString(state_->session()->workspace_path()),
                  QString::fromStdString(state_->session()->cwd()))
      .value_or(QString());
}

QString SessionInspectorModel::openPath() const {
  if (!state_ || !state_->session()) {
    return {};
  }
  return openPathOf(QString::fromStdString(state_->session()->workspace_path()),
                    QString::fromStdString(state_->session()->cwd()))
      .value_or(QString());
}

QString SessionInspectorModel::agentId() const {
  return state_ && state_->session() ? QString::fromStdString(state_->session()->agent_id())
                                     : QString();
}

void SessionInspectorModel::setRegistry(core::RegistryState* registry) {
  if (registry_ == registry) {
    return;
  }
  QObject::disconnect(registryConnection_);
  registry_ = registry;
  if (registry_) {
    registryConnection_ = connect(registry_, &core::RegistryState::agentsChanged, this,
                                  &SessionInspectorModel::changed);
  }
  emit registryChanged();
  emit changed();
}

QString SessionInspectorModel::agentName() const {
  const QString id = agentId();
  // The id serves as the name when there is no registry, the agent is not listed, or its name is
  // empty. With no session both are empty.
  const auto agent = registry_ && !id.isEmpty() ? registry_->agentById(id) : std::nullopt;
  return agent && !agent->name().empty() ? QString::fromStdString(agent->name()) : id;
}

QString SessionInspectorModel::agentIconUrl() const {
  const QString id = agentId();
  if (!registry_ || id.isEmpty()) {
    return {};
  }
  return registry_->iconUrlForAgent(id).value_or(QString());
}

bool SessionInspectorModel::connecting() const {
  // A running session does not count as connecting, even if its agent is not marked ready.
  return state_ && state_->session() && !state_->isAgentReady() && !state_->isRunning();
}

QString SessionInspectorModel::avatarTooltipText() const {
  return avatarTooltip(connecting(), agentName(), agentId()).value_or(QString());
}

QVariantList SessionInspectorModel::sections() const {
  QVariantList out;
  if (!state_) {
    return out;
  }
  for (const auto& section :
       buildSessionDetailSections(state_->session(), state_->activityStatus())) {
    QVariantList rows;
    for (const auto& row : section.rows) {
      rows << QVariantMap{{"label", row.label}, {"value", row.value}, {"monospace", row.monospace}};
    }
    out << QVariantMap{{"title", section.title}, {"rows", rows}};
  }
  return out;
}

std::vector<ChangeSummary> SessionInspectorModel::summaries() const {
  if (!state_) {
    return {};
  }
  // Without a session cwd is empty, so the summaries keep the paths as they came.
  const QString cwd =
      state_->session() ? QString::fromStdString(state_->session()->cwd()) : QString();
  return buildSessionChangeSummaries(state_->fileChanges(), cwd);
}

QString SessionInspectorModel::changesState() const {
  // Loading and error show only while there are no changes. A refresh that runs or fails with
  // entries present therefore keeps the list on screen instead of replacing it.
  const bool none = !state_ || state_->fileChanges().empty();
  if (state_ && state_->isLoadingFileChanges() && none) {
    return QStringLiteral("loading");
  }
  if (state_ && state_->fileChangesError() && none) {
    return QStringLiteral("error");
  }
  return none ? QStringLiteral("empty") : QStringLiteral("list");
}

QString SessionInspectorModel::changesError() const {
  return state_ ? state_->fileChangesErrorText() : QString();
}

// Rebuilds the summaries, diffs included, on each read, so a caller that needs several of its
// fields should read the map once. Absent directories and warnings become empty strings.
QVariantMap SessionInspectorModel::changeList() const {
  const auto data = buildSessionChangeListData(summaries());
  QVariantList items;
  for (const auto& item : data.items) {
    items << QVariantMap{{"name", item.name},
                         {"directory", item.directory.value_or(QString())},
                         {"badge", item.badge},
                         {"badgeLabel", item.badgeLabel},
                         {"tone", toneName(item.tone)},
                         {"warning", item.warning.value_or(QString())},
                         {"metrics", metricsVariant(item.metrics)}};
  }
  return {{"count", data.count},
          {"label", data.label},
          {"metrics", metricsVariant(data.metrics)},
          {"items", items},
          {"announcement", summaryAnnouncement(data)}};
}

void SessionInspectorModel::retry() {
  if (state_) {
    state_->requestRefreshFileChanges();
  }
}

} // namespace client::screens
#include "moc_session_inspector.cpp"
