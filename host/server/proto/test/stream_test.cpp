// Reply streams over the wire: items then a status, a status instead of a stream, a client that
// cancels or reads slowly, both directions of AttachTerminal at once, input that waits for an
// operation that is not reading, presence held by a stream for as long as it is open, and a
// finished call that lets its stream go.
#include <atomic>
#include <deque>
#include <string>

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>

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

// Every item the feeder sent arrives before the status that ends the stream, also when the
// items come faster than the client takes them and wait in the server's write queue.
TEST_F(GrpcStreams, EveryItemArrivesBeforeTheStatusThatEndsTheStream) {
  struct Case {
    int items;
    std::size_t item_bytes;
    std::optional<ServerError> then_status;
  };
  const Case cases[] = {
      {2, 0, ServerError::failed_precondition("turn ended badly")},
      {300, 0, std::nullopt},
      {300, 40 * 1024, ServerError::failed_precondition("turn ended badly")},
  };
  auto stub = sv::SessionService::NewStub(channel_);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.items << " items of " << c.item_bytes << " bytes");
    session_->script->items = c.items;
    session_->script->item_bytes = c.item_bytes;
    session_->script->then_status = c.then_status;
    grpc::ClientContext ctx;
    authorize(ctx, bearer());
    auto reader = stub->SendPrompt(&ctx, {});
    sv::PromptEvent event;
    int items = 0;
    while (reader->Read(&event)) {
      ++items;
    }
    auto status = reader->Finish();
    EXPECT_EQ(items, c.items);
    if (c.then_status) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
      EXPECT_EQ(status.error_message(), "turn ended badly");
    } else {
      EXPECT_TRUE(status.ok()) << status.error_message();
    }
  }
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

// A reply stream of prepared items that counts the streams alive.
class CountedStream final : public ReplyStream {
public:
  CountedStream(int items, std::shared_ptr<std::atomic<int>> live) : live_(std::move(live)) {
    ++*live_;
    for (int i = 0; i < items; ++i) {
      grpc::Slice slice(std::string{});
      items_.emplace_back(grpc::ByteBuffer(&slice, 1));
    }
  }
  ~CountedStream() override { --*live_; }
  CountedStream(const CountedStream&) = delete;
  CountedStream& operator=(const CountedStream&) = delete;

  rt::Task<std::optional<EncodedItem>> next() override {
    if (items_.empty()) {
      co_return std::nullopt;
    }
    auto item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }
  std::deque<EncodedItem> try_take(std::size_t max_items, std::size_t) override {
    std::deque<EncodedItem> out;
    while (!items_.empty() && out.size() < max_items) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    return out;
  }
  bool ended() const override { return items_.empty(); }

private:
  std::shared_ptr<std::atomic<int>> live_;
  std::deque<EncodedItem> items_;
};

rt::Task<Outcome> counted_items(int items, std::shared_ptr<std::atomic<int>> live) {
  co_return Outcome(std::unique_ptr<ReplyStream>(std::make_unique<CountedStream>(items, live)));
}

class GrpcFinishedStreams : public GrpcLayerTest {
protected:
  GrpcFinishedStreams() {
    ServiceRoute probe{.name = "test.v1.Probe"};
    for (int items : {1, 3, 200}) {
      Method m{.name = "Items" + std::to_string(items), .kind = Kind::ServerStreaming};
      m.decode = [](std::string_view) -> std::expected<Decoded, grpc::Status> {
        return std::make_shared<sv::SendPromptRequest>();
      };
      m.call = [items, live = live_](Decoded, CallInfo) { return counted_items(items, live); };
      probe.methods.push_back(std::move(m));
    }
    extra_routes_.push_back(std::move(probe));
  }

  std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
};

// A stream whose last items leave from grpc's write completions is let go with its call, so a
// finished prompt holds nothing on the server.
TEST_F(GrpcFinishedStreams, AFinishedCallLetsItsStreamGo) {
  for (int items : {1, 3, 200}) {
    SCOPED_TRACE(items);
    auto reply = raw_call(channel_, "/test.v1.Probe/Items" + std::to_string(items), {""}, bearer());
    EXPECT_TRUE(reply.status.ok()) << reply.status.error_message();
    EXPECT_EQ(reply.messages.size(), static_cast<std::size_t>(items));
    EXPECT_TRUE(eventually([&] { return live_->load() == 0; })) << live_->load() << " alive";
  }
}

// A client that opens streams without end holds at most the advertised limit on the server; a
// grpc++ client queues the rest itself.
TEST_F(GrpcStreams, OneConnectionHasAtMostAHundredStreamsOpen) {
  auto script = session_->script;
  script->endless = true;
  auto stub = sv::SessionService::NewStub(channel_);
  grpc::CompletionQueue cq;
  constexpr int kStreams = 150;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientAsyncReader<sv::SessionEvent>>> readers;
  for (int i = 0; i < kStreams; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    authorize(*contexts.back(), bearer());
    readers.push_back(stub->PrepareAsyncSubscribeSession(contexts.back().get(), {}, &cq));
    readers.back()->StartCall(reinterpret_cast<void*>(static_cast<std::intptr_t>(i + 1)));
  }
  EXPECT_TRUE(eventually([&] { return script->feeders_running.load() >= 100; }));
  // A call on another connection goes round while whatever was in flight arrives.
  auto other = raw_call(channel(), "/varo.session.v1.SessionService/ListSessions", {""}, bearer());
  ASSERT_TRUE(other.status.ok());
  EXPECT_EQ(script->feeders_running.load(), 100);

  for (auto& ctx : contexts) {
    ctx->TryCancel();
  }
  void* tag = nullptr;
  bool ok = false;
  for (int started = 0; started < kStreams && cq.Next(&tag, &ok); ++started) {
  }
  readers.clear();
  contexts.clear();
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  EXPECT_TRUE(eventually([&] { return script->feeders_running.load() == 0; }));
}

