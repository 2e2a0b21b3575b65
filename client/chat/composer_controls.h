// The composer's session controls: the agent's configuration options and its mode turned into a
// short ordered list of drop-down controls (`buildChatComposerControls`), and how many of them a
// bar of a given width shows inline. `ComposerControls` offers that list to the views, fed by a
// session's state (the chat) or by plain values (the creation forms).
//
//   auto controls = buildChatComposerControls(session.config_options(), enabled, modes,
//                                             setOption, setMode, inFlightIds);
//   controls[0].select("gpt-5");       // calls setOption(id, "gpt-5")
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <QAbstractListModel>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "client/core/session_state.h"
#include "varo/session/v1/session.pb.h"

namespace client::chat {

namespace spb = varo::session::v1;

struct VaroComposerControlOption {
  QString value;
  QString label;
  std::optional<QString> description;
  friend bool operator==(const VaroComposerControlOption&,
                         const VaroComposerControlOption&) = default;
};

struct VaroComposerControl {
  QString key;
  int icon = 0;
  QString valueLabel;
  QString title;
  bool enabled = false;
  bool loading = false;
  std::optional<QString> selectedValue;
  std::vector<VaroComposerControlOption> options;
  std::function<void(const QString&)> select;
};

namespace composer_icons {
inline constexpr int kPermissions = 0xE158;
inline constexpr int kModel = 0xE0A9;
inline constexpr int kThinking = 0xE4B0;
inline constexpr int kMode = 0xE43F;
inline constexpr int kSettings = 0xE29A;
} // namespace composer_icons

inline const QString kModeControlId = QStringLiteral("mode");

// An option that sets the agent's mode: its category is "mode", or "mode" is a word of its id or
// name (words: lower-cased runs of a-z and 0-9).
[[nodiscard]] bool isModeOption(const spb::SessionConfigOption& option);

struct ControlRank {
  int priority;
  int icon;
};
// From the option's id, name and category, lower-cased: permissions first, then model,
// thinking, mode and the rest.
[[nodiscard]] ControlRank rankConfigOption(const spb::SessionConfigOption& option);

[[nodiscard]] std::vector<VaroComposerControl>
buildChatComposerControls(const std::vector<spb::SessionConfigOption>& options, bool enabled,
                          const std::optional<spb::SessionModeState>& modes,
                          std::function<void(const QString&, const QString&)> setOption,
                          std::function<void(const QString&)> setMode,
                          const std::set<QString>& inFlight);

// How many of `count` controls a desktop bar `width` wide shows inline; the rest go behind the
// "More controls" button.
[[nodiscard]] int inlineControlCount(int count, double width);

// The widest an inline button of a bar `width` wide may be, given the widths its buttons' labels
// ask for (`wanted`) and whether the "More controls" button follows them. Every button is at
// most 180 wide and followed by a 6-wide gap. When the buttons fit, each keeps the width it
// asks for; otherwise the narrow ones keep theirs and the wide ones share what is left equally,
// so no label is cut while the bar has room to spare. Never below 40, the least a button needs.
[[nodiscard]] double inlineButtonCap(const std::vector<double>& wanted, double width,
                                     bool overflow);

// The list for the views, as a model with one row per control. Fed either by `sessionState`
// (options and modes of its record, the in-flight ids, choices sent to the server) or by
// `setSource` with handlers of the owner. A rebuild updates the rows of controls it keeps in
// place (by key), so a view's button keeps its hover, its open drop-down and its spinner.
class ComposerControls : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(client::core::SessionState* sessionState READ sessionState WRITE setSessionState NOTIFY
                 sessionStateChanged)
  Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY controlsChanged)
  Q_PROPERTY(int count READ count NOTIFY controlsChanged)
  Q_PROPERTY(bool anyLoading READ anyLoading NOTIFY controlsChanged)
  Q_PROPERTY(bool anyEnabled READ anyEnabled NOTIFY controlsChanged)

public:
  // `control` is a map of key, icon, valueLabel, title, enabled, loading, selectedValue (or null)
  // and options (maps of value, label, description).
  enum Role { KeyRole = Qt::UserRole + 1, ControlRole };

  explicit ComposerControls(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
  [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
  [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

  [[nodiscard]] core::SessionState* sessionState() const { return state_; }
  void setSessionState(core::SessionState* state);
  [[nodiscard]] bool enabled() const { return enabled_; }
  void setEnabled(bool on);
  void setSource(std::vector<spb::SessionConfigOption> options,
                 std::optional<spb::SessionModeState> modes,
                 std::function<void(const QString&, const QString&)> setOption,
                 std::function<void(const QString&)> setMode);

  [[nodiscard]] const std::vector<VaroComposerControl>& controls() const { return controls_; }
  [[nodiscard]] int count() const { return static_cast<int>(controls_.size()); }
  [[nodiscard]] bool anyLoading() const;
  [[nodiscard]] bool anyEnabled() const;

  Q_INVOKABLE void choose(const QString& key, const QString& value);

signals:
  void sessionStateChanged();
  void controlsChanged();

private:
  void rebuild();
  // The rows follow `next` by key: kept controls are updated in place or moved.
  void sync(std::vector<VaroComposerControl> next);

  QPointer<core::SessionState> state_;
  std::vector<QMetaObject::Connection> stateConnections_;
  bool enabled_ = true;
  std::vector<spb::SessionConfigOption> options_;
  std::optional<spb::SessionModeState> modes_;
  std::function<void(const QString&, const QString&)> setOption_;
  std::function<void(const QString&)> setMode_;
  std::vector<VaroComposerControl> controls_;
};

} // namespace client::chat
