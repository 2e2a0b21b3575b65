// One line per method: binds a method of the service definition to the member function of the
// object that owns its body. The route decodes the request, calls the body, encodes what it
// answers and turns its error into the status the client gets (server::to_status), so the bodies
// never see the wire and never build a status.
//
//   proto::ServiceRoute r{.name = "varo.workspace.v1.WorkspaceService"};
//   r.methods = {
//       proto::unary("ListWorkspaces", server, &WorkspaceServer::list_workspaces),
//       proto::streaming("SendPrompt", road, &PromptRoad::send_prompt),
//       proto::bidi("AttachTerminal", rpcs, &TerminalRpcs::attach_terminal),
//   };
//
// A body is a member function taking the request by value and answering a `server::Reply<Resp>`
// (unary), or a `server::StreamReply<Item>` (server-streaming; a bidirectional body takes the
// client's messages as an `rt::Receiver<In>` instead of a request). The object is shared by all
// calls at once, so its bodies must be safe to call from any thread.
#pragma once

#include <concepts>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "rt/channel.h"
#include "rt/task.h"
#include "server/error/reply.h"
#include "server/error/status.h"
#include "server/proto/frame.h"
#include "wire/decode.h"

namespace server::proto {

namespace detail {

// How many client messages of a bidirectional call wait for the body to take them.
inline constexpr std::size_t kInputBuffer = 1;

[[nodiscard]] grpc::ByteBuffer encode(const google::protobuf::Message& message);

template <class Req> std::expected<Decoded, grpc::Status> decode_as(std::string_view bytes) {
  auto message = std::make_shared<Req>();
  if (auto r = wire::decode(bytes, *message); !r) {
    return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, r.error().to_string()));
  }
  return message;
}

// A reply item as a body's stream carries it: a message, or a message or the error that ends
// the call.
inline EncodedItem encoded(const google::protobuf::Message& message) {
  return encode(message);
}
template <class T> EncodedItem encoded(const std::expected<T, ServerError>& item) {
  if (!item) {
    return std::unexpected(to_status(item.error()));
  }
  return encode(*item);
}
inline bool ends_call(const google::protobuf::Message&) {
  return false;
}
template <class T> bool ends_call(const std::expected<T, ServerError>& item) {
  return !item;
}
inline std::size_t encoded_size(const google::protobuf::Message& message) {
  return message.ByteSizeLong();
}
template <class T> std::size_t encoded_size(const std::expected<T, ServerError>& item) {
  return item ? item->ByteSizeLong() : 0;
}

// Encodes the items of a body's queue as they are taken.
template <class Item> class ReceiverStream final : public ReplyStream {
public:
  explicit ReceiverStream(rt::Receiver<Item> rx) : rx_(std::move(rx)) {}
  rt::Task<std::optional<EncodedItem>> next() override {
    auto item = co_await rx_.recv();
    if (!item) {
      co_return std::nullopt;
    }
    co_return encoded(*item);
  }
  std::deque<EncodedItem> try_take(std::size_t max_items, std::size_t max_bytes) override {
    std::size_t count = 0;
    std::size_t bytes = 0;
    bool status = false;
    auto taken = rx_.try_recv_while([&](const Item& next) {
      if (status || count == max_items || (count > 0 && bytes >= max_bytes)) {
        return false;
      }
      ++count;
      bytes += encoded_size(next);
      status = ends_call(next);
      return true;
    });
    std::deque<EncodedItem> out;
    for (auto& item : taken) {
      out.push_back(encoded(item));
    }
    return out;
  }
  bool ended() const override { return rx_.is_ended(); }

private:
  rt::Receiver<Item> rx_;
};

void log_undecodable_input(const wire::DecodeError& error);

template <class T> class QueueSink final : public InputSink {
public:
  explicit QueueSink(rt::Sender<T> tx) : tx_(std::move(tx)) {}
  Offer offer(std::string_view bytes) override {
    T message;
    if (auto r = wire::decode(bytes, message); !r) {
      log_undecodable_input(r.error());
      return Offer::Refused;
    }
    auto sent = tx_.try_send(std::move(message));
    if (sent) {
      return Offer::Taken;
    }
    if (sent.error() == rt::TrySendError::Closed) {
      return Offer::Refused;
    }
    held_ = std::move(message); // try_send leaves it whole when there is no room
    return Offer::Held;
  }
  rt::Task<bool> deliver_held() override {
    if (!held_) {
      co_return false;
    }
    T message = std::move(*held_);
    held_.reset();
    auto sent = co_await tx_.send(std::move(message));
    co_return sent.has_value();
  }

private:
  rt::Sender<T> tx_;
  std::optional<T> held_;
};

