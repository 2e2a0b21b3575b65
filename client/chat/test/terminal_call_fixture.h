// A tool call with a terminal output whose chat scope the test sets, and a scope whose terminal
// streams the test feeds.
#pragma once

#include <QString>
#include <QStringList>

#include "client/chat/chat_scope.h"
#include "client/core/test/scripted_stream.h"

namespace client::chat::test {

inline QString terminal_call_qml() {
  return QStringLiteral(R"(
import QtQuick
import Varo.Kit
import Varo.Chat
Rectangle {
    color: Theme.tokens.background
    property var scope: null
    VaroToolCallBlock {
        x: 16; y: 16
        width: parent.width - 32
        chatScope: parent.scope
        block: ({ label: "Run tests", startsOpen: true,
                  outputs: [{ type: "terminal", terminalId: "t1" }] })
    }
})");
}

// Every terminal of session "s1" reads from `stream`; `opened` lists "session/terminal".
struct FedTerminalScope {
  core::test::ScriptedStream<spb::TerminalEvent> stream;
  QStringList opened;
  VaroChatSessionScope scope;

  FedTerminalScope() {
    scope.update(
        "s1", "/home/me",
        [this](const QString& session, const QString& terminal) {
          opened << session + "/" + terminal;
          return stream.stream();
        },
        true);
  }
};

} // namespace client::chat::test
