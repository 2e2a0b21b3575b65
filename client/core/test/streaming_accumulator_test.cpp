#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <QCoreApplication>

#include "client/core/streaming_accumulator.h"
#include "client/core/test/qt_app.h"
#include "test_support/eventually.h"

namespace client::core {
namespace {

pb::ContentBlock textBlock(const std::string& t) {
  pb::ContentBlock b;
  b.mutable_text()->set_text(t);
  return b;
}

pb::ContentBlock image(const std::string& data, const std::string& mime,
                       std::optional<std::string> uri = std::nullopt) {
  pb::ContentBlock b;
  b.mutable_image()->set_data(data);
  b.mutable_image()->set_mime_type(mime);
  if (uri) {
    b.mutable_image()->set_uri(*uri);
  }
  return b;
}

pb::ContentBlock audio(const std::string& data, const std::string& mime) {
  pb::ContentBlock b;
  b.mutable_audio()->set_data(data);
  b.mutable_audio()->set_mime_type(mime);
  return b;
}

pb::ContentBlock resourceText(const std::string& uri, const std::string& t) {
  pb::ContentBlock b;
  b.mutable_resource()->set_uri(uri);
  b.mutable_resource()->set_mime_type("text/plain");
  b.mutable_resource()->set_text(t);
  return b;
}

pb::ContentBlock resourceBlob(const std::string& uri, const std::string& data) {
  pb::ContentBlock b;
  b.mutable_resource()->set_uri(uri);
  b.mutable_resource()->set_mime_type("application/octet-stream");
  b.mutable_resource()->set_blob(data);
  return b;
}

pb::ContentBlock link(const std::string& uri) {
  pb::ContentBlock b;
  b.mutable_resource_link()->set_uri(uri);
  b.mutable_resource_link()->set_name("n");
  return b;
}

pb::ToolCall toolCall(const std::string& id, const std::string& title) {
  pb::ToolCall c;
  c.set_tool_call_id(id);
  c.set_title(title);
  c.set_status(pb::TOOL_CALL_STATUS_PENDING);
  c.add_content()->mutable_content_block()->mutable_text()->set_text("original");
  c.add_locations()->set_path("/a");
  return c;
}

pb::Plan plan(const std::string& entry) {
  pb::Plan p;
  p.add_entries()->set_content(entry);
  return p;
}

// A compact description of the parts, so each case states its expected result in one line.
std::string describe(const std::vector<pb::MessagePart>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) {
      out += " | ";
    }
    auto block = [](const pb::ContentBlock& b) -> std::string {
      switch (b.content_case()) {
      case pb::ContentBlock::kText:
        return "text:" + b.text().text();
      case pb::ContentBlock::kImage:
        return "image:" + b.image().data();
      case pb::ContentBlock::kAudio:
        return "audio:" + b.audio().data();
      case pb::ContentBlock::kResource:
        return "resource:" +
               (b.resource().has_text() ? b.resource().text() : "blob:" + b.resource().blob());
      case pb::ContentBlock::kResourceLink:
        return "link:" + b.resource_link().uri();
      default:
        return "?";
      }
    };
    if (p.has_content()) {
      out += block(p.content());
    } else if (p.has_thought()) {
      out += "thought(" + block(p.thought()) + ")";
    } else if (p.has_tool_call()) {
      out += "tool:" + p.tool_call().tool_call_id() + ":" + p.tool_call().title();
    } else if (p.has_plan()) {
      out += "plan:" + p.plan().entries(0).content();
    }
  }
  return out;
}

