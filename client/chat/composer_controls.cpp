/*
 * Turns an agent's configuration options and modes into sorted drop-down controls and serves them
 * as a list model. Each change of input runs through rebuild, which builds a fresh list, and sync,
 * which merges it into the rows by key; the signal that the controls changed follows once the rows
 * are settled. A choice goes the other way: choose finds the control by key and calls its handler,
 * which passes the value to the session state or to the owner's function. When the state then
 * reports a change, rebuild runs again, so the rows show what the state holds rather than what was
 * clicked.
 */
#include "client/chat/composer_controls.h"

#include <algorithm>

#include <QVariantMap>

#include "client/core/keyed_replace.h"

namespace client::chat {
namespace {

// A missing description becomes an empty string, while a missing selection stays an invalid
// variant, so a view can tell "nothing selected" from an empty value.
QVariantMap controlMap(const VaroComposerControl& c) {
  QVariantList options;
  for (const auto& o : c.options) {
    options << QVariantMap{{QStringLiteral("value"), o.value},
                           {QStringLiteral("label"), o.label},
                           {QStringLiteral("description"), o.description.value_or(QString())}};
  }
  return {
      {QStringLiteral("key"), c.key},
      {QStringLiteral("icon"), c.icon},
      {QStringLiteral("valueLabel"), c.valueLabel},
      {QStringLiteral("title"), c.title},
      {QStringLiteral("enabled"), c.enabled},
      {QStringLiteral("loading"), c.loading},
      {QStringLiteral("selectedValue"), c.selectedValue ? QVariant(*c.selectedValue) : QVariant()},
      {QStringLiteral("options"), options}};
}

// Leaves out the key, by which the two were already matched, and the handler, since a
// std::function can't be compared with another.
bool sameLook(const VaroComposerControl& a, const VaroComposerControl& b) {
  return a.icon == b.icon && a.valueLabel == b.valueLabel && a.title == b.title &&
         a.enabled == b.enabled && a.loading == b.loading && a.selectedValue == b.selectedValue &&
         a.options == b.options;
}

// "Agent-Mode 2" gives agent, mode, 2. Any character outside a-z and 0-9 ends a word, accented
// letters included.
QStringList words(const QString& text) {
  QStringList out;
  QString current;
  for (QChar c : text.toLower()) {
    if ((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')) {
      current += c;
    } else if (!current.isEmpty()) {
      out << std::exchange(current, {});
    }
  }
  if (!current.isEmpty()) {
    out << current;
  }
  return out;
}

} // namespace

bool isModeOption(const spb::SessionConfigOption& option) {
  if (option.has_category() &&
      QString::fromStdString(option.category()).toLower() == kModeControlId) {
    return true;
  }
  // Whole words are compared so that "model" does not pass for "mode"; "mode_id" does count, as
  // the underscore splits it.
  return words(QString::fromStdString(option.id())).contains(kModeControlId) ||
         words(QString::fromStdString(option.name())).contains(kModeControlId);
}

ControlRank rankConfigOption(const spb::SessionConfigOption& option) {
  // The spaces keep the end of one field and the start of the next from forming a match together.
  const QString hint =
      (QString::fromStdString(option.id()) + u' ' + QString::fromStdString(option.name()) + u' ' +
       QString::fromStdString(option.category()))
          .toLower();
  auto any = [&](std::initializer_list<const char*> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](const char* n) { return hint.contains(QLatin1String(n)); });
  };
  // These are substring tests and the first hit wins, so their order matters: "model" contains
  // "mode" and must be tried before it, and an option named "Access mode" ranks with the
  // permissions.
  if (any({"permission", "approval", "access", "sandbox"})) {
    return {0, composer_icons::kPermissions};
  }
  if (any({"model"})) {
    return {1, composer_icons::kModel};
  }
  if (any({"thought", "thinking", "reason"})) {
    return {2, composer_icons::kThinking};
  }
  if (any({"mode"})) {
    return {3, composer_icons::kMode};
  }
  return {4, composer_icons::kSettings};
}

