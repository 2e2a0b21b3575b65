// The JSON-RPC peer: correlation, ordering, session routing, bad input and the end of a connection.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "acp/protocol/rpc_peer.h"
#include "log/log.h"
#include "rt/runtime.h"
#include "rt/time.h"

namespace acp::protocol {
namespace {

using namespace std::chrono_literals;

// Throws instead of using ASSERT_, because gtest's fatal assertions return without a value and so
// cannot be used in a function that returns a pair. The caller owns both descriptors, and CLOEXEC
// keeps them out of spawned programs, where a stray copy would hide the end of input.
std::pair<int, int> socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::runtime_error("socketpair");
  return {fds[0], fds[1]};
}

// Connection::create takes separate descriptors for reading and writing, while a socket serves
// both ways. The dup gives the write side its own number for the same socket, so closing one does
// not invalidate the other.
Connection over(rt::Executor ex, int fd, Handlers h, ConnectionOptions o = {}) {
  return Connection::create(std::move(ex), fd, ::dup(fd), std::move(h), std::move(o));
}

// A peer driven by hand with blocking reads and writes.
class RawPeer {
public:
  explicit RawPeer(int fd) : fd_(fd) {}
  ~RawPeer() { close(); }
  void close() {
    // The exchange leaves -1 behind, so an explicit close() followed by the destructor closes the
    // descriptor once and cannot hit a number the system has since reused.
    if (fd_ >= 0)
      ::close(std::exchange(fd_, -1));
  }
  // The newline is what ends a message on the wire, so `line` must not contain one. A short write
  // counts as a failure. ASSERT_ leaves only this method; the calling test carries on with the
  // failure recorded.
  void send(std::string_view line) {
    std::string s(line);
    s.push_back('\n');
    ASSERT_EQ(::write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // The next line, or nullopt after `wait` without one (or at end of input).
  std::optional<Json> read(std::chrono::milliseconds wait = 2000ms) {
    // Fixed once, before the loop, so a line that arrives in many small pieces still has to be
    // complete within one `wait`.
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // The buffer is searched before polling because one read can bring several lines. The rest
      // stays in buf_ for the next call, which would otherwise wait for input it already has.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return Json::parse(line);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The cast truncates, so less than a whole millisecond left counts as expired. This also
      // keeps a negative value away from poll, which would take it as "wait forever".
      if (left.count() <= 0)
        return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      char tmp[4096];
      ssize_t n = ::read(fd_, tmp, sizeof tmp);
      // Zero is the end of input and a negative value an error. In both cases an unfinished line
      // stays in buf_ and is not handed out.
      if (n <= 0)
        return std::nullopt;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

private:
  int fd_;
  std::string buf_;
};

// One handler for each way a request can end: a result, a returned error and an exception. The
// bad-input cases below use all three.
Handlers echo_handlers() {
  Handlers h;
  h.on_request("echo", [](Json params, Connection) -> rt::Task<Result<Json>> { co_return params; });
  h.on_request("fail", [](Json, Connection) -> rt::Task<Result<Json>> {
    co_return std::unexpected(RpcError::resource_not_found("x"));
  });
  h.on_request("throw", [](Json, Connection) -> rt::Task<Result<Json>> {
    throw std::runtime_error("boom");
    // Never reached, but its co_return is what makes this lambda a coroutine. Without it the
    // exception would leave the plain call itself instead of being raised inside the task.
    co_return Json();
  });
  return h;
}

// Sends a number and a padding of that many bytes, so n = 299 carries 299 x's. An answer matched
// to the wrong request shows up in either check. The connection is taken by value so that the
// coroutine frame holds its own handle while it is suspended.
rt::Task<bool> echo_call(Connection c, int n) {
  Json params = Json::object();
  params["n"] = n;
  params["pad"] = std::string(static_cast<std::size_t>(n), 'x');
  auto r = co_await c.request("echo", params);
  co_return r && (*r)["n"] == n &&
      (*r)["pad"].get<std::string>().size() == static_cast<std::size_t>(n);
}

// Both ends call and serve at the same time, so requests and answers are mixed in each direction
// of the socket. Every answer must still find the call it belongs to.
TEST(AcpConnection, CorrelatesConcurrentRequestsBothWays) {
  rt::Runtime runtime({.workers = 4});
  runtime.block_on([]() -> rt::Task<void> {
    auto ex = co_await rt::this_executor;
    auto [fa, fb] = socket_pair();
    Handlers slow;
    // The delay cycles through 0 to 1800 microseconds. Request 5 waits 1500 and request 7 waits
    // none, and both come from the same side, so the later answer can overtake the earlier one.
    slow.on_request("echo", [](Json params, Connection) -> rt::Task<Result<Json>> {
      // Answers come back out of order.
      co_await rt::sleep(std::chrono::microseconds(params["n"].get<int>() % 7 * 300));
      co_return params;
    });
    auto a = over(ex, fa, slow);
    auto b = over(ex, fb, slow);
    // Both loops have to run before any call can complete: one side reads the request and the
    // other reads the answer.
    auto ra = rt::spawn(ex, a.run());
    auto rb = rt::spawn(ex, b.run());
    std::vector<rt::JoinHandle<bool>> calls;
    for (int n = 0; n < 300; ++n) {
      // Odd numbers go from a to b and even ones from b to a, 150 each way.
      Connection from = n % 2 ? a : b;
      // All calls are spawned before the first is joined, which is what puts many of them in
      // flight together.
      calls.push_back(rt::spawn(ex, echo_call(from, n)));
    }
    int good = 0;
    for (auto& c : calls)
      good += (co_await c.join()).value() ? 1 : 0;
    EXPECT_EQ(good, 300);
    // Only this side is closed. Both run() calls must still report success, since a local close
    // and the end of the peer's input are orderly endings.
    a.close();
    EXPECT_TRUE((co_await ra.join()).value());
    EXPECT_TRUE((co_await rb.join()).value()); // the other side sees the end of its input
  }());
}

// Of the 200 updates, the 67 whose number divides by three name s2, which nobody opened, and the
// other 133 name s1. The one "other" message names no session, which makes 68 for the fallback.
TEST(AcpConnection, RoutesSessionNotificationsInOrder) {
  rt::Runtime runtime({.workers = 4});
  runtime.block_on([]() -> rt::Task<void> {
    auto ex = co_await rt::this_executor;
    auto [fa, fb] = socket_pair();
    // Filled by the fallback handler without a lock, so it is read only after both loops have been
    // joined.
    std::vector<std::string> unrouted;
    Handlers h;
    h.fallback_notification([&](std::string method, Json params, Connection) -> rt::Task<void> {
      unrouted.push_back(method + ":" + params.value("sessionId", std::string("-")) + ":" +
                         std::to_string(params.value("n", -1)));
      co_return;
    });
    auto a = over(ex, fa, h);
    auto b = over(ex, fb, Handlers{});
    // Opened before the loop starts. If it were opened later, the first s1 updates could arrive
    // with no stream to take them and go to the fallback.
    auto s1 = a.open_session("s1").value();
    auto ra = rt::spawn(ex, a.run());
    auto rb = rt::spawn(ex, b.run());
    for (int n = 0; n < 200; ++n) {
      EXPECT_TRUE(b.notify("session/update",
                           Json{{"sessionId", std::string(n % 3 ? "s1" : "s2")}, {"n", n}}));
      if (n == 100) {
        EXPECT_TRUE(b.notify("other", Json{{"n", n}}));
      }
    }
    std::vector<int> seen;
    while (seen.size() < 133) {
      auto m = co_await s1.next();
      // An early end of the stream leaves the loop, so missing messages fail the comparison below
      // instead of being waited for.
      if (!m)
        break;
      EXPECT_EQ(m->method, "session/update");
      seen.push_back(m->params["n"].get<int>());
    }
    std::vector<int> expected;
    for (int n = 0; n < 200; ++n)
      if (n % 3)
        expected.push_back(n);
    EXPECT_EQ(seen, expected);
    b.close();
    (void)co_await rb.join();
    (void)co_await ra.join();
    // Unrouted messages went to the fallback, in order; the session stream ends with the
    // connection.
    EXPECT_EQ(unrouted.size(), 68u);
    // EXPECT_ does not stop the test, so the indexing needs its own guard. ASSERT_ is no option
    // here: it expands to a plain return, which a coroutine may not contain.
    if (unrouted.size() == 68u) {
      EXPECT_EQ(unrouted.front(), "session/update:s2:0");
      // Index 33 is n = 3 * 33 = 99. Number 100 itself goes to s1, and "other" is sent right after
      // it, so it comes next at index 34, ahead of s2's 102.
      EXPECT_EQ(unrouted[33], "session/update:s2:99");
      EXPECT_EQ(unrouted[34], "other:-:100");
    }
    EXPECT_FALSE(co_await s1.next());
    // Once the connection has ended, opening a session must be refused; a stream opened then could
    // never receive anything.
    EXPECT_FALSE(a.open_session("s3"));
  }());
}

// Opening an id that is already open moves its route to the new stream. The numbered messages show
// which stream is fed at each stage.
TEST(AcpConnection, ReopeningASessionEndsTheOlderStream) {
  rt::Runtime runtime({.workers = 2});
  runtime.block_on([]() -> rt::Task<void> {
    auto ex = co_await rt::this_executor;
    auto [fa, fb] = socket_pair();
    auto a = over(ex, fa, Handlers{});
    auto b = over(ex, fb, Handlers{});
    auto old_stream = a.open_session("s").value();
    auto ra = rt::spawn(ex, a.run());
    auto rb = rt::spawn(ex, b.run());
    EXPECT_TRUE(b.notify("session/update", Json{{"sessionId", "s"}, {"n", 1}}));
    // Message 1 is taken before the reopening, so the later empty next() can only mean that the
    // old stream has ended.
    auto first = co_await old_stream.next();
    EXPECT_EQ(first->params["n"], 1);
    auto new_stream = a.open_session("s").value();
    EXPECT_FALSE(co_await old_stream.next());
    EXPECT_TRUE(b.notify("session/update", Json{{"sessionId", "s"}, {"n", 2}}));
    EXPECT_EQ((co_await new_stream.next())->params["n"], 2);
    {
      SessionStream dropped = std::move(old_stream); // dropping the old one leaves the new alone
    }
    // The old stream has just been destroyed. If its destructor removed the route by session id
    // alone, message 3 would not reach the new stream.
    EXPECT_TRUE(b.notify("session/update", Json{{"sessionId", "s"}, {"n", 3}}));
    EXPECT_EQ((co_await new_stream.next())->params["n"], 3);
    a.close();
    (void)co_await ra.join();
    (void)co_await rb.join();
  }());
}

// Each case sends one odd line and then a good request. The good one must be answered whatever
// came before it, which shows that the connection survived.
TEST(AcpConnection, BadInputIsAnsweredAndTheConnectionGoesOn) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<Json> reply; // expected answer ("data" not compared), or none
  };
  // The answer repeats the id of an object that was read but is not a valid request, as with 9 and
  // "k". It is null for text that is not JSON, for a batch and for a bare value. Lines nested too
  // deeply are refused as parse errors, so they get null even where an id is present. Stray
  // answers, blank lines and unknown notifications get nothing.
  const std::vector<Case> cases = {
      {"not JSON", "{nope",
       Json::parse(
           R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})")},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"echo"}])",
       Json::parse(
           R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})")},
      {"not an object", "42",
       Json::parse(
           R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})")},
      {"wrong version", R"({"jsonrpc":"1.0","id":9,"method":"echo"})",
       Json::parse(
           R"({"jsonrpc":"2.0","id":9,"error":{"code":-32600,"message":"Invalid request"}})")},
      {"missing version", R"({"id":"k","method":"echo"})",
       Json::parse(
           R"({"jsonrpc":"2.0","id":"k","error":{"code":-32600,"message":"Invalid request"}})")},
      {"answer to unknown id", R"({"jsonrpc":"2.0","id":12345,"result":{}})", std::nullopt},
      {"answer with a text id", R"({"jsonrpc":"2.0","id":"1","result":{}})", std::nullopt},
      {"blank line", "   ", std::nullopt},
      {"unknown method", R"({"jsonrpc":"2.0","id":3,"method":"nope/nope","params":{}})",
       Json::parse(
           R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found"}})")},
      {"handler error", R"({"jsonrpc":"2.0","id":4,"method":"fail","params":{}})",
       Json::parse(
           R"({"jsonrpc":"2.0","id":4,"error":{"code":-32002,"message":"Resource not found"}})")},
      {"handler throws", R"({"jsonrpc":"2.0","id":5,"method":"throw","params":{}})",
       Json::parse(
           R"({"jsonrpc":"2.0","id":5,"error":{"code":-32603,"message":"Internal error"}})")},
      {"unknown notification", R"({"jsonrpc":"2.0","method":"nope","params":{}})", std::nullopt},
      // Copying its error data would recurse once per level and exhaust the stack.
      {"nested 60,000 levels deep",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"x","data":)" +
           std::string(60000, '[') + std::string(60000, ']') + "}}",
       Json::parse(
           R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})")},
      {"nested 60,000 levels deep in a notification",
       R"({"jsonrpc":"2.0","method":"nope","params":{"a":)" + std::string(60000, '{') +
           std::string(60000, '}') + "}}",
       Json::parse(
           R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})")},
  };
  rt::Runtime runtime({.workers = 2});
  for (const auto& c : cases) {
    auto [fa, fb] = socket_pair();
    RawPeer peer(fb);
    auto conn = over(runtime.executor(), fa, echo_handlers());
    // Started before the first send, so that the blocking write of a line with 120,000 brackets
    // has a reader at the other end.
    auto loop = rt::spawn(runtime.executor(), conn.run());
    peer.send(c.line);
    peer.send(R"({"jsonrpc":"2.0","id":"after","method":"echo","params":{"ok":true}})");
    // Requests run concurrently, so their answers may come in either order.
    std::vector<Json> answers;
    // Two answers are due when the case expects a reply, otherwise only the one to "after".
    for (std::size_t i = 0; i < (c.reply ? 2u : 1u); ++i) {
      auto line = peer.read();
      ASSERT_TRUE(line) << c.name;
      // The data member holds details that the cases leave open, so only the code and message are
      // compared.
      if (line->contains("error"))
        (*line)["error"].erase("data");
      answers.push_back(std::move(*line));
    }
    std::vector<Json> expected{
        Json::parse(R"({"jsonrpc":"2.0","id":"after","result":{"ok":true}})")};
    if (c.reply)
      expected.push_back(*c.reply);
    // Comparing the dumped text orders ids of different types. The string "after" starts with a
    // quote character, which sorts before the digits and before null, so both lists end up in the
    // same order.
    auto by_id = [](const Json& a, const Json& b) { return a["id"].dump() < b["id"].dump(); };
    std::sort(answers.begin(), answers.end(), by_id);
    std::sort(expected.begin(), expected.end(), by_id);
    EXPECT_EQ(answers, expected) << c.name;
    // Catches an answer sent on top of the expected ones, such as a reply to a notification.
    EXPECT_FALSE(peer.read(std::chrono::milliseconds(20))) << c.name << ": nothing else is sent";
    peer.close();
    EXPECT_TRUE(runtime.block_on(loop.join()).value()) << c.name;
  }
}

