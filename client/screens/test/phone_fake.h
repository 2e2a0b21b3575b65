// Stand-ins for the per-session states the phone pages read, under the core's QML names, with
// values the test sets; requests are recorded in `calls`.
#pragma once

#include <map>
#include <memory>

#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include "client/core/proto_list_model.h"
#include "varo/session/v1/session.pb.h"
#include "varo/workspace/v1/workspace.pb.h"

namespace client::screens::test {

class FakeSessionState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap session MEMBER session NOTIFY changed)
  Q_PROPERTY(bool hasSession MEMBER hasSession NOTIFY changed)
  Q_PROPERTY(bool isLoading MEMBER isLoading NOTIFY changed)
  Q_PROPERTY(bool isRunning MEMBER isRunning NOTIFY changed)
  Q_PROPERTY(bool unread MEMBER unread NOTIFY changed)
  Q_PROPERTY(int activityStatus MEMBER activityStatus NOTIFY changed)
  Q_PROPERTY(QString error MEMBER error NOTIFY changed)
  Q_PROPERTY(QVariantList fileChanges MEMBER fileChanges NOTIFY changed)
  Q_PROPERTY(bool isLoadingFileChanges MEMBER isLoadingFileChanges NOTIFY changed)
  Q_PROPERTY(QVariantList pendingPermissions MEMBER pendingPermissions NOTIFY changed)
  Q_PROPERTY(QAbstractItemModel* messages READ messagesModel CONSTANT)
public:
  using QObject::QObject;
  QVariantMap session;
  bool hasSession = false;
  bool isLoading = false;
  bool isRunning = false;
  bool unread = false;
  int activityStatus = 0;
  QString error;
  QVariantList fileChanges;
  bool isLoadingFileChanges = false;
  QVariantList pendingPermissions;
  QStringList calls;
  core::ProtoListModel<varo::session::v1::Session> none{[](const auto& s) { return s.id(); }};
  QAbstractItemModel* messagesModel() { return &none; }
  Q_INVOKABLE void requestEnsureLoaded() { calls << "ensureLoaded"; }
  Q_INVOKABLE void enterView() {}
  Q_INVOKABLE void leaveView() {}
  Q_INVOKABLE void requestSendMessage(const QString& text) { calls << "send " + text; }
  Q_INVOKABLE void requestCancelPrompt() { calls << "cancel"; }
  Q_INVOKABLE void requestRespondPermission(const QString& id, const QString& option) {
    calls << "respond " + id + " " + option;
  }
  Q_INVOKABLE void requestCancelPermission(const QString& id) { calls << "cancelPermission " + id; }
  void set(const char* property, const QVariant& value) {
    setProperty(property, value);
    emit changed();
  }
signals:
  void changed();
};

class FakeSessionStates : public QObject {
  Q_OBJECT
public:
  using QObject::QObject;
  // Owned here (children), as the store owns its states: QML never takes them.
  std::map<QString, FakeSessionState*> states;
  Q_INVOKABLE QObject* getSession(const QString& id) {
    auto*& s = states[id];
    if (!s) {
      s = new FakeSessionState(this);
    }
    return s;
  }
};

inline varo::session::v1::Session phoneSession(const char* id, const char* title,
                                               const char* workspace, const char* cwd,
                                               std::int64_t updated) {
  varo::session::v1::Session s;
  s.set_id(id);
  s.set_title(title);
  s.set_agent_id("demo");
  s.set_workspace_path(workspace);
  s.set_cwd(cwd);
  if (updated > 0) {
    s.mutable_updated_at()->set_seconds(updated);
  }
  return s;
}

inline varo::workspace::v1::Workspace phoneWorkspace(const char* path, const char* name) {
  varo::workspace::v1::Workspace w;
  w.set_workspace_path(path);
  w.set_name(name);
  return w;
}

} // namespace client::screens::test
