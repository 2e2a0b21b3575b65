// Reply streams over the wire: items then a status, a status instead of a stream, a client that
// cancels or reads slowly, both directions of AttachTerminal at once, and presence held by a
// stream for as long as it is open.
#include <grpcpp/client_context.h>

#include "server/proto/test/fixture.h"
#include "test_support/eventually.h"
#include "varo/session/v1/session.grpc.pb.h"

namespace server::proto::test {
namespace {

namespace sv = varo::session::v1;
namespace pr = varo::pairing::v1;
using test_support::eventually;

using GrpcStreams = GrpcLayerTest;

void authorize(grpc::ClientContext& ctx, const std::string& bearer) {
  ctx.AddMetadata("authorization", bearer);
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
}

TEST_F(GrpcStreams, AnErrorItemEndsTheStreamWithItsStatus) {
  session_->script->then_status = ServerError::failed_precondition("turn ended badly");
  auto stub = sv::SessionService::NewStub(channel_);
  grpc::ClientContext ctx;
  authorize(ctx, bearer());
  auto reader = stub->SendPrompt(&ctx, {});
  sv::PromptEvent event;
  int items = 0;
  while (reader->Read(&event)) {
    ++items;
  }
  auto status = reader->Finish();
  EXPECT_EQ(items, 2);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "turn ended badly");
}

TEST_F(GrpcStreams, AnOperationThatFailsBeforeItsStreamAnswersItsStatus) {
  auto stub = sv::SessionService::NewStub(channel_);
  grpc::ClientContext ctx;
  authorize(ctx, bearer());
  sv::SubscribeSessionRequest request;
  request.set_session_id("missing");
  auto reader = stub->SubscribeSession(&ctx, request);
  sv::SessionEvent event;
  EXPECT_FALSE(reader->Read(&event));
  auto status = reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "session `missing` not found");
}

TEST_F(GrpcStreams, ACancelledCallStopsTheTaskFeedingIt) {
  auto script = session_->script;
  script->endless = true;
  auto stub = sv::SessionService::NewStub(channel_);
  grpc::ClientContext ctx;
  authorize(ctx, bearer());
  auto reader = stub->SubscribeSession(&ctx, {});
  sv::SessionEvent event;
  ASSERT_TRUE(reader->Read(&event));
  ctx.TryCancel();
  while (reader->Read(&event)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(eventually([&] {
    return script->feeders_stopped_by_close.load() == 1 && script->feeders_running.load() == 0;
  }));
}

TEST_F(GrpcStreams, ASlowReaderHoldsTheFeederBack) {
  auto script = session_->script;
  script->endless = true;
  script->item_bytes = 64 * 1024;
  // A client that buffers little, so that the server sees its window close soon.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 64 * 1024);
  auto slow = channel(args);
  auto stub = sv::SessionService::NewStub(slow);
  grpc::ClientContext ctx;
  authorize(ctx, bearer());
  auto reader = stub->SendPrompt(&ctx, {});
  sv::PromptEvent event;
  ASSERT_TRUE(reader->Read(&event));

  // The feeder fills the queue of 64 and waits; what the transport holds besides is a few
  // items, not an ever-growing backlog.
  ASSERT_TRUE(eventually([&] { return script->waited_for_room.load() > 0; }));
  const int held = script->sent.load();
  EXPECT_LT(held, 64 + 64) << "items taken from the feeder while the client read one";

  // Reading on lets the feeder go on.
  for (int i = 0; i < held + 10; ++i) {
    ASSERT_TRUE(reader->Read(&event));
  }
  EXPECT_GT(script->sent.load(), held);
  ctx.TryCancel();
  while (reader->Read(&event)) {
  }
  (void)reader->Finish();
  EXPECT_TRUE(eventually([&] { return script->feeders_running.load() == 0; }));
}

TEST_F(GrpcStreams, AttachTerminalRunsBothDirectionsAtOnce) {
  auto stub = sv::SessionService::NewStub(channel_);
  grpc::ClientContext ctx;
  authorize(ctx, bearer());
  auto stream = stub->AttachTerminal(&ctx);
  sv::TerminalEvent out;
  // Output arrives while the client has sent nothing.
  ASSERT_TRUE(stream->Read(&out));
  EXPECT_EQ(out.delta(), "hello");
  for (const char* text : {"a", "b"}) {
    sv::TerminalClientEvent in;
    in.set_input(text);
    ASSERT_TRUE(stream->Write(in));
    ASSERT_TRUE(stream->Read(&out));
    EXPECT_EQ(out.delta(), std::string("echo:") + text);
  }
  ASSERT_TRUE(stream->WritesDone());
  EXPECT_FALSE(stream->Read(&out));
  auto status = stream->Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();
}

// A device counts as online while one of its streams is open, and goes offline when the client
// abandons it.
TEST_F(GrpcStreams, AnOpenStreamKeepsItsDeviceOnline) {
  const std::string second = pair("second device");
  auto stub = pr::DeviceService::NewStub(channel_);

  grpc::ClientContext watcher;
  authorize(watcher, bearer());
  auto watch = stub->WatchDevices(&watcher, {});
  auto online = [](const pr::ListDevicesResponse& list, const std::string& name) {
    for (const auto& d : list.devices()) {
      if (d.device_name() == name) {
        return d.online();
      }
    }
    return false;
  };
  pr::ListDevicesResponse list;
  ASSERT_TRUE(watch->Read(&list));
  EXPECT_TRUE(online(list, "first device"));
  EXPECT_FALSE(online(list, "second device"));

  auto other_channel = channel(); // the second device's own connection
  auto other_stub = pr::DeviceService::NewStub(other_channel);
  auto other = std::make_unique<grpc::ClientContext>();
  authorize(*other, "Bearer " + second);
  auto other_watch = other_stub->WatchDevices(other.get(), {});
  pr::ListDevicesResponse other_list;
  ASSERT_TRUE(other_watch->Read(&other_list));

  while (!online(list, "second device")) {
    ASSERT_TRUE(watch->Read(&list));
  }
  other->TryCancel();
  while (other_watch->Read(&other_list)) {
  }
  (void)other_watch->Finish();
  while (online(list, "second device")) {
    ASSERT_TRUE(watch->Read(&list));
  }
  EXPECT_TRUE(online(list, "first device"));
  watcher.TryCancel();
  while (watch->Read(&list)) {
  }
  (void)watch->Finish();
}

} // namespace
} // namespace server::proto::test
