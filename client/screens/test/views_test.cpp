// The screens on a window under the offscreen platform against fakes of the client core: the
// connecting shell, the confirmation of outside links, leaving the settings, the connection page's
// two faces, the theme picker, and which screens' QML a start compiles.
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "client/kit/test/gui_app.h"
#include "client/screens/test/screens_fixture.h"

namespace client::screens::test {
namespace {

using kit::test::find_item;
using std::chrono::milliseconds;

TEST(ConnectingShell, AppearsAfterHalfASecondAndLeadsToTheConnectionPage) {
  Screens s;
  ASSERT_NE(s.root, nullptr) << s.h.warnings().join('\n').toStdString();
  auto* text = s.h.find("connectingText");
  ASSERT_NE(text, nullptr);
  auto* reveal = text->parentItem()->parentItem();
  EXPECT_EQ(reveal->opacity(), 0);
  s.h.clock().advance(milliseconds(500));
  s.h.settle();
  EXPECT_EQ(reveal->opacity(), 1);
  s.h.click(s.h.find("connectManually"));
  EXPECT_EQ(s.location(), "/settings/connection");
  EXPECT_NE(s.h.find("connectionSection"), nullptr);
}

TEST(LinkConfirmation, ShowsTheServerAndConnectsOnlyTheConfirmedLinkOneAtATime) {
  Screens s;
  s.connect();
  s.store.offerLink(linkTo("10.0.0.9", 4000));
  s.store.offerLink(linkTo("10.0.0.10", 4001));
  s.h.settle();
  ASSERT_NE(s.h.find("linkConfirmDialog"), nullptr) << s.h.warnings().join('\n').toStdString();
  // The card is laid out at its width, not squeezed to nothing by the popup around it.
  EXPECT_EQ(s.h.find("linkConfirmDialog")->width(), 420);
  EXPECT_GT(s.h.find("linkConfirmDialog")->height(), 100);
  EXPECT_EQ(s.h.find("linkHost")->property("text"), "10.0.0.9");
  EXPECT_EQ(s.h.find("linkPort")->property("text"), "4000");
  EXPECT_EQ(s.h.find("linkFingerprint")->property("text"), "ab12cd34\u2026ef56ab78");
  EXPECT_EQ(s.h.find("linkRelay")->property("text"), "None (direct connection)");
  EXPECT_TRUE(s.opens().isEmpty());
  s.h.click(s.h.find("linkConfirmButton"));
  s.h.settle();
  EXPECT_EQ(s.opens(), QStringList{"10.0.0.9:4000"});
  // The next link waits for the first to finish connecting.
  EXPECT_EQ(s.h.find("linkConfirmDialog"), nullptr);
  s.context->router()->go("/session/q");
  s.connection.scopes->opens.last().reply("device-token");
  s.h.settle();
  EXPECT_EQ(s.location(), "/sessions");
  ASSERT_NE(s.h.find("linkConfirmDialog"), nullptr);
  EXPECT_EQ(s.h.find("linkHost")->property("text"), "10.0.0.10");
  s.h.click(s.h.find("linkCancelButton"));
  s.h.settle();
  EXPECT_TRUE(s.store.pendingLinks().empty());
  EXPECT_EQ(s.opens(), QStringList{"10.0.0.9:4000"});
}

// The confirmation answers the keyboard: Return connects, Escape declines.
TEST(LinkConfirmation, ReturnConnectsAndEscapeDeclines) {
  Screens s;
  s.connect();
  s.store.offerLink(linkTo("10.0.0.9", 4000));
  s.h.settle();
  ASSERT_NE(s.h.find("linkConfirmDialog"), nullptr) << s.h.warnings().join('\n').toStdString();
  s.h.key(Qt::Key_Return);
  EXPECT_EQ(s.opens(), QStringList{"10.0.0.9:4000"});
  s.connection.scopes->opens.last().reply("device-token");
  s.h.settle();

  s.store.offerLink(linkTo("10.0.0.10", 4001));
  s.h.settle();
  ASSERT_NE(s.h.find("linkConfirmDialog"), nullptr);
  s.h.key(Qt::Key_Escape);
  EXPECT_EQ(s.h.find("linkConfirmDialog"), nullptr);
  EXPECT_TRUE(s.store.pendingLinks().empty());
  EXPECT_EQ(s.opens(), QStringList{"10.0.0.9:4000"});
}

// A link from outside that cannot be read takes the user to where links are entered, with its
// error in the store for that page; the connection in use stays.
TEST(LinkConfirmation, AMalformedLinkLeadsToTheConnectionScreenWithItsError) {
  struct Case {
    Layout kind;
    QSize size;
    const char* location;
  };
  for (const auto& c : {Case{Layout::desktop, {1280, 800}, "/settings/connection"},
                        Case{Layout::phone, {390, 844}, "/connect"}}) {
    SCOPED_TRACE(c.location);
    Screens s(kit::Brightness::light, c.kind, c.size);
    s.connect();
    s.context->router()->go("/sessions");
    s.h.settle();
    s.store.offerLink("varo://pair?host=10.0.0.9&port=70000&fingerprint=ab&token=t");
    s.h.settle();
    EXPECT_TRUE(s.location().startsWith(QString::fromUtf8(c.location)))
        << s.location().toStdString();
    EXPECT_EQ(s.store.errorText(), "Pairing URL contains an invalid port.");
    EXPECT_EQ(s.h.find("linkConfirmDialog"), nullptr);
    EXPECT_TRUE(s.opens().isEmpty());
    EXPECT_TRUE(s.store.connected());
    auto* error = s.h.find("connectedError");
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->property("text").toString(), "Pairing URL contains an invalid port.");
  }
}

TEST(SettingsShell, LeavingNeedsAWorkingConnection) {
  Screens s;
  s.store.setBootstrapping(false);
  s.h.settle();
  EXPECT_EQ(s.location(), "/settings/connection");
  EXPECT_FALSE(s.h.find("backToApp")->isVisible());
  s.h.key(Qt::Key_Escape);
  EXPECT_EQ(s.location(), "/settings/connection");
  s.connect();
  s.context->router()->go("/session/abc");
  s.context->router()->go("/settings/general");
  s.h.settle();
  EXPECT_TRUE(s.h.find("settingsNav-General")->property("selected").toBool());
  EXPECT_FALSE(s.h.find("settingsNav-Connection")->property("selected").toBool());
  ASSERT_TRUE(s.h.find("backToApp")->isVisible());
  s.h.key(Qt::Key_Escape);
  EXPECT_EQ(s.location(), "/session/abc");
}

TEST(ConnectionPage, ChecksTheUrlThenConnectsTrimmedAndReturns) {
  Screens s;
  s.store.setBootstrapping(false);
  s.h.settle();
  ASSERT_NE(s.h.find("disconnectedView"), nullptr) << s.h.warnings().join('\n').toStdString();
  s.h.click(s.h.find("connectButton"));
  s.h.settle();
  EXPECT_EQ(s.store.errorText(), kPairingUrlRequired);
  EXPECT_TRUE(s.h.find("connectionError")->isVisible());
  EXPECT_TRUE(s.opens().isEmpty());
  auto* input = s.h.find("textFieldInput");
  // One line, so the page keeps its layout (a line break is trimmed as well: the rule's test).
  input->setProperty("text", "  " + kUrl + "  ");
  s.h.settle();
  s.h.click(s.h.find("connectButton"));
  ASSERT_EQ(s.opens(), QStringList{"10.0.0.2:50051"});
  EXPECT_EQ(s.store.activeServerVariant().value("pairingUrl"), QVariant());
  s.h.settle();
  EXPECT_TRUE(s.store.connecting());
  EXPECT_FALSE(s.h.find("connectButton")->isEnabled());
  EXPECT_FALSE(input->isEnabled());
  s.services.setOpen(true);
  s.connection.scopes->opens.last().reply("device-token");
  s.h.settle();
  EXPECT_EQ(s.store.activeServerVariant().value("pairingUrl"), kUrl);
  EXPECT_EQ(s.location(), "/sessions");
}

// A pasted link wraps over several lines of the field, yet holds no line break: Return connects,
// on the desktop's connection page and the phone's connect page alike.
TEST(ConnectionPage, ReturnInTheUrlFieldConnects) {
  struct Case {
    Layout kind;
    QSize size;
    const char* input;
  };
  for (const auto& c : {Case{Layout::desktop, {1280, 800}, "textFieldInput"},
                        Case{Layout::phone, {390, 844}, "phoneTextInput"}}) {
    SCOPED_TRACE(c.input);
    Screens s(kit::Brightness::light, c.kind, c.size);
    s.store.setBootstrapping(false);
    s.h.settle();
    auto* input = find_item(s.h.find("pairingUrlField"), c.input);
    ASSERT_NE(input, nullptr) << s.h.warnings().join('\n').toStdString();
    input->setProperty("text", kUrl); // pasted
    s.h.click(input);
    s.h.key(Qt::Key_Return);
    EXPECT_EQ(s.opens(), QStringList{"10.0.0.2:50051"});
    EXPECT_EQ(input->property("text"), kUrl);
    // The connect ends, so nothing of it outlives the test.
    s.services.setOpen(true);
    s.connection.scopes->opens.last().reply("device-token");
    s.h.settle();
  }
}

// Connect stays under the pointer, tried as a person does it at 1280 x 720: Settings,
// Connection, Disconnect; Connect with nothing pasted shows the error line below the button; then
// a pairing link as long as a server prints one, pasted into the field (which wraps it over
// three lines), and a click where Connect was before the paste: it connects.
TEST(ConnectionPage, ConnectStaysUnderThePointerAsALinkIsPasted) {
  QTemporaryDir serverDir; // where this computer's server would be looked for: nothing starts
  ASSERT_TRUE(serverDir.isValid());
  Screens s(kit::Brightness::light, Layout::desktop, {1280, 720}, Chrome::nativeDecorations, false,
            {.applicationDir = serverDir.path(), .supported = true});
  s.connect();
  s.context->router()->go("/settings/connection");
  s.h.settle();
  ASSERT_NE(s.h.find("disconnectButton"), nullptr) << s.h.warnings().join('\n').toStdString();
  s.h.click(s.h.find("disconnectButton"));
  s.h.settle();
  ASSERT_NE(s.h.find("disconnectedView"), nullptr);
  ASSERT_TRUE(s.h.find("ownServerGroup")->isVisible());

  auto* button = s.h.find("connectButton");
  auto* field = s.h.find("pairingUrlField");
  auto* input = find_item(field, "textFieldInput");
  ASSERT_NE(input, nullptr);
  s.h.layOut();
  const auto centre = [](QQuickItem* item) {
    return item->mapToScene({item->width() / 2, item->height() / 2});
  };
  const QPointF buttonAt = centre(button);
  const QPointF fieldAt = field->mapToScene({0, 0});

  s.h.click(button);
  ASSERT_TRUE(s.h.find("connectionError")->isVisible());
  EXPECT_EQ(centre(button), buttonAt);

  QString link = QStringLiteral("varo://pair?host=192.168.178.23&port=50051&authority=varo&"
                                "fingerprint=%1&token=")
                     .arg(QString(64, 'c'));
  link += QString(251 - link.size(), 'k');
  ASSERT_EQ(link.size(), 251);
  QGuiApplication::clipboard()->setText(link);
  s.h.click(input);
  s.h.key(Qt::Key_V, nullptr, Qt::ControlModifier);
  s.h.layOut();
  ASSERT_EQ(input->property("text"), link);
  ASSERT_GE(input->property("lineCount").toInt(), 3);
  EXPECT_EQ(field->mapToScene({0, 0}), fieldAt);

  s.h.click(s.root, Qt::LeftButton, s.root->mapFromScene(buttonAt));
  ASSERT_EQ(s.opens(), QStringList{"192.168.178.23:50051"})
      << "Connect was at " << buttonAt.y() << ", is at " << centre(button).y();
  s.services.setOpen(true);
  s.connection.scopes->opens.last().reply("device-token");
  s.h.settle();
}

// This computer's server fails to start: why is told once, with its row, not under Connect too.
TEST(ConnectionPage, AFailedOwnServerStartIsShownOnce) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile cli(dir.filePath("varo-cli"));
  ASSERT_TRUE(cli.open(QIODevice::WriteOnly));
  cli.write("#!/bin/sh\necho 'address already in use' >&2\nexit 3\n");
  cli.close();
  cli.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  qunsetenv("VARO_CLI");
  Screens s(kit::Brightness::light, Layout::desktop, {1280, 800}, Chrome::nativeDecorations, false,
            {.applicationDir = dir.path()});
  s.store.setBootstrapping(false);
  s.h.settle();
  ASSERT_NE(s.h.find("startOwnServerButton"), nullptr) << s.h.warnings().join('\n').toStdString();
  s.h.click(s.h.find("startOwnServerButton"));
  QElapsedTimer waited;
  waited.start();
  while (s.sidecar.problem().isEmpty() && waited.elapsed() < 10'000) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
  s.h.settle();
  auto* problem = s.h.find("ownServerProblem");
  ASSERT_NE(problem, nullptr);
  EXPECT_TRUE(problem->isVisible());
  EXPECT_TRUE(problem->property("text").toString().contains("address already in use"));
  EXPECT_FALSE(s.h.find("connectionError")->isVisible());
  // An error of the form itself is still shown under Connect.
  s.h.click(s.h.find("connectButton"));
  EXPECT_TRUE(s.h.find("connectionError")->isVisible());
  EXPECT_EQ(s.h.find("connectionError")->property("text"), kPairingUrlRequired);
}

TEST(ConnectionPage, ConnectedShowsTheCodeDevicesAndDisconnectForAForeignServer) {
  Screens s;
  s.connect();
  s.context->router()->go("/settings/connection");
  s.h.settle();
  ASSERT_NE(s.h.find("connectedView"), nullptr) << s.h.warnings().join('\n').toStdString();
  EXPECT_TRUE(s.h.find("qrImage")->property("source").toString().startsWith("image://qr/"));
  EXPECT_FALSE(s.h.find("devicesGroup")->isVisible());
  ASSERT_EQ(s.feed->watches.size(), 1u);
  s.feed->last().onList({{"mine", true, true, 0}, {"phone", false, true, 0}});
  s.h.settle();
  EXPECT_TRUE(s.h.find("devicesGroup")->isVisible());
  EXPECT_EQ(s.h.findAll("deviceRow").size(), 1);
  ASSERT_TRUE(s.h.find("serverGroup")->isVisible());
  s.h.click(s.h.find("disconnectButton"));
  EXPECT_TRUE(s.sidecar.bundledStartDisabled());
  EXPECT_EQ(s.connection.scopes->closes, 1);
}

// A server that found no address on the local network names a placeholder as the link's host:
// the page shows no code a phone cannot use, but what works: Varo's setting for the server it
// started, the server's option for one started by hand, also where Varo reuses it (Varo's
// setting would not reach it); the devices group then points to no code either. A link with a
// host shows its code.
TEST(ConnectionPage, ALinkWithoutAHostSaysWhatToSetInsteadOfAQrCode) {
  struct Case {
    const char* name;
    bool ownServer;
    bool reused;
    QString url;
    const char* advice; // none: the code is shown
  };
  const QString placeholder =
      "varo://pair?host=%3Cset+VARO_CONNECT_HOST%3E&port=50051&authority=varo&fingerprint=ab12"
      "&token=t1";
  const Case cases[] = {
      {"own server", true, false, placeholder, "VARO_CONNECT_HOST=192.168.1.20 scripts/start"},
      {"own server reused", true, true, placeholder,
       "started separately, so Varo's own settings do not reach it. Stop that server and start it "
       "again with the address or name at which your phone reaches this computer, for "
       "example:\nvaro-cli serve --connect-host 192.168.1.20"},
      {"started by hand", false, false, placeholder, "varo-cli serve --connect-host 192.168.1.20"},
      {"with a host", true, false, kUrl, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screens s;
    s.ownServer = c.ownServer;
    s.reusedServer = c.reused;
    s.store.setBootstrapping(false);
    s.services.setOpen(true);
    // Its own machine reaches such a server on loopback.
    s.connection.scopes->holdOpens = false;
    ASSERT_TRUE(QCoro::waitFor(s.store.connect(
        *core::PairingLink::parse(QString(kUrl).replace("10.0.0.2", "127.0.0.1")), c.url)));
    s.context->router()->go("/settings/connection");
    s.h.settle();
    ASSERT_NE(s.h.find("connectedView"), nullptr) << s.h.warnings().join('\n').toStdString();
    auto* advice = s.h.find("noHostAdvice");
    auto* qr = s.h.find("qrImage");
    ASSERT_NE(advice, nullptr);
    ASSERT_NE(qr, nullptr);
    ASSERT_FALSE(s.feed->watches.empty());
    s.feed->last().onList({{"this desktop", true, true, 0}});
    s.h.settle();
    auto* noDevices = s.h.find("noDevicesText");
    ASSERT_NE(noDevices, nullptr);
    EXPECT_TRUE(noDevices->isVisible());
    const QString devicesText = noDevices->property("text").toString();
    if (c.advice == nullptr) {
      EXPECT_FALSE(advice->isVisible());
      EXPECT_TRUE(qr->isVisible());
      EXPECT_TRUE(devicesText.contains("Scan the QR code above")) << devicesText.toStdString();
      continue;
    }
    EXPECT_EQ(devicesText, "Only this computer is connected.");
    EXPECT_TRUE(advice->isVisible());
    EXPECT_GT(advice->height(), 0);
    EXPECT_FALSE(qr->isVisible()) << "a code no client accepts";
    const QString text = advice->property("text").toString();
    EXPECT_TRUE(text.contains("no code a phone could use")) << text.toStdString();
    EXPECT_TRUE(text.contains(QString::fromUtf8(c.advice))) << text.toStdString();
    EXPECT_EQ(text.contains("VARO_CONNECT_HOST="), c.ownServer && !c.reused) << text.toStdString();
  }
}

TEST(ConnectionPage, OwnServerHasNoDisconnect) {
  Screens s;
  s.ownServer = true;
  s.connect();
  s.context->router()->go("/settings/connection");
  s.h.settle();
  EXPECT_FALSE(s.h.find("serverGroup")->isVisible());
}

TEST(AddProject, AForeignServerGetsATypedPathAndARefusalIsShown) {
  Screens s;
  s.connect(); // a server on another machine
  s.context->router()->go("/sessions");
  s.h.settle();
  ASSERT_NE(s.h.find("sidebarAddProject"), nullptr) << s.h.warnings().join('\n').toStdString();
  s.h.click(s.h.find("sidebarAddProject"));
  s.h.settle();
  ASSERT_NE(s.h.find("addProjectPathDialog"), nullptr);
  find_item(s.h.find("projectPathField"), "textFieldInput")->setProperty("text", "  /srv/app ");
  s.h.click(s.h.find("projectPathAdd"));
  s.h.settle();
  ASSERT_EQ(s.services.workspaceService.adds.size(), 1U);
  EXPECT_EQ(s.services.workspaceService.adds.last().args, QStringList{"/srv/app"});
  s.services.workspaceService.adds.last().fail(9, "Not allowed in demo mode.");
  s.h.settle();
  ASSERT_NE(s.h.find("addProjectError"), nullptr);
  EXPECT_EQ(s.h.find("addProjectError")->property("text"), "Not allowed in demo mode.");
}

// The creation page, under its hero's picture: the project select adds a project from its
// footer and switches to it.
TEST(AddProject, TheCreationPagesProjectSelectAddsOneAndSwitchesToIt) {
  Screens s;
  s.services.serve({}, {project("/src/app", "app")});
  s.connect();
  s.context->router()->go("/session/new");
  s.h.settle();
  auto* form = s.wireCreationPage(QVariant());
  ASSERT_NE(form, nullptr) << s.h.warnings().join('\n').toStdString();
  auto* picture = find_item(s.h.find("creationHero"), "heroImage");
  ASSERT_NE(picture, nullptr);
  EXPECT_TRUE(picture->property("ready").toBool());
  auto* select = s.h.find("projectSelect");
  EXPECT_EQ(select->property("value"), "/src/app");
  s.h.click(find_item(select, "selectTrigger"));
  QQuickItem* footer = nullptr;
  for (auto* f : s.h.findAll("selectFooter")) {
    footer = f->isVisible() ? f : footer;
  }
  ASSERT_NE(footer, nullptr);
  // "Add project…" has the plus, as adding does everywhere in the select.
  EXPECT_EQ(footer->property("modelData").toMap().value("icon"), 0xE081);
  s.h.click(footer);
  ASSERT_NE(s.h.find("addProjectPathDialog"), nullptr);
  s.h.click(find_item(s.h.find("projectPathField"), "textFieldInput"));
  s.h.type("/srv/web");
  s.h.key(Qt::Key_Return);
  ASSERT_EQ(s.services.workspaceService.adds.size(), 1U);
  EXPECT_EQ(s.services.workspaceService.adds.last().args, QStringList{"/srv/web"});
  s.services.workspaceService.adds.last().reply(project("/srv/web", "web"));
  s.h.settle();
  EXPECT_EQ(form->projectPathVariant(), "/srv/web");
  EXPECT_EQ(select->property("value"), "/srv/web");
  EXPECT_EQ(select->property("triggerLabel"), "web");
}

// The layout choice shows the glyph of the layout chosen, a monitor for the desktop's and a
// phone for the phone's, in its trigger and beside each choice.
TEST(GeneralSection, TheLayoutChoiceShowsTheChosenLayoutsGlyph) {
  Screens s;
  s.connect();
  s.context->router()->go("/settings/general");
  s.h.settle();
  auto* select = s.h.find("layoutSelect");
  ASSERT_NE(select, nullptr) << s.h.warnings().join('\n').toStdString();
  EXPECT_EQ(select->property("icon"), 0xE1DF);
  s.h.click(find_item(select, "selectTrigger"));
  QQuickItem* phone = nullptr;
  for (auto* item : s.h.findAll("selectItem")) {
    const auto data = item->property("modelData").toMap();
    EXPECT_EQ(data.value("icon"), data.value("value") == "phone" ? 0xE1E0 : 0xE1DF);
    phone = item->isVisible() && data.value("value") == "phone" ? item : phone;
  }
  ASSERT_NE(phone, nullptr);
  s.h.click(phone);
  s.h.settle();
  EXPECT_EQ(select->property("icon"), 0xE1E0);
}

TEST(AgentsSection, ListsCardsAndAsksBeforeUninstalling) {
  Screens s;
  s.connect();
  auto& registry = s.services.registryService;
  auto withIcon = registryAgent("b", true);
  withIcon.set_icon("http://cdn.example/b.svg");
  registry.serveAgents({registryAgent("a", false), withIcon, registryAgent("c", false)});
  s.context->router()->go("/settings/agents");
  s.h.settle();
  ASSERT_NE(s.h.find("agentListPane"), nullptr) << s.h.warnings().join('\n').toStdString();
  EXPECT_GT(registry.list.calls, 0);
  // Each card shows the registry's picture of its agent, else the agent glyph.
  QStringList icons;
  for (auto* icon : s.h.findAll("agentIcon")) {
    icons << icon->property("url").toString();
  }
  EXPECT_EQ(icons, (QStringList{"", "http://cdn.example/b.svg", ""}));
  const auto actions = s.h.findAll("agentAction");
  ASSERT_EQ(actions.size(), 3);

  s.h.click(actions[1]); // installed: Uninstall
  s.h.settle();
  EXPECT_TRUE(registry.actions.empty());
  ASSERT_NE(s.h.find("uninstallConfirm"), nullptr);
  s.h.click(s.h.find("uninstallConfirm"));
  s.h.settle();
  EXPECT_EQ(registry.actions, std::vector<QString>{"uninstall b"});

  registry.actions.clear();
  s.h.click(actions[0]); // not installed: Install at once
  s.h.settle();
  EXPECT_EQ(registry.actions, std::vector<QString>{"install a"});
}

// An offline start lists nothing without any request failing: where the agents are listed and on
// the New Agent page, the server's failed registry refresh says why.
TEST(AgentsSection, AnEmptyListLeftByAFailedRefreshSaysWhy) {
  Screens s;
  s.services.registryService.fetchError =
      QStringLiteral("failed to fetch registry: Could not resolve hostname");
  s.connect();
  const QString said = QStringLiteral(
      "The server could not fetch the agent registry (failed to fetch registry: Could not "
      "resolve hostname). Check its network connection, then sync the registry.");
  s.context->router()->go("/settings/agents");
  s.h.settle();
  QQuickItem* details = nullptr;
  for (auto* item : s.h.findAll("stateDetails")) {
    details = item->isVisible() ? item : details;
  }
  ASSERT_NE(details, nullptr) << s.h.warnings().join('\n').toStdString();
  EXPECT_EQ(details->property("text").toString(), said);

  s.context->router()->go("/sessions");
  s.h.settle();
  ASSERT_NE(s.wireCreationPage(QVariant()), nullptr);
  auto* error = s.h.find("sessionCreateError");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->property("text").toString(), said);
}

// A card with a long description is as tall as it needs, and so is the rest of its row; a row of
// short cards stays short.
TEST(AgentsSection, CardsTakeTheirRowsTallestHeight) {
  Screens s;
  s.connect();
  auto& registry = s.services.registryService;
  std::vector<varo::registry::v1::Agent> agents;
  for (const char* id : {"a", "b", "c", "d", "e", "f", "g", "h", "i"}) {
    agents.push_back(registryAgent(id, false));
    agents.back().set_description("Short.");
  }
  agents[0].set_description(
      QString("Reads the whole project before it writes anything. ").repeated(6).toStdString());
  registry.serveAgents(agents);
  s.context->router()->go("/settings/agents");
  s.h.settle();
  std::map<double, QList<QQuickItem*>> rows;
  for (const auto& agent : agents) {
    auto* card = s.h.find(QString("agentCard-%1").arg(agent.id().c_str()));
    ASSERT_NE(card, nullptr) << s.h.warnings().join('\n').toStdString();
    rows[card->y()].push_back(card);
  }
  ASSERT_GE(rows.size(), 2U);
  auto* longCard = s.h.find("agentCard-a");
  auto* text = kit::test::find_item(longCard, "agentDescription");
  EXPECT_EQ(text->property("lineCount").toInt(), 2);
  EXPECT_LE(text->y() + text->height(), longCard->height() - 8);
  for (const auto& [y, cards] : rows) {
    for (auto* card : cards) {
      EXPECT_EQ(card->height(), cards.front()->height()) << card->objectName().toStdString();
      EXPECT_EQ(card->width(), longCard->width()) << card->objectName().toStdString();
    }
  }
  const double shortRow = rows.rbegin()->second.front()->height();
  EXPECT_LT(shortRow, longCard->height());
  auto* shortText = kit::test::find_item(rows.rbegin()->second.front(), "agentDescription");
  EXPECT_LE(shortText->y() + shortText->height(), shortRow - 8);
}

// Picking, from the creation page's menu, a preset whose program the server did not find names
// it under the composer; a preset that is there says nothing.
TEST(CreationPage, NamesAMissingPresetProgramWhenItIsPicked) {
  Screens s;
  s.connect();
  varo::registry::v1::TerminalPreset shell;
  shell.set_id("shell");
  shell.set_name("Shell");
  varo::registry::v1::TerminalPreset missing;
  missing.set_id("codex");
  missing.set_name("Codex");
  missing.set_command("codex");
  missing.set_program_missing(true);
  s.services.registryService.servePresets({shell, missing});
  s.services.registryService.serveAgents({registryAgent("a", true)});
  s.services.workspaceService.serveWorkspaces({project("/src/web", "web")});
  s.context->router()->go("/session/new");
  s.h.settle();
  auto* form = s.wireCreationPage(QVariant());
  ASSERT_NE(form, nullptr) << s.h.warnings().join('\n').toStdString();
  QElapsedTimer waited;
  waited.start();
  while (form->presetIdText().isEmpty() && waited.elapsed() < 10'000) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    s.h.settle();
  }
  auto* warning = s.h.find("presetWarning");
  ASSERT_NE(warning, nullptr);
  s.h.click(kit::test::find_item(s.h.find("agentSelect"), "selectSplit"));
  s.h.settle();
  auto* presets = s.h.find("presetSelect");
  ASSERT_NE(presets, nullptr);
  EXPECT_EQ(presets->property("value"), "shell");
  EXPECT_FALSE(warning->isVisible());

  s.h.click(kit::test::find_item(presets, "selectTrigger"));
  s.h.settle();
  const auto items = s.h.findAll("selectItem");
  ASSERT_EQ(items.size(), 2);
  s.h.click(items[1]);
  s.h.settle();
  EXPECT_EQ(presets->property("value"), "codex");
  EXPECT_TRUE(warning->isVisible());
  EXPECT_EQ(warning->property("text").toString(),
            "codex is not installed on " + s.store.activeServerName() + ".");
  // It warns, it does not refuse.
  EXPECT_TRUE(s.h.find("sessionCreateSend")->property("canSend").toBool());
}

// The seeded presets come first and name programs that are rarely installed: the terminal switch
// and "!" both start on the first preset whose program the server found, so "Open terminal" runs.
TEST(CreationPage, TheTerminalSwitchAndABangStartOnAProgramThatIsThere) {
  struct Case {
    const char* name;
    bool typed;        // "!" typed in the field, else the switch clicked
    const char* found; // the one installed program among the seeded ones, or none
    QString chosen;
  };
  const Case cases[] = {
      {"the switch, nothing installed", false, nullptr, "shell"},
      {"a bang, nothing installed", true, nullptr, "shell"},
      {"the switch, codex installed", false, "codex", "codex"},
      {"a bang, codex installed", true, "codex", "codex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screens s;
    s.connect();
    std::vector<varo::registry::v1::TerminalPreset> presets;
    for (const char* id : {"claude", "codex", "shell"}) {
      varo::registry::v1::TerminalPreset p;
      p.set_id(id);
      p.set_name(id);
      p.set_command(std::string(id) == "shell" ? "" : id);
      p.set_program_missing(!p.command().empty() && (c.found == nullptr || c.found != p.command()));
      presets.push_back(p);
    }
    s.services.registryService.servePresets(presets);
    s.services.registryService.serveAgents({registryAgent("a", true)});
    s.services.workspaceService.serveWorkspaces({project("/src/web", "web")});
    s.context->router()->go("/session/new");
    s.h.settle();
    auto* form = s.wireCreationPage(QVariant());
    ASSERT_NE(form, nullptr) << s.h.warnings().join('\n').toStdString();
    QElapsedTimer waited;
    waited.start();
    while (s.h.find("agentSelect")->property("value") != "a" && waited.elapsed() < 10'000) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
      s.h.settle();
    }
    if (c.typed) {
      s.h.click(kit::test::find_item(s.h.find("sessionCreateComposer"), "composerInput"));
      s.h.type("!");
    } else {
      s.h.click(kit::test::find_item(s.h.find("agentSelect"), "selectSplit"));
    }
    s.h.settle();
    auto* chosen = s.h.find("presetSelect");
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->property("value").toString().toStdString(), c.chosen.toStdString());
    EXPECT_FALSE(s.h.find("presetWarning")->isVisible());
    EXPECT_EQ(s.h.find("sessionCreateSend")->property("label"), "Open terminal");

    s.h.click(s.h.find("sessionCreateSend"));
    s.h.settle();
    ASSERT_EQ(s.services.sessionService->terminalCreates.size(), 1U);
    EXPECT_EQ(s.services.sessionService->terminalCreates.last().args.value(2).toStdString(),
              c.chosen.toStdString());
  }
}

TEST(TerminalSection, ListsPresetsAndSavesTheDialogsDraft) {
  Screens s;
  s.connect();
  varo::registry::v1::TerminalPreset p;
  p.set_id("p1");
  p.set_name("Logs");
  p.set_command("tail");
  p.add_args("-f");
  p.add_args("my log.txt");
  auto& registry = s.services.registryService;
  registry.servePresets({p});
  s.context->router()->go("/settings/terminal");
  s.h.settle();
  s.h.layOut();
  ASSERT_NE(s.h.find("presetListPane"), nullptr) << s.h.warnings().join('\n').toStdString();
  EXPECT_GT(registry.presets.calls, 0);
  ASSERT_EQ(s.h.findAll("presetCard").size(), 1);
  EXPECT_EQ(s.h.find("presetCardPreview")->property("text").toString(), "$ tail -f 'my log.txt'");
  EXPECT_FALSE(s.h.find("presetEdit")->isEnabled()); // only under the pointer

  s.h.click(s.h.find("addPresetButton"));
  s.h.settle();
  ASSERT_NE(s.h.find("presetEditDialog"), nullptr) << s.h.warnings().join('\n').toStdString();
  EXPECT_FALSE(s.h.find("presetSave")->isEnabled());
  s.h.find("presetName")->setProperty("text", " Shell ");
  s.h.find("presetArgs")->setProperty("text", "-l\n\n");
  s.h.settle();
  EXPECT_EQ(s.h.find("presetPreview")->property("text").toString(), "$ -l [input]");
  s.h.click(s.h.find("presetSave"));
  s.h.settle();
  ASSERT_EQ(registry.sent.size(), 1u);
  EXPECT_EQ(registry.sent.back().name(), "Shell");
  EXPECT_EQ(std::vector<std::string>(registry.sent.back().args().begin(),
                                     registry.sent.back().args().end()),
            std::vector<std::string>{"-l"});
  EXPECT_EQ(registry.sent.back().id(), "");
  EXPECT_TRUE(s.h.warnings().isEmpty()) << s.h.warnings().join('\n').toStdString();
}

TEST(GeneralSection, ThemeChoiceAppliesAndTheUpdateRowIsHidden) {
  Screens s;
  s.store.setBootstrapping(false);
  s.context->router()->go("/settings/general");
  s.h.settle();
  ASSERT_NE(s.h.find("generalSection"), nullptr) << s.h.warnings().join('\n').toStdString();
  EXPECT_FALSE(s.h.find("updatesGroup")->isVisible());
  s.h.click(s.h.find("themeOption-Dark"));
  s.h.settle();
  EXPECT_EQ(s.theme.mode(), ThemeMode::dark);
  EXPECT_TRUE(s.h.theme().dark());
  s.h.click(s.h.find("themeOption-Light"));
  EXPECT_FALSE(s.h.theme().dark());
  EXPECT_EQ(s.prefs->values[ThemePreference::kKey], "light");
}

// The newer version the updater found shows in the "Updates" group with its page, and goes once
// a check finds none; the updater's word after the person's own check opens in the kit's dialog,
// whose address the person can copy, and which OK closes for good.
TEST(GeneralSection, ANewerVersionAndTheUpdatersWordAreShown) {
  Screens s(kit::Brightness::light, Layout::desktop, {1280, 800}, Chrome::nativeDecorations, true);
  s.connect();
  s.context->router()->go("/settings/general");
  s.h.settle();
  ASSERT_NE(s.h.find("generalSection"), nullptr) << s.h.warnings().join('\n').toStdString();
  auto* row = s.h.find("updateAvailable");
  ASSERT_NE(row, nullptr);
  EXPECT_FALSE(row->isVisible());
  const QString page = "https://releases.example.org/varo/1.5.0";
  s.updates.onEvent(QVariantMap{{"type", "update-available"}, {"version", "1.5.0"}, {"url", page}});
  s.h.settle();
  EXPECT_TRUE(row->isVisible());
  EXPECT_GT(row->height(), 0);
  EXPECT_EQ(row->property("title").toString(), "Varo 1.5.0 is available");
  EXPECT_EQ(row->property("subtitle").toString(), page);

  s.h.click(s.h.find("checkForUpdatesButton"));
  EXPECT_EQ(s.updateCalls.last(), "checkForUpdates false");
  s.updates.inform("Varo 1.5.0 is available. No browser could open its page; open this address "
                   "yourself:",
                   page);
  s.h.settle();
  ASSERT_NE(s.h.find("updateNoticeDialog"), nullptr) << s.h.warnings().join('\n').toStdString();
  EXPECT_EQ(s.h.find("updateNoticeAddress")->property("text").toString(), page);
  s.h.click(s.h.find("updateNoticeCopy"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), page);
  s.h.click(s.h.find("updateNoticeOk"));
  s.h.settle();
  EXPECT_EQ(s.h.find("updateNoticeDialog"), nullptr);
  EXPECT_EQ(s.updates.notice(), "");

  // A word without an address has nothing to copy.
  s.updates.inform("Varo 1.5.0 is the latest version.");
  s.h.settle();
  ASSERT_NE(s.h.find("updateNoticeDialog"), nullptr);
  EXPECT_FALSE(s.h.find("updateNoticeAddress")->isVisible());
  EXPECT_FALSE(s.h.find("updateNoticeCopy")->isVisible());
  s.h.key(Qt::Key_Escape);
  s.h.settle();
  EXPECT_EQ(s.h.find("updateNoticeDialog"), nullptr);
  EXPECT_EQ(s.updates.notice(), "");

  s.updates.onEvent(QVariantMap{{"type", "update-not-available"}});
  s.h.settle();
  EXPECT_FALSE(row->isVisible());
  EXPECT_TRUE(s.h.warnings().isEmpty()) << s.h.warnings().join('\n').toStdString();
}

// The start pays for the screen it shows: the other layout, the settings and a session's panes
// compile when first shown. Each case is a step (the start, the connection, a route) and what must
// and must not have compiled by then.
TEST(StartScreens, EachScreenCompilesWhenFirstShown) {
  Screens s;
  ASSERT_NE(s.root, nullptr) << s.h.warnings().join('\n').toStdString();
  struct Case {
    const char* step;
    std::function<void()> take;
    QStringList compiled;
    QStringList notYet;
  };
  const auto go = [&s](const char* location) {
    return [&s, location] {
      s.context->router()->go(QString::fromUtf8(location));
      s.h.settle();
    };
  };
  const std::vector<Case> cases{
      {"start",
       [] {},
       {"DesktopShell.qml", "ConnectingShell.qml", "SessionSidebar.qml",
        "DesktopSessionCreatePage.qml"},
       {"DesktopSettingsShell.qml", "SessionPage.qml", "SessionChatPane.qml",
        "TerminalSessionPane.qml", "VaroSessionChatView.qml", "PhoneApp.qml"}},
      // The fakes' connection lands on the connection settings.
      {"connect",
       [&s] { s.connect(); },
       {"DesktopSettingsShell.qml"},
       {"SessionPage.qml", "VaroSessionChatView.qml", "PhoneApp.qml"}},
      {"/sessions", go("/sessions"), {}, {"SessionPage.qml", "VaroSessionChatView.qml"}},
      {"/session/s1",
       go("/session/s1"),
       {"SessionPage.qml", "SessionChatPane.qml", "VaroSessionChatView.qml"},
       {"PhoneApp.qml"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    c.take();
    for (const auto& name : c.compiled) {
      EXPECT_TRUE(s.compiled.names.contains(name)) << name.toStdString();
    }
    for (const auto& name : c.notYet) {
      EXPECT_FALSE(s.compiled.names.contains(name)) << name.toStdString();
    }
  }
  EXPECT_NE(s.h.find("sessionPage"), nullptr);
  EXPECT_TRUE(s.h.warnings().isEmpty()) << s.h.warnings().join('\n').toStdString();
}

// The page of a session loaded by file takes its session from the route, and follows it.
TEST(StartScreens, TheSessionPageFollowsTheRoute) {
  Screens s;
  s.connect();
  for (const char* id : {"s1", "s2"}) {
    s.context->router()->go(QStringLiteral("/session/") + QString::fromUtf8(id));
    s.h.settle();
    auto* page = s.h.find("sessionPage");
    ASSERT_NE(page, nullptr) << id;
    EXPECT_EQ(page->property("sessionId").toString(), id);
  }
  s.context->router()->go(QStringLiteral("/sessions"));
  s.h.settle();
  EXPECT_EQ(s.h.find("sessionPage"), nullptr);
}

// A session's history refused for its size says so in the session's view, not in grpc's words,
// with a retry that opens it; leaving a session while its history loads cancels that load.
TEST(SessionView, AHistoryRefusedForItsSizeOffersARetry) {
  struct Case {
    const char* name;
    Layout kind;
    QSize size;
  };
  for (const auto& c :
       {Case{"desktop", Layout::desktop, {1280, 800}}, Case{"phone", Layout::phone, {390, 844}}}) {
    SCOPED_TRACE(c.name);
    Screens s(kit::Brightness::light, c.kind, c.size);
    s.connect();
    const auto first = phoneSession("s1", "Long", "", "/home/me", 0);
    const auto second = phoneSession("s2", "Longer", "", "/home/me", 0);
    s.services.serve({first, second}, {});
    auto show = [&](const char* id) {
      const QString at = QStringLiteral("/session/") + QString::fromUtf8(id);
      if (c.kind == Layout::phone) {
        s.context->nav()->go(at);
      } else {
        s.context->router()->go(at);
      }
      s.h.settle();
    };
    auto& opens = *s.services.sessionService;
    show("s1");
    ASSERT_EQ(opens.opens.size(), 1U) << s.h.warnings().join('\n').toStdString();
    show("s2");
    ASSERT_EQ(opens.opens.size(), 2U);
    EXPECT_TRUE(opens.openStops.at(0).stop_requested()) << "the left session still loads";
    EXPECT_FALSE(opens.openStops.at(1).stop_requested());

    opens.opens.last().fail(8, "Buffers full");
    s.h.settle();
    auto shown = [&](const char* name) {
      QList<QQuickItem*> visible;
      for (auto* item : s.h.findAll(name)) {
        if (item->isVisible()) {
          visible << item;
        }
      }
      return visible;
    };
    ASSERT_EQ(shown("bannerMessage").size(), 1);
    EXPECT_EQ(shown("bannerMessage").first()->property("text").toString(),
              "This session's history is too large to load.");
    const auto actions = shown("bannerAction");
    ASSERT_EQ(actions.size(), 2);
    auto label = [](QQuickItem* action) {
      const QVariant text = action->property("label");
      return text.isValid() ? text.toString()
                            : action->property("modelData").toMap().value("label").toString();
    };
    EXPECT_EQ(label(actions.at(0)), "Retry");
    EXPECT_EQ(label(actions.at(1)), "Dismiss");

    s.h.click(actions.at(0));
    s.h.settle();
    ASSERT_EQ(opens.opens.size(), 3U);
    EXPECT_EQ(opens.opens.last().args.value(0), "s2");
    EXPECT_TRUE(shown("bannerMessage").isEmpty()) << "the banner stays while it loads again";
    opens.opens.last().reply(
        core::OpenedSession{.session = second, .messages = {}, .agentAttached = true});
    s.h.settle();
    EXPECT_TRUE(shown("bannerMessage").isEmpty());
    EXPECT_TRUE(s.services.sessionStates.getSession("s2")->hasSession());
  }
}

// The main window builds the layout it started with and never compiles the other one's screens.
TEST(StartScreens, TheWindowCompilesOnlyItsLayout) {
  struct Case {
    Layout kind;
    QSize size;
    QString shown;
    QString other;
  };
  for (const auto& c : {Case{Layout::desktop, {1280, 800}, "varoApp", "PhoneApp.qml"},
                        Case{Layout::phone, {390, 844}, "phoneApp", "VaroApp.qml"}}) {
    SCOPED_TRACE(c.shown.toStdString());
    Screens s(kit::Brightness::light, c.kind, c.size);
    QQmlComponent component(&s.h.engine(),
                            QUrl(QStringLiteral("qrc:/qt/qml/Varo/Screens/VaroMainWindow.qml")));
    std::unique_ptr<QObject> window(component.create());
    ASSERT_NE(window, nullptr) << component.errorString().toStdString();
    s.h.settle();
    EXPECT_NE(window->findChild<QObject*>(c.shown), nullptr);
    EXPECT_FALSE(s.compiled.names.contains(c.other));
  }
}

} // namespace
} // namespace client::screens::test
