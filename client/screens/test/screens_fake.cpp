#include "client/screens/test/screens_fake.h"

namespace client::screens::test {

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
