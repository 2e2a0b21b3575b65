// The composer's rules: Enter against modifiers, key phases and input methods; when sending is
// possible; the session controls' order, icons, mode control and overflow, and their model's
// rows across rebuilds; and the thumbnail's rounded cover of a picture.
#include <QAbstractItemModelTester>
#include <QPainter>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "client/chat/composer.h"
#include "client/chat/composer_controls.h"
#include "client/chat/rounded_thumbnail.h"

namespace client::chat {
namespace {

using A = ComposerKeyAction;

TEST(ComposerKeys, EnterSendsOnlyPlainAndOnKeyDownOnce) {
  struct Case {
    const char* name;
    ComposerKey key;
    bool enabled;
    bool hasSubmit;
    A action;
  };
  const Case cases[] = {
      {"Enter", {.key = Qt::Key_Return}, true, true, A::Submit},
      {"numpad Enter",
       {.key = Qt::Key_Enter, .modifiers = Qt::KeypadModifier},
       true,
       true,
       A::Submit},
      {"Shift+Enter",
       {.key = Qt::Key_Return, .modifiers = Qt::ShiftModifier},
       true,
       true,
       A::PassThrough},
      {"Option+Enter",
       {.key = Qt::Key_Return, .modifiers = Qt::AltModifier},
       true,
       true,
       A::PassThrough},
      {"Control+Enter",
       {.key = Qt::Key_Return, .modifiers = Qt::ControlModifier},
       true,
       true,
       A::PassThrough},
      {"Command+Enter",
       {.key = Qt::Key_Return, .modifiers = Qt::MetaModifier},
       true,
       true,
       A::PassThrough},
      {"held Enter", {.key = Qt::Key_Return, .autoRepeat = true}, true, true, A::Swallow},
      {"Enter released", {.key = Qt::Key_Return, .press = false}, true, true, A::PassThrough},
      {"composing", {.key = Qt::Key_Return, .composing = true}, true, true, A::PassThrough},
      {"disabled", {.key = Qt::Key_Return}, false, true, A::PassThrough},
      {"no submit handler", {.key = Qt::Key_Return}, true, false, A::PassThrough},
      {"another key", {.key = Qt::Key_A}, true, true, A::PassThrough},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(composerKeyAction(c.key, c.enabled, c.hasSubmit), c.action) << c.name;
  }
}

TEST(ComposerKeys, CanSendNeedsTheComposerEnabledAndTextOrAnImage) {
  EXPECT_FALSE(composerCanSend(true, " \n \t", 0));
  EXPECT_TRUE(composerCanSend(true, "", 1));
  EXPECT_TRUE(composerCanSend(true, " x ", 0));
  EXPECT_FALSE(composerCanSend(false, "x", 1));
}

spb::SessionConfigOption option(const char* id, const char* name,
                                std::initializer_list<const char*> values, const char* current = "",
                                const char* category = nullptr) {
  spb::SessionConfigOption o;
  o.set_id(id);
  o.set_name(name);
  o.set_current_value(current);
  if (category) {
    o.set_category(category);
  }
  for (const char* v : values) {
    auto* choice = o.add_options();
    choice->set_value(v);
    choice->set_name(std::string("Name ") + v);
  }
  return o;
}

spb::SessionModeState modes(std::initializer_list<const char*> ids, const char* current) {
  spb::SessionModeState m;
  m.set_current_mode_id(current);
  for (const char* id : ids) {
    auto* mode = m.add_available_modes();
    mode->set_id(id);
    mode->set_name(std::string("Mode ") + id);
  }
  return m;
}

QStringList keys(const std::vector<VaroComposerControl>& controls) {
  QStringList out;
  for (const auto& c : controls) {
    out << c.key;
  }
  return out;
}

TEST(ComposerControls, OptionsSortByPriorityThenNameAndTakeTheirIcons) {
  const std::vector<spb::SessionConfigOption> options = {
      option("o1", "Reasoning effort", {"low", "high"}, "low"),
      option("o2", "Model", {"a", "b"}, "b"),
      option("o3", "Approval policy", {"ask"}, "ask"),
      option("o4", "zeta", {"x"}),
      option("o5", "Alpha", {"x"}),
      option("o6", "Empty", {}),
  };
  const auto controls = buildChatComposerControls(options, true, std::nullopt, {}, {}, {});
  EXPECT_EQ(keys(controls),
            (QStringList{"config-o3", "config-o2", "config-o1", "config-o5", "config-o4"}));
  EXPECT_EQ(controls[0].icon, composer_icons::kPermissions);
  EXPECT_EQ(controls[1].icon, composer_icons::kModel);
  EXPECT_EQ(controls[2].icon, composer_icons::kThinking);
  EXPECT_EQ(controls[3].icon, composer_icons::kSettings);
  EXPECT_EQ(controls[1].valueLabel, "Name b");
  EXPECT_EQ(controls[1].selectedValue, "b");
  // A current value no choice has shows raw, with nothing checked.
  EXPECT_EQ(controls[3].valueLabel, "");
  EXPECT_FALSE(controls[3].selectedValue.has_value());
}

TEST(ComposerControls, TheModeControlComesLastUnlessAnOptionSetsTheMode) {
  struct Case {
    const char* name;
    std::vector<spb::SessionConfigOption> options;
    std::optional<spb::SessionModeState> modes;
    bool modeControl;
  };
  const auto m = modes({"ask", "code"}, "code");
  const Case cases[] = {
      {"modes and a plain option", {option("model", "Model", {"a"})}, m, true},
      {"category Mode in any case", {option("x", "X", {"a"}, "", "MoDe")}, m, false},
      {"id session_mode", {option("session_mode", "X", {"a"})}, m, false},
      {"name Mode", {option("x", "Mode", {"a"})}, m, false},
      {"name Models is not a mode option", {option("x", "Models", {"a"})}, m, true},
      {"name Modes is not either", {option("x", "Modes", {"a"})}, m, true},
      {"no available modes", {}, modes({}, "x"), false},
      {"no modes", {}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const auto controls = buildChatComposerControls(c.options, true, c.modes, {}, {}, {});
    const bool has = !controls.empty() && controls.back().key == "config-mode";
    EXPECT_EQ(has, c.modeControl) << c.name;
    if (has) {
      EXPECT_EQ(controls.back().title, "Mode");
      EXPECT_EQ(controls.back().valueLabel, "Mode code");
      EXPECT_EQ(controls.back().icon, composer_icons::kMode);
    }
  }
}

TEST(ComposerControls, InFlightAndDisabledControlsAndTheirHandlers) {
  QStringList calls;
  auto setOption = [&](const QString& id, const QString& v) { calls << id + "=" + v; };
  auto setMode = [&](const QString& id) { calls << "mode:" + id; };
  const std::vector<spb::SessionConfigOption> options = {option("model", "Model", {"a", "b"}, "a")};
  auto controls = buildChatComposerControls(options, true, modes({"ask", "code"}, "ask"), setOption,
                                            setMode, {"model"});
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_TRUE(controls[0].loading);
  EXPECT_FALSE(controls[0].enabled);
  EXPECT_TRUE(controls[1].enabled);
  controls[0].select("b");
  controls[1].select("code");
  EXPECT_EQ(calls, (QStringList{"model=b", "mode:code"}));

  controls = buildChatComposerControls(options, false, modes({"ask"}, "ask"), {}, {}, {});
  EXPECT_FALSE(controls[0].enabled);
  EXPECT_FALSE(controls[1].enabled);
}

TEST(ComposerControls, FiveControlsOverflowOnlyBelow420) {
  struct Case {
    int count;
    double width;
    int shown;
  };
  for (const Case& c : {Case{5, 400, 3}, Case{5, 419.5, 3}, Case{5, 420, 5}, Case{5, 800, 5},
                        Case{3, 100, 3}, Case{4, 300, 3}}) {
    EXPECT_EQ(inlineControlCount(c.count, c.width), c.shown) << c.count << " in " << c.width;
  }
}

// Buttons whose labels fit keep their whole width, however unequal; only when the bar is short do
// the widest give way, sharing what the narrow ones leave.
TEST(ComposerControls, InlineButtonsShrinkOnlyAsFarAsTheBarNeeds) {
  struct Case {
    std::vector<double> wanted;
    double width;
    bool overflow;
    double cap; // the widest a button may be
  };
  const Case cases[] = {
      // Long and short labels that fit together: nobody is cut (an equal share would give 94).
      {{130, 110, 40}, 300, false, 180},
      // Exactly full: 130 + 110 + 40 and three gaps of 6.
      {{130, 110, 40}, 298, false, 180},
      // Two wide ones share what the short one leaves: (290 - 18 - 40) / 2.
      {{170, 170, 40}, 290, false, 116},
      // The one widest label gives way while the others keep theirs: 300 - 18 - 60 - 80.
      {{170, 60, 80}, 300, false, 142},
      // Behind "More controls" (28 wide) three buttons share what it leaves.
      {{170, 170, 170}, 400, true, (400 - 28 - 18) / 3.0},
      // No button grows past 180, and asking for more changes no one's share.
      {{400, 60}, 800, false, 180},
      {{400, 400}, 300, false, 144},
      // Below 40 a button could show nothing; it stays at 40 and the bar clips.
      {{120, 120, 120}, 100, false, 40},
      {{}, 300, false, 180},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(inlineButtonCap(c.wanted, c.width, c.overflow), c.cap)
        << c.wanted.size() << " buttons in " << c.width;
  }
}

// A rebuild keeps each control's row (a view's button keeps its open drop-down): a changed value
// updates its row in place, and only controls that come or go insert or remove rows.
TEST(ComposerControls, RebuildsKeepTheRowsOfControlsTheyKeep) {
  ComposerControls model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  const auto modelKeys = [&] {
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row) {
      out << model.data(model.index(row), ComposerControls::KeyRole).toString();
    }
    return out;
  };
  const auto model_ = option("model", "Model", {"a", "b"}, "a");
  const auto effort = option("effort", "Reasoning effort", {"low", "high"}, "low");
  const auto access = option("access", "Approval policy", {"ask", "auto"}, "ask");
  model.setSource({model_, effort}, modes({"ask", "code"}, "ask"), {}, {});
  ASSERT_EQ(modelKeys(), (QStringList{"config-model", "config-effort", "config-mode"}));

  struct Rows {
    int inserted, removed, moved, changed;
  };
  struct Step {
    const char* name;
    std::vector<spb::SessionConfigOption> options;
    QStringList keys;
    Rows rows;
  };
  auto effortHigh = effort;
  effortHigh.set_current_value("high");
  // A name that ranks it with the model and sorts it before.
  auto effortFirst = effort;
  effortFirst.set_name("A model effort");
  const QStringList three = {"config-model", "config-effort", "config-mode"};
  // Every step's mode is "code": the first one changes it.
  const Step steps[] = {
      {"the mode changes", {model_, effort}, three, {0, 0, 0, 1}},
      {"nothing changes", {model_, effort}, three, {0, 0, 0, 0}},
      {"an option's value changes", {model_, effortHigh}, three, {0, 0, 0, 1}},
      {"an option comes first",
       {model_, effortHigh, access},
       {"config-access", "config-model", "config-effort", "config-mode"},
       {1, 0, 0, 0}},
      {"an option goes",
       {access, effortHigh},
       {"config-access", "config-effort", "config-mode"},
       {0, 1, 0, 0}},
      {"one changes and one comes",
       {access, effortFirst, model_},
       {"config-access", "config-effort", "config-model", "config-mode"},
       {1, 0, 0, 1}},
      {"a move",
       {access, effort, model_},
       {"config-access", "config-model", "config-effort", "config-mode"},
       {0, 0, 1, 1}},
  };
  for (const Step& step : steps) {
    QPersistentModelIndex modeRow = model.index(model.rowCount() - 1);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy moved(&model, &QAbstractItemModel::rowsMoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    model.setSource(step.options, modes({"ask", "code"}, "code"), {}, {});
    EXPECT_EQ(modelKeys(), step.keys) << step.name;
    EXPECT_EQ(inserted.count(), step.rows.inserted) << step.name;
    EXPECT_EQ(removed.count(), step.rows.removed) << step.name;
    EXPECT_EQ(moved.count(), step.rows.moved) << step.name;
    EXPECT_EQ(changed.count(), step.rows.changed) << step.name;
    EXPECT_EQ(reset.count(), 0) << step.name;
    EXPECT_EQ(modeRow.data(ComposerControls::KeyRole).toString(), "config-mode") << step.name;
  }
  const QVariantMap mode =
      model.data(model.index(model.rowCount() - 1), ComposerControls::ControlRole).toMap();
  EXPECT_EQ(mode.value("valueLabel").toString(), "Mode code");
  EXPECT_EQ(mode.value("selectedValue").toString(), "code");
}

// A picture whose left half is red and right half blue, crossed by a green band over its middle
// third.
QImage halves(QSize size) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(Qt::blue);
  QPainter p(&image);
  p.fillRect(QRect(0, 0, size.width() / 2, size.height()), Qt::red);
  p.fillRect(QRect(0, size.height() / 3, size.width(), size.height() / 3), Qt::green);
  return image;
}

TEST(RoundedThumbnail, ThePictureCoversTheTileAboutItsCentreInsideRoundedCorners) {
  struct Case {
    const char* name;
    QSize source;
    // Colours at the tile's left and right edge halfway down, near its top left, and a fifth
    // down right of the middle.
    QRgb left;
    QRgb right;
    QRgb upperLeft;
    QRgb upperMiddle;
  };
  const QRgb red = qRgb(255, 0, 0);
  const QRgb green = qRgb(0, 255, 0);
  const QRgb blue = qRgb(0, 0, 255);
  // Wide: the sides are cut off, both halves stay and the band fills the middle third. Tall:
  // top and bottom are cut off, and the band is all that is left.
  const Case cases[] = {
      {"wide", {300, 100}, green, green, red, blue},
      {"tall", {100, 300}, green, green, green, green},
      {"square", {90, 90}, green, green, red, blue},
  };
  for (const Case& c : cases) {
    const QImage tile = roundedCover(halves(c.source), {60, 60}, 10);
    ASSERT_EQ(tile.size(), QSize(60, 60)) << c.name;
    EXPECT_EQ(tile.pixel(1, 30), c.left) << c.name;
    EXPECT_EQ(tile.pixel(58, 30), c.right) << c.name;
    EXPECT_EQ(tile.pixel(15, 5), c.upperLeft) << c.name;
    EXPECT_EQ(tile.pixel(45, 12), c.upperMiddle) << c.name;
    // The corners are cut round, the edges between them are not.
    for (const QPoint corner : {QPoint(0, 0), QPoint(59, 0), QPoint(0, 59), QPoint(59, 59),
                                QPoint(1, 1), QPoint(58, 58)}) {
      EXPECT_EQ(qAlpha(tile.pixel(corner)), 0) << c.name << " " << corner.x() << "," << corner.y();
    }
    for (const QPoint edge : {QPoint(30, 0), QPoint(0, 30), QPoint(59, 30), QPoint(30, 59)}) {
      EXPECT_EQ(qAlpha(tile.pixel(edge)), 255) << c.name << " " << edge.x() << "," << edge.y();
    }
  }
  EXPECT_TRUE(roundedCover(QImage(), {60, 60}, 10).isNull());
}

} // namespace
} // namespace client::chat