TEST(AcpConnection, OverlongLineEndsTheConnectionAndFailsPendingRequests) {
  rt::Runtime runtime({.workers = 2});
  auto [fa, fb] = socket_pair();
  RawPeer peer(fb);
  // The limit is 1024 bytes, and the 2000-byte line sent below passes it.
  auto conn = over(runtime.executor(), fa, echo_handlers(), {.name = "t", .max_line_bytes = 1024});
  auto loop = rt::spawn(runtime.executor(), conn.run());
  auto pending = rt::spawn(runtime.executor(), conn.request("echo", Json::object()));
  // Waiting for the request on the wire makes sure it is pending when the bad line arrives.
  // Without this, it might be made only after the connection had closed, which is the separate
  // case tested at the end.
  ASSERT_TRUE(peer.read()); // our request went out
  peer.send(std::string(2000, 'x'));
  auto ended = runtime.block_on(loop.join()).value();
  ASSERT_FALSE(ended);
  // The error from run() names the limit that was passed, while the pending request below gets
  // only the general "connection closed".
  EXPECT_NE(ended.error().to_string().find("1024"), std::string::npos);
  auto answer = runtime.block_on(pending.join()).value();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), RpcError::connection_closed());
  EXPECT_TRUE(conn.is_closed());
  EXPECT_FALSE(conn.notify("x", Json::object()));
  // A request made after the end must fail by itself with the same error, since no loop is left to
  // complete it.
  auto late = runtime.block_on(conn.request("echo", Json::object()));
  EXPECT_EQ(late.error(), RpcError::connection_closed());
}

