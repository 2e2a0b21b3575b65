/*
 * Folds streamed chunks into an ordered list of message parts and copies them into a published
 * list at a limited rate. Every change to parts_ also marks the same index in changes_, which
 * publishInto reads and clears to choose between skipping a part, appending its tail and copying
 * it whole. Tool calls and the plan are found again by stored index, which holds because parts are
 * only appended or replaced in place until reset. PublishThrottle knows nothing of the parts: it
 * runs its callback at once or later from a ThrottleTimer.
 */
#include "client/core/streaming_accumulator.h"

#include <QTimer>

namespace client::core {

bool mergeContentBlocks(pb::ContentBlock& earlier, const pb::ContentBlock& next) {
  using Case = pb::ContentBlock::ContentCase;
  if (earlier.content_case() != next.content_case()) {
    return false;
  }
  switch (earlier.content_case()) {
  case Case::kText:
    earlier.mutable_text()->mutable_text()->append(next.text().text());
    return true;
  case Case::kResource: {
    const auto& a = earlier.resource();
    const auto& b = next.resource();
    // Text of another uri or mime type belongs to another resource, so it starts its own part.
    if (a.data_case() != pb::ResourceContent::kText ||
        b.data_case() != pb::ResourceContent::kText || a.uri() != b.uri() ||
        a.mime_type() != b.mime_type()) {
      return false;
    }
    earlier.mutable_resource()->mutable_text()->append(b.text());
    return true;
  }
  default:
    // Images, audio, blobs and links stay separate parts.
    return false;
  }
}

void StreamingMessageAccumulator::appendContent(const pb::ContentBlock& block) {
  pb::MessagePart part;
  *part.mutable_content() = block;
  appendPart(std::move(part));
}

void StreamingMessageAccumulator::appendThought(const pb::ContentBlock& block) {
  pb::MessagePart part;
  *part.mutable_thought() = block;
  appendPart(std::move(part));
}

namespace {

// The text a merge appends to, if the part holds one.
std::string* mergedText(pb::MessagePart& part) {
  pb::ContentBlock* block = part.has_content()   ? part.mutable_content()
                            : part.has_thought() ? part.mutable_thought()
                                                 : nullptr;
  if (block == nullptr) {
    return nullptr;
  }
  if (block->has_text()) {
    return block->mutable_text()->mutable_text();
  }
  // The case is checked before the mutable access, which on a oneof would discard a blob and leave
  // an empty text.
  if (block->has_resource() && block->resource().data_case() == pb::ResourceContent::kText) {
    return block->mutable_resource()->mutable_text();
  }
  return nullptr;
}

} // namespace

void StreamingMessageAccumulator::appendPart(pb::MessagePart part) {
  // Only the last part can take the chunk, so text after a tool call starts a new part, and a
  // thought never joins content.
  if (!parts_.empty()) {
    auto& last = parts_.back();
    if ((last.has_content() && part.has_content() &&
         mergeContentBlocks(*last.mutable_content(), part.content())) ||
        (last.has_thought() && part.has_thought() &&
         mergeContentBlocks(*last.mutable_thought(), part.thought()))) {
      // A part already marked whole stays so, since a full copy includes the growth.
      if (changes_.back() == Change::none) {
        changes_.back() = Change::grown;
      }
      return;
    }
  }
  parts_.push_back(std::move(part));
  changes_.push_back(Change::whole);
}

void StreamingMessageAccumulator::addToolCall(const pb::ToolCall& call) {
  // Read before the push, the size is the new part's index. A repeated id points to the newest
  // call, and the earlier part gets no more updates.
  toolCallIndex_[call.tool_call_id()] = parts_.size();
  pb::MessagePart part;
  *part.mutable_tool_call() = call;
  parts_.push_back(std::move(part));
  changes_.push_back(Change::whole);
}

void StreamingMessageAccumulator::updateToolCall(const pb::ToolCallUpdate& update) {
  const auto it = toolCallIndex_.find(update.tool_call_id());
  if (it == toolCallIndex_.end() || !parts_[it->second].has_tool_call()) {
    return;
  }
  changes_[it->second] = Change::whole;
  auto& call = *parts_[it->second].mutable_tool_call();
  if (update.has_title()) {
    call.set_title(update.title());
  }
  if (update.has_kind()) {
    call.set_kind(update.kind());
  }
  if (update.has_status()) {
    call.set_status(update.status());
  }
  // Repeated fields carry no presence, so an empty list means unchanged; a filled one replaces the
  // old list rather than adding to it.
  if (!update.content().empty()) {
    *call.mutable_content() = update.content();
  }
  if (!update.locations().empty()) {
    *call.mutable_locations() = update.locations();
  }
}

void StreamingMessageAccumulator::setPlan(const pb::Plan& plan) {
  pb::MessagePart part;
  *part.mutable_plan() = plan;
  if (!planIndex_) {
    planIndex_ = parts_.size();
    parts_.push_back(std::move(part));
    changes_.push_back(Change::whole);
  } else {
    // With text, plan and tool call at 0, 1 and 2, a new plan overwrites 1 and the tool call's
    // index stays right.
    parts_[*planIndex_] = std::move(part);
    changes_[*planIndex_] = Change::whole;
  }
}

std::optional<pb::ToolCall>
StreamingMessageAccumulator::toolCallById(const std::string& toolCallId) const {
  const auto it = toolCallIndex_.find(toolCallId);
  if (it == toolCallIndex_.end() || !parts_[it->second].has_tool_call()) {
    return std::nullopt;
  }
  return parts_[it->second].tool_call();
}

std::vector<pb::MessagePart> StreamingMessageAccumulator::snapshot() const {
  return parts_;
}

bool StreamingMessageAccumulator::publishInto(std::vector<pb::MessagePart>& published) {
  bool changed = published.size() != parts_.size();
  // Happens after a reset: the surplus goes, and parts added since are marked whole, so they
  // overwrite what remains.
  if (published.size() > parts_.size()) {
    published.resize(parts_.size());
  }
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    const Change change = std::exchange(changes_[i], Change::none);
    // Each push keeps the size in step with i, so an emptied list is refilled completely, whatever
    // the marks say.
    if (i == published.size()) {
      published.push_back(parts_[i]);
      continue;
    }
    if (change == Change::none) {
      continue;
    }
    changed = true;
    std::string* now = mergedText(parts_[i]);
    std::string* held = mergedText(published[i]);
    // With "Hello" held and "Hello wor" now, the append starts at byte 5 and adds " wor".
    if (change == Change::grown && now != nullptr && held != nullptr &&
        held->size() <= now->size()) {
      held->append(*now, held->size());
    } else {
      published[i] = parts_[i];
    }
  }
  return changed;
}

