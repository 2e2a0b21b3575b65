// The permission requests an agent waits on, as the chat's callouts show them: per request its
// tool call (open) and its buttons, in the order they are shown. A "Deny" button that cancels
// the request leads when the agent offers no way to reject; an option of the allow-once kind is
// the emphasised one.
//
//   PermissionModel model;
//   model.setRequests(state.pendingPermissions());
//   // QML: Repeater { model: model; delegate: VaroPermissionInline { ... } }
#pragma once

#include <optional>
#include <vector>

#include <QAbstractListModel>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "client/core/session_state.h"
#include "varo/session/v1/session.pb.h"

namespace client::chat {

struct PermissionButton {
  QString label;
  QString option_id; // empty for "Deny"
  bool primary = false;
  bool deny = false; // cancels the request instead of choosing an option
  bool operator==(const PermissionButton&) const = default;
};

[[nodiscard]] bool has_reject_option(const varo::session::v1::PermissionRequest& request);
[[nodiscard]] std::vector<PermissionButton>
permission_buttons(const varo::session::v1::PermissionRequest& request);

class PermissionModel : public QAbstractListModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(VaroPermissionModel)
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  Q_PROPERTY(QString workingDirectory MEMBER workingDirectory_ NOTIFY workingDirectoryChanged)
  // Follows a session's pending requests; its answers go back through it (respond, cancel).
  Q_PROPERTY(
      client::core::SessionState* session READ session WRITE setSession NOTIFY sessionChanged)

public:
  // `buttons`: [{label, optionId, primary, deny}]; `toolCall`: the tool-call block's QML form,
  // or an empty map when the request carries no tool call.
  enum Role { PermissionIdRole = Qt::UserRole + 1, ButtonsRole, ToolCallRole };
  using QAbstractListModel::QAbstractListModel;

  [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
  [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
  [[nodiscard]] QHash<int, QByteArray> roleNames() const override;
  [[nodiscard]] int count() const { return rowCount(); }

  // Requests that stay keep their rows (and their callouts); gone ones are removed, new ones
  // inserted in the given order.
  void setRequests(const std::vector<varo::session::v1::PermissionRequest>& requests);

  [[nodiscard]] core::SessionState* session() const { return session_; }
  void setSession(core::SessionState* session);
  // The user chose an option, or dismissed the request ("Deny" or the close button).
  Q_INVOKABLE void respond(const QString& permissionId, const QString& optionId);
  Q_INVOKABLE void cancel(const QString& permissionId);

signals:
  void countChanged();
  void workingDirectoryChanged();
  void sessionChanged();

private:
  void pullSession();

  QPointer<core::SessionState> session_;
  QMetaObject::Connection sessionConnection_;
  std::vector<varo::session::v1::PermissionRequest> requests_;
  QString workingDirectory_;
};

} // namespace client::chat
