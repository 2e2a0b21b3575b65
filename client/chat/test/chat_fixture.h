// A chat scope on a loaded session of a scripted session service, for the chat's view tests and
// pictures: the session offers options and modes, and images are made on the fly.
#pragma once

#include <memory>
#include <vector>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QPainter>

#include "client/chat/chat_scope.h"
#include "client/chat/test/harness.h"
#include "client/core/session_state_store.h"
#include "client/core/test/fake_session_service.h"
#include "client/kit/phone/phone.h"

namespace client::chat::test {

inline spb::SessionConfigOption
chatOption(const char* id, const char* name,
           std::initializer_list<std::pair<const char*, const char*>> choices,
           const char* current) {
  spb::SessionConfigOption o;
  o.set_id(id);
  o.set_name(name);
  o.set_current_value(current);
  for (const auto& [value, label] : choices) {
    auto* c = o.add_options();
    c->set_value(value);
    c->set_name(label);
  }
  return o;
}

// `options` config options (up to four) and the agent's modes.
inline spb::Session chatSession(int options) {
  spb::Session s;
  s.set_id("s1");
  s.set_cwd("/home/me/project");
  const spb::SessionConfigOption all[] = {
      chatOption("model", "Model", {{"large", "Large model"}, {"small", "Small model"}}, "large"),
      chatOption("approval", "Approval policy", {{"ask", "Ask every time"}, {"auto", "Automatic"}},
                 "ask"),
      chatOption("effort", "Reasoning effort", {{"low", "Low"}, {"high", "High"}}, "high"),
      chatOption("style", "Answer style", {{"brief", "Brief"}, {"long", "Thorough"}}, "brief"),
  };
  for (int i = 0; i < options && i < 4; ++i) {
    *s.add_config_options() = all[i];
  }
  s.mutable_modes()->set_current_mode_id("code");
  auto* m = s.mutable_modes()->add_available_modes();
  m->set_id("ask");
  m->set_name("Ask");
  m = s.mutable_modes()->add_available_modes();
  m->set_id("code");
  m->set_name("Code");
  return s;
}

inline core::ComposerAttachment pictureAttachment(const char* name, QColor colour) {
  QImage image(120, 90, QImage::Format_RGB32);
  image.fill(colour);
  QPainter p(&image);
  p.setBrush(Qt::white);
  p.drawEllipse(30, 15, 60, 60);
  p.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return {QString::fromLatin1(name), QStringLiteral("image/png"), bytes};
}

struct ChatFixture {
  std::shared_ptr<core::test::FakeSessionService> fake =
      std::make_shared<core::test::FakeSessionService>();
  // No connection store: the reconnect generation never moves.
  core::SessionStateStore store{fake, nullptr};
  TerminalStreamSource terminals{terminalStreamsFrom(fake)};
  SessionChatScope scope;

  // The session opens with `messages`; with `terminalStreams` the scope opens tool calls'
  // terminals on the fake service.
  explicit ChatFixture(int options = 1, std::vector<spb::Message> messages = {},
                       bool terminalStreams = false) {
    if (terminalStreams) {
      scope.setTerminalStreams(&terminals);
    }
    scope.setStore(&store);
    scope.setSessionId(QStringLiteral("s1"));
    fake->opens.last().reply(core::OpenedSession{
        .session = chatSession(options), .messages = std::move(messages), .agentAttached = true});
    for (int i = 0; i < 5; ++i) {
      QCoreApplication::processEvents();
    }
  }
  ~ChatFixture() {
    fake->finishAll();
    QCoreApplication::processEvents();
  }
  void attach(std::initializer_list<core::ComposerAttachment> images) {
    std::vector<SessionChatScope::Attachment> list;
    for (const auto& a : images) {
      list.push_back(std::make_shared<const core::ComposerAttachment>(a));
    }
    scope.setAttachments(list);
  }
};

// The chat view filling the harness's window over `scope`, in the desktop layout or the phone's
// (whose page holds its composer itself); null when it does not load.
inline QQuickItem* loadChatView(QuickHarness& h, SessionChatScope& scope, bool phone = false) {
  h.expose("chatScope", &scope);
  if (phone)
    kit::phone::register_phone_kit(h.engine());
  return h.load(phone ? R"(
import QtQuick
import Varo.Kit
import Varo.Chat
Rectangle {
    color: Theme.tokens.background
    VaroSessionChatView { anchors.fill: parent; scope: chatScope; phone: true; composer: null }
}
)"
                      : R"(
import QtQuick
import Varo.Kit
import Varo.Chat
Rectangle {
    color: Theme.tokens.background
    VaroSessionChatView { anchors.fill: parent; scope: chatScope }
}
)");
}

} // namespace client::chat::test
