// The input method client: commits, newlines and their de-duplication, deletions, compositions
// from Qt input method events, and the liveness check, in virtual time.
#include <gtest/gtest.h>

#include <QInputMethodEvent>

#include <string>
#include <vector>

#include "client/termview/test/input_fakes.h"
#include "client/termview/text_input.h"

namespace client::termview {
namespace {

using namespace std::chrono_literals;

// Records the client's callbacks as strings in one list, so a test checks their order as well as
// their content. The constructor attaches the client once the callbacks are set, so each test
// starts with an open connection, and time moves only through advance().
class TextInputTest : public ::testing::Test {
protected:
  TextInputTest() {
    client.onTextCommitted = [this](const QString& t) {
      events.push_back("text:" + t.toStdString());
    };
    client.onNewline = [this] { events.push_back("newline"); };
    client.onDelete = [this](int n) { events.push_back("delete:" + std::to_string(n)); };
    client.onPreeditChanged = [this](const QString& t) {
      events.push_back("preedit:" + t.toStdString());
    };
    client.ensureAttached(KeyboardAppearance::dark);
  }

  // What a Qt input method sends: a preedit, a commit, or a replacement around the caret.
  void imEvent(const QString& preedit, const QString& commit = {}, int replaceFrom = 0,
               int replaceLength = 0) {
    QInputMethodEvent event(preedit, {});
    event.setCommitString(commit, replaceFrom, replaceLength);
    client.handleInputMethodEvent(event);
  }

  // Appends at the end of the client's current text and leaves a collapsed caret after it, with no
  // composing range. On the one-space sentinel, inserting "ab" goes in at 1 and puts the caret at
  // 3.
  void insert(const QString& text) {
    const int at = int(client.value().text.size());
    client.updateEditingValueWithDeltas(
        {InsertionDelta{at, text, {at + int(text.size()), at + int(text.size())}, {}}});
  }