// The peer leaves while a request is open in each direction. Ours must fail with "connection
// closed", and the handler serving the peer's must be torn down.
TEST(AcpConnection, PeerGoingAwayEndsPendingWorkOnBothSides) {
  rt::Runtime runtime({.workers = 2});
  auto [fa, fb] = socket_pair();
  RawPeer peer(fb);
  std::atomic<bool> handler_unwound{false};
  std::promise<void> handler_started;
  Handlers h;
  h.on_request("hang", [&](Json, Connection) -> rt::Task<Result<Json>> {
    // Lives in the coroutine's frame, so its destructor reports that the frame was unwound. The
    // handler sleeps for an hour, so within the test only cancellation can set the flag.
    struct Flag {
      std::atomic<bool>& f;
      ~Flag() { f = true; }
    } flag{handler_unwound};
    // A promise can be fulfilled only once, so the test must send "hang" only once.
    handler_started.set_value();
    co_await rt::sleep(std::chrono::hours(1));
    co_return Json();
  });
  auto conn = over(runtime.executor(), fa, h);
  auto loop = rt::spawn(runtime.executor(), conn.run());
  auto pending = rt::spawn(runtime.executor(), conn.request("echo", Json::object()));
  ASSERT_TRUE(peer.read());
  peer.send(R"({"jsonrpc":"2.0","id":1,"method":"hang","params":{}})");
  // The agent exits in the middle of both requests: once its request is being handled, however
  // long a loaded machine takes to get there.
  ASSERT_EQ(handler_started.get_future().wait_for(30s), std::future_status::ready);
  peer.close();
  EXPECT_TRUE(runtime.block_on(loop.join()).value());
  EXPECT_EQ(runtime.block_on(pending.join()).value().error(), RpcError::connection_closed());
  runtime.block_on(conn.closed()); // resolves once everything is cleaned up
  // Polls for at most 6000 * 5 ms = 30 s and stops as soon as the flag is set, so a loaded machine
  // gets time without slowing the usual run.
  for (int i = 0; i < 6000 && !handler_unwound; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(handler_unwound);
}

// Giving up on a request drops the wait, but the peer may still answer. Such an answer must be
// told apart from one whose id was never used.
TEST(AcpConnection, CancellingAWaitForgetsTheRequest) {
  rt::Runtime runtime({.workers = 2});
  auto [fa, fb] = socket_pair();
  RawPeer peer(fb);
  auto capture = logging::capture_for_tests();
  auto conn = over(runtime.executor(), fa, Handlers{});
  auto loop = rt::spawn(runtime.executor(), conn.run());
  // Nobody answers within the 30 ms, so the timeout cancels the waiting coroutine.
  auto r = runtime.block_on(rt::timeout(30ms, conn.request("slow", Json::object())));
  EXPECT_FALSE(r);
  // The request went out before the wait was cancelled. The late answer takes its id from this
  // line, so the test does not depend on how ids are numbered.
  auto sent = peer.read();
  ASSERT_TRUE(sent);
  peer.send(Json{{"jsonrpc", "2.0"}, {"id", (*sent)["id"]}, {"result", Json::object()}}.dump());
  // Serves as a marker. No handler is registered, so this request draws an error answer, and that
  // answer shows the line before it has been dealt with. Checking the log earlier could pass too
  // soon.
  peer.send(R"({"jsonrpc":"2.0","id":"x","method":"nope"})");
  ASSERT_TRUE(peer.read()); // processed in order after the late answer
  EXPECT_FALSE(capture->contains("unknown request id"))
      << "a late answer to a forgotten request is not an error";
  peer.close();
  (void)runtime.block_on(loop.join());
}

TEST(AcpConnection, ObserverSeesEveryLineBothWays) {
  rt::Runtime runtime({.workers = 2});
  auto [fa, fb] = socket_pair();
  RawPeer peer(fb);
  // The runtime has two workers and the observer may be called on either, so the list needs a
  // lock.
  std::mutex mu;
  std::vector<std::string> seen;
  auto conn = over(runtime.executor(), fa, echo_handlers(),
                   {.name = "t", .observer = [&](Direction d, std::string_view line) {
                      std::lock_guard lk(mu);
                      seen.push_back(std::string(to_string(d)) + " " + std::string(line));
                    }});
  auto loop = rt::spawn(runtime.executor(), conn.run());
  peer.send(R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{"a":1}})");
  ASSERT_TRUE(peer.read());
  peer.close();
  (void)runtime.block_on(loop.join());
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 2u);
  // Directions are named from the peer's side: what the connection reads is the peer's stdout, and
  // what it writes is the peer's stdin. The observed text leaves out the newline that ends a line.
  EXPECT_EQ(seen[0], R"(stdout {"jsonrpc":"2.0","id":1,"method":"echo","params":{"a":1}})");
  EXPECT_EQ(seen[1], R"(stdin {"jsonrpc":"2.0","id":1,"result":{"a":1}})");
}

