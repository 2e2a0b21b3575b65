#include "client/core/list_rows.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace client::core {

namespace {

QString text(const std::string& s) {
  return QString::fromStdString(s);
}

// A field with presence: its text when set, a null variant otherwise.
QVariant optionalText(bool has, const std::string& s) {
  return has ? QVariant(text(s)) : QVariant();
}

QVariant date(bool has, const google::protobuf::Timestamp& t) {
  if (!has) {
    return {};
  }
  return QDateTime::fromMSecsSinceEpoch(t.seconds() * 1000 + t.nanos() / 1'000'000, Qt::UTC);
}

template <class Range> QStringList texts(const Range& range) {
  QStringList out;
  for (const auto& s : range) {
    out << text(s);
  }
  return out;
}

} // namespace

QVariantMap sessionRow(const varo::session::v1::Session& s) {
  return {{QStringLiteral("id"), text(s.id())},
          {QStringLiteral("agentId"), text(s.agent_id())},
          {QStringLiteral("cwd"), text(s.cwd())},
          {QStringLiteral("title"), optionalText(s.has_title(), s.title())},
          {QStringLiteral("workspacePath"), text(s.workspace_path())},
          {QStringLiteral("isTerminal"), s.kind() == varo::session::v1::SESSION_KIND_TERMINAL},
          {QStringLiteral("createdAt"), date(s.has_created_at(), s.created_at())},
          {QStringLiteral("updatedAt"), date(s.has_updated_at(), s.updated_at())}};
}

QVariantMap workspaceRow(const varo::workspace::v1::Workspace& w) {
  return {{QStringLiteral("workspacePath"), text(w.workspace_path())},
          {QStringLiteral("name"), text(w.name())}};
}

QVariantMap worktreeRow(const varo::workspace::v1::Worktree& w) {
  return {{QStringLiteral("worktreePath"), text(w.worktree_path())},
          {QStringLiteral("branch"), optionalText(w.has_branch(), w.branch())},
          {QStringLiteral("commit"), text(w.commit())},
          {QStringLiteral("isMain"), w.is_main()},
          {QStringLiteral("locked"), w.locked()},
          {QStringLiteral("prunable"), w.prunable()}};
}

QVariantMap agentRow(const varo::registry::v1::Agent& a) {
  return {{QStringLiteral("agentId"), text(a.id())},
          {QStringLiteral("name"), text(a.name())},
          {QStringLiteral("version"), text(a.version())},
          {QStringLiteral("description"), text(a.description())},
          {QStringLiteral("repository"), optionalText(a.has_repository(), a.repository())},
          {QStringLiteral("website"), optionalText(a.has_website(), a.website())},
          {QStringLiteral("authors"), texts(a.authors())},
          {QStringLiteral("license"), optionalText(a.has_license(), a.license())},
          {QStringLiteral("icon"), optionalText(a.has_icon(), a.icon())},
          {QStringLiteral("installed"), a.installed()},
          {QStringLiteral("updateAvailable"), a.update_available()},
          {QStringLiteral("installedVersion"),
           optionalText(a.has_installed_version(), a.installed_version())},
          {QStringLiteral("agent"), QVariant::fromValue(ListedAgent{a})}};
}

QVariantMap presetRow(const varo::registry::v1::TerminalPreset& p) {
  QVariantMap env;
  for (const auto& [name, value] : p.env()) {
    env.insert(text(name), text(value));
  }
  return {{QStringLiteral("presetId"), text(p.id())},
          {QStringLiteral("name"), text(p.name())},
          {QStringLiteral("command"), text(p.command())},
          {QStringLiteral("args"), texts(p.args())},
          {QStringLiteral("env"), env},
          {QStringLiteral("preset"), QVariant::fromValue(ListedPreset{p})}};
}

} // namespace client::core
