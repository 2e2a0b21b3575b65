// A link in an agent's message, clicked on the session page: on the desktop, on the client's own
// server a folder opens in the chosen application at once and a file after the user's yes; on
// another server neither opens. The phone opens web links only.
#include <ostream>

#include <QDir>
#include <QQuickItem>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "client/chat/message_links.h"
#include "client/kit/test/gui_app.h"
#include "client/screens/test/screens_fixture.h"

namespace client::screens::test {
namespace {

namespace spb = varo::session::v1;

spb::Message agentSays(const QString& markdown) {
  spb::Message m;
  m.set_message_id("m1");
  m.set_role(spb::MESSAGE_ROLE_AGENT);
  m.add_parts()->mutable_content()->mutable_text()->set_text(markdown.toStdString());
  return m;
}

// Where in the message text `link` lies, as a person would find it: the first point of a text
// item under `from` that names it.
std::optional<std::pair<QQuickItem*, QPointF>> findLink(QQuickItem* from, const QString& link) {
  // Only a text whose markup names the link is searched point by point.
  if (from->inherits("QQuickTextEdit") && from->isVisible() &&
      from->property("text").toString().contains(link.toHtmlEscaped())) {
    for (qreal y = 1; y < from->height(); y += 3) {
      for (qreal x = 1; x < from->width(); x += 3) {
        QString at;
        QMetaObject::invokeMethod(from, "linkAt", Q_RETURN_ARG(QString, at), Q_ARG(qreal, x),
                                  Q_ARG(qreal, y));
        if (at == link) {
          return std::pair{from, QPointF(x, y)};
        }
      }
    }
  }
  for (auto* child : from->childItems()) {
    if (auto found = findLink(child, link)) {
      return found;
    }
  }
  return std::nullopt;
}

struct LinkLayout {
  const char* name;
  Layout kind;
  QSize size;
  friend void PrintTo(const LinkLayout& layout, std::ostream* os) { *os << layout.name; }
};

class MessageLinks : public ::testing::TestWithParam<LinkLayout> {};

TEST_P(MessageLinks, OpenThroughTheChosenAppOnlyOnTheOwnServer) {
  QTemporaryDir dir;
  ASSERT_TRUE(QDir(dir.path()).mkdir("src"));
  const QString folder = dir.path() + "/src";
  Screens s(kit::Brightness::light, GetParam().kind, GetParam().size);
  s.apps->installed = {{"editor.desktop", "Editor", {}}};
  s.connect();
  const auto session = phoneSession("s1", "Links", "", dir.path().toUtf8().constData(), 0);
  s.services.serve({session}, {});
  if (GetParam().kind == Layout::phone) {
    s.context->nav()->go("/session/s1");
  } else {
    s.context->router()->go("/session/s1");
  }
  s.h.settle();
  const QString markdown =
      "Read [the notes](docs/notes.md:3) or look in [the sources](file://" + folder + ").";
  s.services.loadSession(session, {agentSays(markdown)});
  s.h.settle();
  s.h.layOut();
  // The transcript takes no input until it has settled at its end.
  s.showTranscript("chatView");

  const auto click = [&](const QString& link) {
    const auto at = findLink(s.root, link);
    ASSERT_TRUE(at.has_value()) << link.toStdString() << s.h.warnings().join('\n').toStdString();
    s.h.click(at->first, Qt::LeftButton, at->second);
    s.h.settle();
  };

  s.apps->calls.clear();
  click("file://" + folder);
  EXPECT_EQ(s.apps->calls, (QStringList{"list", "open editor.desktop " + folder}));

  // A file waits for the question's answer.
  s.apps->calls.clear();
  click("docs/notes.md:3");
  auto* confirm = s.h.find("linkConfirm");
  ASSERT_NE(confirm, nullptr);
  EXPECT_TRUE(confirm->isVisible());
  EXPECT_TRUE(s.apps->calls.isEmpty());
  s.h.click(s.h.find("linkOpen"));
  s.h.settle();
  EXPECT_EQ(s.apps->calls,
            (QStringList{"list", "open editor.desktop " + dir.path() + "/docs/notes.md"}));
  EXPECT_FALSE(confirm->isVisible());

  // Another server's paths are not this machine's.
  s.apps->calls.clear();
  s.apps->serverStart = false;
  click("docs/notes.md:3");
  click("file://" + folder);
  EXPECT_FALSE(confirm->isVisible());
  EXPECT_TRUE(s.apps->calls.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Layouts, MessageLinks,
                         ::testing::Values(LinkLayout{"desktop", Layout::desktop, {1280, 800}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A path names nothing on a phone, even beside this client's own server: a tap on it does
// nothing, and a tap on a web link hands it to the platform's URL opener.
TEST(PhoneMessageLinks, OnlyWebLinksOpen) {
  QTemporaryDir dir;
  ASSERT_TRUE(QDir(dir.path()).mkdir("src"));
  const QString folder = dir.path() + "/src";
  Screens s(kit::Brightness::light, Layout::phone, {390, 844});
  s.apps->installed = {{"editor.desktop", "Editor", {}}};
  s.connect();
  const auto session = phoneSession("s1", "Links", "", dir.path().toUtf8().constData(), 0);
  s.services.serve({session}, {});
  s.context->nav()->go("/session/s1");
  s.h.settle();
  s.services.loadSession(session,
                         {agentSays("Read [the notes](docs/notes.md:3), look in [the "
                                    "sources](file://" +
                                    folder + ") or see [the site](https://example.com/x).")});
  s.h.settle();
  s.showTranscript("phoneChatView");
  auto* links = s.h.find("phoneChatView")->findChild<chat::MessageLinkOpener*>("messageLinks");
  ASSERT_NE(links, nullptr);
  QStringList browsed;
  links->openUrl = [&](const QUrl& url) { browsed << url.toString(); };

  s.apps->calls.clear();
  for (const QString& link : {"file://" + folder, QStringLiteral("docs/notes.md:3"),
                              QStringLiteral("https://example.com/x")}) {
    const auto at = findLink(s.root, link);
    ASSERT_TRUE(at.has_value()) << link.toStdString() << s.h.warnings().join('\n').toStdString();
    s.h.click(at->first, Qt::LeftButton, at->second);
    s.h.settle();
  }
  EXPECT_TRUE(s.apps->calls.isEmpty());
  EXPECT_FALSE(s.h.find("linkConfirm")->isVisible());
  EXPECT_EQ(browsed, QStringList{"https://example.com/x"});
}

} // namespace
} // namespace client::screens::test
