/*
 * Builds the route table of the session service by pairing each RPC name with a member function
 * and the shared object it runs on. Engine methods run on a copy of the engine, prompt methods on
 * its prompt road, and terminal methods, added only when the engine has an object for them, on
 * that object. The wrapper chosen for a name (unary, streaming or bidi) must fit the method's kind
 * of reply.
 */
#include "server/session/routes.h"

#include <memory>

#include "server/proto/route.h"
#include "server/session/prompt_road.h"
#include "server/terminal_session/rpcs.h"

namespace server::session {

proto::ServiceRoute routes(const SessionServer& engine) {
  using proto::bidi;
  using proto::streaming;
  using proto::unary;
  using S = SessionServer;
  using R = PromptRoad;
  using T = terminal_session::TerminalRpcs;
  const auto e = std::make_shared<const SessionServer>(engine);
  // The engine's own road is bound rather than a new one, because the set of sessions with a
  // prompt under way lives in the road, and concurrent SendPrompt calls must check the same set.
  const auto& road = engine.prompt_road();
  const auto& terms = engine.terminal_rpcs();

  proto::ServiceRoute r{.name = "varo.session.v1.SessionService",
                        .guarded = true,
                        .decode_limit = proto::kSessionDecodeLimit,
                        .methods = {}};
  r.methods = {
      unary("ListAuthMethods", e, &S::list_auth_methods),
      unary("Authenticate", road, &R::authenticate),
      unary("CreateSession", e, &S::create_session),
      unary("GetNewSessionDefaults", e, &S::get_new_session_defaults),
      unary("OpenSession", e, &S::open_session),
      unary("GetSessionChanges", e, &S::get_session_changes),
      unary("ListSessions", e, &S::list_sessions),
      unary("DeleteSession", e, &S::delete_session),
      streaming("SendPrompt", road, &R::send_prompt),
      streaming("AttachPrompt", road, &R::attach_prompt),
      unary("CancelPrompt", road, &R::cancel_prompt),
      streaming("SubscribeSession", road, &R::subscribe_session),
      streaming("SubscribeSessionList", e, &S::subscribe_session_list),
      unary("RespondPermission", road, &R::respond_permission),
      unary("SetConfigOption", e, &S::set_config_option),
      unary("SetMode", e, &S::set_mode),
  };
  if (terms) {
    r.methods.push_back(streaming("StreamTerminal", terms, &T::stream_terminal));
    r.methods.push_back(unary("CreateTerminalSession", terms, &T::create_terminal_session));
    r.methods.push_back(bidi("AttachTerminal", terms, &T::attach_terminal));
    r.methods.push_back(unary("RestartTerminal", terms, &T::restart_terminal));
    r.methods.push_back(unary("KillTerminal", terms, &T::kill_terminal));
  }
  return r;
}

} // namespace server::session
