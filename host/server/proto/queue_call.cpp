#include "server/proto/queue_call.h"

#include <pthread.h>

#include <algorithm>

namespace server::proto {

QueueCall::Counted::~Counted() {
  if (serving != nullptr) {
    serving->call_gone();
  }
}

void QueueCall::StartSendInitialMetadata() {
  begin_operation();
  stream_.SendInitialMetadata(&metadata_);
}

void QueueCall::StartRead(grpc::ByteBuffer* message) {
  begin_operation();
  stream_.Read(message, &read_);
}

void QueueCall::StartWrite(const grpc::ByteBuffer* message) {
  begin_operation();
  stream_.Write(*message, &write_);
}

void QueueCall::StartWriteAndFinish(const grpc::ByteBuffer* message, grpc::WriteOptions options,
                                    const grpc::Status& status) {
  begin_operation(true);
  stream_.WriteAndFinish(*message, options, status, &finish_);
}

void QueueCall::Finish(const grpc::Status& status) {
  begin_operation(true);
  stream_.Finish(status, &finish_);
}

void QueueCall::request(CallServing& serving) {
  counted_.serving = &serving;
  // The arrival and the end: the call is not done before both have been handled.
  operations_ = 2;
  // Asked for before the call is: its end is told only for a call that came in.
  context_.AsyncNotifyWhenDone(&end_);
  serving.service_.RequestCall(&context_, &stream_, serving.queue_.get(), serving.queue_.get(),
                               &arrival_);
}

void QueueCall::arrived(bool ok) {
  if (!ok) {
    delete this; // the server is shutting down: no call came
    return;
  }
  counted_.serving->ask_for_call();
  OnArrived();
  bool ended = false;
  {
    std::lock_guard lock(mutex_);
    arrival_handled_ = true;
    ended = end_came_;
  }
  // The end came while the call was being routed (a client that reset its stream at once):
  // told now, as grpc's reactor tells nothing before it exists.
  if (ended) {
    ended_after_arrival();
  }
  end_operation();
}

void QueueCall::untold_done(bool) {
  end_operation();
}

void QueueCall::read_done(bool ok) {
  OnReadDone(ok);
  end_operation();
}

void QueueCall::write_done(bool ok) {
  OnWriteDone(ok);
  end_operation();
}

void QueueCall::ended(bool) {
  {
    std::lock_guard lock(mutex_);
    if (!arrival_handled_) {
      end_came_ = true;
      return;
    }
  }
  ended_after_arrival();
}

void QueueCall::ended_after_arrival() {
  if (context_.IsCancelled()) {
    OnCancel();
  }
  end_operation();
}

void QueueCall::begin_operation(bool finishing) {
  std::lock_guard lock(mutex_);
  ++operations_;
  finishing_ = finishing_ || finishing;
}

void QueueCall::end_operation() {
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    last = --operations_ == 0 && finishing_;
  }
  if (last) {
    OnDone();
  }
}

CallServing::CallServing(grpc::AsyncGenericService& service,
                         std::unique_ptr<grpc::ServerCompletionQueue> queue, MakeCall make,
                         std::size_t threads)
    : service_(service), queue_(std::move(queue)), make_(std::move(make)) {
  threads = std::max<std::size_t>(threads, 1);
  // As many calls asked for as there are threads to take them in.
  for (std::size_t i = 0; i < threads; ++i) {
    ask_for_call();
  }
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([queue = queue_.get()] {
      ::pthread_setname_np(::pthread_self(), "varo-grpc");
      void* tag = nullptr;
      bool ok = false;
      while (queue->Next(&tag, &ok)) {
        static_cast<QueueCall::Tag*>(tag)->complete(ok);
      }
    });
  }
}

CallServing::~CallServing() {
  stop();
}

void CallServing::stop() {
  std::call_once(stopped_, [this] {
    {
      std::unique_lock lock(mutex_);
      all_gone_.wait(lock, [this] { return calls_ == 0; });
    }
    queue_->Shutdown();
    for (auto& thread : threads_) {
      thread.join();
    }
  });
}

std::size_t CallServing::default_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 16);
}

void CallServing::ask_for_call() {
  {
    std::lock_guard lock(mutex_);
    ++calls_;
  }
  make_()->request(*this);
}

void CallServing::call_gone() {
  std::lock_guard lock(mutex_);
  if (--calls_ == 0) {
    all_gone_.notify_all();
  }
}

} // namespace server::proto