std::vector<VaroComposerControl>
buildChatComposerControls(const std::vector<spb::SessionConfigOption>& options, bool enabled,
                          const std::optional<spb::SessionModeState>& modes,
                          std::function<void(const QString&, const QString&)> setOption,
                          std::function<void(const QString&)> setMode,
                          const std::set<QString>& inFlight) {
  std::vector<const spb::SessionConfigOption*> kept;
  // An option without choices gives no control. It also doesn't count as a mode option below, so
  // it can't suppress the control made from the session's modes.
  for (const auto& o : options) {
    if (o.options_size() > 0) {
      kept.push_back(&o);
    }
  }
  // Options equal in rank and lower-cased name keep the order they came in, so a rebuild from the
  // same options doesn't shuffle the rows.
  std::stable_sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) {
    const int pa = rankConfigOption(*a).priority;
    const int pb = rankConfigOption(*b).priority;
    if (pa != pb) {
      return pa < pb;
    }
    return QString::fromStdString(a->name()).toLower() <
           QString::fromStdString(b->name()).toLower();
  });

  std::vector<VaroComposerControl> out;
  bool anyModeOption = false;
  for (const auto* o : kept) {
    anyModeOption = anyModeOption || isModeOption(*o);
    const QString id = QString::fromStdString(o->id());
    VaroComposerControl c;
    c.key = QStringLiteral("config-") + id;
    c.icon = rankConfigOption(*o).icon;
    c.title = QString::fromStdString(o->name());
    // The raw value stands in as the label until a choice with that value supplies its name; if
    // none does, the selection stays empty.
    c.valueLabel = QString::fromStdString(o->current_value());
    for (const auto& choice : o->options()) {
      c.options.push_back(
          {QString::fromStdString(choice.value()), QString::fromStdString(choice.name()),
           choice.has_description() ? std::optional(QString::fromStdString(choice.description()))
                                    : std::nullopt});
      // Of several choices with the current value, the first gives the label.
      if (choice.value() == o->current_value() && !c.selectedValue) {
        c.selectedValue = QString::fromStdString(choice.value());
        c.valueLabel = QString::fromStdString(choice.name());
      }
    }
    c.loading = inFlight.contains(id);
    c.enabled = enabled && !c.loading;
    // Holds its own copies of the id and the function, as the control outlives the arguments of
    // this call.
    c.select = [setOption, id](const QString& value) {
      if (setOption) {
        setOption(id, value);
      }
    };
    out.push_back(std::move(c));
  }

  // The session's modes get a control of their own just when no kept option sets the mode. This
  // also keeps keys apart: an option with the id "mode" would have the key "config-mode" too, but
  // it counts as a mode option and so rules this control out.
  if (modes && modes->available_modes_size() > 0 && !anyModeOption) {
    VaroComposerControl c;
    c.key = QStringLiteral("config-mode");
    c.icon = composer_icons::kMode;
    c.title = QStringLiteral("Mode");
    c.valueLabel = QString::fromStdString(modes->current_mode_id());
    c.selectedValue = QString::fromStdString(modes->current_mode_id());
    // The selection is already filled in here, even if no listed mode has that id, so a separate
    // flag marks the first match.
    bool named = false;
    for (const auto& m : modes->available_modes()) {
      c.options.push_back({QString::fromStdString(m.id()), QString::fromStdString(m.name()),
                           m.has_description()
                               ? std::optional(QString::fromStdString(m.description()))
                               : std::nullopt});
      if (!named && m.id() == modes->current_mode_id()) {
        c.valueLabel = QString::fromStdString(m.name());
        named = true;
      }
    }
    // A mode change in flight is looked up under the fixed id "mode", in the same set as the
    // option ids.
    c.loading = inFlight.contains(kModeControlId);
    c.enabled = enabled && !c.loading;
    c.select = [setMode](const QString& modeId) {
      if (setMode) {
        setMode(modeId);
      }
    };
    out.push_back(std::move(c));
  }
  return out;
}

// Five controls show as 3 at a width of 419 and as 5 at 420; up to three are shown at any width.
int inlineControlCount(int count, double width) {
  return count > 3 && width < 420 ? 3 : count;
}

// For buttons asking 50, 100 and 300 in a bar 300 wide without overflow, the asks become 50, 100,
// 180 and the room 300 - 18 = 282. 50 is under its share of 94, leaving 232; 100 is under 116,
// leaving 132; 180 exceeds 132, so the cap is 132 and the three fill the room exactly. With no
// buttons the result is 180.
double inlineButtonCap(const std::vector<double>& wanted, double width, bool overflow) {
  constexpr double kWidest = 180;
  constexpr double kNarrowest = 40;
  constexpr double kGap = 6;
  constexpr double kOverflowButton = 28;
  std::vector<double> asks;
  asks.reserve(wanted.size());
  for (const double w : wanted) {
    asks.push_back(std::clamp(w, 0.0, kWidest));
  }
  std::ranges::sort(asks);
  double room = width - (overflow ? kOverflowButton : 0) - kGap * static_cast<double>(asks.size());
  // Narrowest first: a button that asks for less than an equal share of what is left keeps its
  // width, and hands the rest on to the wider ones.
  for (std::size_t i = 0; i < asks.size(); ++i) {
    const double share = room / static_cast<double>(asks.size() - i);
    // The asks are sorted, so all the remaining ones exceed this share as well and one cap serves
    // them. In a very narrow bar the share can be negative, and the floor of 40 applies.
    if (asks[i] > share) {
      return std::max(kNarrowest, share);
    }
    room -= asks[i];
  }
  return kWidest;
}

