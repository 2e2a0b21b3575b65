// Stand-in services for the frame's tests: each records which operation was called, answers an
// empty reply, and feeds its streams by a task whose progress the test can watch.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/unknown_field_set.h>

#include "rt/runtime.h"
#include "server/proto/services.h"

namespace server::proto::test {

// What the stream feeders of a stand-in do, and what they report back.
struct StreamScript {
  // Items sent before the stream ends; with `endless` it sends until the receiver is gone.
  int items = 2;
  bool endless = false;
  // Sent after the items, followed by one more item that must never reach the client.
  std::optional<grpc::Status> then_status;
  // Size of the filler each item carries.
  std::size_t item_bytes = 0;

  std::atomic<int> sent{0};
  std::atomic<int> waited_for_room{0};
  std::atomic<int> feeders_running{0};
  std::atomic<int> feeders_stopped_by_close{0};
};

// Adds `n` bytes of an unknown field, which every message carries through encoding.
template <class T> void add_filler(T& message, std::size_t n) {
  if (n > 0) {
    message.GetReflection()->MutableUnknownFields(&message)->AddLengthDelimited(
        1000, std::string(n, 'x'));
  }
}

template <class T>
rt::Task<void> feed(std::shared_ptr<StreamScript> script,
                    rt::Sender<std::expected<T, grpc::Status>> tx) {
  ++script->feeders_running;
  for (int i = 0; script->endless || i < script->items; ++i) {
    T item;
    add_filler(item, script->item_bytes);
    std::expected<T, grpc::Status> value(std::move(item));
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
  Unary<Resp> op(Req) override {                                                                   \
    record(#op);                                                                                   \
    co_return Resp{};                                                                              \
  }

#define VARO_FAKE_STREAM(op, Req, Item)                                                            \
  Streaming<Item> op(Req) override {                                                               \
    record(#op);                                                                                   \
    co_return co_await stream<Item>();                                                             \
  }

class FakeSession final : public SessionService, public Recorder {
public:
  std::shared_ptr<StreamScript> script = std::make_shared<StreamScript>();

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
  Streaming<sv::SessionEvent> subscribe_session(sv::SubscribeSessionRequest r) override {
    record("subscribe_session");
    if (r.session_id() == "missing") {
      co_return std::unexpected(
          grpc::Status(grpc::StatusCode::NOT_FOUND, "session `missing` not found"));
    }
    co_return co_await stream<sv::SessionEvent>();
  }

  // Says hello before reading any input, then echoes each input as output until the input ends.
  Streaming<sv::TerminalEvent> attach_terminal(rt::Receiver<sv::TerminalClientEvent> in) override {
    record("attach_terminal");
    auto [tx, rx] = rt::BoundedQueue<std::expected<sv::TerminalEvent, grpc::Status>>::create(64);
    auto ex = co_await rt::this_executor;
    rt::spawn(ex, echo(std::move(in), std::move(tx)));
    co_return std::move(rx);
  }

private:
  template <class Item> Streaming<Item> stream() {
    auto [tx, rx] = rt::BoundedQueue<std::expected<Item, grpc::Status>>::create(64);
    auto ex = co_await rt::this_executor;
    rt::spawn(ex, feed<Item>(script, std::move(tx)));
    co_return std::move(rx);
  }

  static rt::Task<void> echo(rt::Receiver<sv::TerminalClientEvent> in,
                             rt::Sender<std::expected<sv::TerminalEvent, grpc::Status>> tx) {
    sv::TerminalEvent hello;
    hello.set_delta("hello");
    auto sent = co_await tx.send(std::move(hello));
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

class FakeRegistry final : public RegistryService, public Recorder {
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

class FakeWorkspace final : public WorkspaceService, public Recorder {
public:
  VARO_FAKE_UNARY(list_workspaces, ws::ListWorkspacesRequest, ws::ListWorkspacesResponse)
  VARO_FAKE_UNARY(list_worktrees, ws::ListWorktreesRequest, ws::ListWorktreesResponse)
  VARO_FAKE_UNARY(remove_workspace, ws::RemoveWorkspaceRequest, ws::RemoveWorkspaceResponse)

  Unary<ws::AddWorkspaceResponse> add_workspace(ws::AddWorkspaceRequest) override {
    record("add_workspace");
    co_return std::unexpected(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                           "adding workspaces is disabled in demo mode"));
  }
};

#undef VARO_FAKE_UNARY
#undef VARO_FAKE_STREAM

} // namespace server::proto::test
