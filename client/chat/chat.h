// Makes the chat usable by a QML engine that has the kit (kit::register_kit): registers
// Varo.Chat's types and the terminal view that tool calls show their terminals in. The kit's
// import path finds the chat's QML files too.
#pragma once

#include <vector>

class QObject;
class QQmlComponent;
class QQmlEngine;

namespace client::chat {

void register_chat();

// Starts loading every view of the chat on the engine's loading thread and returns at once.
// A transcript chooses its messages' parts and markdown blocks by file as it meets them; each
// file met for the first time would otherwise load while the opening waits, one after another.
// The components keep the loaded files for as long as they live; they belong to `owner`, which
// must go before the engine does (a component outliving its engine would release what the
// engine already freed). They are returned so that a caller can wait for them or read their
// errors.
std::vector<QQmlComponent*> preload_views(QQmlEngine& engine, QObject& owner);

} // namespace client::chat