TEST(StreamingMessageAccumulator, AppendsAndMergesOnlyText) {
  using Step = std::function<void(StreamingMessageAccumulator&)>;
  auto content = [](pb::ContentBlock b) -> Step {
    return [b](StreamingMessageAccumulator& a) { a.appendContent(b); };
  };
  auto thought = [](pb::ContentBlock b) -> Step {
    return [b](StreamingMessageAccumulator& a) { a.appendThought(b); };
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string expected;
  };
  const Case cases[] = {
      {"text runs join without separator",
       {content(textBlock("Hel")), content(textBlock("lo"))},
       "text:Hello"},
      {"a thought splits text",
       {content(textBlock("a")), thought(textBlock("t")), content(textBlock("b"))},
       "text:a | thought(text:t) | text:b"},
      {"thought runs join", {thought(textBlock("x")), thought(textBlock("y"))}, "thought(text:xy)"},
      {"images with the same uri and mime stay apart",
       {content(image("AAA", "image/png", "u")), content(image("BBB", "image/png", "u"))},
       "image:AAA | image:BBB"},
      {"images with different uri stay apart",
       {content(image("AAA", "image/png", "u1")), content(image("BBB", "image/png", "u2"))},
       "image:AAA | image:BBB"},
      {"audio stays apart",
       {content(audio("A", "audio/wav")), content(audio("B", "audio/wav"))},
       "audio:A | audio:B"},
      {"blobs stay apart",
       {content(resourceBlob("f", "1")), content(resourceBlob("f", "2"))},
       "resource:blob:1 | resource:blob:2"},
      {"resource text of one uri joins",
       {content(resourceText("f", "ab")), content(resourceText("f", "cd"))},
       "resource:abcd"},
      {"resource text of another uri stays apart",
       {content(resourceText("f", "ab")), content(resourceText("g", "cd"))},
       "resource:ab | resource:cd"},
      {"resource text and blob stay apart",
       {content(resourceText("f", "ab")), content(resourceBlob("f", "cd"))},
       "resource:ab | resource:blob:cd"},
      {"links stay apart", {content(link("a")), content(link("a"))}, "link:a | link:a"},
      {"different kinds stay apart",
       {content(textBlock("a")), content(image("I", "image/png")), content(textBlock("b"))},
       "text:a | image:I | text:b"},
      {"a tool call splits text",
       {content(textBlock("a")), [](auto& a) { a.addToolCall(toolCall("t1", "Run")); },
        content(textBlock("b"))},
       "text:a | tool:t1:Run | text:b"},
  };
  for (const auto& c : cases) {
    StreamingMessageAccumulator acc;
    for (const auto& step : c.steps) {
      step(acc);
    }
    EXPECT_EQ(describe(acc.snapshot()), c.expected) << c.name;
  }
}

TEST(StreamingMessageAccumulator, ToolCallUpdatesChangeInPlace) {
  StreamingMessageAccumulator acc;
  // An update before its tool call is lost, and the later call starts without it.
  pb::ToolCallUpdate early;
  early.set_tool_call_id("t1");
  early.set_title("early");
  acc.updateToolCall(early);
  EXPECT_TRUE(acc.empty());
  acc.addToolCall(toolCall("t1", "Read"));
  acc.appendContent(textBlock("between"));
  EXPECT_EQ(acc.toolCallById("t1")->title(), "Read");

  // No status and empty lists keep what the call had.
  pb::ToolCallUpdate titleOnly;
  titleOnly.set_tool_call_id("t1");
  titleOnly.set_title("Read file");
  acc.updateToolCall(titleOnly);
  auto call = *acc.toolCallById("t1");
  EXPECT_EQ(call.title(), "Read file");
  EXPECT_EQ(call.status(), pb::TOOL_CALL_STATUS_PENDING);
  ASSERT_EQ(call.content_size(), 1);
  EXPECT_EQ(call.content(0).content_block().text().text(), "original");
  EXPECT_EQ(call.locations_size(), 1);

  pb::ToolCallUpdate full;
  full.set_tool_call_id("t1");
  full.set_kind(pb::TOOL_KIND_READ);
  full.set_status(pb::TOOL_CALL_STATUS_COMPLETED);
  full.add_content()->mutable_diff()->set_path("/b");
  full.add_locations()->set_path("/b");
  full.add_locations()->set_path("/c");
  acc.updateToolCall(full);
  call = *acc.toolCallById("t1");
  EXPECT_EQ(call.title(), "Read file");
  EXPECT_EQ(call.kind(), pb::TOOL_KIND_READ);
  EXPECT_EQ(call.status(), pb::TOOL_CALL_STATUS_COMPLETED);
  ASSERT_EQ(call.content_size(), 1);
  EXPECT_EQ(call.content(0).diff().path(), "/b");
  EXPECT_EQ(call.locations_size(), 2);
  EXPECT_EQ(describe(acc.snapshot()), "tool:t1:Read file | text:between");

  // A second call with the same id is appended and the id then names the newer one.
  acc.addToolCall(toolCall("t1", "Again"));
  acc.updateToolCall(titleOnly);
  EXPECT_EQ(describe(acc.snapshot()), "tool:t1:Read file | text:between | tool:t1:Read file");
  EXPECT_FALSE(acc.toolCallById("nope").has_value());
}

TEST(StreamingMessageAccumulator, ToolCallByIdAnswersNoneWhenThePositionHoldsAnotherPart) {
  StreamingMessageAccumulator acc;
  acc.addToolCall(toolCall("t1", "Run"));
  acc.reset();
  acc.appendContent(textBlock("x"));
  EXPECT_FALSE(acc.toolCallById("t1").has_value());
  pb::ToolCallUpdate update;
  update.set_tool_call_id("t1");
  update.set_title("changed");
  acc.updateToolCall(update);
  EXPECT_EQ(describe(acc.snapshot()), "text:x");
}