// A peer that stops reading (a broken pipe) ends the connection with that transport error, not as
// an orderly end of input.
TEST(AcpConnection, WriteFailureEndsRunWithThatError) {
  rt::Runtime runtime({.workers = 2});
  // Two pipes replace the socket pair so that one direction can be broken while the other stays
  // open. The connection reads from input[0] and writes to output[1].
  int input[2];
  int output[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  ::close(output[0]); // nobody will read what the connection writes
  auto conn = Connection::create(runtime.executor(), input[0], output[1], echo_handlers());
  auto loop = rt::spawn(runtime.executor(), conn.run());
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{}})"
                              "\n";
  ASSERT_EQ(::write(input[1], request.data(), request.size()),
            static_cast<ssize_t>(request.size()));
  // input[1] stays open until run() has returned, so the end cannot have come from the end of
  // input, only from the failed write.
  auto ended = runtime.block_on(loop.join()).value();
  ::close(input[1]);
  ASSERT_FALSE(ended);
  // "Broken pipe" is the text for EPIPE. The write returns it only if SIGPIPE does not end the
  // process first, so this test also depends on that signal being ignored or blocked.
  EXPECT_EQ(ended.error().to_string(), "Internal error: writing to the peer failed: Broken pipe");
  EXPECT_TRUE(conn.is_closed());
}

