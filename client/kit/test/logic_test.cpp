// Remote icon addresses, tinting and the hero's grey, the pointer tooltip controller's timing and
// the open-in-app button's logic against the fake external-apps service.
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "client/kit/open_in_app.h"
#include "client/kit/remote_icons.h"
#include "client/kit/test/fake_core.h"
#include "client/kit/test/gui_app.h"
#include "client/kit/tooltip_controller.h"

namespace client::kit {
namespace {

using std::chrono::milliseconds;

TEST(RemoteIcon, OnlyAbsoluteHttpsAddressesWithAHostAreLoaded) {
  struct Case {
    const char* text;
    const char* url; // nullptr: refused
  };
  for (const auto& c : {
           Case{"  https://cdn.example.org/agent.svg \n", "https://cdn.example.org/agent.svg"},
           Case{"https://example.org/a b.svg", nullptr}, // not a strict URL
           Case{"http://example.org/agent.svg", nullptr},
           Case{"ftp://example.org/agent.svg", nullptr},
           Case{"file:///usr/share/icon.svg", nullptr},
           Case{"data:image/svg+xml;base64,PHN2Zy8+", nullptr},
           Case{"/icons/agent.svg", nullptr},
           Case{"agent.svg", nullptr},
           Case{"https:///no-host.svg", nullptr},
           Case{"", nullptr},
           Case{"   ", nullptr},
       }) {
    const auto url = usable_icon_url(c.text);
    if (c.url == nullptr) {
      EXPECT_FALSE(url.has_value()) << c.text;
    } else {
      ASSERT_TRUE(url.has_value()) << c.text;
      EXPECT_EQ(url->toString(), c.url);
    }
  }
  EXPECT_TRUE(svg_icon_source("http://example.org/a.svg", Qt::red).isEmpty());
  EXPECT_EQ(svg_icon_source(" https://example.org/a.svg", QColor::fromRgba(0xFF112233)),
            "image://varo-svg/ff112233/https%3A%2F%2Fexample.org%2Fa.svg");
}

TEST(RemoteIcon, RenderedPicturesAreTintedKeepingCoverage) {
  const QByteArray svg = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10">
      <rect x="0" y="0" width="5" height="10" fill="#00ff00"/></svg>)";
  const QImage image = render_svg(svg, QSize(10, 10), QColor::fromRgba(0xFFE8734A));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.pixel(1, 5), 0xFFE8734Au);
  EXPECT_EQ(qAlpha(image.pixel(8, 5)), 0);
  const QImage untinted = render_svg(svg, QSize(10, 10), QColor());
  EXPECT_EQ(untinted.pixel(1, 5), 0xFF00FF00u);
  EXPECT_TRUE(render_svg("<html>not a picture</html>", QSize(10, 10), Qt::red).isNull());
}

TEST(Hero, TheColourMatrixTurnsPicturesGreyAndKeepsAlpha) {
  QImage image(2, 1, QImage::Format_ARGB32);
  image.setPixel(0, 0, qRgba(255, 255, 255, 255));
  image.setPixel(1, 0, qRgba(0, 0, 0, 128));
  const QImage dark = grey_image(image, true);
  const QImage light = grey_image(image, false);
  // White: 255 x c + l x 255; black keeps only the lift.
  EXPECT_EQ(qRed(dark.pixel(0, 0)), 179);  // 255 x 0.38 + 0.32 x 255 = 178.5
  EXPECT_EQ(qRed(light.pixel(0, 0)), 209); // 255 x 0.30 + 0.52 x 255 = 209.1
  EXPECT_EQ(qRed(dark.pixel(1, 0)), 82);
  EXPECT_EQ(qAlpha(dark.pixel(1, 0)), 128);
  EXPECT_EQ(qGreen(light.pixel(1, 0)), qBlue(light.pixel(1, 0)));
}

