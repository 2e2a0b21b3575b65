// What an RPC body answers, in the one vocabulary of every service module and the route layer
// that calls them: a unary body a `Reply<T>`, a streaming body a `StreamReply<T>` whose
// `Stream<T>` carries the items, each a message or the error that ends the call (the queue
// ending means OK). A refusal is a ServerError with the client's exact words; the route turns it
// into a status (server::to_status), so no body ever builds one.
//
//   server::Reply<ws::ListWorkspacesResponse> list_workspaces(ws::ListWorkspacesRequest r) const;
//   server::StreamReply<pb::PromptEvent> send_prompt(pb::SendPromptRequest r);
//   co_return std::unexpected(server::ServerError::not_found("session `x` not found"));
#pragma once

#include <expected>

#include "rt/channel.h"
#include "rt/task.h"
#include "server/error/error.h"

namespace server {

template <class T> using Reply = rt::Task<std::expected<T, ServerError>>;
template <class T> using Stream = rt::Receiver<std::expected<T, ServerError>>;
template <class T> using StreamReply = rt::Task<std::expected<Stream<T>, ServerError>>;

} // namespace server