// A peer that sends request after request and reads none of the answers would make the
// connection hold every answer for as long as the peer lives: past the bound it is cut off, and
// says why.
TEST(AcpConnection, PeerThatNeverReadsIsCutOffAtTheQueueBound) {
  rt::Runtime runtime({.workers = 2});
  auto capture = logging::capture_for_tests();
  int input[2];
  int output[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  // output[0] is kept open and unread until the end of the test. The pipe fills up and answers
  // start to queue, where a closed reader would give a broken pipe instead.
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  // 64 * 1024 = 65536, the number that the expected error text below repeats.
  constexpr std::size_t kBound = 64 * 1024;
  auto conn = Connection::create(runtime.executor(), input[0], output[1], Handlers{},
                                 {.name = "deaf", .max_queued_bytes = kBound});
  auto loop = rt::spawn(runtime.executor(), conn.run());
  // About 400 bytes an answer, 2 MB in all: far past the pipe and the bound. The writes end
  // with the connection's input closed.
  std::thread flood([fd = input[1]] {
    const std::string method = "nope/" + std::string(300, 'm');
    for (int i = 0; i < 5000; ++i) {
      const std::string line =
          Json{{"jsonrpc", "2.0"}, {"id", i}, {"method", method}, {"params", Json::object()}}
              .dump() +
          "\n";
      // Fails once the connection has closed its reading end, which normally ends the flood well
      // before 5000 requests.
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        break;
    }
    ::close(fd);
  });
  // The timeout turns a connection that never cuts the peer off into a test failure instead of a
  // hang.
  auto ended = runtime.block_on(rt::timeout(20s, loop.join()));
  // Joined before the first ASSERT_, because an early return would destroy a joinable thread and
  // terminate the program.
  flood.join();
  ASSERT_TRUE(ended) << "the connection kept every answer for a peer that reads nothing";
  ASSERT_FALSE(ended->value());
  EXPECT_EQ(ended->value().error().to_string(),
            "Internal error: writing to the peer failed: the peer is not reading: more than 65536 "
            "bytes wait for it");
  EXPECT_TRUE(capture->contains("the peer is not reading its input; closing the connection"));
  EXPECT_TRUE(conn.is_closed());
  EXPECT_FALSE(conn.notify("x", Json::object()));
  ::close(output[0]);
}

// A peer cut off for what it made us hold: a request it leaves unanswered, and one asked after,
// fail with why it was cut off rather than a bare "connection closed".
TEST(AcpConnection, RequestsEndedByACutOffSayWhy) {
  rt::Runtime runtime({.workers = 2});
  auto [fa, fb] = socket_pair();
  RawPeer peer(fb);
  // 1024 bytes is less than the 2000-byte padding of the single update sent below, so that one
  // message is enough to pass the budget.
  auto budget = ByteBudget::create(1024);
  auto conn = over(runtime.executor(), fa, echo_handlers(), {.name = "t", .budget = budget});
  // Must be open before the update arrives and stay alive, since the message has to wait in this
  // stream to count against the budget.
  auto stream = conn.open_session("s");
  ASSERT_TRUE(stream);
  auto loop = rt::spawn(runtime.executor(), conn.run());
  auto pending = rt::spawn(runtime.executor(), conn.request("echo", Json::object()));
  ASSERT_TRUE(peer.read()); // our request went out
  // Nobody reads the session's stream: what waits in it passes the budget.
  const Json update = {{"jsonrpc", "2.0"},
                       {"method", "session/update"},
                       {"params", {{"sessionId", "s"}, {"pad", std::string(2000, 'x')}}}};
  peer.send(update.dump());
  (void)runtime.block_on(loop.join());
  // The budget is stated in whole MiB, and 1024 bytes round down to 0.
  const std::string why = "the agent sent more than the server keeps for one agent (0 MiB)";
  auto answer = runtime.block_on(pending.join()).value();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), RpcError::internal_error(Json(why)));
  // The reason outlives the connection: a request made afterwards gets the same explanation as the
  // one that was pending.
  auto late = runtime.block_on(conn.request("echo", Json::object()));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), RpcError::internal_error(Json(why)));
}

