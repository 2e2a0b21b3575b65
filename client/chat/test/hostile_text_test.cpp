// Strings from a server, an agent, a terminal or a file, through every chat view that shows such
// text: each stays literal text, and a picture one names is never fetched.
#include <gtest/gtest.h>

#include "client/chat/test/harness.h"
#include "client/chat/test/terminal_call_fixture.h"
#include "client/chat/test/terminal_events.h"
#include "client/kit/test/hostile_text.h"

namespace client::chat::test {
namespace {

using kit::test::ImageListener;
using kit::test::shown_text;
using kit::test::ShownText;

// Each view takes the string in `hostile`; `open` is what a person does to see all of it.
struct HostileView {
  // Only labels failure messages, so a failing expectation says which view in the loop it came
  // from.
  const char* name;
  // Pasted as the one child of an Item that declares `hostile`, so the snippet reads that property
  // by its bare name and must be a complete object.
  const char* qml;
  // The name handed to `h.find` for a click once the string is set; null means the view shows
  // everything without one, and the click is skipped.
  const char* open = nullptr;
};

const HostileView kHostileViews[] = {
    {"tool call title and text output", R"(VaroToolCallBlock {
        width: 600
        block: ({ label: hostile, detail: hostile, statusLabel: hostile, startsOpen: true,
                  outputs: [{ type: "text", text: hostile }] })
    })"},
    {"diff line",
     R"(VaroDiffLineRow { width: 600; kind: VaroDiffKind.Added; number: 3; text: hostile })"},
    {"plan entry", R"(VaroChecklistCard {
        width: 600; title: "Plan"; progress: "0/1"; entries: [{ text: hostile, state: 0 }]
    })"},
    {"permission option", R"(VaroPermissionInline {
        width: 600
        toolCall: ({ label: "Edit" })
        buttons: [{ label: hostile, primary: true, optionId: "a" }]
    })"},
    {"error banner", R"(VaroErrorBanner { width: 600; message: hostile })"},
    {"mode option name and description", R"(VaroCompactMenuButton {
        y: 400
        control: ({ enabled: true, title: "Mode", valueLabel: hostile, selectedValue: "a",
                    options: [{ value: "a", label: hostile, description: hostile }] })
    })",
     "composerControl"},
    {"session title and meta", R"(VaroDetailHeader {
        width: 600; title: hostile; metaItems: [{ icon: 0, label: hostile }]
    })"},
    {"user message", R"(VaroMessageBlock {
        width: 600; role: "user"; copyText: hostile; parts: [{ type: "text", text: hostile, gapBefore: false, proseAfterProse: false }]
    })"},
    {"agent message", R"(VaroMessageBlock {
        width: 600; role: "agent"; copyText: hostile; parts: [{ type: "text", text: hostile, gapBefore: false, proseAfterProse: false }]
    })"},
    {"thought", R"(VaroThoughtMessageBlock { width: 600; text: hostile; expanded: true })"},
};

// GoogleTest builds a new fixture for each test, so requests heard in one test can't count against
// another.
class HostileText : public ::testing::Test {
protected:
  ImageListener listener;
};

TEST_F(HostileText, EveryViewShowsTheStringLiterallyAndFetchesNothing) {
  for (const auto& view : kHostileViews) {
    for (const QString& hostile : listener.hostile_strings()) {
      // A new harness for each pair of view and string, so nothing opened or loaded for one string
      // carries over to the next.
      QuickHarness h(kit::Brightness::light, {800, 600});
      // The property starts empty and gets its value from C++ after loading. Written into this
      // source instead, a string with quotes or newlines would be parsed as QML and not arrive as
      // data.
      const QByteArray qml = "import QtQuick\nimport Varo.Kit\nimport Varo.Chat\nItem {\n"
                             "    property string hostile: \"\"\n    " +
                             QByteArray(view.qml) + "\n}";
      // A failed ASSERT ends the whole test, as the lines below need a root; the EXPECTs further
      // down let the remaining views and strings still run.
      ASSERT_NE(h.load(qml), nullptr) << view.name << h.warnings().join('\n').toStdString();
      h.root()->setProperty("hostile", hostile);
      h.settle();
      if (view.open) {
        h.click(h.find(view.open));
        h.settle();
      }
      h.grab();
      // Searched from the window's content item, not `h.root()`, so that text shown outside the
      // loaded item, as an opened menu's can be, is counted too.
      const ShownText s = shown_text(h.window().contentItem(), hostile);
      // At least one, not an exact count: some views bind the string to several fields, such as a
      // tool call's label, detail, status and output.
      EXPECT_GE(s.literal, 1) << view.name << ": " << hostile.toStdString();
      EXPECT_TRUE(s.as_markup.isEmpty())
          << view.name << ": " << s.as_markup.join('\n').toStdString();
      // Asked last, after the view has settled and been drawn, so that a request started by either
      // step is included.
      EXPECT_EQ(listener.fetched_besides_control(h.engine(), h.window()), "") << view.name;
    }
  }
}