TEST(StreamingMessageAccumulator, PlanKeepsTheFirstPlansPositionAndResetForgetsIt) {
  StreamingMessageAccumulator acc;
  acc.appendContent(textBlock("a"));
  acc.setPlan(plan("one"));
  acc.appendContent(textBlock("b"));
  acc.addToolCall(toolCall("t", "T"));
  acc.setPlan(plan("two"));
  EXPECT_EQ(describe(acc.snapshot()), "text:a | plan:two | text:b | tool:t:T");
  acc.reset();
  EXPECT_TRUE(acc.snapshot().empty());
  acc.appendContent(textBlock("c"));
  acc.setPlan(plan("three"));
  EXPECT_EQ(describe(acc.snapshot()), "text:c | plan:three");
}

TEST(StreamingMessageAccumulator, SnapshotsAreCopiesAndInputsAreCopied) {
  StreamingMessageAccumulator acc;
  auto block = textBlock("a");
  acc.appendContent(block);
  block.mutable_text()->set_text("changed by caller");
  auto first = acc.snapshot();
  acc.appendContent(textBlock("b"));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].content().text().text(), "a");
  first[0].mutable_content()->mutable_text()->set_text("changed by view");
  EXPECT_EQ(describe(acc.snapshot()), "text:ab");
}

// The views' copy is brought up to date part by part: after every step it equals a snapshot,
// and the parts that did not change are the same objects as before (not copied again).
TEST(StreamingMessageAccumulator, PublishingCopiesOnlyWhatChanged) {
  struct Step {
    const char* name;
    std::function<void(StreamingMessageAccumulator&)> change;
    bool changed;
    std::vector<std::size_t> untouched; // parts whose payload stays where it was
  };
  pb::ToolCallUpdate update;
  update.set_tool_call_id("t1");
  update.set_title("Read twice");
  const Step steps[] = {
      {"first text", [](auto& a) { a.appendContent(textBlock("a")); }, true, {}},
      {"text grows", [](auto& a) { a.appendContent(textBlock("b")); }, true, {}},
      {"a tool call", [](auto& a) { a.addToolCall(toolCall("t1", "Read")); }, true, {0}},
      {"its update", [&](auto& a) { a.updateToolCall(update); }, true, {0}},
      {"a thought", [](auto& a) { a.appendThought(textBlock("hm")); }, true, {0, 1}},
      {"the thought grows", [](auto& a) { a.appendThought(textBlock("m")); }, true, {0, 1}},
      {"nothing", [](auto&) {}, false, {0, 1, 2}},
      {"a resource", [](auto& a) { a.appendContent(resourceText("f", "x")); }, true, {0, 1, 2}},
      {"it grows", [](auto& a) { a.appendContent(resourceText("f", "y")); }, true, {0, 1, 2}},
      {"a plan", [](auto& a) { a.setPlan(plan("one")); }, true, {0, 1, 2, 3}},
      {"the plan again", [](auto& a) { a.setPlan(plan("two")); }, true, {0, 1, 2, 3}},
      {"a new turn",
       [](auto& a) {
         a.reset();
         a.appendContent(textBlock("z"));
       },
       true,
       {}},
  };
  const auto payload = [](const pb::MessagePart& p) -> const char* {
    if (p.has_tool_call()) {
      return p.tool_call().title().data();
    }
    if (p.has_plan()) {
      return p.plan().entries(0).content().data();
    }
    const auto& b = p.has_thought() ? p.thought() : p.content();
    return b.has_resource() ? b.resource().text().data() : b.text().text().data();
  };
  StreamingMessageAccumulator acc;
  std::vector<pb::MessagePart> published;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::vector<const char*> before;
    for (const auto& p : published) {
      before.push_back(payload(p));
    }
    step.change(acc);
    EXPECT_EQ(acc.publishInto(published), step.changed);
    EXPECT_EQ(describe(published), describe(acc.snapshot()));
    for (std::size_t i : step.untouched) {
      ASSERT_LT(i, published.size());
      EXPECT_EQ(payload(published[i]), before.at(i)) << i;
    }
  }
  // Emptied by its owner (a turn cleared), the copy is filled again whole.
  published.clear();
  acc.appendContent(textBlock("y"));
  EXPECT_TRUE(acc.publishInto(published));
  EXPECT_EQ(describe(published), "text:zy");
}