// The observer belongs to whoever created the connection and may be gone once run() returns, so
// a handler must be done with it by then; the answer is observed before the peer can read it.
TEST(AcpConnection, HandlersAreDoneWithTheObserverWhenRunReturns) {
  rt::Runtime runtime({.workers = 2});
  auto [fa, fb] = socket_pair();
  RawPeer peer(fb);
  // Held by pointer so the test can end its lifetime at a chosen moment. The observer gets the raw
  // pointer and does not keep the list alive.
  auto seen = std::make_unique<std::vector<std::string>>();
  std::mutex mu;
  auto conn =
      over(runtime.executor(), fa, echo_handlers(),
           {.name = "t", .observer = [&mu, lines = seen.get()](Direction d, std::string_view line) {
              if (d == Direction::Stdin) // slow enough for the peer to read and leave
                std::this_thread::sleep_for(50ms);
              std::lock_guard lk(mu);
              lines->push_back(std::string(to_string(d)) + " " + std::string(line));
            }});
  auto loop = rt::spawn(runtime.executor(), conn.run());
  peer.send(R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{"a":1}})");
  ASSERT_TRUE(peer.read());
  peer.close();
  (void)runtime.block_on(loop.join());
  {
    // Two lines are the request and its answer. The answer's entry is added after the 50 ms sleep,
    // so a run() that returned too early would leave only one here.
    std::lock_guard lk(mu);
    EXPECT_EQ(seen->size(), 2u) << "every line was observed before run() returned";
  }
  seen.reset();                       // what the observer refers to goes away with its owner
  // 100 ms is twice the observer's own delay, so a late call would fall within this wait, where a
  // memory checker can report it.
  std::this_thread::sleep_for(100ms); // a handler still inside the observer would now touch it
}

} // namespace
} // namespace acp::protocol