TEST(PointerTooltip, ShowsAfterTheDelayAndIgnoresALateHideForAnotherMessage) {
  VirtualScheduler clock;
  ScopedScheduler use(clock);
  PointerTooltipController tip;
  QSignalSpy changed(&tip, &PointerTooltipController::changed);
  tip.showAt(QRectF(10, 10, 40, 12), "https://one.example");
  EXPECT_EQ(changed.count(), 1); // the accessibility text follows at once
  clock.advance(milliseconds(499));
  EXPECT_FALSE(tip.shown());
  clock.advance(milliseconds(1));
  EXPECT_TRUE(tip.shown());

  tip.showAt(QRectF(80, 10, 40, 12), "https://two.example");
  EXPECT_FALSE(tip.shown()); // moving to another link restarts the delay
  tip.hide("https://one.example");
  clock.advance(milliseconds(500));
  EXPECT_TRUE(tip.shown());
  EXPECT_EQ(tip.message(), "https://two.example");
  tip.hide("https://two.example");
  EXPECT_FALSE(tip.shown());
  EXPECT_TRUE(tip.message().isEmpty());

  tip.showAt(QRectF(), "https://three.example");
  tip.hide("https://three.example");
  clock.advance(milliseconds(1000));
  EXPECT_FALSE(tip.shown());
}

struct OpenInApp : ::testing::Test {
  test::FakeExternalApps port;
  OpenInAppModel model;

  OpenInApp() {
    port.installed = {{"com.example.editor", "Editor", test::png_of(Qt::blue)},
                      {"com.example.term", "Terminal", test::png_of(Qt::green)}};
    model.setProperty("folderPath", "/work/project");
  }
};

TEST_F(OpenInApp, WithoutAServerStartNothingIsListed) {
  port.serverStart = false;
  model.setPort(&port);
  EXPECT_TRUE(model.items().isEmpty());
  EXPECT_TRUE(port.calls.isEmpty());
}

TEST_F(OpenInApp, FirstUseOpensWithTheFirstAppAndRemembersItOnce) {
  model.setPort(&port);
  ASSERT_EQ(model.items().size(), 2);
  EXPECT_EQ(model.selectedId(), "");
  EXPECT_TRUE(
      model.items()[0].toMap().value("icon").toString().startsWith("data:image/png;base64,"));
  model.open("com.example.editor");
  EXPECT_EQ(port.preferences[kOpenInAppPreference], "com.example.editor");
  model.open("com.example.editor");
  EXPECT_EQ(port.calls,
            (QStringList{"list", "write " + QString(kOpenInAppPreference) + " com.example.editor",
                         "open com.example.editor /work/project",
                         "open com.example.editor /work/project"}));
}

TEST_F(OpenInApp, TheListWaitsForBothAnswersAndAFailedOpenListsAfreshPastTheCache) {
  port.preferences[kOpenInAppPreference] = "com.example.term";
  port.holdAnswers = true;
  model.setPort(&port);
  EXPECT_TRUE(model.items().isEmpty());
  port.answerAll();
  EXPECT_EQ(model.selectedId(), "com.example.term");
  ASSERT_EQ(model.items().size(), 2);

  port.installed.pop_back(); // the terminal was removed from the machine
  port.nextOpen = OpenOutcome::platform_error;
  model.open("com.example.term");
  port.answerAll();
  EXPECT_TRUE(port.calls.contains("list refresh"));
  ASSERT_EQ(model.items().size(), 1);
  // The preference keeps the old id until another application is chosen.
  EXPECT_EQ(model.selectedId(), "com.example.term");
  EXPECT_EQ(port.preferences[kOpenInAppPreference], "com.example.term");
}

TEST_F(OpenInApp, AnAnswerForAButtonThatIsGoneIsDropped) {
  port.holdAnswers = true;
  {
    OpenInAppModel gone;
    gone.setPort(&port);
  }
  port.answerAll(); // must not touch the destroyed model
  SUCCEED();
}

} // namespace
} // namespace client::kit
