// Calls of a generic service served from a completion queue by threads of our own, each call
// shaped like grpc's generic reactor (start an operation from any thread, learn its end in a
// virtual method).
//
// grpc 1.51 runs its callback interface's reactions on threads that, after a second without an
// event, all sleep for 100 ms before they look again: a call event that comes then (the first
// output after a pause, a key typed after a second's thought) waits up to 100 ms. These threads
// block on the queue with no deadline, so an event is served at once and a server at rest wakes
// none of them.
//
//   CallServing serving(service, builder.AddCompletionQueue(), [] { return new MyCall; });
//   ...
//   server->Shutdown(deadline);
//   serving.stop();
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

namespace server::proto {

class CallServing;

// One call. Operations may be started from any thread, one of each kind at a time (a read, a
// write, the finish), as with grpc's reactor; their ends come on the serving threads, two of
// them possibly at once. OnDone comes last, once the call has been finished, grpc is done with
// it and every other method has returned; the call may delete itself there.
class QueueCall {
public:
  QueueCall() = default;
  virtual ~QueueCall() = default;
  QueueCall(const QueueCall&) = delete;
  QueueCall& operator=(const QueueCall&) = delete;

  void StartSendInitialMetadata();
  void StartRead(grpc::ByteBuffer* message);
  void StartWrite(const grpc::ByteBuffer* message);
  void StartWriteAndFinish(const grpc::ByteBuffer* message, grpc::WriteOptions options,
                           const grpc::Status& status);
  void Finish(const grpc::Status& status);
  void exp_dump();

protected:
  [[nodiscard]] grpc::GenericServerContext& context() { return context_; }

  // The call has come in: its method and metadata can be read.
  virtual void OnArrived() = 0;
  virtual void OnReadDone(bool ok) = 0;
  virtual void OnWriteDone(bool ok) = 0;
  // The client went away (or the server cancelled the call) before the finish was sent.
  virtual void OnCancel() = 0;
  virtual void OnDone() = 0;

private:
  friend class CallServing;

  class Tag {
  public:
    Tag(QueueCall* call, void (QueueCall::*on)(bool)) : call_(call), on_(on) {}
    void complete(bool ok) { (call_->*on_)(ok); }

  private:
    QueueCall* call_;
    void (QueueCall::*on_)(bool);
  };

  void request(CallServing& serving);
  void arrived(bool ok);
  // An operation whose end the call is not told of: the initial metadata sent, the finish done
  // (as with grpc's reactor, a write that went with the finish has no OnWriteDone of its own).
  void untold_done(bool ok);
  void read_done(bool ok);
  void write_done(bool ok);
  void ended(bool ok);
  void ended_after_arrival();
  void begin_operation(bool finishing = false);
  void end_operation();

  // The serving the call was asked for by, which it counts out once all else of it is gone,
  // grpc's call last.
  struct Counted {
    CallServing* serving = nullptr;
    Counted() = default;
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted();
  };

  Counted counted_; // first: let go of last
  grpc::GenericServerContext context_;
  grpc::GenericServerAsyncReaderWriter stream_{&context_};
  Tag arrival_{this, &QueueCall::arrived};
  Tag metadata_{this, &QueueCall::untold_done};
  Tag read_{this, &QueueCall::read_done};
  Tag write_{this, &QueueCall::write_done};
  Tag finish_{this, &QueueCall::untold_done};
  Tag end_{this, &QueueCall::ended};
  std::mutex mutex_;
  int operations_ = 0;     // started and not yet returned from, the end of the call among them
  bool finishing_ = false; // the finish was started
  bool arrival_handled_ = false; // OnArrived has returned
  bool end_came_ = false;        // the end came before that
};

// Serves the calls that reach `service` through `queue`: keeps calls asked for so that several
// can come in at once, and hands each one's events to it on `threads` threads.
class CallServing {
public:
  using MakeCall = std::function<QueueCall*()>;

  CallServing(grpc::AsyncGenericService& service,
              std::unique_ptr<grpc::ServerCompletionQueue> queue, MakeCall make,
              std::size_t threads);
  ~CallServing();
  CallServing(const CallServing&) = delete;
  CallServing& operator=(const CallServing&) = delete;

  // After the server has shut down: waits for every call to be done (the server has ended
  // them; an operation of theirs may still be started from another thread until then), then
  // ends the queue and joins the threads. Idempotent.
  void stop();

  // Half the cores, at least two: what grpc gives its callback interface.
  [[nodiscard]] static std::size_t default_threads();

private:
  friend class QueueCall;

  void ask_for_call();
  void call_gone();

  grpc::AsyncGenericService& service_;
  std::unique_ptr<grpc::ServerCompletionQueue> queue_;
  MakeCall make_;
  std::vector<std::thread> threads_;
  std::once_flag stopped_;
  std::mutex mutex_;
  std::condition_variable all_gone_;
  std::size_t calls_ = 0; // asked for or come in, and not yet deleted
};

} // namespace server::proto
