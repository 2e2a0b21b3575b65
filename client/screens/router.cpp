#include "client/screens/router.h"

#include <span>

#include <QUrl>
#include <QUrlQuery>

namespace client::screens {

namespace {

struct Route {
  const char* pattern; // ":sessionId" stands for one path segment
  const char* screen;  // empty: a redirect
  Frame frame;
  const char* redirect = nullptr;
};

constexpr Route kDesktopRoutes[] = {
    {"/sessions", "sessionCreate", Frame::sessionShell},
    {"/session/new", "sessionCreate", Frame::sessionShell},
    {"/session/:sessionId", "session", Frame::sessionShell},
    {"/settings/general", "settingsGeneral", Frame::settingsShell},
    {"/settings/connection", "settingsConnection", Frame::settingsShell},
    {"/settings/agents", "settingsAgents", Frame::settingsShell},
    {"/settings/terminal", "settingsTerminal", Frame::settingsShell},
    {"/settings", "", Frame::none, "/settings/general"},
};

constexpr Route kPhoneRoutes[] = {
    {"/connect", "connect", Frame::none},
    {"/sessions", "sessionList", Frame::none},
    {"/session/:sessionId", "session", Frame::none},
    {"/agents", "agents", Frame::none},
    {"/terminal-presets", "terminalPresets", Frame::none},
    {"/settings", "settings", Frame::none},
    {"/settings/general", "settingsGeneral", Frame::none},
};

std::span<const Route> routesOf(Layout layout) {
  if (layout == Layout::desktop) {
    return kDesktopRoutes;
  }
  return kPhoneRoutes;
}

// The session id when `path` fits `pattern`; an empty optional inside for a pattern without it.
std::optional<std::optional<QString>> fit(const QString& pattern, const QString& path) {
  const QStringList want = pattern.split(u'/');
  const QStringList have = path.split(u'/');
  if (want.size() != have.size()) {
    return std::nullopt;
  }
  std::optional<QString> id;
  for (qsizetype i = 0; i < want.size(); ++i) {
    if (want[i] == QStringLiteral(":sessionId")) {
      if (have[i].isEmpty()) {
        return std::nullopt;
      }
      id = QUrl::fromPercentEncoding(have[i].toUtf8());
    } else if (want[i] != have[i]) {
      return std::nullopt;
    }
  }
  return id;
}

const Route* findRoute(Layout layout, const QString& path) {
  for (const auto& r : routesOf(layout)) {
    if (fit(QString::fromLatin1(r.pattern), path)) {
      return &r;
    }
  }
  return nullptr;
}

QString pathOf(const QString& location) {
  const qsizetype q = location.indexOf(u'?');
  return q < 0 ? location : location.left(q);
}

bool underSettings(const QString& path) {
  return path == QStringLiteral("/settings") || path.startsWith(QStringLiteral("/settings/"));
}

} // namespace

QString pageKeyOf(Frame frame) {
  switch (frame) {
  case Frame::sessionShell:
    return QStringLiteral("session-shell");
  case Frame::settingsShell:
    return QStringLiteral("settings-shell");
  case Frame::none:
    break;
  }
  return {};
}

QString RouteMatch::pageKey() const {
  if (!found()) {
    return QStringLiteral("not-found");
  }
  return frame == Frame::none ? matchedLocation : pageKeyOf(frame);
}

RouteMatch matchRoute(Layout layout, const QString& location) {
  RouteMatch m;
  m.location = location;
  m.matchedLocation = pathOf(location);
  const qsizetype q = location.indexOf(u'?');
  if (q >= 0) {
    const QUrlQuery query(location.mid(q + 1));
    for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
      m.query.insert(key, value);
    }
    if (query.hasQueryItem(QStringLiteral("workspace"))) {
      m.workspace = query.queryItemValue(QStringLiteral("workspace"), QUrl::FullyDecoded);
    }
  }
  const Route* route = findRoute(layout, m.matchedLocation);
  if (route && route->redirect == nullptr) {
    m.screen = QString::fromLatin1(route->screen);
    m.frame = route->frame;
    m.sessionId = *fit(QString::fromLatin1(route->pattern), m.matchedLocation);
  }
  return m;
}

std::optional<QString> tableRedirect(Layout layout, const QString& matchedLocation) {
  const Route* route = findRoute(layout, matchedLocation);
  if (route && route->redirect) {
    return QString::fromLatin1(route->redirect);
  }
  return std::nullopt;
}

std::optional<QString> desktopGuard(const ConnectionFacts& facts, const QString& matchedLocation) {
  if (facts.working() || facts.bootstrapping || underSettings(matchedLocation)) {
    return std::nullopt;
  }
  return QStringLiteral("/settings/connection");
}

std::optional<QString> phoneGuard(const ConnectionFacts& facts, const QString& matchedLocation) {
  if (!facts.working() && !facts.bootstrapping && matchedLocation != QStringLiteral("/connect")) {
    return QStringLiteral("/connect");
  }
  return std::nullopt;
}

QString initialLocation(const QString& asked) {
  return asked.isEmpty() || asked == QStringLiteral("/") ? QStringLiteral("/sessions") : asked;
}

QString connectFallbackLocation(Layout layout) {
  return layout == Layout::desktop ? QStringLiteral("/settings/connection")
                                   : QStringLiteral("/connect");
}

RouteMatch resolve(Layout layout, const ConnectionFacts& facts, QString location) {
  // Each step moves to a location the table or the guard names; a few are enough for any chain
  // of them, and a cycle stops instead of spinning.
  constexpr int kMaxSteps = 8;
  for (int step = 0; step < kMaxSteps; ++step) {
    const QString path = pathOf(location);
    std::optional<QString> next =
        layout == Layout::desktop ? desktopGuard(facts, path) : phoneGuard(facts, path);
    if (!next) {
      next = tableRedirect(layout, path);
    }
    if (!next || *next == location) {
      break;
    }
    location = *next;
  }
  return matchRoute(layout, location);
}

Router::Router(Layout layout, QString asked, QObject* parent)
    : QObject(parent), layout_(layout), current_(resolve(layout, facts_, initialLocation(asked))) {}

QVariant Router::workspace() const {
  return current_.workspace ? QVariant(*current_.workspace) : QVariant();
}

void Router::setFacts(ConnectionFacts facts) {
  if (facts == facts_) {
    return;
  }
  facts_ = facts;
  emit factsChanged();
  apply(current_.location);
}

void Router::setConnected(bool on) {
  auto f = facts_;
  f.connected = on;
  setFacts(f);
}

void Router::setScopeOpen(bool on) {
  auto f = facts_;
  f.scopeOpen = on;
  setFacts(f);
}

void Router::setBootstrapping(bool on) {
  auto f = facts_;
  f.bootstrapping = on;
  setFacts(f);
}

void Router::go(const QString& location) {
  apply(location);
}

void Router::apply(QString location) {
  RouteMatch next = resolve(layout_, facts_, std::move(location));
  if (next.location == current_.location && next.screen == current_.screen) {
    return;
  }
  current_ = std::move(next);
  emit routeChanged();
}

} // namespace client::screens
#include "moc_router.cpp"
