// A stand-in for the client core under a terminal binding: each attach is recorded with its
// size, its scripted event stream and what was sent on it; restarts wait for the test's answer.
#pragma once

#include <QCoreApplication>
#include <QStringList>

#include "client/core/test/fake_session_service.h"
#include "client/screens/terminal_binding.h"

namespace client::screens::test {

using core::test::ScriptedStream;
using core::test::UnaryScript;

// One attach as the server saw it: its size, then everything sent on it.
struct Attached {
  QString sessionId;
  Grid grid;
  ScriptedStream<spb::TerminalEvent> events;
  QStringList sent; // "input <bytes>" or "resize <c>x<r>[ force]"
  bool closed = false;
};

class FakePort : public TerminalPort {
public:
  class Link : public TerminalLink {
  public:
    explicit Link(std::shared_ptr<Attached> a) : a_(std::move(a)), stream_(a_->events.stream()) {}
    ~Link() override { a_->closed = true; }
    void sendInput(const QByteArray& bytes) override {
      a_->sent << "input " + QString::fromUtf8(bytes);
    }
    void resize(int cols, int rows, bool force) override {
      a_->sent << QStringLiteral("resize %1x%2%3").arg(cols).arg(rows).arg(force ? " force" : "");
    }
    core::ResponseStream<spb::TerminalEvent>& events() override { return stream_; }

  private:
    std::shared_ptr<Attached> a_;
    core::ResponseStream<spb::TerminalEvent> stream_;
  };

  std::unique_ptr<TerminalLink> attach(const QString& id, int cols, int rows) override {
    auto a = std::make_shared<Attached>();
    a->sessionId = id;
    a->grid = {cols, rows};
    attaches.push_back(a);
    return std::make_unique<Link>(a);
  }
  QCoro::Task<core::Result<spb::Session>> restart(QString id, int cols, int rows) override {
    return restarts.call({id, QString::number(cols), QString::number(rows)});
  }
  void reloadSessions() override { ++reloads; }
  void removeSessionLocal(const QString& id) override { removed << id; }
  std::optional<core::ResponseStream<spb::TerminalEvent>>
  streamTerminal(const QString& sessionId, const QString& terminalId) override {
    streamed << sessionId + "/" + terminalId;
    return toolTerminal.stream();
  }

  std::vector<std::shared_ptr<Attached>> attaches;
  UnaryScript<spb::Session> restarts;
  int reloads = 0;
  QStringList removed;
  // Every tool-call terminal reads from the one stream; `streamed` lists "session/terminal".
  ScriptedStream<spb::TerminalEvent> toolTerminal;
  QStringList streamed;
};

// Stream items arrive through the Qt loop.
inline void drain(int rounds = 5) {
  for (int i = 0; i < rounds; ++i) {
    QCoreApplication::processEvents();
  }
}

} // namespace client::screens::test
