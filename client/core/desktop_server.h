// The desktop's own server: starts `varo-cli serve` as a child process (the sidecar), waits for
// its JSON ready line, reuses a server that already runs (replacing it once when a desktop client
// started it from an older executable), reads its pairing URL from server.json and stops the
// process it owns.
//
//   DesktopServerService sidecar;
//   auto launch = co_await sidecar.start();   // Result<optional<DesktopServerLaunch>>
//   if (launch && *launch) co_await store.connect((*launch)->connectLink(), (*launch)->pairingUrl);
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <qcoro/qcorotask.h>

#include "client/core/errors.h"
#include "client/core/pairing_link.h"

namespace client::core {

struct DesktopServerLaunch {
  QString pairingUrl;
  PairingLink link;
  bool existing = false;
  std::optional<QString> host;
  qint64 pid = 0;
  QString startedBy;
  qint64 startedAt = 0;

  // The link to connect with: a server on this machine is reached on 127.0.0.1, never through
  // the relay.
  [[nodiscard]] PairingLink connectLink() const;
};

struct LocalServerPairing {
  QString pairingUrl;
};

// The ready line, or none for any other line (also one whose pairing URL does not parse).
[[nodiscard]] std::optional<DesktopServerLaunch> parseReadyLine(const QByteArray& line);

// Whether a server's standard-error line may reach the client's log: never the pairing URL or
// its QR code.
[[nodiscard]] bool mayLogServerLine(const QString& line);

// Where the server's executable is looked for, in order: `VARO_CLI` when set, then "varo-cli"
// beside the application.
[[nodiscard]] QStringList sidecarCandidates(const QString& applicationDir);
// The first candidate that is a file; none when no candidate is.
[[nodiscard]] std::optional<QString> findSidecar(const QStringList& candidates);

// The own server's command line. It listens on every interface; its port and the address its
// pairing link names come from VARO_PORT and VARO_CONNECT_HOST when the person set them (the
// server reads and checks those itself, so they are left off the command line, where they would
// win), else port 50051 and an address the server detects.
[[nodiscard]] QStringList sidecarArguments(const QProcessEnvironment& environment,
                                           qint64 parentPid);

// Whether the process with this id runs the executable "varo-cli" (Linux: /proc/PID/exe).
[[nodiscard]] bool isVaroCliProcess(qint64 pid);

class DesktopServerService : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool bundledStartDisabled READ bundledStartDisabled WRITE setBundledStartDisabled
                 NOTIFY bundledStartDisabledChanged)
  // A start was requested and has not failed or come back empty.
  Q_PROPERTY(bool startRequested READ hasStart NOTIFY startRequestedChanged)
  // A start is under way.
  Q_PROPERTY(bool starting READ starting NOTIFY startingChanged)
  // Why the last start gave no server, for the connection page; empty after one that did.
  Q_PROPERTY(QString problem READ problem NOTIFY problemChanged)
  Q_PROPERTY(bool supported READ isSupported CONSTANT)
  // The connection page's word for it: "Starting…", "Running", "Not started" or "Not running".
  Q_PROPERTY(QString statusText READ statusText NOTIFY statusChanged)
public:
  using StartResult = Result<std::optional<DesktopServerLaunch>>;

  struct Options {
    std::chrono::milliseconds readyTimeout{20'000};
    std::chrono::milliseconds restartPause{600};
    std::chrono::milliseconds stopGrace{5'000};
    // The folder of the running application's executable; empty: the real one.
    QString applicationDir;
    // False under automated tests of the client: no process is ever started.
    bool supported = true;
    std::function<bool(qint64)> isVaroCli = isVaroCliProcess;
  };

  explicit DesktopServerService(QObject* parent = nullptr);
  DesktopServerService(Options options, QObject* parent = nullptr);
  ~DesktopServerService() override;

  [[nodiscard]] bool isSupported() const { return options_.supported; }
  [[nodiscard]] bool bundledStartDisabled() const { return bundledStartDisabled_; }
  void setBundledStartDisabled(bool on);
  // A start was requested and has not failed or come back empty.
  [[nodiscard]] bool hasStart() const { return startFuture_.has_value(); }
  [[nodiscard]] bool ownsProcess() const { return process_ != nullptr; }
  [[nodiscard]] bool starting() const { return starting_; }
  [[nodiscard]] const QString& problem() const { return problem_; }
  [[nodiscard]] QString statusText() const;
  // Whether `link` reaches the server of the last start, also after that server ended.
  [[nodiscard]] bool serves(const PairingLink& link) const;

  QCoro::Task<StartResult> start();
  QCoro::Task<void> stop();
  QCoro::Task<std::optional<LocalServerPairing>> currentPairing();

  // The view's form: returns at once and ends with startFinished(ok, error).
  Q_INVOKABLE void requestStart();

  [[nodiscard]] static QString serverStatusPath();
  [[nodiscard]] std::optional<QString> sidecarExecutable() const;

signals:
  void bundledStartDisabledChanged();
  void startRequestedChanged();
  void startFinished(bool ok, const QString& error);
  void startingChanged();
  void problemChanged();
  void statusChanged();

private:
  void setStartFuture(std::optional<QFuture<StartResult>> future);
  void setStarting(bool on);
  void setProblem(const QString& text);
  void finishStart(const StartResult& result);
  QCoro::Task<StartResult> runStart();
  QCoro::Task<StartResult> attempt(bool restartExisting);
  QCoro::Task<StartResult> restartExisting(DesktopServerLaunch launch);
  bool shouldRestart(const QString& executable, const DesktopServerLaunch& launch) const;
  [[nodiscard]] QString applicationDir() const;

  Options options_;
  bool bundledStartDisabled_ = false;
  QPointer<QProcess> process_;
  std::optional<QFuture<StartResult>> startFuture_;
  std::optional<DesktopServerLaunch> lastLaunch_;
  bool starting_ = false;
  QString problem_;
};

} // namespace client::core
