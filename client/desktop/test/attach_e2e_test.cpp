// Images attached the way a person does it, in both layouts against `varo-cli serve` in demo
// mode: a click on the composer's attach button asks the application's picker (scripted here in
// place of the file dialog), two pictures show as thumbnails, a click on send sends them, and the
// server holds the prompt's two image blocks with the files' bytes while the demo agent answers.
#include <QFile>
#include <QQuickItem>
#include <QTemporaryDir>

#include "client/chat/chat_scope.h"
#include "client/core/session_list_state.h"
#include "client/desktop/test/e2e_support.h"
#include "client/kit/test/fake_core.h"

namespace client::desktop {
namespace {

class ScriptedImagePicker : public chat::ImagePicker {
public:
  std::vector<Done> asks;
  void pickImages(Done done) override { asks.push_back(std::move(done)); }
};

QQuickItem* visibleOne(QQuickWindow* window, const char* name) {
  const auto found = allIn(window, name);
  return found.size() == 1 ? found.front() : nullptr;
}

struct AttachImages : Desktop {
  enum class Layout { desktop, phone };
  void pickTwoAndSend(Layout layout) {
    auto picker = std::make_shared<ScriptedImagePicker>();
    // The desktop confirms the link it was started with; the phone takes it pasted.
    const QStringList args = layout == Layout::desktop ? QStringList{"varo", url}
                                                       : QStringList{"varo", "--layout", "phone"};
    DesktopApp app({.arguments = args, .sidecarSupported = false, .imagePicker = picker});
    ASSERT_TRUE(app.start());
    auto* window = app.window();
    ASSERT_NE(window, nullptr);
    if (layout == Layout::desktop) {
      ASSERT_EQ(pairThroughLink(app), "");
    } else {
      ASSERT_TRUE(pumpUntil([&] {
        auto* button = findIn(window, "connectButton");
        return button && button->width() > 0;
      }));
      kit::test::find_item(findIn(window, "pairingUrlField"), QStringLiteral("phoneTextInput"))
          ->setProperty("text", url);
      click(window, findIn(window, "connectButton"));
    }
    ASSERT_TRUE(pumpUntil([&] { return onTheSessions(app); }))
        << app.services().store().errorText().toStdString();

    auto created = QCoro::waitFor(app.services().sessionListObject()->createSession(
        QStringLiteral("varo-demo-agent"), {}, {}, {}));
    ASSERT_TRUE(created) << created.error().to_string();
    const QString id = QString::fromStdString(created->id());
    if (layout == Layout::desktop) {
      app.context().router()->go("/session/" + id);
    } else {
      app.context().nav()->push("/session/" + id);
    }
    ASSERT_TRUE(pumpUntil([&] {
      auto* attach = visibleOne(window, "attachButton");
      return attach != nullptr && attach->isEnabled();
    })) << "the composer's attach button is not there or not enabled";
    // The phone's page slides in: clicked once it stands still.
    ASSERT_TRUE(pumpUntil([&] {
      auto* stack = findIn(window, "phoneStack");
      return stack == nullptr || !stack->property("busy").toBool();
    }));

    click(window, visibleOne(window, "attachButton"));
    ASSERT_EQ(picker->asks.size(), 1u) << "the attach button did not ask the picker";
    QTemporaryDir dir;
    const QByteArray red = kit::test::png_of(Qt::red, 40);
    const QByteArray blue = kit::test::png_of(Qt::blue, 40);
    const std::pair<const char*, const QByteArray*> files[] = {{"red.png", &red},
                                                               {"blue.PNG", &blue}};
    QStringList paths;
    for (const auto& [name, bytes] : files) {
      QFile f(dir.filePath(QString::fromLatin1(name)));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(*bytes);
      paths << f.fileName();
    }
    picker->asks[0](paths);
    ASSERT_TRUE(pumpUntil([&] { return allIn(window, "attachmentThumbnail").size() == 2; }));
    for (auto* shown : allIn(window, "attachmentPicture")) {
      EXPECT_TRUE(shown->property("decoded").toBool());
    }

    ASSERT_TRUE(pumpUntil([&] {
      auto* send = visibleOne(window, "sendButton");
      return send != nullptr && send->property("canSend").toBool();
    }));
    click(window, visibleOne(window, "sendButton"));
    ASSERT_TRUE(pumpUntil([&] { return allIn(window, "attachmentThumbnail").isEmpty(); }))
        << "the composer kept its images: the send was not taken";

    // What the server stored of the prompt, read back on a call of its own once the agent
    // answered.
    auto service = app.services().scope()->sessionService();
    ASSERT_TRUE(service);
    std::vector<core::spb::Message> messages;
    ASSERT_TRUE(pumpUntil([&] {
      auto opened = QCoro::waitFor((*service)->openSession(id));
      if (!opened) {
        return false;
      }
      messages = opened->messages;
      return messages.size() >= 2 && messages.back().role() == core::spb::MESSAGE_ROLE_AGENT;
    })) << messages.size()
        << " messages";
    const auto& user = messages.front();
    ASSERT_EQ(user.role(), core::spb::MESSAGE_ROLE_USER);
    std::vector<std::pair<std::string, std::string>> images;
    for (const auto& part : user.parts()) {
      if (part.has_content() && part.content().has_image()) {
        images.emplace_back(part.content().image().mime_type(), part.content().image().data());
      }
    }
    const std::vector<std::pair<std::string, std::string>> sent = {
        {"image/png", red.toStdString()}, {"image/png", blue.toStdString()}};
    EXPECT_TRUE(images == sent) << images.size() << " image blocks stored";
  }
};

TEST_F(AttachImages, TwoPicturesPickedOnTheDesktopReachTheServerAsImages) {
  pickTwoAndSend(Layout::desktop);
}

TEST_F(AttachImages, TwoPicturesPickedOnThePhoneReachTheServerAsImages) {
  pickTwoAndSend(Layout::phone);
}

} // namespace
} // namespace client::desktop
