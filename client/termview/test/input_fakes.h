// Virtual time and a scripted input method for the text input and controller tests.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "client/termview/text_input.h"

namespace client::termview::test {

// Timers that expire only when the test moves the clock.
class VirtualTime {
public:
  class Timer final : public OneShotTimer {
  public:
    explicit Timer(VirtualTime& time) : time_(time) {}
    ~Timer() override { cancel(); }
    void start(std::chrono::milliseconds delay, std::function<void()> expired) override {
      cancel();
      id_ = time_.schedule(time_.now_ + delay, std::move(expired));
    }
    void cancel() override {
      if (id_ != 0) {
        time_.pending_.erase(id_);
        id_ = 0;
      }
    }

  private:
    VirtualTime& time_;
    int id_ = 0;
  };

  TimerFactory factory() {
    return [this] { return std::make_unique<Timer>(*this); };
  }

  void advance(std::chrono::milliseconds by) {
    const auto until = now_ + by;
    for (;;) {
      auto next = pending_.end();
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->second.at <= until && (next == pending_.end() || it->second.at < next->second.at)) {
          next = it;
        }
      }
      if (next == pending_.end()) {
        break;
      }
      now_ = next->second.at;
      auto expired = std::move(next->second.expired);
      pending_.erase(next);
      expired();
    }
    now_ = until;
  }

  [[nodiscard]] std::chrono::milliseconds now() const { return now_; }

private:
  struct Entry {
    std::chrono::milliseconds at;
    std::function<void()> expired;
  };
  int schedule(std::chrono::milliseconds at, std::function<void()> expired) {
    pending_[++nextId_] = {at, std::move(expired)};
    return nextId_;
  }

  std::chrono::milliseconds now_{0};
  int nextId_ = 0;
  std::map<int, Entry> pending_;
};

// Records what the client asks of the input method.
struct ScriptedInputMethod final : TextInputPlatform {
  struct Log {
    int attaches = 0;
    int shows = 0;
    int closes = 0;
    int configurations = 0;
    std::vector<EditingValue> states;
    bool deliversKeyText = true;
  };

  class Connection final : public TextInputConnection {
  public:
    explicit Connection(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    void setEditingState(const EditingValue& value) override { log_->states.push_back(value); }
    void setConfiguration(const TextInputConfiguration&) override { ++log_->configurations; }
    void show() override { ++log_->shows; }
    void setEditableSizeAndTransform(QSizeF, const QTransform&) override {}
    void setCaretRect(QRectF) override {}
    void setComposingRect(QRectF) override {}
    void close() override { ++log_->closes; }
    [[nodiscard]] bool deliversKeyText() const override { return log_->deliversKeyText; }

  private:
    std::shared_ptr<Log> log_;
  };

  std::unique_ptr<TextInputConnection> attach(const TextInputConfiguration&) override {
    ++log->attaches;
    return std::make_unique<Connection>(log);
  }

  std::shared_ptr<Log> log = std::make_shared<Log>();
};

} // namespace client::termview::test
