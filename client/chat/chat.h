// Makes the chat usable by a QML engine that has the kit (kit::register_kit): registers
// Varo.Chat's types and the terminal view that tool calls show their terminals in. The kit's
// import path finds the chat's QML files too.
#pragma once

namespace client::chat {

void register_chat();

} // namespace client::chat