// Time moves only when the test says so; the flush fires when the test runs it.
class StepTimer final : public ThrottleTimer {
public:
  struct Shared {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    std::optional<std::chrono::steady_clock::time_point> due;
    std::function<void()> fire;
    std::vector<std::chrono::microseconds> delays;
  };
  explicit StepTimer(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::chrono::steady_clock::time_point now() const override { return s_->now; }
  void start(std::chrono::microseconds delay, std::function<void()> fire) override {
    s_->delays.push_back(delay);
    s_->due = s_->now + delay;
    s_->fire = std::move(fire);
  }
  void cancel() override {
    s_->due.reset();
    s_->fire = {};
  }
  bool pending() const override { return s_->due.has_value(); }

private:
  std::shared_ptr<Shared> s_;
};

struct ThrottleFixture {
  std::shared_ptr<StepTimer::Shared> clock = std::make_shared<StepTimer::Shared>();
  int value = 0;
  std::vector<std::pair<int, std::chrono::steady_clock::time_point>> published;
  std::optional<PublishThrottle> throttle{std::in_place, std::make_unique<StepTimer>(clock),
                                          [this] { published.emplace_back(value, clock->now); }};

  void advance(std::chrono::microseconds by) {
    const auto until = clock->now + by;
    while (clock->due && *clock->due <= until) {
      clock->now = *clock->due;
      clock->due.reset();
      auto fire = std::exchange(clock->fire, {});
      fire();
    }
    clock->now = until;
  }
  void change() {
    ++value;
    throttle->changed();
  }
};

using namespace std::chrono_literals;

TEST(PublishThrottle, BurstPublishesAtOnceAndThenOnceAtTheIntervalsEnd) {
  ThrottleFixture f;
  const auto start = f.clock->now;
  for (int i = 0; i < 10; ++i) {
    f.change();
    f.advance(1ms);
  }
  ASSERT_EQ(f.published.size(), 1u);
  EXPECT_EQ(f.published[0].first, 1);
  f.advance(100ms);
  ASSERT_EQ(f.published.size(), 2u);
  EXPECT_EQ(f.published[1].first, 10);
  EXPECT_EQ(f.published[1].second - start, 33ms);
  EXPECT_EQ(f.clock->delays, std::vector<std::chrono::microseconds>{32ms});
  // After a quiet interval the next change is shown at once.
  f.change();
  EXPECT_EQ(f.published.size(), 3u);
}

TEST(PublishThrottle, ChangesSpreadOverTimeUseTheRemainderOfTheInterval) {
  struct Case {
    std::chrono::microseconds gap;
    std::size_t immediate; // published right after the second change
    std::chrono::microseconds delay;
  };
  const Case cases[] = {
      {0us, 1, 33ms}, {20ms, 1, 13ms}, {32'999us, 1, 1us}, {33ms, 2, 0us}, {1s, 2, 0us}};
  for (const auto& c : cases) {
    ThrottleFixture f;
    f.change();
    f.advance(c.gap);
    f.change();
    EXPECT_EQ(f.published.size(), c.immediate) << c.gap.count();
    if (c.immediate == 1) {
      ASSERT_EQ(f.clock->delays.size(), 1u);
      EXPECT_EQ(f.clock->delays[0], c.delay);
      f.advance(c.delay);
      EXPECT_EQ(f.published.size(), 2u);
      EXPECT_EQ(f.published[1].first, 2);
    }
  }
}

TEST(PublishThrottle, CancelAndDestructionStopAPendingFlush) {
  ThrottleFixture f;
  f.change();
  f.change();
  f.throttle->cancelPending();
  f.advance(100ms);
  EXPECT_EQ(f.published.size(), 1u);

  f.change();
  f.change();
  EXPECT_EQ(f.published.size(), 2u);
  ASSERT_TRUE(f.clock->due);
  f.throttle.reset();
  EXPECT_FALSE(f.clock->due);
  f.advance(100ms);
  EXPECT_EQ(f.published.size(), 2u);
}

TEST(PublishThrottle, QtTimerRunsTheDeferredFlushOnTheEventLoop) {
  int value = 0;
  std::vector<int> published;
  PublishThrottle throttle(makeQtThrottleTimer(), [&] { published.push_back(value); });
  value = 1;
  throttle.changed();
  value = 2;
  throttle.changed();
  value = 3;
  throttle.changed();
  ASSERT_EQ(published, std::vector<int>{1});
  EXPECT_TRUE(test_support::eventually([&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return published.size() == 2;
  }));
  EXPECT_EQ(published, (std::vector<int>{1, 3}));
}

} // namespace
} // namespace client::core
