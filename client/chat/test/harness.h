// The kit's view harness with the chat's QML types registered as well, for the chat's view
// tests: `import Varo.Chat` loads in it.
//
//   QuickHarness h;
//   auto* view = h.load("import Varo.Chat\nVaroMarkdownView { objectName: 'm' }");
#pragma once

#include <QSize>

#include "client/chat/chat.h"
#include "client/kit/test/harness.h"

namespace client::chat::test {

class QuickHarness : public kit::test::QuickHarness {
public:
  explicit QuickHarness(kit::Brightness brightness = kit::Brightness::light,
                        QSize size = {800, 600})
      : kit::test::QuickHarness(brightness, size) {
    register_chat();
  }
};

} // namespace client::chat::test
