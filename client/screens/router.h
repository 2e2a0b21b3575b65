// Where the client is: a location (path and query) matched against the route table of the
// desktop or the phone, the redirects of that table, and the guard that keeps a user without a
// working connection on the connection screens. The guard runs again on every navigation and
// whenever the connected, scope-open or bootstrapping fact changes.
//
//   Router router(Router::Layout::desktop);
//   router.setFacts({.connected = false, .scopeOpen = false, .bootstrapping = false});
//   router.go("/session/abc");      // location() == "/settings/connection"
#pragma once

#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace client::screens {

// What the guards read of the connection store.
struct ConnectionFacts {
  bool connected = false;
  bool scopeOpen = false;
  bool bootstrapping = true;
  [[nodiscard]] bool working() const { return connected && scopeOpen; }
  friend bool operator==(const ConnectionFacts&, const ConnectionFacts&) = default;
};

// The frame a screen is shown in; each has one fixed page key, so moving between routes of one
// frame keeps the frame (and its sidebar) in place.
enum class Frame { none, sessionShell, settingsShell };

[[nodiscard]] QString pageKeyOf(Frame frame);

struct RouteMatch {
  QString location;        // path and query, as navigated to
  QString matchedLocation; // the path that matched
  QString screen;          // the screen's name; empty: no route matches
  Frame frame = Frame::none;
  std::optional<QString> sessionId;
  std::optional<QString> workspace; // the query key "workspace", when present (may be empty)
  QVariantMap query;
  [[nodiscard]] bool found() const { return !screen.isEmpty(); }
  [[nodiscard]] QString pageKey() const;
};

enum class Layout { desktop, phone };

// The route of a location, without redirects or guards: a location no route knows gives a match
// without a screen.
[[nodiscard]] RouteMatch matchRoute(Layout layout, const QString& location);
// The table's own redirect ("/settings" -> "/settings/general" on the desktop), if any.
[[nodiscard]] std::optional<QString> tableRedirect(Layout layout, const QString& matchedLocation);
[[nodiscard]] std::optional<QString> desktopGuard(const ConnectionFacts& facts,
                                                  const QString& matchedLocation);
[[nodiscard]] std::optional<QString> phoneGuard(const ConnectionFacts& facts,
                                                const QString& matchedLocation);
// The first location: what the platform asks for, "/sessions" for "/" or nothing.
[[nodiscard]] QString initialLocation(const QString& asked);
// Where an unusable pairing link leaves the user.
[[nodiscard]] QString connectFallbackLocation(Layout layout);

// Follows redirects and the guard until the location stays; a cycle ends on the last location.
[[nodiscard]] RouteMatch resolve(Layout layout, const ConnectionFacts& facts, QString location);

class Router : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the screens' context")
  Q_PROPERTY(QString location READ location NOTIFY routeChanged)
  Q_PROPERTY(QString matchedLocation READ matchedLocation NOTIFY routeChanged)
  Q_PROPERTY(QString screen READ screen NOTIFY routeChanged)
  // "session-shell", "settings-shell", a screen's own key, or "not-found".
  Q_PROPERTY(QString pageKey READ pageKey NOTIFY routeChanged)
  Q_PROPERTY(QString sessionId READ sessionId NOTIFY routeChanged)
  // The query key "workspace": null when absent, else its text (possibly empty).
  Q_PROPERTY(QVariant workspace READ workspace NOTIFY routeChanged)
  Q_PROPERTY(bool notFound READ notFound NOTIFY routeChanged)
  Q_PROPERTY(bool connected READ connected WRITE setConnected NOTIFY factsChanged)
  Q_PROPERTY(bool scopeOpen READ scopeOpen WRITE setScopeOpen NOTIFY factsChanged)
  Q_PROPERTY(bool bootstrapping READ bootstrapping WRITE setBootstrapping NOTIFY factsChanged)

public:
  explicit Router(Layout layout, QString asked = {}, QObject* parent = nullptr);

  [[nodiscard]] Layout layout() const { return layout_; }
  [[nodiscard]] const RouteMatch& current() const { return current_; }
  [[nodiscard]] QString location() const { return current_.location; }
  [[nodiscard]] QString matchedLocation() const { return current_.matchedLocation; }
  [[nodiscard]] QString screen() const { return current_.screen; }
  [[nodiscard]] QString pageKey() const { return current_.pageKey(); }
  [[nodiscard]] QString sessionId() const { return current_.sessionId.value_or(QString()); }
  [[nodiscard]] QVariant workspace() const;
  [[nodiscard]] bool notFound() const { return !current_.found(); }

  [[nodiscard]] const ConnectionFacts& facts() const { return facts_; }
  void setFacts(ConnectionFacts facts);
  [[nodiscard]] bool connected() const { return facts_.connected; }
  [[nodiscard]] bool scopeOpen() const { return facts_.scopeOpen; }
  [[nodiscard]] bool bootstrapping() const { return facts_.bootstrapping; }
  void setConnected(bool on);
  void setScopeOpen(bool on);
  void setBootstrapping(bool on);

  // Replaces the current location (desktop navigation never pushes).
  Q_INVOKABLE void go(const QString& location);

signals:
  void routeChanged();
  void factsChanged();

private:
  void apply(QString location);

  Layout layout_;
  ConnectionFacts facts_;
  RouteMatch current_;
};

} // namespace client::screens