// Raw HTML in a reply is its literal text; a picture is a link to its address, never loaded.
TEST_F(HostileText, MarkdownShowsHtmlLiterallyAndPicturesAsLinks) {
  struct Case {
    QString markdown;
    QString shown;
    // Whether exactly one anchor to the picture's address is expected; false means none at all.
    bool link;
  };
  // The address lies under the listener's own base, so an attempt to load the picture would reach
  // the listener.
  const QString picture = listener.base() + "/x.png";
  // The `<img>` case shows the address as text yet expects no link, while a picture without alt
  // text expects the address itself as the link's text.
  const std::vector<Case> cases = {
      {"<h1>Heading</h1>\n\nafter", "<h1>Heading</h1>", false},
      {"text <img src=\"" + picture + "\"> more", "<img src=\"" + picture + "\">", false},
      {"![a chart](" + picture + ")", "a chart", true},
      {"![](" + picture + ")", picture, true},
      {"```\nif (a < b && c > d) <b>x</b>\n```", "if (a < b && c > d) <b>x</b>", false},
  };
  for (const auto& c : cases) {
    QuickHarness h(kit::Brightness::light, {800, 600});
    ASSERT_NE(h.load("import QtQuick\nimport Varo.Chat\n"
                     "VaroMarkdownView { objectName: 'markdown'; width: 600 }"),
              nullptr);
    h.root()->setProperty("text", c.markdown);
    h.settle();
    h.grab();
    EXPECT_GE(shown_text(h.root(), c.shown).literal, 1) << c.markdown.toStdString();
    // The paragraph's text is markup, so the address is escaped here to match how it stands inside
    // the attribute.
    const QString anchor = "href=\"" + picture.toHtmlEscaped() + "\"";
    int links = 0;
    // Summed over all paragraphs, so a second link to the same address anywhere in the reply fails
    // the test as well.
    for (QQuickItem* paragraph : h.findAll("markdownParagraph"))
      links += paragraph->property("text").toString().count(anchor);
    EXPECT_EQ(links, c.link ? 1 : 0) << c.markdown.toStdString();
    EXPECT_EQ(listener.fetched_besides_control(h.engine(), h.window()), "")
        << c.markdown.toStdString();
  }
}

// A signal name comes from the server as it is: the terminal block's footer shows it as text.
TEST_F(HostileText, TerminalFooterShowsTheSignalNameLiterally) {
  for (const QString& hostile : listener.hostile_strings()) {
    QuickHarness h(kit::Brightness::light, {800, 600});
    FedTerminalScope fed;
    ASSERT_NE(h.load(terminal_call_qml().toUtf8()), nullptr);
    // The view gets a pointer, so `fed` keeps ownership of the scope and has to live through the
    // pushes and checks below.
    h.root()->setProperty("scope", QVariant::fromValue(&fed.scope));
    h.settle();
    fed.stream.push(delta("done\r\n"));
    // Pushed after the output, with the first argument left empty, so the hostile signal name is
    // the only detail given of how the command ended.
    fed.stream.push(exitEvent(std::nullopt, hostile.toStdString()));
    h.settle();
    h.grab();
    const ShownText s = shown_text(h.root(), hostile);
    EXPECT_GE(s.literal, 1) << hostile.toStdString();
    EXPECT_TRUE(s.as_markup.isEmpty()) << s.as_markup.join('\n').toStdString();
    EXPECT_EQ(listener.fetched_besides_control(h.engine(), h.window()), "");
  }
}

} // namespace
} // namespace client::chat::test