// The request and answer types of a body `Answer (Svc::*)(Arg) [const]`.
template <class Op> struct Body;
template <class Svc, class Answer, class Arg> struct Body<Answer (Svc::*)(Arg)> {
  using Service = Svc;
  using Argument = Arg;
  using Result = typename Answer::value_type; // std::expected<Value, ServerError>
  using Value = typename Result::value_type;
};
template <class Svc, class Answer, class Arg>
struct Body<Answer (Svc::*)(Arg) const> : Body<Answer (Svc::*)(Arg)> {};

template <class T> struct ReceiverItem;
template <class T> struct ReceiverItem<rt::Receiver<T>> { using type = T; };

template <class Svc, class Op>
rt::Task<Outcome> call_unary(std::shared_ptr<Svc> svc, Op op, Decoded req) {
  using Req = typename Body<Op>::Argument;
  auto typed = std::static_pointer_cast<Req>(std::move(req));
  typename Body<Op>::Result reply = co_await ((*svc).*op)(std::move(*typed));
  if (!reply) {
    co_return std::unexpected(to_status(reply.error()));
  }
  co_return Outcome(encode(*reply));
}

template <class Item, class Result> Outcome stream_outcome(Result reply) {
  if (!reply) {
    return std::unexpected(to_status(reply.error()));
  }
  std::unique_ptr<ReplyStream> stream =
      std::make_unique<ReceiverStream<std::expected<Item, ServerError>>>(std::move(*reply));
  return Outcome(std::move(stream));
}

template <class Svc, class Op>
rt::Task<Outcome> call_streaming(std::shared_ptr<Svc> svc, Op op, Decoded req) {
  using Req = typename Body<Op>::Argument;
  using Item = typename ReceiverItem<typename Body<Op>::Value>::type::value_type;
  auto typed = std::static_pointer_cast<Req>(std::move(req));
  typename Body<Op>::Result reply = co_await ((*svc).*op)(std::move(*typed));
  co_return stream_outcome<Item>(std::move(reply));
}

template <class Svc, class Op, class In>
rt::Task<Outcome> call_bidi(std::shared_ptr<Svc> svc, Op op, rt::Receiver<In> input) {
  using Item = typename ReceiverItem<typename Body<Op>::Value>::type::value_type;
  typename Body<Op>::Result reply = co_await ((*svc).*op)(std::move(input));
  co_return stream_outcome<Item>(std::move(reply));
}

} // namespace detail

template <class Svc, class Op>
[[nodiscard]] Method unary(std::string name, std::shared_ptr<Svc> svc, Op op) {
  Method m{.name = std::move(name), .kind = Kind::Unary};
  m.decode = &detail::decode_as<typename detail::Body<Op>::Argument>;
  m.call = [svc = std::move(svc), op](Decoded req, CallInfo) {
    return detail::call_unary(svc, op, std::move(req));
  };
  return m;
}

template <class Svc, class Op>
[[nodiscard]] Method streaming(std::string name, std::shared_ptr<Svc> svc, Op op) {
  Method m{.name = std::move(name), .kind = Kind::ServerStreaming};
  m.decode = &detail::decode_as<typename detail::Body<Op>::Argument>;
  m.call = [svc = std::move(svc), op](Decoded req, CallInfo) {
    return detail::call_streaming(svc, op, std::move(req));
  };
  return m;
}

template <class Svc, class Op>
[[nodiscard]] Method bidi(std::string name, std::shared_ptr<Svc> svc, Op op) {
  using In = typename detail::ReceiverItem<typename detail::Body<Op>::Argument>::type;
  Method m{.name = std::move(name), .kind = Kind::Bidi};
  m.open = [svc = std::move(svc), op](CallInfo) {
    auto [tx, rx] = rt::BoundedQueue<In>::create(detail::kInputBuffer);
    std::unique_ptr<InputSink> sink = std::make_unique<detail::QueueSink<In>>(std::move(tx));
    return std::make_pair(std::move(sink), detail::call_bidi(svc, op, std::move(rx)));
  };
  return m;
}

} // namespace server::proto