// The indexes point into parts_, so they must be cleared together with it.
void StreamingMessageAccumulator::reset() {
  parts_.clear();
  changes_.clear();
  toolCallIndex_.clear();
  planIndex_.reset();
}

namespace {

class QtThrottleTimer final : public ThrottleTimer {
public:
  QtThrottleTimer() {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      // The callback may start the timer again, so take it out first.
      auto fire = std::exchange(fire_, {});
      if (fire) {
        fire();
      }
    });
  }
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now();
  }
  void start(std::chrono::microseconds delay, std::function<void()> fire) override {
    fire_ = std::move(fire);
    // Round up so the flush never comes before the interval is over.
    timer_.start(std::chrono::ceil<std::chrono::milliseconds>(delay));
  }
  // A flush run by the timer calls this from inside its own callback; that function survives
  // because the timeout handler moved it to a local.
  void cancel() override {
    timer_.stop();
    fire_ = {};
  }
  bool pending() const override { return timer_.isActive(); }

private:
  QTimer timer_;
  std::function<void()> fire_;
};

} // namespace

std::unique_ptr<ThrottleTimer> makeQtThrottleTimer() {
  return std::make_unique<QtThrottleTimer>();
}

PublishThrottle::PublishThrottle(std::unique_ptr<ThrottleTimer> timer,
                                 std::function<void()> publish)
    : timer_(std::move(timer)), publish_(std::move(publish)) {}

// A deferred flush captures `this`, so it must not outlive the throttle.
PublishThrottle::~PublishThrottle() {
  timer_->cancel();
}

void PublishThrottle::changed() {
  if (timer_->pending()) {
    // The pending flush takes the latest parts.
    return;
  }
  if (lastPublish_) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(timer_->now() - *lastPublish_);
    // A change 10 ms after the last publish waits the remaining 23 ms, and one at 20 ms joins that
    // flush. After 40 ms of quiet it publishes at once.
    if (elapsed < kInterval) {
      timer_->start(kInterval - elapsed, [this] { flush(); });
      return;
    }
  }
  flush();
}

void PublishThrottle::flush() {
  // Drops the deferred flush, which would otherwise publish a second time soon after a direct
  // call.
  timer_->cancel();
  publish_();
  // Taken after the callback returns, so the time spent publishing does not shorten the pause that
  // follows.
  lastPublish_ = timer_->now();
}

// The time of the last publish stays, so the next change still keeps its distance from it.
void PublishThrottle::cancelPending() {
  timer_->cancel();
}

} // namespace client::core
