/*
 * Runs varo-cli as a child process and turns the JSON line it prints when ready into a launch that
 * the client can connect to. start() keeps the running or finished attempt in startFuture_, so
 * concurrent callers share one child, and a failure clears it so that the next call tries again.
 * attempt() spawns the child and waits for the first of ready line, exit and time limit; it may
 * replace an outdated server once through restartExisting(). Only a child that is itself the
 * server is kept in process_, and only that one is stopped by stop() or the destructor.
 */
#include "client/core/desktop_server.h"

#include <csignal>
#include <memory>

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPromise>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QtDebug>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include "client/core/qml_request.h"

namespace client::core {

namespace {

// A server bound to every interface or to loopback is reached on loopback from this machine.
bool isLocalBind(const QString& h) {
  return h == u"0.0.0.0" || h == u"::" || h == u"localhost" || h.startsWith(QStringLiteral("127."));
}

} // namespace

PairingLink DesktopServerLaunch::connectLink() const {
  if (!host) {
    return link;
  }
  if (isLocalBind(*host)) {
    PairingLink local = link;
    local.host = QStringLiteral("127.0.0.1");
    local.relay.reset();
    local.hostId.reset();
    return local;
  }
  return link;
}

// Accepts one line of server output and returns nothing unless every required field is present
// with the right type, so banner text is simply skipped. Only the host is optional.
std::optional<DesktopServerLaunch> parseReadyLine(const QByteArray& line) {
  const auto doc = QJsonDocument::fromJson(line);
  if (!doc.isObject()) {
    return std::nullopt;
  }
  const QJsonObject o = doc.object();
  // JSON numbers are doubles. For a fraction toInteger() gives 0, so 1.5 compares unequal and is
  // refused, while 42 passes.
  const auto isInteger = [](const QJsonValue& v) {
    return v.isDouble() && v.toDouble() == static_cast<double>(v.toInteger());
  };
  if (o.value(QStringLiteral("event")).toString() != u"ready" ||
      !o.value(QStringLiteral("pairing_url")).isString() ||
      !o.value(QStringLiteral("existing")).isBool() || !isInteger(o.value(QStringLiteral("pid"))) ||
      !o.value(QStringLiteral("started_by")).isString() ||
      !isInteger(o.value(QStringLiteral("started_at")))) {
    return std::nullopt;
  }
  DesktopServerLaunch launch;
  launch.pairingUrl = o.value(QStringLiteral("pairing_url")).toString();
  if (o.value(QStringLiteral("host")).isString()) {
    launch.host = o.value(QStringLiteral("host")).toString();
  }
  // A machine without a LAN address gets the banner's placeholder as the link's host, which no
  // link may carry; a server this machine reaches on loopback is still usable from here.
  auto link = PairingLink::parse(launch.pairingUrl);
  if (!link && launch.host && isLocalBind(*launch.host)) {
    QUrl url(launch.pairingUrl);
    QUrlQuery query(url);
    // The old host is removed first, so the query holds exactly one. launch.pairingUrl keeps the
    // text the server sent; only the parsed link gets the loopback host.
    query.removeAllQueryItems(QStringLiteral("host"));
    query.addQueryItem(QStringLiteral("host"), QStringLiteral("127.0.0.1"));
    url.setQuery(query);
    link = PairingLink::parse(url.toString(QUrl::FullyEncoded));
  }
  if (!link) {
    return std::nullopt;
  }
  launch.link = std::move(*link);
  launch.existing = o.value(QStringLiteral("existing")).toBool();
  launch.pid = o.value(QStringLiteral("pid")).toInteger();
  launch.startedBy = o.value(QStringLiteral("started_by")).toString();
  launch.startedAt = o.value(QStringLiteral("started_at")).toInteger();
  return launch;
}

// Keeps pairing links, tokens and QR codes out of the log. attempt() also uses it to choose the
// line quoted in an error, so a line refused here doesn't reach the user either.
bool mayLogServerLine(const QString& line) {
  if (line.contains(QStringLiteral("varo://")) || line.contains(QStringLiteral("token="))) {
    return false;
  }
  // QR codes are drawn with block elements.
  for (QChar c : line) {
    if (c.unicode() >= 0x2580 && c.unicode() <= 0x259F) {
      return false;
    }
  }
  return true;
}

// Adds a default only where the environment has no setting, since an argument given here could
// compete with the user's own value. With VARO_PORT set to 6000 no --port is passed; when it is
// unset or blank, --port 50051 is.
QStringList sidecarArguments(const QProcessEnvironment& environment, qint64 parentPid) {
  const auto set = [&](const QString& name) {
    return !environment.value(name).trimmed().isEmpty();
  };
  QStringList arguments{QStringLiteral("serve"), QStringLiteral("--host"),
                        QStringLiteral("0.0.0.0")};
  if (!set(QStringLiteral("VARO_PORT"))) {
    arguments << QStringLiteral("--port") << QStringLiteral("50051");
  }
  if (!set(QStringLiteral("VARO_CONNECT_HOST"))) {
    arguments << QStringLiteral("--connect-host") << QStringLiteral("auto");
  }
  // "desktop" is the word shouldRestart() looks for in started_by, so the two must change
  // together.
  arguments << QStringLiteral("--ready-json") << QStringLiteral("--started-by")
            << QStringLiteral("desktop") << QStringLiteral("--parent-pid")
            << QString::number(parentPid);
  return arguments;
}

// Answers false whenever the executable can't be read, for example when the process is gone, so a
// doubtful pid is not signalled. Zero and negative values are refused first because kill() would
// take them as process groups.
bool isVaroCliProcess(qint64 pid) {
  if (pid <= 0) {
    return false;
  }
  QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
  // A server whose executable was rebuilt since it started shows the old file as deleted.
  exe.remove(QStringLiteral(" (deleted)"));
  return !exe.isEmpty() && QFileInfo(exe).fileName() == u"varo-cli";
}

DesktopServerService::DesktopServerService(QObject* parent)
    : DesktopServerService(Options{}, parent) {}

DesktopServerService::DesktopServerService(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {}

DesktopServerService::~DesktopServerService() {
  if (!process_) {
    return;
  }
  // Without this the exit handler would run inside waitForFinished() and set process_ to null
  // while the lines below still use it.
  process_->disconnect();
  // The server removes its status file and its lock only when it is asked to stop; the child
  // object's own destructor would kill it outright.
  if (process_->state() != QProcess::NotRunning) {
    process_->terminate();
    // Blocks the calling thread for up to stopGrace before the child is killed.
    if (!process_->waitForFinished(static_cast<int>(options_.stopGrace.count()))) {
      process_->kill();
      process_->waitForFinished();
    }
  }
}

void DesktopServerService::setBundledStartDisabled(bool on) {
  VARO_CHECK_THREAD(this);
  if (bundledStartDisabled_ != on) {
    bundledStartDisabled_ = on;
    emit bundledStartDisabledChanged();
  }
}

// Signals follow only the presence of a future. Replacing one future with another changes no
// visible state and emits nothing.
void DesktopServerService::setStartFuture(std::optional<QFuture<StartResult>> future) {
  const bool was = startFuture_.has_value();
  startFuture_ = std::move(future);
  if (was != startFuture_.has_value()) {
    emit startRequestedChanged();
    emit statusChanged();
  }
}

void DesktopServerService::setStarting(bool on) {
  if (starting_ != on) {
    starting_ = on;
    emit startingChanged();
    emit statusChanged();
  }
}

void DesktopServerService::setProblem(const QString& text) {
  if (problem_ != text) {
    problem_ = text;
    emit problemChanged();
    emit statusChanged();
  }
}

// The order matters: the future is already set while a start is under way, so "Starting…" has to
// be tested before "Running".
QString DesktopServerService::statusText() const {
  if (starting_) {
    return QStringLiteral("Starting…");
  }
  if (hasStart()) {
    return QStringLiteral("Running");
  }
  return problem_.isEmpty() ? QStringLiteral("Not running") : QStringLiteral("Not started");
}

// Sorts the three results of a start: an error gives its own text, an empty value means that no
// executable was found, and a launch is remembered for serves() and clears the old problem.
void DesktopServerService::finishStart(const StartResult& result) {
  setStarting(false);
  if (!result) {
    setProblem(result.error().text());
  } else if (!*result) {
    setProblem(QStringLiteral("No varo-cli found at %1. Build it beside varo (scripts/start "
                              "does), or set VARO_CLI to its path.")
                   .arg(sidecarCandidates(applicationDir()).join(QStringLiteral(" or "))));
  } else {
    lastLaunch_ = **result;
    setProblem({});
  }
}

// Compares with the link this client would itself use, so for a server bound to all interfaces the
// loopback host is expected. Port and fingerprint must match too, because another server may
// answer on the same host.
bool DesktopServerService::serves(const PairingLink& link) const {
  if (!lastLaunch_) {
    return false;
  }
  const PairingLink own = lastLaunch_->connectLink();
  return own.host == link.host && own.port == link.port && own.fingerprint == link.fingerprint;
}

void DesktopServerService::requestStart() {
  VARO_CHECK_THREAD(this);
  startRequest(this, &DesktopServerService::startFinished, start());
}

// The order is the preference. VARO_CLI comes first, but if it names no file, findSidecar() goes
// on to the copy beside the application.
QStringList sidecarCandidates(const QString& applicationDir) {
  QStringList candidates;
  const QString fromEnv = qEnvironmentVariable("VARO_CLI");
  if (!fromEnv.trimmed().isEmpty()) {
    candidates << fromEnv;
  }
  candidates << applicationDir + QStringLiteral("/varo-cli");
  return candidates;
}

std::optional<QString> findSidecar(const QStringList& candidates) {
  for (const auto& c : candidates) {
    if (QFileInfo(c).isFile()) {
      return c;
    }
  }
  return std::nullopt;
}

QString DesktopServerService::applicationDir() const {
  return options_.applicationDir.isEmpty() ? QCoreApplication::applicationDirPath()
                                           : options_.applicationDir;
}

std::optional<QString> DesktopServerService::sidecarExecutable() const {
  return findSidecar(sidecarCandidates(applicationDir()));
}

// VARO_HOME is the data folder itself, while the home directory gets .varo added. Without HOME or
// USERPROFILE the path is relative to the working directory.
QString DesktopServerService::serverStatusPath() {
  const QString home = qEnvironmentVariable("VARO_HOME");
  if (!home.trimmed().isEmpty()) {
    return home + QStringLiteral("/server.json");
  }
  QString base = qEnvironmentVariable("HOME");
  if (base.isEmpty()) {
    base = qEnvironmentVariable("USERPROFILE");
  }
  if (base.isEmpty()) {
    base = QStringLiteral(".");
  }
  return base + QStringLiteral("/.varo/server.json");
}

// True when the executable on disk is newer than the running server, as after a rebuild. Servers
// started by something other than the desktop client are left alone, however old they are.
bool DesktopServerService::shouldRestart(const QString& executable,
                                         const DesktopServerLaunch& launch) const {
  if (launch.startedBy != u"desktop") {
    return false;
  }
  const QFileInfo info(executable);
  if (!info.exists()) {
    return false;
  }
  return info.lastModified() > QDateTime::fromSecsSinceEpoch(launch.startedAt);
}

QCoro::Task<DesktopServerService::StartResult> DesktopServerService::start() {
  // Where it is unsupported, the result is empty and neither the memo nor the status changes.
  if (!options_.supported) {
    co_return std::optional<DesktopServerLaunch>();
  }
  std::optional<QFuture<StartResult>> pending = startFuture_;
  if (!pending) {
    auto promise = std::make_shared<QPromise<StartResult>>();
    pending = promise->future();
    // The memo and the starting flag are set before run() because the attempt can end without
    // suspending, for example with no executable. Set afterwards, they would overwrite the
    // finished state.
    setStartFuture(pending);
    setStarting(true);
    promise->start();
    QPointer<DesktopServerService> self(this);
    // The service and promise are parameters, not captures: a coroutine copies its parameters into
    // its own frame, while captures die with the lambda object, which may go before the attempt
    // ends.
    auto run = [](QPointer<DesktopServerService> self,
                  std::shared_ptr<QPromise<StartResult>> promise) -> QCoro::Task<void> {
      auto task = self->attempt(true);
      StartResult result = co_await task;
      if (self) {
        // Only a successful launch stays remembered; after a failure or a missing executable the
        // next start() tries afresh.
        if (!result || !*result) {
          self->setStartFuture(std::nullopt);
        }
        self->finishStart(result);
      }
      // The result is published after the service's state is updated, so a caller resumed by it
      // sees the final status.
      promise->addResult(std::move(result));
      promise->finish();
    };
    // The returned task is not awaited; the result travels through the promise, which other
    // callers of start() can wait on too.
    run(self, promise);
  }
  // A start that ended at once has already reset the memo; its result is still this caller's.
  QFuture<StartResult> future = *pending;
  co_return co_await future;
}

// Returns an empty value only when no executable is found; other failures are errors. The restart
// flag says whether an outdated server may be replaced.
QCoro::Task<DesktopServerService::StartResult> DesktopServerService::attempt(bool restart) {
  const auto executable = sidecarExecutable();
  if (!executable) {
    co_return std::optional<DesktopServerLaunch>();
  }
  QPointer<DesktopServerService> self(this);
  auto* process = new QProcess(this);
  auto promise = std::make_shared<QPromise<Result<DesktopServerLaunch>>>();
  QFuture<Result<DesktopServerLaunch>> settled = promise->future();
  promise->start();
  auto settle = [promise](Result<DesktopServerLaunch> r) {
    if (promise->future().isFinished()) {
      return; // the first of ready line, exit and time limit settles the attempt
    }
    promise->addResult(std::move(r));
    promise->finish();
  };
  // Output arrives in chunks that may split a line. Each handler cuts off the complete lines and
  // leaves the rest: after "ab\ncd" it handles "ab" and keeps "cd" for the next chunk.
  auto stdoutBuffer = std::make_shared<QByteArray>();
  auto stderrBuffer = std::make_shared<QByteArray>();
  QObject::connect(process, &QProcess::readyReadStandardOutput, process,
                   [process, stdoutBuffer, settle] {
                     stdoutBuffer->append(process->readAllStandardOutput());
                     qsizetype nl;
                     while ((nl = stdoutBuffer->indexOf('\n')) >= 0) {
                       const QByteArray line = stdoutBuffer->left(nl);
                       stdoutBuffer->remove(0, nl + 1);
                       // Other lines (the banner, the pairing URL) are dropped unread.
                       if (auto launch = parseReadyLine(line)) {
                         settle(std::move(*launch));
                         // Nothing more is needed from standard output, and closing the channel
                         // keeps later output from piling up in the process object.
                         process->closeReadChannel(QProcess::StandardOutput);
                         return;
                       }
                     }
                   });
  // The last line the server wrote to standard error, which says why it ended before it was
  // ready (the port was taken, the data folder is locked).
  auto lastErrorLine = std::make_shared<QString>();
  QObject::connect(process, &QProcess::readyReadStandardError, process,
                   [process, stderrBuffer, lastErrorLine] {
                     stderrBuffer->append(process->readAllStandardError());
                     qsizetype nl;
                     while ((nl = stderrBuffer->indexOf('\n')) >= 0) {
                       const QString line = QString::fromUtf8(stderrBuffer->left(nl)).trimmed();
                       stderrBuffer->remove(0, nl + 1);
                       if (!line.isEmpty() && mayLogServerLine(line)) {
                         *lastErrorLine = line;
                         qDebug().noquote() << QStringLiteral("[varo-cli] ") + line;
                       }
                     }
                   });
  QObject::connect(
      process, &QProcess::finished, process,
      [self, process, settle, lastErrorLine](int exitCode, QProcess::ExitStatus) {
        // True only for the child that is the current server; its exit clears the memo so that the
        // next start() launches a new one. After stop(), or for a child that merely reported an
        // existing server, process_ differs and the memo is left alone.
        if (self && self->process_ == process) {
          self->process_ = nullptr;
          self->setStartFuture(std::nullopt);
        }
        QString text = QStringLiteral("varo server exited before it was ready (%1).").arg(exitCode);
        if (!lastErrorLine->isEmpty()) {
          text += QStringLiteral(" Its last words: ") + *lastErrorLine;
        }
        // Has no effect if the attempt is already settled, so a server that ends after being ready
        // does not change the result of its start.
        settle(std::unexpected(CoreError(CoreError::Kind::Process, text)));
        process->deleteLater();
      });
  QObject::connect(
      process, &QProcess::errorOccurred, process, [process, settle](QProcess::ProcessError error) {
        // The other errors need no handling here: a crash also raises finished(), but a process
        // that failed to start never does, so this branch has to settle the attempt and delete the
        // object itself.
        if (error == QProcess::FailedToStart) {
          settle(std::unexpected(CoreError(CoreError::Kind::Process, process->errorString())));
          process->deleteLater();
        }
      });
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, process, [process, settle] {
    process->terminate();
    // Settling at once makes the time limit the reported reason, since the exit caused by
    // terminate() is only noticed later.
    settle(std::unexpected(CoreError(
        CoreError::Kind::Process, QStringLiteral("Timed out waiting for varo server to start."))));
  });
  limit.start(options_.readyTimeout);
  // The client's log takes the server's lines as plain text.
  auto environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("NO_COLOR"), QStringLiteral("1"));
  process->setProcessEnvironment(environment);
  // Started after all handlers are connected, so no early output or failure is missed. The
  // arguments are built from the same environment the child gets, so both agree on which settings
  // the user made.
  process->start(*executable, sidecarArguments(environment, QCoreApplication::applicationPid()));
  Result<DesktopServerLaunch> launch = co_await settled;
  if (!self) {
    co_return std::unexpected(CoreError::state(QStringLiteral("sidecar service gone")));
  }
  if (!launch) {
    co_return std::unexpected(launch.error());
  }
  // With existing set, the child only pointed to a server that was already running. That server
  // isn't owned here, so it must not be stored and later stopped.
  if (!launch->existing) {
    process_ = process;
  }
  // The second attempt gets restart as false, so a server that still looks outdated afterwards is
  // accepted instead of being restarted in a loop.
  if (restart && launch->existing && shouldRestart(*executable, *launch)) {
    auto task = restartExisting(*launch);
    co_return co_await task;
  }
  co_return std::optional(std::move(*launch));
}

