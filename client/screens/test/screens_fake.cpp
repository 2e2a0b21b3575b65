#include "client/screens/test/screens_fake.h"

namespace client::screens::test {

void FakeStore::requestConfirmPendingLink(int id) {
  calls << QStringLiteral("confirmPendingLink %1").arg(id);
  // The core takes the offer off the list as soon as it starts connecting to it.
  dismissPendingLink(id);
}

void FakeStore::dismissPendingLink(int id) {
  QVariantList kept;
  for (const auto& l : pendingLinks) {
    if (l.toMap().value("id").toInt() != id) {
      kept << l;
    }
  }
  if (kept.size() != pendingLinks.size()) {
    pendingLinks = kept;
    emit pendingLinkChanged();
  }
}

void FakeStore::offer(int id, const QString& host, int port) {
  pendingLinks << QVariantMap{{"id", id},
                              {"name", QStringLiteral("%1:%2").arg(host).arg(port)},
                              {"host", host},
                              {"port", port},
                              {"fingerprint", QStringLiteral("ab12cd34\u2026ef56ab78")},
                              {"relay", QString()}};
  emit pendingLinkChanged();
}

void FakeStore::finish(const QString& operation, bool nowConnected, bool ok) {
  if (connected != nowConnected) {
    connected = nowConnected;
    emit connectedChanged();
  }
  emit requestFinished(operation, ok, QString(), QVariant());
}

void FakeServices::serve(std::vector<varo::session::v1::Session> sessions,
                         std::vector<varo::workspace::v1::Workspace> projects) {
  sessionService->lists.autoReply = [sessions](const QStringList&) {
    return std::optional<core::Result<std::vector<varo::session::v1::Session>>>(sessions);
  };
  workspaceService.lists.autoReply = [projects](const QStringList&) {
    return std::optional<core::Result<std::vector<varo::workspace::v1::Workspace>>>(projects);
  };
}

} // namespace client::screens::test

// The phone fakes are header-only; their meta-objects are built here.
#include "moc_phone_fake.cpp"
#include "moc_screens_fake.cpp"
