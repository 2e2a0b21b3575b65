// Stand-in services for the frame's tests: each records which operation was called, answers an
// empty reply, and feeds its streams by a task whose progress the test can watch.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/unknown_field_set.h>

#include "rt/runtime.h"
#include "server/error/reply.h"
#include "server/proto/route.h"
#include "varo/registry/v1/registry.pb.h"
#include "varo/session/v1/session.pb.h"
#include "varo/workspace/v1/workspace.pb.h"

namespace server::proto::test {

namespace sv = varo::session::v1;
namespace rg = varo::registry::v1;
namespace ws = varo::workspace::v1;

// What the stream feeders of a stand-in do, and what they report back.
struct StreamScript {
  // Items sent before the stream ends; with `endless` it sends until the receiver is gone.
  int items = 2;
  bool endless = false;
  // Sent after the items, followed by one more item that must never reach the client.
  std::optional<ServerError> then_status;
  // Size of the filler each item carries.
  std::size_t item_bytes = 0;

  std::atomic<int> sent{0};
  std::atomic<int> waited_for_room{0};
  std::atomic<int> feeders_running{0};
  std::atomic<int> feeders_stopped_by_close{0};
  // Request messages of bidirectional calls that the frame read and offered to the operation.
  std::atomic<int> inputs_offered{0};
};

// Counts what the frame offers to a bidirectional operation.
class CountingSink final : public InputSink {
public:
  CountingSink(std::unique_ptr<InputSink> inner, std::shared_ptr<StreamScript> script)
      : inner_(std::move(inner)), script_(std::move(script)) {}
  Offer offer(std::string_view bytes) override {
    ++script_->inputs_offered;
    return inner_->offer(bytes);
  }
  rt::Task<bool> deliver_held() override { return inner_->deliver_held(); }

private:
  std::unique_ptr<InputSink> inner_;
  std::shared_ptr<StreamScript> script_;
};

inline Method counting_input(Method method, std::shared_ptr<StreamScript> script) {
  method.open = [open = std::move(method.open), script = std::move(script)](CallInfo info) {
    auto [sink, operation] = open(std::move(info));
    std::unique_ptr<InputSink> counted = std::make_unique<CountingSink>(std::move(sink), script);
    return std::make_pair(std::move(counted), std::move(operation));
  };
  return method;
}

// Adds `n` bytes of an unknown field, which every message carries through encoding.
template <class T> void add_filler(T& message, std::size_t n) {
  if (n > 0) {
    message.GetReflection()->MutableUnknownFields(&message)->AddLengthDelimited(
        1000, std::string(n, 'x'));
  }
}

template <class T>
rt::Task<void> feed(std::shared_ptr<StreamScript> script,
                    rt::Sender<std::expected<T, ServerError>> tx) {
  ++script->feeders_running;
  for (int i = 0; script->endless || i < script->items; ++i) {
    T item;
    add_filler(item, script->item_bytes);
    std::expected<T, ServerError> value(std::move(item));
    if (auto r = tx.try_send(std::move(value)); !r) {
      if (r.error() == rt::TrySendError::Full) {
        ++script->waited_for_room;
        T again;
        add_filler(again, script->item_bytes);
        auto sent = co_await tx.send(std::move(again));
        if (!sent) {
          ++script->feeders_stopped_by_close;
          --script->feeders_running;
          co_return;
        }
      } else {
        ++script->feeders_stopped_by_close;
        --script->feeders_running;
        co_return;
      }
    }
    ++script->sent;
  }
  if (script->then_status) {
    (void)co_await tx.send(std::unexpected(*script->then_status));
    (void)co_await tx.send(T{});
  }
  --script->feeders_running;
}

class Recorder {
public:
  void record(std::string name) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(name));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

#define VARO_FAKE_UNARY(op, Req, Resp)                                                             \
  Reply<Resp> op(Req) {                                                                            \
    record(#op);                                                                                   \
    co_return Resp{};                                                                              \
  }

#define VARO_FAKE_STREAM(op, Req, Item)                                                            \
  StreamReply<Item> op(Req) {                                                                      \
    record(#op);                                                                                   \
    co_return co_await stream<Item>();                                                             \
  }

class FakeSession final : public Recorder {
public:
  std::shared_ptr<StreamScript> script = std::make_shared<StreamScript>();
  // When set before AttachTerminal is called, the call says hello and then takes no input until
  // this receives a value.
  std::optional<rt::Receiver<bool>> input_gate;

  VARO_FAKE_UNARY(list_auth_methods, sv::ListAuthMethodsRequest, sv::ListAuthMethodsResponse)
  VARO_FAKE_UNARY(authenticate, sv::AuthenticateRequest, sv::AuthenticateResponse)
  VARO_FAKE_UNARY(create_session, sv::CreateSessionRequest, sv::CreateSessionResponse)
  VARO_FAKE_UNARY(get_new_session_defaults, sv::GetNewSessionDefaultsRequest,
                  sv::GetNewSessionDefaultsResponse)
  VARO_FAKE_UNARY(open_session, sv::OpenSessionRequest, sv::OpenSessionResponse)
  VARO_FAKE_UNARY(get_session_changes, sv::GetSessionChangesRequest, sv::GetSessionChangesResponse)
  VARO_FAKE_UNARY(list_sessions, sv::ListSessionsRequest, sv::ListSessionsResponse)
  VARO_FAKE_UNARY(delete_session, sv::DeleteSessionRequest, sv::DeleteSessionResponse)
  VARO_FAKE_STREAM(send_prompt, sv::SendPromptRequest, sv::PromptEvent)
  VARO_FAKE_STREAM(attach_prompt, sv::AttachPromptRequest, sv::PromptEvent)
  VARO_FAKE_UNARY(cancel_prompt, sv::CancelPromptRequest, sv::CancelPromptResponse)
  VARO_FAKE_STREAM(subscribe_session_list, sv::SubscribeSessionListRequest, sv::SessionListEvent)
  VARO_FAKE_UNARY(respond_permission, sv::RespondPermissionRequest, sv::RespondPermissionResponse)
  VARO_FAKE_UNARY(set_config_option, sv::SetConfigOptionRequest, sv::SetConfigOptionResponse)
  VARO_FAKE_UNARY(set_mode, sv::SetModeRequest, sv::SetModeResponse)
  VARO_FAKE_STREAM(stream_terminal, sv::StreamTerminalRequest, sv::TerminalEvent)
  VARO_FAKE_UNARY(create_terminal_session, sv::CreateTerminalSessionRequest,
                  sv::CreateTerminalSessionResponse)
  VARO_FAKE_UNARY(restart_terminal, sv::RestartTerminalRequest, sv::RestartTerminalResponse)
  VARO_FAKE_UNARY(kill_terminal, sv::KillTerminalRequest, sv::KillTerminalResponse)

  // A session id of "missing" fails before the stream starts.
  StreamReply<sv::SessionEvent> subscribe_session(sv::SubscribeSessionRequest r) {
    record("subscribe_session");
    if (r.session_id() == "missing") {
      co_return std::unexpected(ServerError::not_found("session `missing` not found"));
    }
    co_return co_await stream<sv::SessionEvent>();
  }

  // Says hello before reading any input, then echoes each input as output until the input ends.
  StreamReply<sv::TerminalEvent> attach_terminal(rt::Receiver<sv::TerminalClientEvent> in) {
    record("attach_terminal");
    auto [tx, rx] = rt::BoundedQueue<std::expected<sv::TerminalEvent, ServerError>>::create(64);
    auto ex = co_await rt::this_executor;
    auto gate = std::move(input_gate);
    input_gate.reset();
    rt::spawn(ex, echo(std::move(in), std::move(tx), std::move(gate)));
    co_return std::move(rx);
  }

private:
  template <class Item> StreamReply<Item> stream() {
    auto [tx, rx] = rt::BoundedQueue<std::expected<Item, ServerError>>::create(64);
    auto ex = co_await rt::this_executor;
    rt::spawn(ex, feed<Item>(script, std::move(tx)));
    co_return std::move(rx);
  }

  static rt::Task<void> echo(rt::Receiver<sv::TerminalClientEvent> in,
                             rt::Sender<std::expected<sv::TerminalEvent, ServerError>> tx,
                             std::optional<rt::Receiver<bool>> gate) {
    sv::TerminalEvent hello;
    hello.set_delta("hello");
    auto sent = co_await tx.send(std::move(hello));
    if (gate) {
      (void)co_await gate->recv();
    }
    while (sent) {
      auto event = co_await in.recv();
      if (!event) {
        co_return;
      }
      sv::TerminalEvent out;
      out.set_delta("echo:" + event->input());
      sent = co_await tx.send(std::move(out));
    }
  }
};

class FakeRegistry final : public Recorder {
public:
  VARO_FAKE_UNARY(list, rg::ListRequest, rg::ListResponse)
  VARO_FAKE_UNARY(sync, rg::SyncRequest, rg::SyncResponse)
  VARO_FAKE_UNARY(install, rg::InstallRequest, rg::InstallResponse)
  VARO_FAKE_UNARY(uninstall, rg::UninstallRequest, rg::UninstallResponse)
  VARO_FAKE_UNARY(list_terminal_presets, rg::ListTerminalPresetsRequest,
                  rg::ListTerminalPresetsResponse)
  VARO_FAKE_UNARY(save_terminal_preset, rg::SaveTerminalPresetRequest,
                  rg::SaveTerminalPresetResponse)
  VARO_FAKE_UNARY(delete_terminal_preset, rg::DeleteTerminalPresetRequest,
                  rg::DeleteTerminalPresetResponse)
};

class FakeWorkspace final : public Recorder {
public:
  VARO_FAKE_UNARY(list_workspaces, ws::ListWorkspacesRequest, ws::ListWorkspacesResponse)
  VARO_FAKE_UNARY(list_worktrees, ws::ListWorktreesRequest, ws::ListWorktreesResponse)
  VARO_FAKE_UNARY(remove_workspace, ws::RemoveWorkspaceRequest, ws::RemoveWorkspaceResponse)

  Reply<ws::AddWorkspaceResponse> add_workspace(ws::AddWorkspaceRequest) {
    record("add_workspace");
    co_return std::unexpected(
        ServerError::failed_precondition("adding workspaces is disabled in demo mode"));
  }
};

#undef VARO_FAKE_UNARY
#undef VARO_FAKE_STREAM

// The stand-ins' routes, one per method of the service definitions, in their order.
inline std::vector<ServiceRoute> fake_routes(const std::shared_ptr<FakeSession>& s,
                                             const std::shared_ptr<FakeRegistry>& r,
                                             const std::shared_ptr<FakeWorkspace>& w) {
  using S = FakeSession;
  using R = FakeRegistry;
  using W = FakeWorkspace;
  ServiceRoute session{.name = "varo.session.v1.SessionService",
                       .guarded = true,
                       .decode_limit = kSessionDecodeLimit,
                       .methods = {}};
  session.methods = {
      unary("ListAuthMethods", s, &S::list_auth_methods),
      unary("Authenticate", s, &S::authenticate),
      unary("CreateSession", s, &S::create_session),
      unary("GetNewSessionDefaults", s, &S::get_new_session_defaults),
      unary("OpenSession", s, &S::open_session),
      unary("GetSessionChanges", s, &S::get_session_changes),
      unary("ListSessions", s, &S::list_sessions),
      unary("DeleteSession", s, &S::delete_session),
      streaming("SendPrompt", s, &S::send_prompt),
      streaming("AttachPrompt", s, &S::attach_prompt),
      unary("CancelPrompt", s, &S::cancel_prompt),
      streaming("SubscribeSession", s, &S::subscribe_session),
      streaming("SubscribeSessionList", s, &S::subscribe_session_list),
      unary("RespondPermission", s, &S::respond_permission),
      unary("SetConfigOption", s, &S::set_config_option),
      unary("SetMode", s, &S::set_mode),
      streaming("StreamTerminal", s, &S::stream_terminal),
      unary("CreateTerminalSession", s, &S::create_terminal_session),
      counting_input(bidi("AttachTerminal", s, &S::attach_terminal), s->script),
      unary("RestartTerminal", s, &S::restart_terminal),
      unary("KillTerminal", s, &S::kill_terminal),
  };
  ServiceRoute registry{.name = "varo.registry.v1.RegistryService", .guarded = true};
  registry.methods = {
      unary("List", r, &R::list),
      unary("Sync", r, &R::sync),
      unary("Install", r, &R::install),
      unary("Uninstall", r, &R::uninstall),
      unary("ListTerminalPresets", r, &R::list_terminal_presets),
      unary("SaveTerminalPreset", r, &R::save_terminal_preset),
      unary("DeleteTerminalPreset", r, &R::delete_terminal_preset),
  };
  ServiceRoute workspace{.name = "varo.workspace.v1.WorkspaceService", .guarded = true};
  workspace.methods = {
      unary("ListWorkspaces", w, &W::list_workspaces),
      unary("ListWorktrees", w, &W::list_worktrees),
      unary("AddWorkspace", w, &W::add_workspace),
      unary("RemoveWorkspace", w, &W::remove_workspace),
  };
  return {std::move(registry), std::move(session), std::move(workspace)};
}

} // namespace server::proto::test