QCoro::Task<DesktopServerService::StartResult>
DesktopServerService::restartExisting(DesktopServerLaunch launch) {
  qDebug().noquote()
      << QStringLiteral("[varo-cli] restarting stale desktop server pid %1").arg(launch.pid);
  // The pid comes from a status file that may be stale: only a varo-cli is ever signalled.
  if (options_.isVaroCli(launch.pid)) {
    ::kill(static_cast<pid_t>(launch.pid), SIGTERM);
  }
  // A fixed pause in which the old server can shut down before its successor starts; its exit is
  // not checked.
  co_await QCoro::sleepFor(options_.restartPause);
  auto task = attempt(false);
  auto second = co_await task;
  // The executable existed a moment ago, so an empty result is turned into an error here. Passed
  // on, it would be reported as varo-cli never having been found.
  if (second && !*second) {
    co_return std::unexpected(CoreError(
        CoreError::Kind::Process,
        QStringLiteral("Unable to restart varo server: sidecar executable disappeared.")));
  }
  co_return second;
}

// Asks the child to end and kills it if it is still there after stopGrace. A server that was
// already running before the start is only forgotten, not stopped.
QCoro::Task<void> DesktopServerService::stop() {
  QPointer<QProcess> process = process_;
  // Cleared before the wait, so the exit handler no longer takes this child for the current one
  // and cannot wipe the memo of a start made meanwhile.
  process_ = nullptr;
  lastLaunch_.reset();
  setStartFuture(std::nullopt);
  if (!process) {
    co_return;
  }
  // The exit handler deletes the process object, so the wait listens for its signal.
  auto promise = std::make_shared<QPromise<bool>>();
  QFuture<bool> exited = promise->future();
  promise->start();
  auto settle = [promise](bool value) {
    // The exit and the grace timer can both arrive; only the first counts.
    if (!promise->future().isFinished()) {
      promise->addResult(value);
      promise->finish();
    }
  };
  QObject::connect(process, &QProcess::finished, process, [settle] { settle(true); });
  QTimer grace;
  grace.setSingleShot(true);
  QObject::connect(&grace, &QTimer::timeout, [settle] { settle(false); });
  grace.start(options_.stopGrace);
  process->terminate();
  const bool done = co_await exited;
  // The QPointer is null if the exit handler's deleteLater() has already taken effect.
  if (!done && process) {
    process->kill();
  }
}

// Reports the pairing of a server this service has started or is starting, and gives nothing when
// there is none; asking must not launch one.
QCoro::Task<std::optional<LocalServerPairing>> DesktopServerService::currentPairing() {
  if (!startFuture_) {
    co_return std::nullopt;
  }
  // The memo is set, so this joins the existing attempt and waits until the server is ready, when
  // its status file can be read.
  auto task = start();
  auto launch = co_await task;
  if (!launch || !*launch) {
    co_return std::nullopt;
  }
  // Read anew on each call instead of taken from the launch, so the answer is the pairing URL the
  // file holds now.
  QFile file(serverStatusPath());
  if (!file.open(QIODevice::ReadOnly)) {
    co_return std::nullopt;
  }
  const auto doc = QJsonDocument::fromJson(file.readAll());
  const QString url = doc.object().value(QStringLiteral("pairing_url")).toString();
  // For unreadable JSON, object() above gives an empty object and so an empty URL, which ends here
  // with nothing.
  if (!doc.isObject() || url.isEmpty()) {
    co_return std::nullopt;
  }
  co_return LocalServerPairing{url};
}

} // namespace client::core
#include "moc_desktop_server.cpp"
