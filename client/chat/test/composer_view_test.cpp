// The composer on a window against a chat scope on a scripted session: Enter and Shift+Enter in
// the field, the send button's states, removing a thumbnail, the thumbnails' rounded pictures, the
// input's hints and the controls bar's overflow.
#include <QTest>
#include <gtest/gtest.h>

#include "client/chat/test/chat_fixture.h"
#include "client/chat/test/harness.h"
#include "client/kit/phone/phone.h"
#include "client/kit/test/gui_app.h"

namespace client::chat::test {
namespace {

void type(QWindow* window, const char* text) {
  for (const char* c = text; *c != 0; ++c) {
    QTest::keyClick(window, *c);
  }
}

const QByteArray kComposer = R"(
import QtQuick
import Varo.Kit
import Varo.Chat
Item {
    ChatComposer { objectName: "composer"; width: 640; y: 300; scope: chat }
})";

TEST(ComposerView, EnterSendsAndShiftEnterAddsANewline) {
  ChatFixture f;
  QuickHarness h;
  h.expose("chat", &f.scope);
  ASSERT_TRUE(h.load(kComposer)) << h.warnings().join('\n').toStdString();
  auto* input = h.find("composerInput");
  ASSERT_NE(input, nullptr);
  const int hints = input->property("inputMethodHints").toInt();
  EXPECT_TRUE(hints & Qt::ImhNoPredictiveText) << "no smart quotes or dashes";
  input->forceActiveFocus();
  type(&h.window(), "ab");
  QTest::keyClick(&h.window(), Qt::Key_Return, Qt::ShiftModifier);
  type(&h.window(), "c");
  h.settle();
  EXPECT_EQ(f.scope.text(), "ab\nc");
  EXPECT_TRUE(f.fake->sends.empty());
  QTest::keyClick(&h.window(), Qt::Key_Return);
  h.settle();
  ASSERT_EQ(f.fake->sentPrompts.size(), 1u);
  EXPECT_EQ(f.fake->sentPrompts[0].at(0).text().text(), "ab\nc");
  EXPECT_EQ(input->property("text").toString(), "");
}

// A draft set before the page is laid out shows whole, from its first line: the field once kept
// a height measured before its font applied and cut the text off at half a line.
TEST(ComposerView, ADraftSetBeforeLayoutShowsFromItsFirstLine) {
  for (const char* draft : {"Refactor the parser so that it streams", "one\ntwo\nthree"}) {
    ChatFixture f;
    f.scope.setText(QString::fromUtf8(draft));
    QuickHarness h;
    h.expose("chat", &f.scope);
    // The width comes from the page, as in the app: the field is laid out at no width first.
    ASSERT_TRUE(h.load(R"(
import QtQuick
import Varo.Kit
import Varo.Chat
VaroPage {
    VaroComposerShell {
        anchors.bottom: parent.bottom
        width: parent.width
        ChatComposer { width: parent.width; scope: chat }
    }
})")) << h.warnings().join('\n').toStdString();
    auto* input = h.find("composerInput");
    ASSERT_NE(input, nullptr);
    h.settle();
    auto* scroll = h.find("composerScroll");
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(scroll->property("contentY").toReal(), 0.0) << draft;
    const qreal textHeight = input->property("contentHeight").toReal() +
                             input->property("topPadding").toReal() +
                             input->property("bottomPadding").toReal();
    EXPECT_GE(input->property("height").toReal(), textHeight) << draft;
    EXPECT_GE(scroll->property("contentHeight").toReal(), textHeight) << draft;
  }
}

TEST(ComposerView, TheSendButtonFollowsTextAndImagesAndAThumbnailRemovesItsOwnImage) {
  ChatFixture f;
  QuickHarness h;
  h.expose("chat", &f.scope);
  ASSERT_TRUE(h.load(kComposer));
  auto* send = h.find("sendButton");
  EXPECT_FALSE(send->property("active").toBool());
  f.scope.setText(" \n ");
  h.settle();
  EXPECT_FALSE(send->property("active").toBool());
  EXPECT_EQ(h.find("attachmentStrip")->height(), 0);

  f.attach({pictureAttachment("one.png", Qt::red), pictureAttachment("two.png", Qt::blue)});
  h.settle();
  EXPECT_TRUE(send->property("active").toBool());
  const auto removes = h.findAll("attachmentRemove");
  ASSERT_EQ(removes.size(), 2);
  h.click(removes[0]);
  ASSERT_EQ(f.scope.attachmentCount(), 1);
  EXPECT_EQ(f.scope.attachments()[0]->fileName, "two.png");
}

// The picture fills its tile but not the tile's rounded corners, and bytes that are no picture
// show the missing-image icon instead.
TEST(ComposerView, ThumbnailsAreRoundedAndAnUndecodablePictureShowsTheMissingIcon) {
  ChatFixture f;
  QuickHarness h;
  h.expose("chat", &f.scope);
  ASSERT_TRUE(h.load(kComposer)) << h.warnings().join('\n').toStdString();
  f.attach({pictureAttachment("red.png", Qt::red), {"broken.png", "image/png", "not a picture"}});
  h.settle();
  const auto tiles = h.findAll("attachmentThumbnail");
  const auto missing = h.findAll("attachmentMissingImage");
  ASSERT_EQ(tiles.size(), 2);
  ASSERT_EQ(missing.size(), 2);
  EXPECT_FALSE(missing[0]->isVisible());
  EXPECT_TRUE(missing[1]->isVisible());
  const QImage frame = h.grab();
  const QPoint origin = tiles[0]->mapToScene(QPointF(0, 0)).toPoint();
  const auto at = [&](int x, int y) { return QColor(frame.pixel(origin + QPoint(x, y))); };
  EXPECT_EQ(at(1, 28), QColor(Qt::red)) << "the picture reaches the tile's edge";
  for (const QPoint corner : {QPoint(0, 0), QPoint(55, 55), QPoint(0, 55)}) {
    EXPECT_NE(at(corner.x(), corner.y()), QColor(Qt::red))
        << "the picture shows in the corner at " << corner.x() << "," << corner.y();
  }
}

// The attach button shows a picture, not the box that starts a new agent.
TEST(ComposerView, TheAttachButtonShowsAPicture) {
  ChatFixture f;
  QuickHarness h;
  h.expose("chat", &f.scope);
  ASSERT_TRUE(h.load(kComposer)) << h.warnings().join('\n').toStdString();
  auto* icon = kit::test::find_item(h.find("attachButton"), "attachIcon");
  ASSERT_NE(icon, nullptr);
  const QString attach = icon->property("text").toString();
  EXPECT_NE(attach, h.theme().glyph(0xE172)); // New Agent
  EXPECT_NE(attach, h.theme().glyph(0xE13D)); // New Agent in a project
  EXPECT_NE(attach, h.theme().glyph(0)) << "a code point the icon table does not know";
}

TEST(ComposerView, FiveControlsInANarrowBarShowThreeAndMore) {
  ChatFixture f(4); // four options and the mode control
  QuickHarness h;
  h.expose("chat", &f.scope);
  ASSERT_TRUE(h.load(R"(
import QtQuick
import Varo.Kit
import Varo.Chat
Item {
    ComposerControls { id: source; sessionState: chat.sessionState }
    ComposerControlsBar { objectName: "narrow"; width: 400; source: source }
    ComposerControlsBar { objectName: "wide"; y: 40; width: 420; source: source }
})"));
  auto count = [&](const char* bar) {
    int n = 0;
    for (auto* c : h.findAll("composerControl")) {
      n += c->parentItem()->parentItem()->objectName() == QLatin1String(bar) && c->isVisible();
    }
    return n;
  };
  EXPECT_EQ(count("narrow"), 3);
  EXPECT_EQ(count("wide"), 5);
  const auto more = h.findAll("moreComposerControls");
  ASSERT_EQ(more.size(), 2);
  EXPECT_TRUE(more[0]->isVisible());
  EXPECT_FALSE(more[1]->isVisible());
  // The first control is the approval policy, whatever the session's order.
  auto* first = h.findAll("composerControlLabel").at(0);
  EXPECT_EQ(first->property("text").toString(), "Ask every time");
}

// Labels of unequal lengths in a bar that holds them all are shown whole ("Ask every time" and
// "Large model" beside the short mode name), and the buttons end inside the bar. In a bar too
// short for them the short label still shows whole and only the long ones are cut.
TEST(ComposerView, ControlLabelsThatFitAreNotCut) {
  ChatFixture f(2); // the model, the approval policy and the mode control
  QuickHarness h;
  h.expose("chat", &f.scope);
  ASSERT_TRUE(h.load(R"(
import QtQuick
import Varo.Kit
import Varo.Chat
Item {
    ComposerControls { id: source; sessionState: chat.sessionState }
    ComposerControlsBar { objectName: "bar"; x: 20; y: 300; width: 800; source: source }
})"));
  auto* bar = h.find("bar");
  QList<QQuickItem*> buttons; // the overflow panel has its own
  for (auto* b : h.findAll("composerControl")) {
    if (b->parentItem()->parentItem() == bar)
      buttons << b;
  }
  ASSERT_EQ(buttons.size(), 3);
  double wanted = 0;
  QQuickItem* shortest = buttons[0];
  for (auto* b : buttons) {
    wanted += b->implicitWidth() + 6;
    if (b->implicitWidth() < shortest->implicitWidth())
      shortest = b;
  }
  const auto label = [](QQuickItem* button) {
    return kit::test::find_item(button, "composerControlLabel");
  };
  const auto right = [&] {
    double end = 0;
    for (auto* b : buttons)
      end = std::max(end, b->mapToItem(bar, {b->width(), 0}).x());
    return end;
  };

  bar->setWidth(wanted);
  h.settle();
  for (auto* b : buttons) {
    EXPECT_FALSE(label(b)->property("truncated").toBool())
        << label(b)->property("text").toString().toStdString() << " cut in a bar that holds it";
    EXPECT_EQ(b->width(), b->implicitWidth());
  }
  EXPECT_LE(right(), bar->width());

  bar->setWidth(wanted - 40);
  h.settle();
  EXPECT_FALSE(label(shortest)->property("truncated").toBool());
  EXPECT_EQ(shortest->width(), shortest->implicitWidth());
  int cut = 0;
  for (auto* b : buttons)
    cut += label(b)->property("truncated").toBool();
  EXPECT_GE(cut, 1);
  EXPECT_LE(right(), bar->width());
}

// A mode change arriving from the server rebuilds the controls while the person has the mode's
// drop-down open: it stays open, on the same button, and shows the new choice.
TEST(ComposerView, AnOpenDropDownStaysOpenWhenTheControlsAreRebuilt) {
  ChatFixture f;
  QuickHarness h;
  h.expose("chat", &f.scope);
  ASSERT_TRUE(h.load(kComposer)) << h.warnings().join('\n').toStdString();
  const auto modeButton = [&]() -> QQuickItem* {
    for (auto* b : h.findAll("composerControl")) {
      if (b->isVisible() && b->property("control").toMap().value("key") == "config-mode") {
        return b;
      }
    }
    return nullptr;
  };
  QQuickItem* button = modeButton();
  ASSERT_NE(button, nullptr);
  h.click(button);
  h.settle();
  ASSERT_TRUE(button->property("open").toBool());
  ASSERT_EQ(f.fake->subscribes.size(), 1u);

  spb::SessionEvent event;
  event.set_seq(1);
  event.mutable_current_mode_update()->set_mode_id("ask");
  f.fake->subscribes.back().stream.push(event);
  h.settle();
  ASSERT_EQ(f.scope.sessionState()->session()->modes().current_mode_id(), "ask");
  EXPECT_EQ(modeButton(), button) << "the button was made anew";
  EXPECT_TRUE(button->property("open").toBool());
  EXPECT_EQ(button->property("control").toMap().value("valueLabel").toString(), "Ask");
  // The open list marks the new choice.
  int checked = 0;
  for (auto* option : h.findAll("composerControlOption")) {
    checked += option->property("selected").toBool();
    if (option->property("selected").toBool()) {
      EXPECT_EQ(option->property("modelData").toMap().value("value").toString(), "ask");
    }
  }
  EXPECT_EQ(checked, 1);
}

const QByteArray kPhoneComposer = R"(
import QtQuick
import Varo.Kit
import Varo.Chat
Item {
    MobileChatComposer { objectName: "composer"; width: 390; y: 700; scope: chat }
})";

QQuickItem* tileTitled(QuickHarness& h, const char* name, const QString& title) {
  for (auto* tile : h.findAll(QString::fromLatin1(name))) {
    if (tile->isVisible() && tile->property("title").toString() == title) {
      return tile;
    }
  }
  return nullptr;
}

// The phone's "Session settings" pill lists the controls in a sheet; a control's sheet lists its
// choices, its back button returns to the list, and only a choice changes the session.
TEST(ComposerView, ThePhonePillPicksAChoiceThroughTwoSheets) {
  ChatFixture f(2);
  QuickHarness h(kit::Brightness::light, {390, 844});
  kit::phone::register_phone_kit(h.engine());
  h.expose("chat", &f.scope);
  ASSERT_TRUE(h.load(kPhoneComposer)) << h.warnings().join('\n').toStdString();
  auto* pill = h.find("sessionSettings");
  ASSERT_NE(pill, nullptr);
  EXPECT_TRUE(pill->isEnabled());
  EXPECT_TRUE(h.findAll("composerControl").isEmpty()) << "no desktop drop-downs on the phone";

  h.click(pill);
  h.settle();
  // Approval policy, Model, then the mode, each with its value.
  QStringList listed;
  for (auto* tile : h.findAll("sessionControlTile")) {
    listed << tile->property("title").toString();
  }
  EXPECT_EQ(listed, (QStringList{"Approval policy", "Model", "Mode"}));
  QStringList values;
  for (auto* value : h.findAll("sessionControlValue")) {
    values << value->property("text").toString();
  }
  EXPECT_EQ(values, (QStringList{"Ask every time", "Large model", "Code"}));

  const auto open = [&](const char* control) {
    auto* tile = tileTitled(h, "sessionControlTile", QString::fromLatin1(control));
    if (tile != nullptr) {
      h.click(tile);
      h.settle();
    }
    return tile != nullptr;
  };
  ASSERT_TRUE(open("Mode"));
  EXPECT_TRUE(h.findAll("sessionControlTile").isEmpty()) << "the list sheet closed";
  ASSERT_NE(tileTitled(h, "sessionControlChoice", "Ask"), nullptr);
  ASSERT_NE(h.find("sessionControlBack"), nullptr);
  h.click(h.find("sessionControlBack"));
  h.settle();
  ASSERT_EQ(h.findAll("sessionControlTile").size(), 3) << "back to the list";

  ASSERT_TRUE(open("Mode"));
  auto* ask = tileTitled(h, "sessionControlChoice", "Ask");
  ASSERT_NE(ask, nullptr);
  EXPECT_TRUE(f.fake->modes.calls.empty());
  h.click(ask);
  h.settle();
  ASSERT_EQ(f.fake->modes.calls.size(), 1u);
  EXPECT_EQ(f.fake->modes.calls[0].args, (QStringList{"s1", "ask"}));
  EXPECT_TRUE(h.findAll("sessionControlChoice").isEmpty());
  // The change is in flight until the server answers: the pill turns its spinner.
  auto* spinner = h.find("sessionSettingsSpinner");
  ASSERT_NE(spinner, nullptr);
  EXPECT_TRUE(spinner->isVisible());
  spb::SessionModeState answered;
  answered.set_current_mode_id("ask");
  f.fake->modes.calls[0].reply(answered);
  h.settle();
  EXPECT_FALSE(spinner->isVisible());

  // Dismissing either sheet changes nothing.
  h.click(pill);
  h.settle();
  h.key(Qt::Key_Escape);
  h.settle();
  EXPECT_TRUE(h.findAll("sessionControlTile").isEmpty());
  h.click(pill);
  h.settle();
  ASSERT_TRUE(open("Model"));
  h.key(Qt::Key_Escape);
  h.settle();
  EXPECT_TRUE(h.findAll("sessionControlChoice").isEmpty());
  EXPECT_EQ(f.fake->modes.calls.size(), 1u);
  EXPECT_TRUE(f.fake->configs.calls.empty());

  // While a turn runs no control can be used: the pill takes no tap.
  f.scope.setText("go");
  f.scope.requestSend();
  h.settle();
  ASSERT_FALSE(f.scope.composerEnabled());
  EXPECT_FALSE(pill->isEnabled());
  h.click(pill);
  h.settle();
  EXPECT_TRUE(h.findAll("sessionControlTile").isEmpty());
}

// While a turn runs the field takes no input, and shows it: its text is drawn differently than
// when the same text can be edited, so keys that do nothing are not a surprise.
TEST(ComposerView, WhileATurnRunsTheFieldLooksReadOnly) {
  ChatFixture f;
  QuickHarness h;
  h.expose("chat", &f.scope);
  ASSERT_TRUE(h.load(kComposer)) << h.warnings().join('\n').toStdString();
  auto* input = h.find("composerInput");
  ASSERT_NE(input, nullptr);
  const auto field = [&] {
    h.settle();
    return h.grab().copy(
        input->mapRectToScene(QRectF(0, 0, input->width(), input->height())).toAlignedRect());
  };
  f.scope.setText("a draft");
  const QImage editable = field();
  f.scope.requestSend();
  h.settle();
  ASSERT_EQ(f.fake->sends.size(), 1u);
  ASSERT_FALSE(f.scope.composerEnabled());
  f.scope.setText("a draft");
  const QImage running = field();
  EXPECT_FALSE(input->isEnabled());
  EXPECT_TRUE(running != editable) << "the field looks the same while it takes no input";
  spb::PromptEvent done;
  done.mutable_prompt_done();
  f.fake->sends[0].stream.push(done);
  f.fake->sends[0].stream.end();
  h.settle();
  ASSERT_TRUE(f.scope.composerEnabled());
  EXPECT_TRUE(field() == editable);
}

} // namespace
} // namespace client::chat::test