  // The client is built from the input method and the timer factory, so both must be declared
  // before it.
  std::shared_ptr<test::ScriptedInputMethod> im = std::make_shared<test::ScriptedInputMethod>();
  test::VirtualTime time;
  TerminalInputClient client{im, time.factory()};
  std::vector<std::string> events;
};

TEST_F(TextInputTest, AttachSendsTheSentinelAndReattachOnlyReconfigures) {
  EXPECT_EQ(im->log->attaches, 1);
  ASSERT_EQ(im->log->states.size(), 1u);
  EXPECT_EQ(im->log->states[0], terminalInputSentinel());
  client.ensureAttached(KeyboardAppearance::light);
  EXPECT_EQ(im->log->attaches, 1);
  EXPECT_EQ(im->log->configurations, 1);
  client.keyboardAppearance(KeyboardAppearance::light); // unchanged: nothing sent
  EXPECT_EQ(im->log->configurations, 1);
  client.show();
  EXPECT_EQ(im->log->shows, 1);
}

// Two reports close together count as one Enter, whichever form comes first. The action at 150 ms
// counts, the text at 200 ms is absorbed, and the text at 301 ms counts again, 151 ms after the
// last newline that was reported.
TEST_F(TextInputTest, EnterAsTextAndAsActionSendsOneNewline) {
  insert("\n");
  client.performNewlineAction(); // the same Enter, reported twice
  EXPECT_EQ(events, (std::vector<std::string>{"newline"}));
  time.advance(150ms);
  client.performNewlineAction(); // a second Enter
  time.advance(50ms);
  insert("\n"); // ... reported the other way round
  EXPECT_EQ(events, (std::vector<std::string>{"newline", "newline"}));
  time.advance(101ms); // the window closed: a third Enter counts
  insert("\r");
  EXPECT_EQ(events, (std::vector<std::string>{"newline", "newline", "newline"}));
}

TEST_F(TextInputTest, CommittedTextIsSplitAtNewlines) {
  insert("ab\ncd");
  EXPECT_EQ(events, (std::vector<std::string>{"text:ab", "newline", "text:cd"}));
  EXPECT_EQ(client.value(), terminalInputSentinel());
  events.clear();
  // Moves past the de-duplication window, so the next newline cannot be taken for a repeat of the
  // one above.
  time.advance(200ms);
  insert("\r\n");
  EXPECT_EQ(events, (std::vector<std::string>{"newline"}));
  EXPECT_FALSE(client.consumeCommittedCompositionEdit()); // plain ASCII: no edit pending
}

TEST_F(TextInputTest, DeletionOutsideACompositionReportsItsLengthAndResetsTheBuffer) {
  client.updateEditingValue({"  x", {3, 3}, {}}); // an input method that sends whole values
  events.clear();
  // Removing units 1 to 3 of the three-unit text leaves one space and reports a length of 2. The
  // sentinel must also be the last state sent to the input method, or its copy of the text would
  // drift from the client's.
  client.updateEditingValueWithDeltas({DeletionDelta{{1, 3}, {1, 1}, {}}});
  EXPECT_EQ(events, (std::vector<std::string>{"delete:2"}));
  EXPECT_EQ(client.value(), terminalInputSentinel());
  EXPECT_EQ(im->log->states.back(), terminalInputSentinel());
  imEvent({}, {}, -1, 1); // Qt's form: a replacement with nothing committed
  EXPECT_EQ(events, (std::vector<std::string>{"delete:2", "delete:1"}));
}

TEST_F(TextInputTest, ACompositionShowsItsPreeditAndCommitsOnce) {
  imEvent("n");
  imEvent("ni");
  EXPECT_TRUE(client.hasActiveComposition());
  imEvent({}, QString::fromUtf8("你"));
  // The committed text is reported before the preedit is cleared, though both come from one event.
  EXPECT_EQ(events, (std::vector<std::string>{"preedit:n", "preedit:ni", "text:你", "preedit:"}));
  EXPECT_FALSE(client.hasActiveComposition());
  // Backspace right after the commit: the key is sent, the input method's deletion is dropped.
  EXPECT_TRUE(client.consumeCommittedCompositionEdit());
  EXPECT_FALSE(client.consumeCommittedCompositionEdit());
  imEvent({}, {}, -1, 1);
  EXPECT_EQ(events.size(), 4u);
  imEvent({}, {}, -1, 1); // the next deletion is a real one
  EXPECT_EQ(events.back(), "delete:1");
}

TEST_F(TextInputTest, TheDeletionSuppressionCoversOneUpdateOnly) {
  imEvent("k");
  imEvent({}, "K");
  // The commit is plain ASCII but came out of a composition, so an edit is pending, unlike after a
  // direct ASCII insert.
  ASSERT_TRUE(client.consumeCommittedCompositionEdit());
  insert("x"); // another update came first: the suppression is gone
  events.clear();
  imEvent({}, {}, -1, 1);
  EXPECT_EQ(events, (std::vector<std::string>{"delete:1"}));
}

TEST_F(TextInputTest, CancelledCompositionCommitsNothing) {
  imEvent("n");
  // An empty preedit with no commit string ends the composition, so the preedit is cleared and no
  // text is sent.
  imEvent({});
  EXPECT_EQ(events, (std::vector<std::string>{"preedit:n", "preedit:"}));
  EXPECT_EQ(terminalCommittedText(client.value()), "");
}

TEST_F(TextInputTest, AnAbandonedCompositionIsDroppedAfterTheLivenessWindow) {
  imEvent("n");
  client.expectImminentEditingUpdate();
  // The window is 250 ms: at 249 ms the composition still stands, and one more millisecond drops
  // it. Only the cleared preedit is reported; the abandoned "n" is never committed.
  time.advance(249ms);
  EXPECT_EQ(events.size(), 1u);
  time.advance(1ms);
  EXPECT_EQ(events, (std::vector<std::string>{"preedit:n", "preedit:"}));
  EXPECT_FALSE(client.hasActiveComposition());

  imEvent("m");
  client.expectImminentEditingUpdate();
  imEvent("mi"); // an update arrived: the check is off
  time.advance(1s);
  EXPECT_EQ(events.back(), "preedit:mi");
}

TEST_F(TextInputTest, ClosingTheConnectionDropsAComposition) {
  imEvent("n");
  client.closeConnection();
  // Closing must report the empty preedit, or a listener would go on showing a composition that
  // can no longer finish.
  EXPECT_EQ(events, (std::vector<std::string>{"preedit:n", "preedit:"}));
  EXPECT_FALSE(client.hasConnection());
  EXPECT_EQ(im->log->closes, 1);
}

TEST(TextInputDeltasTest, QtEventsBecomeEdits) {
  const EditingValue sentinel = terminalInputSentinel();
  QInputMethodEvent preedit("ni", {});
  auto deltas = deltasFromInputMethodEvent(preedit, sentinel);
  ASSERT_EQ(deltas.size(), 1u);
  EditingValue composing = applyDelta(sentinel, deltas[0]);
  // The preedit goes in after the sentinel's space, so "ni" takes units 1 to 3 and becomes the
  // composing range, with the caret at its end.
  EXPECT_EQ(composing, (EditingValue{" ni", {3, 3}, {1, 3}}));
  EXPECT_EQ(terminalComposingText(composing), "ni");

  QInputMethodEvent commit;
  commit.setCommitString("x");
  deltas = deltasFromInputMethodEvent(commit, composing);
  ASSERT_EQ(deltas.size(), 1u);
  // A commit during a composition replaces the composing range in a single edit: units 1 to 3 of "
  // ni" become "x", the caret lands at 2 and no composing range is left.
  EXPECT_TRUE(std::holds_alternative<ReplacementDelta>(deltas[0]));
  EXPECT_EQ(applyDelta(composing, deltas[0]), (EditingValue{" x", {2, 2}, {}}));

  QInputMethodEvent both("b", {}); // commit and a new preedit in one event
  both.setCommitString("a");
  deltas = deltasFromInputMethodEvent(both, sentinel);
  // The edits must be applied in order, because the second builds on the first's result: the
  // commit gives " a", then the preedit "b" goes in at 2 and composes units 2 to 3.
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(applyDelta(applyDelta(sentinel, deltas[0]), deltas[1]),
            (EditingValue{" ab", {3, 3}, {2, 3}}));
}

TEST(TextInputHelpersTest, SentinelAndCommitShape) {
  // The leading space is stripped when it is there, and text without it is taken whole, so an
  // input method that drops the sentinel loses no characters.
  EXPECT_EQ(terminalCommittedText({" abc", {4, 4}, {}}), "abc");
  EXPECT_EQ(terminalCommittedText({"abc", {3, 3}, {}}), "abc");
  // An empty range is no composition, and neither is one that ends at 9 in a text of 3 units.
  EXPECT_FALSE(hasTerminalComposingRange({" ab", {3, 3}, {2, 2}}));
  EXPECT_FALSE(hasTerminalComposingRange({" ab", {3, 3}, {1, 9}}));
  // A composing range that also covers the sentinel still yields just the typed text, without the
  // space.
  EXPECT_EQ(terminalComposingText({" ab", {3, 3}, {0, 3}}), "ab");
  EXPECT_TRUE(isImeLikeCommit(QString::fromUtf8("é")));
  EXPECT_FALSE(isImeLikeCommit("plain"));
}

} // namespace
} // namespace client::termview