// A device pushed out by the cap on paired devices loses its open calls at once, not only its
// next ones.
TEST_F(GrpcStreams, ADeviceWhoseTokenIsEvictedLosesItsOpenStreams) {
  session_->script->endless = true;
  auto sessions = sv::SessionService::NewStub(channel_);
  grpc::ClientContext session_ctx;
  authorize(session_ctx, bearer());
  auto events = sessions->SubscribeSession(&session_ctx, {});
  sv::SessionEvent event;
  ASSERT_TRUE(events->Read(&event));
  auto devices = pr::DeviceService::NewStub(channel_);
  grpc::ClientContext device_ctx;
  authorize(device_ctx, bearer());
  auto lists = devices->WatchDevices(&device_ctx, {});
  pr::ListDevicesResponse list;
  ASSERT_TRUE(lists->Read(&list));

  // Another device keeps its stream.
  const std::string kept = pair("kept device");
  grpc::ClientContext kept_ctx;
  authorize(kept_ctx, "Bearer " + kept);
  auto kept_lists = devices->WatchDevices(&kept_ctx, {});
  ASSERT_TRUE(kept_lists->Read(&list));

  for (int i = 0; i < 31; ++i) {
    (void)pair("device " + std::to_string(i));
  }
  while (events->Read(&event)) {
  }
  const auto ended = events->Finish();
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::UNAUTHENTICATED) << ended.error_message();
  EXPECT_EQ(ended.error_message(), "missing or invalid device token");
  while (lists->Read(&list)) {
  }
  EXPECT_EQ(lists->Finish().error_code(), grpc::StatusCode::UNAUTHENTICATED);

  // The device that stays is still served: its stream tells that the other went offline.
  ASSERT_TRUE(kept_lists->Read(&list));
  kept_ctx.TryCancel();
  while (kept_lists->Read(&list)) {
  }
  (void)kept_lists->Finish();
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

// Opens AttachTerminal and takes the output the stand-in sends before it reads any input.
std::unique_ptr<grpc::ClientReaderWriter<sv::TerminalClientEvent, sv::TerminalEvent>>
attach(sv::SessionService::Stub& stub, grpc::ClientContext& ctx, const std::string& bearer) {
  authorize(ctx, bearer);
  auto stream = stub.AttachTerminal(&ctx);
  sv::TerminalEvent hello;
  EXPECT_TRUE(stream->Read(&hello));
  EXPECT_EQ(hello.delta(), "hello");
  return stream;
}

TEST_F(GrpcStreams, AttachTerminalRunsBothDirectionsAtOnce) {
  auto stub = sv::SessionService::NewStub(channel_);
  grpc::ClientContext ctx;
  // Output arrives while the client has sent nothing.
  auto stream = attach(*stub, ctx, bearer());
  sv::TerminalEvent out;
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

// While the operation takes no input, the frame reads two messages (one in the operation's queue,
// one held) and leaves the rest to the transport's flow control, so the client is held back; once
// the operation reads, every message reaches it in the order sent, and the half-close after them
// ends the input only after the last one.
TEST_F(GrpcStreams, InputWaitsForAnOperationThatIsNotReadingAndArrivesInOrder) {
  auto [open, gate] = rt::BoundedQueue<bool>::create(1);
  session_->input_gate.emplace(std::move(gate));
  auto stub = sv::SessionService::NewStub(channel_);
  grpc::ClientContext ctx;
  auto stream = attach(*stub, ctx, bearer());
  constexpr int kMessages = 50;
  for (int i = 0; i < kMessages; ++i) {
    sv::TerminalClientEvent in;
    in.set_input(std::to_string(i));
    ASSERT_TRUE(stream->Write(in));
  }
  ASSERT_TRUE(stream->WritesDone());
  ASSERT_TRUE(eventually([&] { return session_->script->inputs_offered.load() >= 2; }));
  // A call made after it on the same connection is served while the frame still holds two.
  {
    grpc::ClientContext other;
    authorize(other, bearer());
    sv::ListSessionsResponse sessions;
    ASSERT_TRUE(stub->ListSessions(&other, {}, &sessions).ok());
  }
  EXPECT_EQ(session_->script->inputs_offered.load(), 2);
  ASSERT_TRUE(open.try_send(true));
  sv::TerminalEvent out;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(stream->Read(&out));
    EXPECT_EQ(out.delta(), "echo:" + std::to_string(i));
  }
  EXPECT_FALSE(stream->Read(&out));
  auto status = stream->Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(session_->script->inputs_offered.load(), kMessages);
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
