#include "client/chat/permission_requests.h"

#include "client/chat/message_view_data.h"
#include "client/chat/tool_call_block_data.h"

namespace client::chat {
namespace {
namespace spb = varo::session::v1;
}

bool has_reject_option(const spb::PermissionRequest& request) {
  for (const auto& option : request.options())
    if (option.kind() == spb::PERMISSION_OPTION_KIND_REJECT_ONCE ||
        option.kind() == spb::PERMISSION_OPTION_KIND_REJECT_ALWAYS)
      return true;
  return false;
}

std::vector<PermissionButton> permission_buttons(const spb::PermissionRequest& request) {
  std::vector<PermissionButton> buttons;
  if (!has_reject_option(request))
    buttons.push_back({QStringLiteral("Deny"), {}, false, true});
  for (const auto& option : request.options())
    buttons.push_back({QString::fromStdString(option.name()),
                       QString::fromStdString(option.option_id()),
                       option.kind() == spb::PERMISSION_OPTION_KIND_ALLOW_ONCE, false});
  return buttons;
}

int PermissionModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(requests_.size());
}

QVariant PermissionModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
    return {};
  const auto& request = requests_[static_cast<std::size_t>(index.row())];
  switch (role) {
  case PermissionIdRole:
    return QString::fromStdString(request.permission_id());
  case ButtonsRole: {
    QVariantList list;
    for (const auto& b : permission_buttons(request))
      list.push_back(QVariantMap{
          {"label", b.label}, {"optionId", b.option_id}, {"primary", b.primary}, {"deny", b.deny}});
    return list;
  }
  case ToolCallRole: {
    if (!request.has_tool_call())
      return QVariantMap{};
    const auto dir = workingDirectory_.isEmpty() ? std::nullopt : std::optional(workingDirectory_);
    return tool_call_block_map(
        build_tool_call_block(permission_tool_call_data(request.tool_call()), dir, true));
  }
  default:
    return {};
  }
}

QHash<int, QByteArray> PermissionModel::roleNames() const {
  return {{PermissionIdRole, "permissionId"}, {ButtonsRole, "buttons"}, {ToolCallRole, "toolCall"}};
}

void PermissionModel::setRequests(const std::vector<spb::PermissionRequest>& requests) {
  const int before = rowCount();
  // Drop the rows whose request is gone, back to front, then append the new ones: requests keep
  // their arrival order, so survivors stay in order.
  for (int i = before - 1; i >= 0; --i) {
    const auto& id = requests_[static_cast<std::size_t>(i)].permission_id();
    const bool kept = std::any_of(requests.begin(), requests.end(),
                                  [&](const auto& r) { return r.permission_id() == id; });
    if (!kept) {
      beginRemoveRows({}, i, i);
      requests_.erase(requests_.begin() + i);
      endRemoveRows();
    }
  }
  for (const auto& request : requests) {
    auto it = std::find_if(requests_.begin(), requests_.end(), [&](const auto& r) {
      return r.permission_id() == request.permission_id();
    });
    if (it != requests_.end()) {
      if (it->SerializeAsString() != request.SerializeAsString()) {
        *it = request;
        const auto at = index(static_cast<int>(it - requests_.begin()));
        emit dataChanged(at, at);
      }
      continue;
    }
    const int row = rowCount();
    beginInsertRows({}, row, row);
    requests_.push_back(request);
    endInsertRows();
  }
  if (rowCount() != before)
    emit countChanged();
}

void PermissionModel::setSession(core::SessionState* session) {
  if (session == session_)
    return;
  disconnect(sessionConnection_);
  session_ = session;
  if (session_)
    sessionConnection_ = connect(session_, &core::SessionState::pendingPermissionsChanged, this,
                                 &PermissionModel::pullSession);
  pullSession();
  emit sessionChanged();
}

void PermissionModel::pullSession() {
  if (!session_) {
    setRequests({});
    return;
  }
  const auto& record = session_->session();
  const QString dir = record ? QString::fromStdString(record->cwd()) : QString();
  if (dir != workingDirectory_) {
    workingDirectory_ = dir;
    emit workingDirectoryChanged();
  }
  setRequests(session_->pendingPermissions());
}

void PermissionModel::respond(const QString& permissionId, const QString& optionId) {
  if (session_)
    session_->requestRespondPermission(permissionId, optionId);
}

void PermissionModel::cancel(const QString& permissionId) {
  if (session_)
    session_->requestCancelPermission(permissionId);
}

} // namespace client::chat
#include "moc_permission_requests.cpp"
