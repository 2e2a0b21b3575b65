// The transcript's rules and models, and its views on a window under the offscreen platform.
#include <algorithm>

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QSignalSpy>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include "client/chat/message_surface.h"
#include "client/chat/permission_requests.h"
#include "client/chat/transcript.h"

#include "client/chat/test/chat_fixture.h"
#include "client/chat/test/harness.h"
#include "client/chat/test/message_fixture.h"
#include "client/chat/test/transcript_fixture.h"
#include "client/kit/test/gui_app.h"

namespace client::chat::test {
namespace {

// A gap is reported with the later of two neighbouring parts, so the result has one entry per part
// and the first entry is false. Tool calls and thoughts form one side; text, plans and images form
// the other.
TEST(TranscriptRules, GapsSeparateProseFromActivityOnly) {
  const MessagePartData text = TextPart{"a"};
  const MessagePartData tool = ToolCallPart{};
  const MessagePartData thought = ThoughtPart{"t"};
  const MessagePartData plan = PlanPart{{{"x", PlanEntryState::Pending}}};
  const MessagePartData image = ImagePart{};
  struct Case {
    std::vector<MessagePartData> parts;
    std::vector<bool> gaps;
  };
  // In text, tool, tool, text the side changes at the second and fourth parts, giving false, true,
  // false, true. A thought beside a tool call makes no gap, but a thought followed by a plan does,
  // because the plan counts with the prose. No parts give an empty result.
  const Case cases[] = {
      {{}, {}},
      {{text}, {false}},
      {{text, tool, tool, text}, {false, true, false, true}},
      {{thought, tool, text}, {false, false, true}},
      {{text, plan, image, text}, {false, false, false, false}},
      {{tool, text, thought, plan}, {false, true, true, true}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(activity_gaps(cases[i].parts), cases[i].gaps) << i;
}

TEST(TranscriptRules, BottomPaddingClearsTheComposer) {
  // The expected padding is the larger of 24 and the inset plus 16. The two meet at an inset of 8,
  // where 8 + 16 = 24; just past it, 8.5 gives 24.5, and 200 gives 216.
  const std::pair<double, double> cases[] = {{0, 24}, {8, 24}, {8.5, 24.5}, {200, 216}};
  for (const auto& [inset, padding] : cases)
    EXPECT_DOUBLE_EQ(message_list_bottom_padding(inset), padding) << inset;
}

// The desktop bubble has one bound; the phone's is 82 % of the screen up to 720 px.
TEST(TranscriptRules, UserBubbleBoundsFollowTheLayout) {
  struct Case {
    MessageLayout layout;
    double screen;
    double max_width;
  };
  // The desktop bound stays at 544 whatever the screen width. On the phone 390 gives 0.82 * 390 =
  // 319.8, the cap takes over at about 878.05 because 0.82 * 878.04878 is 720, and a negative
  // width is held at 0 so that no negative bound reaches the layout.
  const Case cases[] = {
      {MessageLayout::desktop, 390, 544},     {MessageLayout::desktop, 3000, 544},
      {MessageLayout::phone, 390, 319.8},     {MessageLayout::phone, 360, 295.2},
      {MessageLayout::phone, 1000, 720},      {MessageLayout::phone, 0, 0},
      {MessageLayout::phone, 878.04878, 720}, {MessageLayout::phone, -5, 0},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(user_bubble_max_width(c.layout, c.screen), c.max_width, 1e-3) << c.screen;
}

// A picture shrinks to the width and height it is given, keeping its proportions, and never
// grows; the phone allows 240 px of height where the desktop allows 280.
TEST(TranscriptRules, PicturesShrinkToFitAndNeverGrow) {
  EXPECT_EQ(image_max_height(MessageLayout::desktop), 280);
  EXPECT_EQ(image_max_height(MessageLayout::phone), 240);
  struct Case {
    QSizeF natural;
    double max_width;
    double max_height;
    QSizeF fitted;
  };
  // The scale is the smallest of 1, max_width / width and max_height / height. For 1200 x 900 in
  // 600 x 280 the ratios are 0.5 and 0.311, so the height binds and the width becomes 373.333. The
  // two zero cases differ: a picture without a size gives a default QSizeF, whose sides are -1,
  // while a real picture with no room gives 0 x 0.
  const Case cases[] = {
      {{100, 50}, 600, 280, {100, 50}}, // small: as it is
      {{1200, 900}, 600, 280, {373.333, 280}},
      {{1200, 900}, 320, 240, {320, 240}},
      {{2000, 100}, 500, 280, {500, 25}}, // wide: the width binds
      {{10, 1000}, 500, 240, {2.4, 240}}, // tall: the height binds
      {{0, 0}, 500, 240, {}},             // no picture
      {{100, 50}, 0, 240, {0, 0}},
  };
  for (const auto& c : cases) {
    // The sides are compared one by one with a tolerance because the scaled values, such as
    // 373.333, are not exact.
    const QSizeF got = fitted_image_size(c.natural, c.max_width, c.max_height);
    EXPECT_NEAR(got.width(), c.fitted.width(), 1e-3)
        << c.natural.width() << "x" << c.natural.height();
    EXPECT_NEAR(got.height(), c.fitted.height(), 1e-3)
        << c.natural.width() << "x" << c.natural.height();
  }
}

// The loading state waits for a session with nothing to show: a message, a running turn or a
// kept reply is a row, and rows are shown at once.
TEST(TranscriptRules, PlaceholdersShowOnlyWithoutRows) {
  using P = TranscriptPlaceholder;
  struct Case {
    bool loading;
    bool loaded;
    int rows;
    P shown;
  };
  // Rows rule out both placeholders. Without rows, loading wins over loaded, so a session that is
  // being loaded again shows the loading state and not the empty one. A session that is neither
  // loading nor loaded shows nothing, since it is not yet known to be empty.
  const Case cases[] = {
      {true, false, 0, P::loading}, {true, true, 0, P::loading}, {true, false, 1, P::none},
      {true, true, 3, P::none},     {false, true, 0, P::empty},  {false, true, 2, P::none},
      {false, false, 0, P::none},   {false, false, 1, P::none},
  };
  for (const auto& c : cases)
    EXPECT_EQ(transcript_placeholder(c.loading, c.loaded, c.rows), c.shown)
        << c.loading << c.loaded << c.rows;
}

TEST(TranscriptRules, PlanProgressCountsCompletedEntries) {
  // Entries 0 and 3 are completed, entry 1 is in progress and the other two keep their default
  // state, so the count is 2 of 5. An entry in progress adds to the total but not to the done
  // count.
  std::vector<PlanEntryData> entries(5);
  entries[0].state = entries[3].state = PlanEntryState::Completed;
  entries[1].state = PlanEntryState::InProgress;
  EXPECT_EQ(plan_progress(entries), "2 / 5 done");
  EXPECT_EQ(plan_progress({}), "0 / 0 done");
}

TEST(TranscriptRules, SettleRevealsAtAStableEndOrAfterTwelveAttempts) {
  struct Attempt {
    double extent;
    double offset;
    std::optional<double> jump;
    bool reveal;
  };
  struct Case {
    const char* name;
    std::vector<Attempt> attempts;
  };
  // Two answers come out of an attempt independently. The jump depends on whether the offset is
  // already at the extent; the reveal depends on whether the extent matches that of the attempt
  // before. A first attempt has nothing to compare with, so it does not reveal even when the
  // offset is right. The step from 500 to 500.4 counts as holding still, which keeps fractions of
  // a pixel from delaying the reveal.
  const Case cases[] = {
      {"already at a stable end", {{500, 500, {}, false}, {500, 500, {}, true}}},
      {"jumps, then the extent holds", {{500, 0, 500, false}, {500.4, 500, {}, true}}},
      {"a growing list follows its end",
       {{500, 0, 500, false}, {900, 500, 900, false}, {900, 900, {}, true}}},
      {"a jump onto a stable extent reveals at once",
       {{500, 500, {}, false}, {500, 100, 500, true}}},
  };
  for (const auto& c : cases) {
    // The object remembers the previous extent and the number of attempts, so a new one is needed
    // for each case.
    LatestSettle settle;
    for (std::size_t i = 0; i < c.attempts.size(); ++i) {
      const auto& a = c.attempts[i];
      const auto step = settle.attempt(a.extent, a.offset);
      EXPECT_EQ(step.jump_to, a.jump) << c.name << " " << i;
      EXPECT_EQ(step.reveal, a.reveal) << c.name << " " << i;
    }
  }
  // An extent that never holds still is revealed on the 12th attempt.
  LatestSettle growing;
  // The extent grows by 100 on each attempt and the offset trails it by 100, so two extents in a
  // row never match. The limit on attempts is then the one thing that can reveal the list, and it
  // must do so at 12 and not before.
  for (int i = 1; i <= 12; ++i) {
    const auto step = growing.attempt(i * 100.0, (i - 1) * 100.0);
    EXPECT_EQ(step.reveal, i == 12) << i;
  }
  EXPECT_TRUE(growing.revealed());
  // Once revealed, the object asks for no more jumps, even with the offset 5000 away from the end.
  // Otherwise a reader who scrolled up would be pulled back down.
  EXPECT_FALSE(growing.attempt(5000, 0).jump_to); // revealed once
}

TEST(TranscriptModel, AppendingKeepsRowsAndTheStreamingRowChangesInPlace) {
  TranscriptModel model;
  // The tester follows the model's signals from here on and checks them against its row counts and
  // indexes. In this mode it logs what it finds and does not abort the process.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

  std::vector<spb::Message> messages{user_message("hi", "u1")};
  model.setMessages(messages);
  // A running turn takes a row before it has any parts, so that a view has somewhere to show that
  // a reply is on its way. That row comes after the stored messages, here at row 1.
  model.setStreaming(true, {});
  ASSERT_EQ(model.rowCount(), 2);
  EXPECT_TRUE(model.index(1).data(TranscriptModel::StreamingRole).toBool());
  EXPECT_TRUE(
      model.index(1).data(TranscriptModel::PartsRole).value<MessageContents>().list().isEmpty());

  model.setStreaming(true, {text_part("Hel")});
  model.setStreaming(true, {text_part("Hello")});
  // Publishing the same parts again must stay silent. Of the three publishes with text two differ
  // from what was shown before, hence two dataChanged signals.
  model.setStreaming(true, {text_part("Hello")}); // nothing new
  ASSERT_EQ(changed.size(), 2);
  EXPECT_EQ(changed[1][0].toModelIndex().row(), 1);
  EXPECT_EQ(model.index(1).data(TranscriptModel::CopyTextRole).toString(), "Hello");

  // The turn ends: the stored reply is appended, then the streaming row goes.
  messages.push_back(agent_message("Hello", "a1"));
  // The order matters: the stored reply has to be in place before the turn stops. It goes in at
  // row 1, ahead of the streaming row, which moves to row 2 and is then removed. If the turn
  // stopped first, the model would hold the partial reply as a row of its own.
  model.setMessages(messages);
  model.setStreaming(false, {});
  ASSERT_EQ(model.rowCount(), 2);
  EXPECT_FALSE(model.index(1).data(TranscriptModel::StreamingRole).toBool());
  EXPECT_EQ(model.index(1).data(TranscriptModel::RoleRole).toString(), "agent");
  EXPECT_EQ(model.index(0).data(TranscriptModel::RoleRole).toString(), "user");
  // A reset would make a view throw away its delegates and its scroll position, so the whole turn
  // has to be told through inserts, removals and changes.
  EXPECT_EQ(reset.size(), 0);
  EXPECT_EQ(removed.size(), 1);
  // The three inserts are the first message, the streaming row and the stored reply.
  ASSERT_EQ(inserted.size(), 3);
  EXPECT_EQ(inserted[2][1].toInt(), 1); // only the new message

  // A reload that changed an earlier message replaces it and what follows, nothing before.
  messages[1] = agent_message("Hello!", "a1");
  // The message id is still a1 and the text alone differs, so rows are compared by content and not
  // by id. Row 1 is removed and inserted again while row 0 is left alone.
  model.setMessages(messages);
  EXPECT_EQ(removed.size(), 2);
  EXPECT_EQ(removed[1][1].toInt(), 1);
  EXPECT_EQ(model.index(1).data(TranscriptModel::CopyTextRole).toString(), "Hello!");
}

// A turn that stops without its reply stored (the server went away mid-reply) leaves what was
// shown of the reply on screen, no longer streaming, until the stored messages change: the
// server's history (or the next prompt) takes its place. A stored reply replaces it at once.
TEST(TranscriptModel, AShownPartialReplyStaysUntilTheHistoryReplacesIt) {
  struct Case {
    const char* what;
    bool reply_stored; // the turn ends with its reply appended to the messages first
    std::vector<spb::Message> then;
    int rows_between; // rows after the turn stopped, before `then`
    QString last_copy_between;
  };
  const std::vector<spb::Message> prompt{user_message("hi", "u1")};
  const std::vector<spb::Message> reloaded{user_message("hi", "u1"),
                                           agent_message("Partial answer, then more", "a1")};
  const std::vector<spb::Message> next_prompt{user_message("hi", "u1"),
                                              user_message("again", "u2")};
  // The row count between is 2 in the three cases, but row 1 differs: it is the held partial reply
  // in the first two and the stored message in the last. The copy text tells them apart.
  const std::vector<Case> cases = {
      {"the server went away, then its history came", false, reloaded, 2, "Partial answer"},
      {"the server went away, then the next prompt", false, next_prompt, 2, "Partial answer"},
      {"the turn ended with its reply stored", true, reloaded, 2, "Partial answer, then more"},
  };
  for (const auto& c : cases) {
    TranscriptModel model;
    QAbstractItemModelTester tester(&model,
                                    QAbstractItemModelTester::FailureReportingMode::Warning);
    model.setMessages(prompt);
    model.setStreaming(true, {text_part("Partial answer")});
    // Storing the reply before the turn stops is what decides that nothing is held.
    if (c.reply_stored)
      model.setMessages(reloaded);
    // The turn ends in two steps, first with the parts still given and then without them. The held
    // reply has to outlive the second call, so empty parts after a stop must not clear it.
    model.setStreaming(false, {text_part("Partial answer")});
    model.setStreaming(false, {});
    ASSERT_EQ(model.rowCount(), c.rows_between) << c.what;
    EXPECT_EQ(model.index(1).data(TranscriptModel::CopyTextRole).toString(), c.last_copy_between)
        << c.what;
    EXPECT_FALSE(model.index(1).data(TranscriptModel::StreamingRole).toBool()) << c.what;
    EXPECT_FALSE(model.streaming()) << c.what;
    model.setMessages(c.then);
    // The count equals that of the stored messages, which proves the held row is gone and does not
    // stand beside its replacement. Where the reply was already stored, this call passes the same
    // messages and changes nothing.
    ASSERT_EQ(model.rowCount(), static_cast<int>(c.then.size())) << c.what;
    EXPECT_EQ(model.index(1).data(TranscriptModel::CopyTextRole).toString(),
              QString::fromStdString(c.then[1].parts(0).content().text().text()))
        << c.what;
  }
}

// A held reply whose turn is joined again streams on in its row.
TEST(TranscriptModel, AHeldReplyStreamsOnInItsRowWhenTheTurnIsJoinedAgain) {
  TranscriptModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
  model.setMessages({user_message("hi", "u1")});
  model.setStreaming(true, {text_part("Partial")});
  model.setStreaming(false, {});
  // The spies are made after the reply is held, so they count the rejoining alone.
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
  model.setStreaming(true, {text_part("Partial and more")});
  ASSERT_EQ(model.rowCount(), 2);
  EXPECT_TRUE(model.index(1).data(TranscriptModel::StreamingRole).toBool());
  EXPECT_TRUE(model.streaming());
  EXPECT_EQ(model.index(1).data(TranscriptModel::CopyTextRole).toString(), "Partial and more");
  // The held row turns back into the streaming row by a data change. Removing and inserting it
  // would give the same contents but make a view rebuild the delegate under the reader's eyes.
  EXPECT_EQ(inserted.size() + removed.size(), 0);
}

// Bound to a session's state, the model is the one copy of its transcript a view keeps: an
// appended message inserts its row alone and a reload replaces only from the first difference.
TEST(TranscriptModel, FollowsTheSessionStateAndKeepsTheRowsItShares) {
  ChatFixture f(1, {user_message("hi", "u1"), agent_message("yes", "a1")});
  core::SessionState* state = f.scope.sessionState();
  TranscriptModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
  // Binding fills the model from the messages the state already holds, with no load needed.
  model.setSession(state);
  ASSERT_EQ(model.rowCount(), 2);
  EXPECT_EQ(model.index(1).data(TranscriptModel::MessageIdRole).toString(), "a1");
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);

  // waitFor runs the event loop until the coroutine has finished, so the rows added by sending are
  // in place when the checks below run.
  ASSERT_TRUE(QCoro::waitFor(state->sendMessage(QStringLiteral("more"))));
  ASSERT_EQ(model.rowCount(), 4) << "the prompt, then the reply streaming in";
  ASSERT_EQ(inserted.size(), 2);
  // The signal's arguments are the parent, the first row and the last row. First and last are both
  // 2, so the prompt was inserted alone and the streaming row followed as a second insert.
  EXPECT_EQ(inserted[0][1].toInt(), 2);
  EXPECT_EQ(inserted[0][2].toInt(), 2);
  EXPECT_TRUE(model.index(3).data(TranscriptModel::StreamingRole).toBool());
  EXPECT_EQ(removed.size(), 0);

  state->loadSession();
  // The fixture's fake holds the open request until the test answers it. The answer changes the
  // text of a1, keeps u1 and has the prompt as u2.
  f.fake->opens.last().reply(
      core::OpenedSession{.session = chatSession(1),
                          .messages = {user_message("hi", "u1"), agent_message("yes!", "a1"),
                                       user_message("more", "u2")},
                          .agentAttached = true});
  ASSERT_EQ(removed.size(), 1);
  // u1 is equal on both sides, so the replacement starts at row 1. The turn is still running after
  // the reload, which is why the streaming row is again the last of four.
  EXPECT_EQ(removed[0][1].toInt(), 1);
  ASSERT_EQ(model.rowCount(), 4);
  EXPECT_EQ(model.index(1).data(TranscriptModel::CopyTextRole).toString(), "yes!");
  EXPECT_EQ(model.index(2).data(TranscriptModel::MessageIdRole).toString(), "u2");
  EXPECT_TRUE(model.index(3).data(TranscriptModel::StreamingRole).toBool());
}

// Over a session that loads again: the loading state while it has nothing, but not while a turn
// runs with nothing stored, nor while a reply of a stopped turn is kept; the empty state once it
// is loaded with nothing.
TEST(TranscriptModel, ShowsLoadingOnlyWhileNothingIsShown) {
  ChatFixture f(1, {});
  core::SessionState* state = f.scope.sessionState();
  TranscriptModel model;
  model.setSession(state);
  // The two flags are read as a pair, loading first and empty second, so that each check also
  // shows they are not both set.
  const auto shown = [&] { return std::pair{model.loading(), model.empty()}; };
  using Shown = std::pair<bool, bool>;
  EXPECT_EQ(shown(), Shown(false, true));
  QSignalSpy changed(&model, &TranscriptModel::placeholderChanged);
  state->loadSession();
  EXPECT_EQ(shown(), Shown(true, false));
  // Loading and empty both flipped, yet one signal is sent for the pair.
  EXPECT_EQ(changed.size(), 1);
  // The turn is driven on the model directly, while the session's load stays unanswered. The one
  // thing that changes is that there is now a row, and that ends the loading state.
  model.setStreaming(true, {});
  EXPECT_EQ(shown(), Shown(false, false)) << "the streaming bubble";
  model.setStreaming(true, {text_part("Partial")});
  model.setStreaming(false, {});
  // With no stored messages the kept reply is the only row, and it alone holds back the loading
  // state while the load is still pending.
  ASSERT_EQ(model.rowCount(), 1);
  EXPECT_EQ(shown(), Shown(false, false)) << "the kept reply";
  f.fake->opens.last().reply(core::OpenedSession{
      .session = chatSession(1), .messages = {user_message("hi", "u1")}, .agentAttached = true});
  EXPECT_EQ(shown(), Shown(false, false));
  // A null session is allowed and shows neither placeholder.
  model.setSession(nullptr);
  EXPECT_EQ(shown(), Shown(false, false));
}

// The streaming row keeps its parts between publishes and redoes only what changed (a text that
// grew, only by what it gained); after every publish it shows exactly what building the reply
// afresh shows.
TEST(TranscriptModel, EachPublishShowsWhatAFreshBuildOfTheReplyShows) {
  using Parts = std::vector<spb::MessagePart>;
  // The same call in two states, with a path under /repo, makes the detail depend both on the
  // update and on the working directory chosen below.
  const auto tool = [](spb::ToolCallStatus status) {
    auto part = tool_part("t1", spb::TOOL_KIND_READ, status, "Read");
    part.mutable_tool_call()->add_locations()->set_path("/repo/src/a.txt");
    return part;
  };
  const auto pending = tool(spb::TOOL_CALL_STATUS_PENDING);
  const auto done = tool(spb::TOOL_CALL_STATUS_COMPLETED);
  struct Case {
    const char* what;
    std::vector<Parts> publishes;
  };
  // The byte cases guard against decoding the gained bytes on their own. E2 82 is the start of a
  // three-byte character; if AC were decoded alone it would become a replacement character instead
  // of completing it. A byte order mark at the start of a decode is dropped, but in the middle of
  // a text it is kept, so decoding from the join would lose it. The cases that replace or shorten
  // a text are not appends and need the text redone.
  const Case cases[] = {
      {"text appended", {{text_part("Hel")}, {text_part("Hello")}, {text_part("Hello, world")}}},
      {"an empty text that starts to show", {{text_part("")}, {text_part("a")}}},
      {"characters of several bytes appended",
       {{text_part("caf")}, {text_part("café")}, {text_part("café €")}, {text_part("café €😀")}}},
      {"a character cut at the join is decoded whole",
       {{text_part("a\xE2\x82")},
        {text_part("a\xE2\x82\xAC")},
        {text_part("a\xE2\x82\xAC"
                   "b")}}},
      {"a byte order mark appended", {{text_part("a")}, {text_part("a\xEF\xBB\xBF b")}}},
      {"replaced in the middle",
       {{text_part("one two three")}, {text_part("one TWO three")}, {text_part("one 2 three!")}}},
      {"cut short", {{text_part("Hello, world")}, {text_part("Hello")}}},
      {"the transport warning arriving across the join",
       {{text_part("Warning: Falling back")},
        {text_part("Warning: Falling back from WebSockets\n")},
        {text_part("Warning: Falling back from WebSockets\n\nThe answer")},
        {text_part("Warning: Falling back from WebSockets\n\nThe answer, longer")}}},
      {"a thought that grows, then text after it",
       {{thought_part("Hm")},
        {thought_part("Hmm, let me see")},
        {thought_part("Hmm, let me see"), text_part("So")},
        {thought_part("Hmm, let me see"), text_part("So it is")}}},
      {"a new block after the text",
       {{text_part("Looking.")},
        {text_part("Looking."), pending},
        {text_part("Looking."), pending, text_part("Found")},
        {text_part("Looking."), pending, text_part("Found it.")}}},
      {"a tool call update",
       {{text_part("Looking."), pending, text_part("Found")},
        {text_part("Looking."), done, text_part("Found")}}},
      {"a plan replaced, then parts dropped",
       {{plan_part(1, 3), text_part("Working")},
        {plan_part(2, 3), text_part("Working on")},
        {plan_part(2, 3)}}},
  };
  // The empty directory leaves paths in full and /repo makes them relative, so the cases run over
  // both forms of a tool call's detail.
  for (const QString& dir : {QString(), QStringLiteral("/repo")}) {
    for (const auto& c : cases) {
      // A new model for each case keeps parts of an earlier case from being reused. Within a case
      // the model is kept, because the reuse from one publish to the next is what is being tested.
      TranscriptModel model;
      model.setWorkingDirectory(dir);
      model.setMessages({user_message("hi", "u1")});
      for (std::size_t i = 0; i < c.publishes.size(); ++i) {
        model.setStreaming(true, c.publishes[i]);
        // The reference is built from the same parts as if they were a stored agent message, with
        // no knowledge of earlier publishes. The parts, the list given to QML and the copy text
        // are compared separately, since an update could refresh one and leave another stale.
        const auto fresh = build_message_parts(message(spb::MESSAGE_ROLE_AGENT, c.publishes[i]));
        const auto row = model.index(1);
        EXPECT_EQ(model.rowParts(1), fresh) << c.what << " " << i;
        EXPECT_EQ(row.data(TranscriptModel::PartsRole).value<MessageContents>().list(),
                  message_parts_list(fresh, dir.isEmpty() ? std::nullopt : std::optional(dir)))
            << c.what << " " << i;
        EXPECT_EQ(row.data(TranscriptModel::CopyTextRole).toString(), message_copy_text(fresh))
            << c.what << " " << i;
        // This counts the parts as published, not as shown: an empty text is still one part. A
        // count of visible parts would be out of step with the next publish.
        EXPECT_EQ(model.streamingPartCount(), static_cast<int>(c.publishes[i].size()));
      }
    }
  }
}

// A streaming tool call shows its paths relative to the working directory as it is now.
TEST(TranscriptModel, AStreamingToolCallFollowsTheWorkingDirectory) {
  auto read = tool_part("r1", spb::TOOL_KIND_READ, spb::TOOL_CALL_STATUS_COMPLETED, "Read");
  read.mutable_tool_call()->add_locations()->set_path("/repo/src/a.txt");
  TranscriptModel model;
  // There are no stored messages, so the streaming row is row 0.
  model.setStreaming(true, {read});
  const auto detail = [&] {
    return model.index(0)
        .data(TranscriptModel::PartsRole)
        .value<MessageContents>()
        .list()[0]
        .toMap()["block"]
        .toMap()["detail"]
        .toString();
  };
  EXPECT_EQ(detail(), "/repo/src/a.txt");
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  // No new publish follows, so the detail can change only if the model redoes the streaming row
  // when the directory changes. It has to signal this too, or a view would keep the old path.
  model.setWorkingDirectory("/repo");
  EXPECT_EQ(detail(), "src/a.txt");
  EXPECT_EQ(changed.size(), 1);
}

TEST(TranscriptModel, PartsCarryTheirGapsAndViewData) {
  TranscriptModel model;
  model.setWorkingDirectory("/repo");
  auto read = tool_part("r1", spb::TOOL_KIND_READ, spb::TOOL_CALL_STATUS_COMPLETED, "Read");
  auto* loc = read.mutable_tool_call()->add_locations();
  loc->set_path("/repo/src/a.txt");
  // The line number is added to the relative path after a colon, giving src/a.txt:12.
  loc->set_line(12);
  model.setMessages({message(spb::MESSAGE_ROLE_AGENT,
                             {text_part("Looking."), read, plan_part(2, 5), text_part("Done.")})});
  const auto parts =
      model.index(0).data(TranscriptModel::PartsRole).value<MessageContents>().list();
  ASSERT_EQ(parts.size(), 4);
  const QStringList types{"text", "toolCall", "plan", "text"};
  // The tool call gets a gap after the text and the plan gets one after the tool call. The last
  // text gets none because a plan counts as prose.
  const QList<bool> gaps{false, true, true, false};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(parts[i].toMap()["type"].toString(), types[i]) << i;
    EXPECT_EQ(parts[i].toMap()["gapBefore"].toBool(), gaps[i]) << i;
  }
  const auto block = parts[1].toMap()["block"].toMap();
  EXPECT_EQ(block["label"].toString(), "Read");
  EXPECT_EQ(block["detail"].toString(), "src/a.txt:12");
  EXPECT_EQ(parts[2].toMap()["progress"].toString(), "2 / 5 done");
  // The copy text joins the text parts with a blank line and leaves out the tool call and the
  // plan.
  EXPECT_EQ(model.index(0).data(TranscriptModel::CopyTextRole).toString(), "Looking.\n\nDone.");
}

// A part's row changes in place while its type holds, telling only what changed: a text that
// grew goes to the view showing it (not through the row's `part`), other fields through `part`.
TEST(TranscriptModel, PartRowsChangeInPlaceWhileTheirTypesHold) {
  MessagePartsModel parts;
  QAbstractItemModelTester tester(&parts, QAbstractItemModelTester::FailureReportingMode::Warning);
  // The helper writes the three keys every time, so two parts differ only in the values a case
  // sets.
  const auto part = [](const char* type, const char* text, const char* progress = "") {
    return QVariant(QVariantMap{{"type", type}, {"text", text}, {"progress", progress}});
  };
  // The form a transcript row hands over and the list QML writes are the same parts.
  parts.setPartsValue(
      QVariant::fromValue(MessageContents({part("thought", "a"), part("text", "b")})));
  ASSERT_EQ(parts.rowCount(), 2);
  // A plain QObject can stand in for a view because the text arrives as a property set by name.
  QObject view;
  // Registering a view hands it the row's current text at once; later texts for that row follow
  // without another call.
  parts.showText(1, &view);
  EXPECT_EQ(view.property("text").toString(), "b");
  // The part's map leaves the text out. If it were there, each bit of streamed text would change
  // the map and make QML evaluate again what is bound to the other fields.
  EXPECT_FALSE(parts.index(1).data(MessagePartsModel::PartRole).toMap().contains("text"));
  EXPECT_EQ(parts.index(1).data(MessagePartsModel::TextRole).toString(), "b");

  QSignalSpy inserted(&parts, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(&parts, &QAbstractItemModel::rowsRemoved);
  QSignalSpy changed(&parts, &QAbstractItemModel::dataChanged);
  parts.setPartsValue(
      QVariantList{part("thought", "a"), part("text", "bc"), part("plan", "", "0")});
  // Row 0 is equal and stays silent, row 1 gained text, and the plan is new and comes as an
  // insert. So one change is sent, naming the text role alone.
  ASSERT_EQ(changed.size(), 1);
  EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);
  EXPECT_EQ(changed[0][2].value<QList<int>>(), QList<int>{MessagePartsModel::TextRole});
  EXPECT_EQ(view.property("text").toString(), "bc");
  EXPECT_EQ(inserted.size(), 1);
  EXPECT_EQ(removed.size(), 0);
  changed.clear();
  // Now the progress goes from 0 to 1 and the texts hold, so the change names the part role on row
  // 2 and not the text role.
  parts.setParts({part("thought", "a"), part("text", "bc"), part("plan", "", "1")});
  ASSERT_EQ(changed.size(), 1);
  EXPECT_EQ(changed[0][0].toModelIndex().row(), 2);
  EXPECT_EQ(changed[0][2].value<QList<int>>(), QList<int>{MessagePartsModel::PartRole});
  // Another type at a position replaces the rows from there on; the new row's text goes nowhere
  // until a view shows it.
  parts.setParts({part("thought", "a"), part("plan", "")});
  // The type at position 1 goes from text to plan, so rows 1 and 2 are removed together and a new
  // row 1 is inserted. A delegate is chosen by type, so such a row cannot be changed in place.
  EXPECT_EQ(removed.size(), 1);
  EXPECT_EQ(removed[0][1].toInt(), 1);
  ASSERT_EQ(parts.rowCount(), 2);
  EXPECT_EQ(parts.index(1).data(MessagePartsModel::TypeRole).toString(), "plan");
  // The view was registered for a row that has since been removed. Having a text row at position 1
  // again does not bring the link back, so the view keeps "bc" until showText is called for the
  // new row.
  parts.setParts({part("thought", "a"), part("text", "later")});
  EXPECT_EQ(view.property("text").toString(), "bc");
}

TEST(PermissionRules, ButtonOrderAndEmphasis) {
  using K = spb::PermissionOptionKind;
  struct Case {
    std::vector<spb::PermissionOption> options;
    std::vector<PermissionButton> buttons;
  };
  const auto once = option("o1", "Allow once", K::PERMISSION_OPTION_KIND_ALLOW_ONCE);
  const auto always = option("o2", "Always allow", K::PERMISSION_OPTION_KIND_ALLOW_ALWAYS);
  const auto reject = option("o3", "Reject", K::PERMISSION_OPTION_KIND_REJECT_ONCE);
  const auto reject_always = option("o4", "Never", K::PERMISSION_OPTION_KIND_REJECT_ALWAYS);
  // This button carries no option id, since the agent did not offer it. Its last flag is what sets
  // it apart from the buttons that answer with an option.
  const PermissionButton deny{"Deny", "", false, true};
  // Offered options keep the order they came in, and the one that allows once gets the emphasis.
  // Deny is put first when no option rejects; either kind of reject makes it unnecessary. A
  // request without options still gets Deny, so there is always a way to answer it.
  const Case cases[] = {
      {{once, always, reject},
       {{"Allow once", "o1", true, false},
        {"Always allow", "o2", false, false},
        {"Reject", "o3", false, false}}},
      {{once, always},
       {deny, {"Allow once", "o1", true, false}, {"Always allow", "o2", false, false}}},
      {{reject_always, once}, {{"Never", "o4", false, false}, {"Allow once", "o1", true, false}}},
      {{}, {deny}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(permission_buttons(permission_request("p", cases[i].options)), cases[i].buttons) << i;
}

TEST(PermissionModel, AnsweredRequestsLeaveAndOthersStay) {
  using K = spb::PermissionOptionKind;
  PermissionModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
  const auto first =
      permission_request("1", {option("o", "Allow", K::PERMISSION_OPTION_KIND_ALLOW_ONCE)});
  // The last argument leaves out the tool call, which has to give an empty map below and not one
  // with blank fields.
  const auto second = permission_request("2", {}, false);
  model.setRequests({first, second});
  ASSERT_EQ(model.count(), 2);
  EXPECT_EQ(model.index(0).data(PermissionModel::ToolCallRole).toMap()["label"].toString(), "Run");
  EXPECT_TRUE(model.index(1).data(PermissionModel::ToolCallRole).toMap().isEmpty());
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
  // The new list lacks the first request, so its row is removed and the second moves up to row 0
  // with its own row intact.
  model.setRequests({second});
  ASSERT_EQ(model.count(), 1);
  EXPECT_EQ(removed.size(), 1);
  EXPECT_EQ(model.index(0).data(PermissionModel::PermissionIdRole).toString(), "2");
}

// --- Views -----------------------------------------------------------------------------------

QByteArray list_qml() {
  // The tests reach into this scene by name: transcriptModel has to be exposed before it is
  // loaded, the object names are what the lookups use, and inset and phoneForms on the root are
  // set while the scene runs.
  return R"(
import QtQuick
import Varo.Kit
import Varo.Chat
Rectangle {
    color: Theme.tokens.background
    property real inset: 0
    property bool phoneForms: false
    VaroMessageListView {
        objectName: "transcript"; anchors.fill: parent; model: transcriptModel; bottomInset: inset
        phone: phoneForms
    }
}
)";
}

// A test fills the model, calls load() and then waits for settled(). Positions and sizes mean
// little before that, because the list is still jumping to its end while hidden.
struct TranscriptView : ::testing::Test {
  QuickHarness h{kit::Brightness::light, {1400, 900}};
  TranscriptModel model;

  QQuickItem* load() {
    // The name is resolved while the QML is being created, so the model has to be exposed first.
    h.expose("transcriptModel", &model);
    auto* root = h.load(list_qml());
    return root;
  }
  bool settled() {
    auto* view = h.find("transcript");
    // The loop stops as soon as the view is revealed and gives up after 200 frames or when there
    // is no view, so a list that never settles fails the test and does not hang it.
    for (int i = 0; i < 200 && view && !view->property("revealed").toBool(); ++i) {
      // A frame now, rather than when the platform's frame timer would deliver it.
      QEvent frame(QEvent::UpdateRequest);
      QCoreApplication::sendEvent(&h.window(), &frame);
      h.settle();
    }
    return view && view->property("revealed").toBool();
  }
  QQuickItem* list() { return h.find("messageList"); }
  // The offset at which the list's end meets the bottom of the viewport. originY is added because
  // a ListView's content need not start at 0: it moves as the heights of rows not yet built are
  // estimated anew. With origin 0, content 2000, margin 24 and height 900 the end is at 1124.
  double end_offset() {
    auto* l = list();
    return l->property("originY").toDouble() + l->property("contentHeight").toDouble() +
           l->property("bottomMargin").toDouble() - l->height();
  }
};

TEST_F(TranscriptView, OpensAtTheLatestMessage) {
  model.setMessages(long_transcript(300));
  ASSERT_NE(load(), nullptr) << h.warnings().join('\n').toStdString();
  // The list is transparent until it has settled, so that the jumps to the end are not seen.
  EXPECT_EQ(list()->property("opacity").toDouble(), 0.0);
  ASSERT_TRUE(settled());
  EXPECT_EQ(list()->property("opacity").toDouble(), 1.0);
  EXPECT_NEAR(list()->property("contentY").toDouble(), end_offset(), 0.5);
  EXPECT_TRUE(list()->property("atYEnd").toBool());
  EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
}

TEST_F(TranscriptView, RowsReusedWhileScrollingTakeTheirNewSide) {
  model.setMessages(long_transcript(120));
  ASSERT_NE(load(), nullptr) << h.warnings().join('\n').toStdString();
  ASSERT_TRUE(settled());
  // The 60 steps cover 18000 px upwards, far more than the window's height, so that rows leave the
  // view and are handed to other messages. A frame after each step lets the list build and recycle
  // its rows.
  for (int step = 0; step < 60; ++step) {
    list()->setProperty("contentY", list()->property("contentY").toDouble() - 300);
    QEvent frame(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(&h.window(), &frame);
    h.settle();
  }
  int users = 0;
  int agents = 0;
  for (auto* bubble : h.findAll("userBubble")) {
    // A bubble's right edge has to meet the 680 px lane, whatever its width. A row that used to
    // show an agent's reply and kept its old place would fail here.
    EXPECT_DOUBLE_EQ(bubble->x() + bubble->width(), 680);
    ++users;
  }
  for (auto* surface : h.findAll("agentSurface")) {
    EXPECT_DOUBLE_EQ(surface->x(), 0);
    ++agents;
  }
  // Both loops above pass when they find nothing, so these counts make sure that both sides were
  // really checked.
  EXPECT_GT(users, 0);
  EXPECT_GT(agents, 0);
  // An agent's copy action sits under its reply, inside the lane.
  for (auto* block : h.findAll("agentMessage")) {
    auto* copy = kit::test::find_item(block, "messageCopy");
    ASSERT_NE(copy, nullptr);
    // The position is mapped into the lane, since the copy action's own x is relative to its
    // parent and would not show whether it sticks out to the left.
    EXPECT_GE(copy->mapToItem(kit::test::find_item(block, "messageLane"), QPointF()).x(), 0);
  }
}

// What the user opened belongs to the row it was opened on: a row scrolled out and handed to
// another message shows that message's thought and tool call as they start.
TEST_F(TranscriptView, ReusedRowsShowActivityAsItStarts) {
  std::vector<spb::Message> messages;
  for (int i = 0; i < 200; ++i) {
    const auto n = std::to_string(i);
    auto call = tool_part("c" + n, spb::TOOL_KIND_READ, spb::TOOL_CALL_STATUS_COMPLETED,
                          "Read 'a" + n + ".txt'");
    // The diff gives the tool call contents that can be opened. Numbering the ids, titles and
    // texts makes a row that shows another message's state easy to tell.
    auto* diff = call.mutable_tool_call()->add_content()->mutable_diff();
    diff->set_path("/repo/a" + n + ".txt");
    diff->set_new_text("line " + n + "\n");
    messages.push_back(message(spb::MESSAGE_ROLE_AGENT,
                               {thought_part("Which file?"), call, text_part("Reply " + n)},
                               "m" + n));
  }
  model.setMessages(messages);
  ASSERT_NE(load(), nullptr) << h.warnings().join('\n').toStdString();
  ASSERT_TRUE(settled());
  const auto frame = [&] {
    QEvent update(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(&h.window(), &update);
    h.settle();
  };
  // The point tested is the one clicked below, 4 px into the header. Rows outside the viewport may
  // exist as items but cannot be clicked, and what they show does not matter.
  const auto in_view = [&](QQuickItem* item) {
    const QPointF at = item->mapToItem(list(), QPointF(4, 4));
    return item->isVisible() && at.y() > 0 && at.y() < list()->height() - 8;
  };
  // The state each activity starts with, against the state it shows.
  const auto changed = [&] {
    // A thought starts closed, so being expanded is enough to report it. A tool call may start
    // open or closed, so it is compared with its own starting state.
    QStringList out;
    for (auto* header : h.findAll("thoughtHeader"))
      if (in_view(header) && header->parentItem()->property("expanded").toBool())
        out << "thought open";
    for (auto* header : h.findAll("disclosureHeader")) {
      QQuickItem* call = header->parentItem();
      if (in_view(header) && call->property("expanded") != call->property("initiallyExpanded"))
        out << "call " + call->property("title").toString();
    }
    return out;
  };
  int opened = 0;
  for (const char* name : {"thoughtHeader", "disclosureHeader"}) {
    for (auto* header : h.findAll(name)) {
      // This is asked again before each click, because opening one header pushes the others along
      // and may move them out of view.
      if (!in_view(header))
        continue;
      h.click(header, Qt::LeftButton, QPointF(4, 4));
      frame();
      ++opened;
    }
  }
  // More than two opened headers and a report that is not empty show that the clicks worked and
  // that the helper notices them. Without this the checks while scrolling could pass with nothing
  // ever opened.
  ASSERT_GT(opened, 2);
  ASSERT_FALSE(changed().isEmpty());
  // Up through rows handed from message to message, and back to the end, where the opened rows
  // were rebuilt or handed on long ago.
  for (int step = 0; step < 80; ++step) {
    const double by = step < 40 ? -300 : 300;
    list()->setProperty("contentY", list()->property("contentY").toDouble() + by);
    frame();
    // The first steps are skipped because the opened rows may still be in view. When the checks
    // start, six steps of 300 px have moved the list by 1800 px, twice the window's height.
    if (step >= 5) {
      EXPECT_EQ(changed().join(", ").toStdString(), "") << step;
    }
  }
}

TEST_F(TranscriptView, BottomPaddingFollowsTheComposer) {
  ASSERT_NE(load(), nullptr) << h.warnings().join('\n').toStdString();
  EXPECT_DOUBLE_EQ(list()->property("bottomMargin").toDouble(), 24);
  // The margin has to follow a composer that grows while the list is shown: 200 + 16 = 216. The
  // margin at the top does not depend on the inset.
  h.root()->setProperty("inset", 200);
  EXPECT_DOUBLE_EQ(list()->property("bottomMargin").toDouble(), 216);
  EXPECT_DOUBLE_EQ(list()->property("topMargin").toDouble(), 24);
}

TEST_F(TranscriptView, UserBubblesStayWithin544AndAgentTextUsesTheLane) {
  // The 600 letters have no place to break, so the text has to be wrapped inside a word to stay
  // within the bubble. The short message shows that the bound is a maximum and not a fixed width.
  model.setMessages({user_message(std::string(600, 'x') + " long words that wrap around"),
                     user_message("short"), agent_message(std::string(400, 'y') + " and more")});
  ASSERT_NE(load(), nullptr) << h.warnings().join('\n').toStdString();
  ASSERT_TRUE(settled());
  const auto bubbles = h.findAll("userBubble");
  ASSERT_EQ(bubbles.size(), 2);
  EXPECT_DOUBLE_EQ(bubbles[0]->width(), 544);
  EXPECT_LT(bubbles[1]->width(), 120);
  // Right-aligned in the 680 px lane.
  const auto lane = h.findAll("messageLane");
  // Both kinds of message have a lane of the same width; within it a bubble is pushed right by its
  // own size while an agent's surface fills it.
  ASSERT_EQ(lane.size(), 3);
  EXPECT_DOUBLE_EQ(lane[0]->width(), 680);
  EXPECT_DOUBLE_EQ(bubbles[1]->x() + bubbles[1]->width(), 680);
  EXPECT_DOUBLE_EQ(h.find("agentSurface")->width(), 680);
}

// A tall picture is scaled down to the layout's height: 280 px on the desktop, 240 on the phone;
// a small one keeps its size.
TEST_F(TranscriptView, PicturesKeepToTheLayoutsHeight) {
  const auto picture = [](QSize size) {
    return image_part(png_fixture(size, Qt::darkCyan).toStdString());
  };
  model.setMessages(
      {message(spb::MESSAGE_ROLE_AGENT, {picture({400, 800}), text_part("x"), picture({60, 30})})});
  ASSERT_NE(load(), nullptr) << h.warnings().join('\n').toStdString();
  // For the 400 x 800 picture the scale is 280 / 800 = 0.35 on the desktop and 240 / 800 = 0.3 on
  // the phone. The 60 x 30 one is under both limits and keeps its height. Changing the flag on a
  // loaded scene also shows that the bound follows the layout without loading again.
  for (const auto& [phone, tall] : {std::pair{false, 280.0}, std::pair{true, 240.0}}) {
    h.root()->setProperty("phoneForms", phone);
    h.settle();
    ASSERT_TRUE(settled());
    const auto images = h.findAll("messageImage");
    ASSERT_EQ(images.size(), 2) << phone;
    // A picture takes its size once decoded, off the GUI thread: however long that takes on a
    // loaded machine, not after a count of frames.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          h.settle();
          // A height above 0 is the sign that a picture has been decoded, and both have to get
          // there before their sizes are compared.
          return std::ranges::all_of(images, [](QQuickItem* i) { return i->height() > 0; });
        },
        30000))
        << phone;
    EXPECT_EQ(images[0]->height(), tall) << phone;
    EXPECT_EQ(images[1]->height(), 30) << phone;
  }
}

// The desktop's text is selected with a press and drag or a double click; on the phone a drag
// scrolls and selects nothing, in prose, headings and code alike. (Code scrolls sideways under a
// sideways drag, so its words are picked by a double click.)
TEST_F(TranscriptView, TextIsSelectedOnTheDesktopOnly) {
  // The repeated words make the heading and the paragraph long enough for a drag of 160 px to pass
  // over text.
  std::string words;
  for (int i = 0; i < 40; ++i)
    words += "selectable words ";
  const std::string line =
      "const value = compute(first, second, third, fourth, fifth, sixth, seventh, eighth);";
  model.setMessages(
      {message(spb::MESSAGE_ROLE_AGENT, {text_part("# " + words + "\n\n" + words + "\n\n```js\n" +
                                                   line + "\n" + line + "\n```\n")})});
  ASSERT_NE(load(), nullptr) << h.warnings().join('\n').toStdString();
  for (const bool phone : {false, true}) {
    h.root()->setProperty("phoneForms", phone);
    h.settle();
    ASSERT_TRUE(settled()) << phone;
    struct Gesture {
      const char* item;
      bool drag;
    };
    // The heading is tried with both gestures, the paragraph with a drag and the code with a
    // double click.
    for (const auto& g : {Gesture{"markdownHeading", true}, Gesture{"markdownParagraph", true},
                          Gesture{"markdownHeading", false}, Gesture{"markdownCodePiece", false}}) {
      auto* text = h.find(g.item);
      ASSERT_NE(text, nullptr) << g.item;
      // The heading is used twice in a round and the items may live on into the phone's round, so
      // a selection left by an earlier gesture would be taken for the result of this one.
      QMetaObject::invokeMethod(text, "deselect");
      if (g.drag)
        h.drag(text, {-160, 0});
      else
        h.doubleClick(text);
      // One comparison covers both layouts: the selection has to be empty on the phone and must
      // not be empty on the desktop.
      EXPECT_EQ(text->property("selectedText").toString().isEmpty(), phone)
          << g.item << " drag " << g.drag << " phone " << phone;
    }
  }
  EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
}

TEST_F(TranscriptView, GapsStandBetweenProseAndActivity) {
  model.setMessages({message(
      spb::MESSAGE_ROLE_AGENT,
      {text_part("one"), tool_part("a", spb::TOOL_KIND_READ, spb::TOOL_CALL_STATUS_COMPLETED, "A"),
       tool_part("b", spb::TOOL_KIND_READ, spb::TOOL_CALL_STATUS_COMPLETED, "B"),
       text_part("two")})});
  ASSERT_NE(load(), nullptr) << h.warnings().join('\n').toStdString();
  ASSERT_TRUE(settled());
  // There is a gap item for each part, with height 0 where no gap is due, so the four items line
  // up with the four parts. The second tool call follows the first without a gap.
  const auto gaps = h.findAll("messageActivityGap");
  ASSERT_EQ(gaps.size(), 4);
  const std::vector<double> heights{0, 16, 0, 16};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(gaps[i]->height(), heights[static_cast<std::size_t>(i)]) << i;
}

TEST_F(TranscriptView, AStreamingReplyGrowsInItsOwnDelegate) {
  model.setMessages({user_message("hi")});
  model.setStreaming(true, {});
  ASSERT_NE(load(), nullptr) << h.warnings().join('\n').toStdString();
  ASSERT_TRUE(settled());
  // With no parts yet, the indicator is all the row has to show. The first text takes its place,
  // and the item is then gone and not merely hidden.
  ASSERT_NE(h.find("streamingIndicator"), nullptr);
  EXPECT_TRUE(h.find("streamingIndicator")->isVisible());
  model.setStreaming(true, {text_part("Hel")});
  h.settle();
  auto* agent = h.find("agentMessage");
  auto* markdown = h.find("messageMarkdown");
  ASSERT_TRUE(agent && markdown);
  EXPECT_EQ(h.find("streamingIndicator"), nullptr);
  model.setStreaming(true, {text_part("Hello there")});
  h.settle();
  // Comparing the pointers shows that the same items are still there. Equal contents would not be
  // enough: rebuilding them on each publish would lose a selection and make the text flicker.
  EXPECT_EQ(h.find("agentMessage"), agent);
  EXPECT_EQ(h.find("messageMarkdown"), markdown) << "the part's view stays while it grows";
  EXPECT_TRUE(h.findAll("markdownParagraph").last()->property("text").toString().contains("there"));
  EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
}

TEST_F(TranscriptView, PlansShowProgressAndEmptyPlansNothing) {
  auto empty = message(spb::MESSAGE_ROLE_AGENT, {text_part("x")});
  // Calling mutable_plan() marks the part as a plan although it has no entries; add_parts() alone
  // would leave the part's kind unset.
  empty.add_parts()->mutable_plan();
  model.setMessages({empty, message(spb::MESSAGE_ROLE_AGENT, {plan_part(2, 5)})});
  ASSERT_NE(load(), nullptr) << h.warnings().join('\n').toStdString();
  ASSERT_TRUE(settled());
  const auto progress = h.findAll("checklistProgress");
  // The one progress line comes from the second message, so the empty plan does not show "0 / 0
  // done".
  ASSERT_EQ(progress.size(), 1);
  EXPECT_EQ(progress[0]->property("text").toString(), "2 / 5 done");
  EXPECT_EQ(h.findAll("checklistEntry").size(), 5);
}

// Records what the buttons ask for, in one list so that the order of answers and cancels can be
// checked together. The methods are invokable so that the QML handlers can call them by name.
class PermissionCalls : public QObject {
  Q_OBJECT
public:
  QStringList calls;
  Q_INVOKABLE void respond(const QString& id, const QString& option) {
    calls << "respond " + id + " " + option;
  }
  Q_INVOKABLE void cancel(const QString& id) { calls << "cancel " + id; }
};

TEST(PermissionView, ButtonsInOrderAndDenyAndDismissCancel) {
  using K = spb::PermissionOptionKind;
  QuickHarness h(kit::Brightness::light, {900, 700});
  PermissionModel model;
  PermissionCalls calls;
  // The first request offers no way to reject and so gets a Deny button; the second has its own
  // reject and carries no tool call.
  model.setRequests(
      {permission_request("7", {option("o1", "Allow once", K::PERMISSION_OPTION_KIND_ALLOW_ONCE),
                                option("o2", "Always", K::PERMISSION_OPTION_KIND_ALLOW_ALWAYS)}),
       permission_request("8", {option("o3", "Reject", K::PERMISSION_OPTION_KIND_REJECT_ONCE)},
                          false)});
  // Both names are used inside the scene, so they are exposed before it is loaded.
  h.expose("permissionModel", &model);
  h.expose("calls", &calls);
  ASSERT_NE(h.load(R"(
import QtQuick
import Varo.Kit
import Varo.Chat
Column {
    width: 800
    spacing: 8
    Repeater {
        model: permissionModel
        delegate: VaroPermissionInline {
            width: 800
            permissionId: model.permissionId
            buttons: model.buttons
            toolCall: model.toolCall
            onRespond: (id, option) => calls.respond(id, option)
            onCancel: (id) => calls.cancel(id)
        }
    }
}
)"),
            nullptr)
      << h.warnings().join('\n').toStdString();
  const auto callouts = h.findAll("permissionInline");
  ASSERT_EQ(callouts.size(), 2);
  EXPECT_EQ(h.findAll("permissionToolCall").size(), 1); // the second carries no tool call
  const auto buttons = h.findAll("permissionButton");
  ASSERT_EQ(buttons.size(), 4);
  // The buttons are listed across both callouts: three belong to request 7 and the last one to
  // request 8. Reject stays without emphasis even though it is the only button in its callout.
  const QStringList labels{"Deny", "Allow once", "Always", "Reject"};
  const QList<bool> primary{false, true, false, false};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(buttons[i]->property("label").toString(), labels[i]) << i;
    EXPECT_EQ(buttons[i]->property("primary").toBool(), primary[i]) << i;
  }
  // The recorder does not remove answered requests from the model, so the callouts stay and the
  // buttons found above can still be clicked one after another.
  h.click(buttons[0]);
  h.click(buttons[1]);
  h.click(h.findAll("permissionDismiss")[1]);
  // Deny has no option to answer with, so it cancels request 7, just as the dismiss button cancels
  // request 8. Allow once answers with the option's id and not with its label.
  EXPECT_EQ(calls.calls, (QStringList{"cancel 7", "respond 7 o1", "cancel 8"}));
  EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
}

} // namespace
} // namespace client::chat::test

#include "transcript_test.moc"
