// The agent's reply of the running prompt turn, built from prompt events as they stream in, and
// the throttle that limits how often its copies are published to the views.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "varo/session/v1/session.pb.h"

namespace client::core {

namespace pb = ::varo::session::v1;

// Merges `next` into `earlier` in place when both are runs of the same text (plain text, or the
// text of one resource); answers whether it did. Binary payloads (images, audio, resource blobs)
// are never concatenated: two images in a row are two images, not one corrupt payload.
bool mergeContentBlocks(pb::ContentBlock& earlier, const pb::ContentBlock& next);

// Holds only copies of what it is given and hands out only copies, so the parts it changes in
// place per chunk are never visible to a view.
class StreamingMessageAccumulator {
public:
  void appendContent(const pb::ContentBlock& block);
  void appendThought(const pb::ContentBlock& block);
  void addToolCall(const pb::ToolCall& call);
  // An update for an id that has no tool call (yet) is dropped.
  void updateToolCall(const pb::ToolCallUpdate& update);
  // The turn's plan keeps the position of its first plan.
  void setPlan(const pb::Plan& plan);
  std::optional<pb::ToolCall> toolCallById(const std::string& toolCallId) const;
  std::vector<pb::MessagePart> snapshot() const;
  // Brings `published` (the copies this call handed out last time, or empty) up to the parts as
  // they are now, copying only what changed since: a new or changed part whole, a text that only
  // grew by its new bytes, so a long reply costs a publish what it gained. Nothing else may change
  // `published` but emptying it. Answers whether it changed.
  bool publishInto(std::vector<pb::MessagePart>& published);
  void reset();
  bool empty() const { return parts_.empty(); }

private:
  // What happened to a part since it was last published.
  enum class Change { none, grown, whole };
  void appendPart(pb::MessagePart part);

  std::vector<pb::MessagePart> parts_;
  std::vector<Change> changes_; // one per part
  std::map<std::string, std::size_t, std::less<>> toolCallIndex_;
  std::optional<std::size_t> planIndex_;
};

// The timer the throttle runs its deferred flush on; injected so tests drive time by hand.
class ThrottleTimer {
public:
  virtual ~ThrottleTimer() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual void start(std::chrono::microseconds delay, std::function<void()> fire) = 0;
  virtual void cancel() = 0;
  virtual bool pending() const = 0;
};

// A single-shot QTimer on the current thread and the steady clock.
std::unique_ptr<ThrottleTimer> makeQtThrottleTimer();

// Publishes at most once per interval: the first change after a quiet interval at once, a burst
// at most once per interval, and the burst's last change no more than one interval late.
class PublishThrottle {
public:
  static constexpr std::chrono::microseconds kInterval{33'000};

  PublishThrottle(std::unique_ptr<ThrottleTimer> timer, std::function<void()> publish);
  ~PublishThrottle();
  PublishThrottle(const PublishThrottle&) = delete;
  PublishThrottle& operator=(const PublishThrottle&) = delete;

  // After every streamed change.
  void changed();
  // Publishes now, whether or not a flush is pending.
  void flush();
  // Drops a pending flush, so nothing stale is published after the parts were emptied.
  void cancelPending();

private:
  std::unique_ptr<ThrottleTimer> timer_;
  std::function<void()> publish_;
  std::optional<std::chrono::steady_clock::time_point> lastPublish_;
};

} // namespace client::core
