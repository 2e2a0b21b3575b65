// Strings a server or a link names, through the screens' views that show them: each stays literal
// text, and a picture one names is never fetched.
#include <gtest/gtest.h>

#include "client/kit/test/gui_app.h"
#include "client/kit/test/harness.h"
#include "client/kit/test/hostile_text.h"

namespace client::screens::test {
namespace {

using kit::test::ImageListener;
using kit::test::QuickHarness;
using kit::test::shown_text;
using kit::test::ShownText;

// Each view, loaded from its file, follows the string in `hostile` through `show`.
struct HostileView {
  const char* name;
  const char* file;
  const char* show;
};

const HostileView kHostileViews[] = {
    {"pairing link's host", "LinkConfirmDialog.qml",
     "item.link = Qt.binding(() => ({ host: root.hostile, port: 4000, fingerprint: root.hostile "
     "}))"},
    {"sidebar session title", "VaroSidebarContentItem.qml",
     "item.title = Qt.binding(() => root.hostile)"},
    {"sidebar workspace name", "VaroSidebarRepositoryHeader.qml",
     "item.title = Qt.binding(() => root.hostile)"},
};

TEST(HostileText, EveryViewShowsTheStringLiterallyAndFetchesNothing) {
  ImageListener listener;
  for (const auto& view : kHostileViews) {
    for (const QString& hostile : listener.hostile_strings()) {
      QuickHarness h(kit::Brightness::light, {800, 600});
      const QByteArray qml = QStringLiteral(R"(import QtQuick
Item {
    id: root
    property string hostile: ""
    Loader {
        width: 420
        source: "qrc:/qt/qml/Varo/Screens/%1"
        onLoaded: %2
    }
})")
                                 .arg(view.file, view.show)
                                 .toUtf8();
      ASSERT_NE(h.load(qml), nullptr) << view.name << h.warnings().join('\n').toStdString();
      h.root()->setProperty("hostile", hostile);
      h.settle();
      h.grab();
      const ShownText s = shown_text(h.root(), hostile);
      EXPECT_GE(s.literal, 1) << view.name << ": " << hostile.toStdString();
      EXPECT_TRUE(s.as_markup.isEmpty())
          << view.name << ": " << s.as_markup.join('\n').toStdString();
      EXPECT_EQ(listener.fetched_besides_control(h.engine(), h.window()), "") << view.name;
      EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
    }
  }
}

} // namespace
} // namespace client::screens::test