void ComposerControls::setSessionState(core::SessionState* state) {
  if (state_ == state) {
    return;
  }
  // Without this the previous state's signals would go on rebuilding the list.
  for (const auto& c : stateConnections_) {
    disconnect(c);
  }
  stateConnections_.clear();
  state_ = state;
  if (state) {
    stateConnections_.push_back(
        connect(state, &core::SessionState::sessionChanged, this, &ComposerControls::rebuild));
    stateConnections_.push_back(connect(state, &core::SessionState::configUpdatingChanged, this,
                                        &ComposerControls::rebuild));
    // Copies of these handlers sit in every control built from them and may be called after the
    // state is destroyed; the guarded pointer makes such a call do nothing.
    QPointer<core::SessionState> s(state);
    setOption_ = [s](const QString& id, const QString& value) {
      if (s) {
        s->requestSetConfigOption(id, value);
      }
    };
    setMode_ = [s](const QString& id) {
      if (s) {
        s->requestSetMode(id);
      }
    };
  }
  emit sessionStateChanged();
  rebuild();
}

// The property's change signal is the one rebuild emits, so none is sent here.
void ComposerControls::setEnabled(bool on) {
  if (enabled_ != on) {
    enabled_ = on;
    rebuild();
  }
}

// The options and modes given here show while no session state is set; with one, rebuild replaces
// them from its record.
void ComposerControls::setSource(std::vector<spb::SessionConfigOption> options,
                                 std::optional<spb::SessionModeState> modes,
                                 std::function<void(const QString&, const QString&)> setOption,
                                 std::function<void(const QString&)> setMode) {
  options_ = std::move(options);
  modes_ = std::move(modes);
  setOption_ = std::move(setOption);
  setMode_ = std::move(setMode);
  rebuild();
}

void ComposerControls::rebuild() {
  std::set<QString> inFlight;
  if (state_) {
    // Cleared before the record is read, so a state that has no session yet gives an empty list
    // instead of the earlier controls.
    options_.clear();
    modes_.reset();
    if (const auto& session = state_->session()) {
      options_.assign(session->config_options().begin(), session->config_options().end());
      if (session->has_modes()) {
        modes_ = session->modes();
      }
    }
    inFlight = state_->configUpdating();
  }
  sync(buildChatComposerControls(options_, enabled_, modes_, setOption_, setMode_, inFlight));
  emit controlsChanged();
}

int ComposerControls::rowCount(const QModelIndex& parent) const {
  // A flat list: a valid parent is a row, and rows have no children.
  return parent.isValid() ? 0 : count();
}

QVariant ComposerControls::data(const QModelIndex& index, int role) const {
  // Rejects indexes of another model or past the end, which makes the unchecked subscript below
  // valid.
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
    return {};
  }
  const auto& c = controls_[static_cast<std::size_t>(index.row())];
  switch (role) {
  case KeyRole:
    return c.key;
  case ControlRole:
    return controlMap(c);
  default:
    return {};
  }
}

QHash<int, QByteArray> ComposerControls::roleNames() const {
  return {{KeyRole, "key"}, {ControlRole, "control"}};
}

// Each step changes the vector between the matching begin and end calls, so views see row numbers
// that agree with it throughout. A control whose look is unchanged causes no signal at all.
void ComposerControls::sync(std::vector<VaroComposerControl> next) {
  core::replaceByKey(
      controls_, std::move(next), [](const VaroComposerControl& c) { return c.key; },
      core::KeyedRowSteps<VaroComposerControl>{
          .remove =
              [this](int first, int last) {
                beginRemoveRows({}, first, last);
                // The last row is included in the range, while erase stops before its end, hence
                // the + 1.
                controls_.erase(controls_.begin() + first, controls_.begin() + last + 1);
                endRemoveRows();
              },
          .insert =
              [this](int at, VaroComposerControl c) {
                beginInsertRows({}, at, at);
                controls_.insert(controls_.begin() + at, std::move(c));
                endInsertRows();
              },
          .move =
              [this](int from, int to) {
                // Qt wants the row to insert before, counted while the moved row is still in
                // place: from 1 to 3 is passed as 4, from 3 to 1 as 1.
                beginMoveRows({}, from, from, {}, to > from ? to + 1 : to);
                core::moveOne(controls_, from, to);
                endMoveRows();
              },
          .set =
              [this](int at, VaroComposerControl c) {
                auto& kept = controls_[static_cast<std::size_t>(at)];
                // Has to be compared before the new control overwrites the old one.
                const bool changed = !sameLook(kept, c);
                // The handler is new on every build even when the look is not.
                kept = std::move(c);
                if (changed) {
                  emit dataChanged(index(at), index(at));
                }
              },
      });
}

bool ComposerControls::anyLoading() const {
  return std::any_of(controls_.begin(), controls_.end(), [](const auto& c) { return c.loading; });
}

bool ComposerControls::anyEnabled() const {
  return std::any_of(controls_.begin(), controls_.end(), [](const auto& c) { return c.enabled; });
}

// An unknown key or a disabled control is ignored. A control whose change is in flight is disabled
// too, so a second choice is dropped until the first is settled.
void ComposerControls::choose(const QString& key, const QString& value) {
  for (const auto& c : controls_) {
    if (c.key == key && c.enabled) {
      // The handler may rebuild the list; call a copy.
      auto select = c.select;
      select(value);
      // Going on with the loop would step through a vector the handler may have changed.
      return;
    }
  }
}

} // namespace client::chat
#include "moc_composer_controls.cpp"
