// A long agent reply and a tool call in each status, shared by the message view tests and the
// screenshot program.
#pragma once

#include "client/chat/tool_call_block_data.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QVariantList>

namespace client::chat::test {

inline QString long_reply_fixture() {
  return QStringLiteral(R"(# Refactoring the session store

The store now keeps **one** entry per session and drops ~~stale~~ entries on reconnect. See
[the design note](https://example.com/design) or open `src/store.cpp:42` with `make check`.

## What changed

1. Sessions are keyed by id
2. Reconnects *replace* the entry
3. A raw <b>tag</b> stays literal

- [x] Unit tests
- [ ] Benchmarks
- Nested list:
  - second level with `code`

> Quotes keep their bar.
> They can hold **bold** text too.

| Module | Lines | Status |
|:-------|------:|:------:|
| store  | 412   | done   |
| view   | 98    |

```cpp
// Keep the newest entry.
int pick(const std::vector<int>& v) { return v.empty() ? -1 : v.back(); }
```

```python
def pick(values):
    """Keep the newest entry."""
    return values[-1] if values else None
```

```rust
fn pick(v: &[i32]) -> Option<i32> { v.last().copied() }
```

```json
{"name": "varo", "version": 2, "enabled": true}
```

---

That is all.)");
}

// A picture in PNG: a colour, with a darker band across its middle.
inline QByteArray png_fixture(QSize size, QColor colour) {
  QImage image(size, QImage::Format_ARGB32);
  image.fill(colour);
  QPainter(&image).fillRect(0, size.height() / 3, size.width(), size.height() / 3,
                            colour.darker(160));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

inline QVariantList tool_call_fixtures() {
  const auto make = [](ToolKind kind, ToolStatus status, QString title,
                       std::vector<ToolLocationData> locations,
                       std::vector<ToolCallContentData> contents) {
    ToolCallData call{"call-1", std::move(title),     kind,
                      status,   std::move(locations), std::move(contents)};
    return tool_call_block_map(build_tool_call_block(call, QStringLiteral("/repo"), false));
  };
  QString old_text, new_text;
  for (int i = 1; i <= 12; ++i) {
    old_text += QStringLiteral("line %1\n").arg(i);
    new_text += i == 6 ? QStringLiteral("line six, changed\n") : QStringLiteral("line %1\n").arg(i);
  }
  new_text += QStringLiteral("a long added line that runs past the block's width: ") +
              QStringLiteral("0123456789").repeated(12) + u'\n';
  QVariantList calls;
  calls << make(ToolKind::Read, ToolStatus::Pending, "Read file", {{"/repo/src/a.txt", 12}}, {});
  calls << make(ToolKind::Execute, ToolStatus::InProgress, "cargo test --all", {},
                {ToolTerminalContent{"term-1"}});
  calls << make(ToolKind::Edit, ToolStatus::Completed, "Edit 'src/main.rs'", {},
                {ToolDiffContent{"/repo/src/main.rs", old_text, new_text}});
  calls << make(ToolKind::Fetch, ToolStatus::Failed, "Fetch https://example.com", {},
                {ToolTextContent{"error: connection refused"}});
  calls << make(ToolKind::Other, ToolStatus::Unknown, "Custom tool", {}, {});
  calls << make(ToolKind::Read, ToolStatus::Completed, "Read 'shots/window.png'", {},
                {ToolImageContent{png_fixture({360, 200}, QColor(0x3b, 0x82, 0xf6))},
                 ToolImageContent{"not a picture"}});
  // The edit opened, to show its diff.
  for (int i : {2, 5}) {
    auto opened = calls[i].toMap();
    opened["startsOpen"] = true;
    calls << opened;
  }
  return calls;
}

inline QByteArray message_page_qml() {
  return R"(
import QtQuick
import Varo.Kit
import Varo.Chat
Rectangle {
    property string reply: ""
    property var calls: []
    color: Theme.tokens.background
    // Side by side on a desktop window, one above the other on a phone.
    readonly property bool narrow: width < 800
    Flow {
        x: narrow ? 16 : 24; y: 16
        width: parent.width - 2 * x
        spacing: 32
        VaroMarkdownView { objectName: "markdown"; width: narrow ? parent.width : 700; text: reply }
        Column {
            width: narrow ? parent.width : 480
            spacing: 12
            Repeater {
                model: calls
                delegate: VaroToolCallBlock { width: parent.width; block: modelData }
            }
        }
    }
}
)";
}

} // namespace client::chat::test
