// The session reader: one task per live session that folds everything the agent sends to the
// session into its metadata, its session events and its prompt turn.
//
//   rt::spawn(ex, run_session_reader(std::move(stream), session, connection_sessions));
#pragma once

#include <chrono>
#include <memory>

#include "acp/connection/session.h"
#include "acp/protocol/rpc_peer.h"
#include "acp/protocol/schema.h"
#include "acp/session/bounds.h"
#include "rt/task.h"

namespace acp::connection {

// Applies one `session/update` to the session (see the table in the .cpp).
void dispatch_session_message(const Session& session, const protocol::SessionUpdate& update);

// Reads the session's stream until it ends (the agent connection ended) or the session is
// forgotten (call `session.attach_reader()` first and pass its signal; stop reasons handed over
// with `deliver_stop_reason` become the turn's closing event after everything that arrived before
// them, and `forget` wakes the reader through it too), then ends the session's
// prompt events and takes the session out of `sessions`, but only if the entry still holds this
// very session object: a newer session re-opened under the same id stays.
// Permission requests the connection routes to the stream are parked in the session in arrival
// order and answered within `permission_timeout`; when the stream ends, requests still waiting
// are dropped (the connection that would carry their answers is gone). Every update and request
// is held to `bounds` before it is applied (see acp/session/bounds.h).
rt::Task<void> run_session_reader(protocol::SessionStream stream, Session session,
                                  rt::WatchReceiver<std::uint64_t> stops,
                                  std::shared_ptr<SessionTable> sessions,
                                  std::chrono::milliseconds permission_timeout,
                                  session::FieldBounds bounds = {});

} // namespace acp::connection
