// The chat scope against a scripted session service and a scripted transcript list: following
// the latest message, sending, the hand-back of a refused prompt, picking images, rebinding to
// another session, and reading picked image files under their limits.
#include <deque>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "client/chat/chat_scope.h"
#include "client/core/session_list_state.h"
#include "client/core/session_state_store.h"
#include "client/core/test/fake_session_service.h"
#include "client/core/test/qt_app.h"
#include "client/kit/flickable_geometry.h"

namespace client::chat {
namespace {

using core::ComposerAttachment;
using core::OpenedSession;
using core::test::FakeSessionService;
using std::chrono::milliseconds;

// A transcript list the test moves by hand: frames and animations run when the test says.
class ScriptedScroller : public TranscriptScroller {
public:
  // Cleared by a test to play a chat without a list. The scope sees it through attached(), while
  // offset, extent and queued frames stay as they were.
  bool isAttached = true;
  // The list's position, on the same scale as extent, so the list stands at its end when the two
  // are equal. Raising extent alone therefore plays a list that grew below the view.
  double at = 0;
  double extent = 0;
  // One entry per jump, holding the extent at the moment of the jump, so a test can check both how
  // often the list jumped and where to.
  std::vector<double> jumps;
  struct Animation {
    double target;
    std::function<void()> done;
  };
  // Started but not finished moves, oldest first. Starting one leaves the offset alone; a test
  // ends it with finishAnimation(), or takes it out and calls its done itself.
  std::deque<Animation> animations;
  std::deque<std::function<void()>> frames;
  // What the list does while it is being moved to its end, before the move returns.
  std::function<void()> whileJumping;

  [[nodiscard]] bool attached() const override { return isAttached; }
  [[nodiscard]] double offset() const override { return at; }
  [[nodiscard]] double maxExtent() const override { return extent; }
  // The order matters: the offset is at the end before whileJumping runs, so the hook can push the
  // list away again. The exchange empties the hook first, which makes it run for one jump only and
  // lets a test tell from an empty hook that a jump took place.
  void jumpToEnd() override {
    jumps.push_back(extent);
    at = extent;
    if (auto f = std::exchange(whileJumping, nullptr)) {
      f();
    }
  }
  // The target is the extent at the start of the animation. When extent grows afterwards, the
  // animation still ends at the old value and leaves the list short, which is what the growth
  // tests rely on.
  void animateToEnd(milliseconds duration, std::function<void()> done) override {
    EXPECT_EQ(duration, milliseconds(120));
    animations.push_back({extent, std::move(done)});
  }
  void afterNextFrame(std::function<void()> fn) override { frames.push_back(std::move(fn)); }

  void frame() {
    // The queue is taken out before any callback runs, so a callback that asks for another frame
    // gets the next frame() and not this one. Without that, the loop would walk a deque that is
    // being added to.
    auto due = std::move(frames);
    frames.clear();
    for (auto& fn : due) {
      fn();
    }
  }
  // The running animation reaches its target.
  void finishAnimation() {
    ASSERT_FALSE(animations.empty());
    // The animation leaves the queue before its done runs, because done may start another one, and
    // a test then expects to find just the new one in the queue.
    auto a = std::move(animations.front());
    animations.pop_front();
    at = a.target;
    a.done();
  }
};

// Keeps each pick open until the test calls its callback with paths or an error. Answered entries
// stay in the vector, so the second pick of a test is pending[1].
class ScriptedPicker : public ImagePicker {
public:
  std::vector<Done> pending;
  void pickImages(Done done) override { pending.push_back(std::move(done)); }
};

spb::Session record(const std::string& id) {
  spb::Session s;
  s.set_id(id);
  s.set_cwd("/home/me/project");
  return s;
}

spb::Message message(const std::string& id) {
  spb::Message m;
  m.set_message_id(id);
  m.set_role(spb::MESSAGE_ROLE_AGENT);
  return m;
}

// The bytes are a run of 'x' and no real PNG, so tests that use it can rest on name, type and size
// but not on a decoded picture.
ComposerAttachment image(const char* name, qsizetype size = 4) {
  return {QString::fromLatin1(name), QStringLiteral("image/png"), QByteArray(size, 'x')};
}

class ChatScopeTest : public ::testing::Test {
protected:
  void SetUp() override {
    scope.setStore(&store);
    scope.setSessionList(&list);
    scope.setScroller(&scroller);
    scope.setPicker(&picker);
  }
  // Runs while the fixture's members still exist, so work that finishing the fake's calls sets off
  // can use the scope and the store before they are destroyed.
  void TearDown() override {
    fake->finishAll();
    core::test::settle();
  }
  // Binds the scope to `id` and answers its load.
  void open(const QString& id, int messages = 0) {
    // Binding makes the scope ask the service to open the session, which is why the newest entry
    // in opens is the one to answer. The reply takes effect once settle() has run the event loop.
    scope.setSessionId(id);
    std::vector<spb::Message> loaded;
    for (int i = 0; i < messages; ++i) {
      loaded.push_back(message("m" + std::to_string(i)));
    }
    fake->opens.last().reply(OpenedSession{
        .session = record(id.toStdString()), .messages = loaded, .agentAttached = true});
    core::test::settle();
  }

  // Members are built in this order and destroyed in reverse. The fake comes first because the
  // store and the list are made from it; the scope comes last so that it goes before the store,
  // list, scroller and picker it was given pointers to.
  std::shared_ptr<FakeSessionService> fake = std::make_shared<FakeSessionService>();
  // No connection store: the reconnect generation never moves.
  core::SessionStateStore store{fake, nullptr};
  core::SessionListState list{*fake, &store, nullptr};
  ScriptedScroller scroller;
  ScriptedPicker picker;
  SessionChatScope scope;
};

TEST_F(ChatScopeTest, BindingEntersTheViewAndTheChatScopeCarriesTheSessionAndItsFolder) {
  open("s1");
  ASSERT_NE(scope.sessionState(), nullptr);
  EXPECT_TRUE(scope.sessionState()->isInView());
  EXPECT_EQ(scope.chatScope()->sessionId(), "s1");
  EXPECT_EQ(scope.chatScope()->workingDirectory(), "/home/me/project");
  // No opener yet: the terminal block shows itself as unavailable.
  EXPECT_FALSE(scope.chatScope()->openTerminalStream("t1").has_value());
  // The opener is set after the session was bound, and the existing chat scope must pick it up.
  // The caller names only the terminal; the session id in the recorded arguments comes from the
  // scope.
  scope.setTerminalStreamOpener(terminalStreamsFrom(fake));
  ASSERT_TRUE(scope.chatScope()->openTerminalStream("t1").has_value());
  ASSERT_EQ(fake->terminalStreams.size(), 1u);
  EXPECT_EQ(fake->terminalStreams[0].args, (QStringList{"s1", "t1"}));
}

TEST_F(ChatScopeTest, TheFirstLoadJumpsAndLaterGrowthAnimates) {
  open("s1");
  scroller.extent = 900;
  // The first shape reported after a binding counts as the first load. The call itself moves
  // nothing: the jump to 900 happens in the next frame, when the list has had the chance to lay
  // out its rows.
  scope.followListChanges(12, false, 0);
  scroller.frame();
  EXPECT_EQ(scroller.jumps, std::vector<double>{900});
  EXPECT_TRUE(scroller.animations.empty());
  EXPECT_FALSE(scope.autoScrolling());

  // The same shape again does nothing.
  scope.followListChanges(12, false, 0);
  EXPECT_TRUE(scroller.frames.empty());

  scroller.extent = 1000;
  scope.followListChanges(13, true, 1);
  scroller.frame();
  ASSERT_EQ(scroller.animations.size(), 1u);
  // The end moved from 900 to 1000 after the first load, so the scope glides there.
  // autoScrolling() stays true until the animation's done is called, not merely until the frame
  // has run.
  EXPECT_EQ(scroller.animations.front().target, 1000);
  EXPECT_TRUE(scope.autoScrolling());
  scroller.finishAnimation();
  EXPECT_FALSE(scope.autoScrolling());
  EXPECT_TRUE(scope.followingLatest());
  // Still only the first load's jump: the glide ended at 1000 with the extent at 1000, so no
  // correcting jump was due.
  EXPECT_EQ(scroller.jumps.size(), 1u);
}

TEST_F(ChatScopeTest, AListThatGrowsDuringTheAnimationIsFollowedToItsNewEnd) {
  open("s1");
  scope.followListChanges(3, false, 0);
  scroller.frame();
  scroller.extent = 500;
  scope.followListChanges(3, true, 1);
  scroller.frame();
  scroller.extent = 700; // grew while moving
  // The glide lands on its old target of 500 while the end is now 700. The scope must notice the
  // gap in done, keep autoScrolling() set and ask for a frame, in which a second animation to 700
  // starts.
  scroller.finishAnimation();
  EXPECT_TRUE(scope.autoScrolling());
  scroller.frame();
  ASSERT_EQ(scroller.animations.size(), 1u);
  EXPECT_EQ(scroller.animations.front().target, 700);
  scroller.finishAnimation();
  EXPECT_FALSE(scope.autoScrolling());
}

// The list measures rows anew as it is moved, and tells of its moved end from inside the move;
// a following that leaves that to the move's end finds the list short of its end at rest.
TEST_F(ChatScopeTest, AnEndThatMovesWhileTheListIsMovedThereIsFollowedOnceTheMoveIsOver) {
  // Rows above the view measured anew during the next jump: the list's start moved away from
  // the view, and the list says so before the jump returns.
  const auto interruptNextJump = [this] {
    // Runs inside jumpToEnd(), after the offset was set. In the first case the jump reaches 6075,
    // the hook pulls the list back to 5475 and reports the change while the scope is still in its
    // own jump, so the report has to be remembered until the jump returns.
    scroller.whileJumping = [this] {
      scroller.at -= 600;
      scope.onExtentChanged();
    };
  };
  struct Case {
    const char* what;
    std::function<void()> moveToEnd;
  };
  const Case cases[] = {
      {"the first load's jump",
       [&] {
         interruptNextJump();
         scope.followListChanges(4, false, 0);
         scroller.frame();
       }},
      {"the jump to an end that grew",
       [&] {
         scope.followListChanges(4, false, 0);
         scroller.frame();
         scroller.extent += 400;
         interruptNextJump();
         scope.onExtentChanged();
         scroller.frame();
       }},
      {"the jump that ends a glide the list moved on its way",
       [&] {
         scope.followListChanges(4, false, 0);
         scroller.frame();
         scroller.extent += 400;
         scope.followListChanges(4, true, 1);
         scroller.frame();
         ASSERT_EQ(scroller.animations.size(), 1u);
         auto glide = std::move(scroller.animations.front());
         scroller.animations.pop_front();
         // The glide's target is 6475 and the list is put at 6225, as if it had been shifted on
         // the way. The end itself did not grow, so done is expected to close the gap with a jump
         // at once, where a grown end would start another animation.
         scroller.at = glide.target - 250;
         interruptNextJump();
         glide.done();
       }},
  };
  int session = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new session id for each case makes its first reported shape a first load again. The frame
    // that follows uses up callbacks left from the rebinding, before the offset and extent are set
    // for the case.
    open(QStringLiteral("s%1").arg(++session));
    scroller.frame();
    scroller.at = 0;
    scroller.extent = 6075;
    scroller.jumps.clear();
    c.moveToEnd();
    // jumpToEnd() empties the hook, so a hook that is still set means the case never jumped and
    // the checks below would prove nothing.
    ASSERT_FALSE(scroller.whileJumping) << "the list was moved to its end";
    // The correction may take a few frames. The limit of three keeps a scope that asks for frames
    // without end from hanging the test; the check for an empty queue then reports it.
    for (int i = 0; i < 3 && !scroller.frames.empty(); ++i) {
      scroller.frame();
    }
    EXPECT_EQ(scroller.at, scroller.extent) << "the list stands short of its end";
    EXPECT_FALSE(scope.autoScrolling());
    EXPECT_TRUE(scope.followingLatest());
    EXPECT_TRUE(scroller.frames.empty()) << "a list at its end asks for no more frames";
  }
}

TEST_F(ChatScopeTest, ScrollingUpStopsFollowingAtOnceAndComingBackWithin120PxResumesIt) {
  open("s1");
  scope.followListChanges(3, false, 0);
  scroller.frame();
  scroller.extent = 2000;
  scroller.at = 1500;
  // An animated scroll is pending when the user scrolls toward older messages.
  scope.followListChanges(3, true, 1);
  scope.onScrolled(true);
  EXPECT_FALSE(scope.followingLatest());
  EXPECT_FALSE(scope.autoScrolling());
  // The callback queued before the user scrolled cannot be taken back from the list and still runs
  // here. It has to find its request cancelled and start no animation.
  scroller.frame();
  EXPECT_TRUE(scroller.animations.empty()) << "the cancelled scroll must not run";

  // Growth while not following leaves the list where the user put it.
  scope.followListChanges(3, true, 2);
  EXPECT_TRUE(scroller.frames.empty());

  struct Case {
    double offset;
    bool following;
  };
  // With the end at 2000, offset 1879 is 121 px away and does not resume, while 1880 is exactly
  // 120 px away and does. The step to 1700 shows that a position 300 px from the end stops the
  // following again even without the flag for scrolling toward older messages.
  for (const Case& c : {Case{1879, false}, Case{1880, true}, Case{1700, false}, Case{2000, true}}) {
    scroller.at = c.offset;
    scope.onScrolled(false);
    EXPECT_EQ(scope.followingLatest(), c.following) << "offset " << c.offset;
  }
}

// Through the list's geometry: only a person's move toward older messages stops the following;
// the list's own adjustments (a row above re-measured, the end pulled back when the composer
// shrinks) move its offset too but are not the user scrolling.
TEST_F(ChatScopeTest, OnlyThePersonsScrollTowardTheStartStopsFollowing) {
  open("s1");
  kit::FlickableGeometry geometry;
  geometry.setProperty("contentHeight", 3000);
  geometry.setProperty("contentY", 3000);
  // No viewport height is set, so the end is at contentHeight, 3000. Nothing listens to scrollTo
  // in this test, so the offset changes only where a step sets it.
  scope.attachTranscript(&geometry);
  ASSERT_TRUE(scope.followingLatest());
  struct Step {
    const char* what;
    bool by_person;
    double contentY;
    bool following;
  };
  // The steps build on each other. 2300 is 700 px short of the end, yet following goes on because
  // the list moved itself. 2900 is within 120 px but does not resume it for the same reason; only
  // the person's own move to 2950 does.
  const Step steps[] = {
      {"the list re-measures a row above", false, 2400, true},
      {"the list pulls its end back", false, 2300, true},
      {"the person scrolls up", true, 2200, false},
      {"the list moves back down", false, 2900, false},
      {"the person scrolls back to the end", true, 2950, true},
  };
  for (const auto& s : steps) {
    // userMoving is set before the offset changes and dropped right after, so that this one change
    // counts as the person's and the next step starts from a list nobody holds.
    geometry.setProperty("userMoving", s.by_person);
    geometry.setProperty("contentY", s.contentY);
    geometry.setProperty("userMoving", false);
    EXPECT_EQ(scope.followingLatest(), s.following) << s.what;
  }
}

// A reply that grows while the person holds the list is left alone until they let go; a list
// still following then goes on to the end it missed, and one they moved away from stays put.
TEST_F(ChatScopeTest, AnEndThatMovedWhileThePersonHeldTheListIsFollowedOnceTheyLetGo) {
  open("s1");
  kit::FlickableGeometry geometry;
  // Plays the view's part: a request to scroll becomes a new offset. Without this connection the
  // geometry would ask for moves that never happen.
  QObject::connect(&geometry, &kit::FlickableGeometry::scrollTo,
                   [&](double y) { geometry.setProperty("contentY", y); });
  geometry.setProperty("contentHeight", 3000);
  geometry.setProperty("contentY", 3000);
  scope.attachTranscript(&geometry);
  struct Case {
    const char* what;
    double heldAt;
    bool following;
  };
  const Case cases[] = {
      {"held at the end", 3000, true},
      {"moved back toward older messages", 2500, false},
  };
  // Carried from case to case. Held at 3000 while the end grows to 3400, the list goes to 3400
  // once released. The second case then starts there, is moved back to 2500, and stays at 2500
  // while the end grows to 3800.
  double end = 3000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    geometry.setProperty("userMoving", true);
    geometry.setProperty("contentY", c.heldAt);
    end += 400;
    geometry.setProperty("contentHeight", end);
    // Gives a queued follow the chance to run while the list is held, so the check below shows
    // that it was held back and not just late.
    core::test::settle();
    EXPECT_EQ(geometry.contentY(), c.heldAt) << "the list moved under the person's hand";
    geometry.setProperty("userMoving", false);
    core::test::settle();
    EXPECT_EQ(scope.followingLatest(), c.following);
    EXPECT_EQ(geometry.contentY(), c.following ? end : c.heldAt);
  }
}

TEST_F(ChatScopeTest, WithoutAListTheScrollRequestEndsAndFollowingStays) {
  open("s1");
  // The list goes away before the request's frame. The request must still end, or autoScrolling()
  // would stay true with no animation left to clear it.
  scroller.isAttached = false;
  scope.followListChanges(2, false, 0);
  scroller.frame();
  EXPECT_FALSE(scope.autoScrolling());
  EXPECT_TRUE(scope.followingLatest());
  EXPECT_TRUE(scroller.jumps.empty());
}

TEST_F(ChatScopeTest, CanSendNeedsALoadedIdleSessionAndTextOrAnImage) {
  struct Case {
    const char* name;
    bool loaded;
    const char* text;
    int images;
    bool canSend;
  };
  const Case cases[] = {
      {"not loaded", false, "hi", 0, false},
      {"only whitespace", true, " \n\t ", 0, false},
      {"text", true, "hi", 0, true},
      {"an image and no text", true, "", 1, true},
  };
  for (const Case& c : cases) {
    SessionChatScope fresh;
    fresh.setStore(&store);
    // The case's name serves as its session id, so each case opens a session of its own. In the
    // first case that open is left unanswered, which is what keeps the session in its loading
    // state.
    fresh.setSessionId(QString::fromLatin1(c.name));
    if (c.loaded) {
      fake->opens.last().reply(OpenedSession{.session = record(c.name), .agentAttached = true});
      core::test::settle();
    }
    fresh.setText(QString::fromLatin1(c.text));
    std::vector<SessionChatScope::Attachment> images;
    for (int i = 0; i < c.images; ++i) {
      images.push_back(std::make_shared<const ComposerAttachment>(image("a.png")));
    }
    fresh.setAttachments(images);
    EXPECT_EQ(fresh.canSend(), c.canSend) << c.name;
  }
}

// The placeholder asks for a follow-up once there is something to follow: a loaded history, or
// the first prompt of a new session as soon as it is sent.
TEST_F(ChatScopeTest, TheHintAsksForAFollowUpOnceTheSessionHasMessages) {
  EXPECT_EQ(scope.composerHint(), "") << "no session";
  SessionChatScope withHistory;
  withHistory.setStore(&store);
  withHistory.setSessionId("s2");
  fake->opens.last().reply(
      OpenedSession{.session = record("s2"), .messages = {message("m0")}, .agentAttached = true});
  core::test::settle();
  EXPECT_EQ(withHistory.composerHint(), "Ask a follow-up");

  open("s1");
  EXPECT_EQ(scope.composerHint(), "");
  // The spy starts after the session has loaded, so the signals it counts come from typing and
  // sending and not from the load.
  QSignalSpy changed(&scope, &SessionChatScope::composerStateChanged);
  scope.setText("hello");
  QCoro::waitFor(scope.send());
  ASSERT_EQ(fake->sentPrompts.size(), 1u);
  EXPECT_EQ(scope.composerHint(), "Ask a follow-up");
  EXPECT_FALSE(changed.isEmpty());
}

TEST_F(ChatScopeTest, SendingTrimsSendsImagesClearsTheComposerAndJumpsToTheEnd) {
  open("s1", 2);
  scope.followListChanges(2, false, 0);
  scroller.frame();
  scope.onScrolled(true); // the user looked back
  scope.setText("  \n  ");
  QCoro::waitFor(scope.send());
  EXPECT_TRUE(fake->sends.empty()) << "whitespace alone sends nothing";

  scope.setText("  look at this \n");
  scope.setAttachments({std::make_shared<const ComposerAttachment>(image("a.png"))});
  scroller.extent = 3000;
  QCoro::waitFor(scope.send());
  ASSERT_EQ(fake->sentPrompts.size(), 1u);
  const auto& blocks = fake->sentPrompts[0];
  // One block for the trimmed text, then one for each image. Sending also resumes the following
  // that looking back had stopped, and reaches the new end at 3000 with a jump.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].text().text(), "look at this");
  EXPECT_EQ(blocks[1].image().mime_type(), "image/png");
  EXPECT_EQ(scope.text(), "");
  EXPECT_EQ(scope.attachmentCount(), 0);
  EXPECT_TRUE(scope.followingLatest());
  scroller.frame();
  EXPECT_EQ(scroller.jumps.back(), 3000);
}

TEST_F(ChatScopeTest, APromptWhoseImagesPassTheSessionServiceLimitIsRefusedBeforeSending) {
  open("s1");
  std::vector<SessionChatScope::Attachment> images;
  for (int i = 0; i < 7; ++i) {
    // Seven images of the largest allowed size stay under the limit of 8 images and each passes on
    // its own, so only their sum can refuse the prompt: 7 x 10 MiB is too much, 6 x 10 MiB fits. A
    // refusal leaves text and images in the composer.
    images.push_back(std::make_shared<const ComposerAttachment>(image("big.png", kMaxImageBytes)));
  }
  scope.setText("all of them");
  scope.setAttachments(images);
  QCoro::waitFor(scope.send());
  EXPECT_TRUE(fake->sends.empty());
  EXPECT_EQ(scope.sessionState()->errorText(), kPromptTooLargeText);
  EXPECT_EQ(scope.text(), "all of them");
  EXPECT_EQ(scope.attachmentCount(), 7);

  // Six of them fit.
  images.pop_back();
  scope.setAttachments(images);
  QCoro::waitFor(scope.send());
  EXPECT_EQ(fake->sends.size(), 1u);
}

TEST_F(ChatScopeTest, ARefusedSendKeepsTheComposerAndARejectedOneComesBackOnce) {
  scope.setSessionId("s1"); // still loading
  scope.setText("hello");
  QCoro::waitFor(scope.send());
  EXPECT_EQ(scope.text(), "hello");
  EXPECT_EQ(scope.sessionState()->errorText(), core::SessionState::kStillLoadingText);
  fake->opens.last().reply(OpenedSession{.session = record("s1"), .agentAttached = true});
  core::test::settle();

  const core::FailedSend failed{"try again", {image("a.png")}};
  // The composer is emptied first, so the text and image found next can only come from the failed
  // send. They appear at once, while the session's failedSend() is cleared only after the event
  // loop has run.
  scope.setText("");
  scope.sessionState()->setFailedSend(failed);
  EXPECT_EQ(scope.text(), "try again");
  ASSERT_EQ(scope.attachmentCount(), 1);
  EXPECT_EQ(scope.attachments()[0]->fileName, "a.png");
  core::test::settle();
  EXPECT_FALSE(scope.sessionState()->failedSend().has_value());
  // With the failed send used up, another turn of the event loop must not put the old text back
  // over what the user has typed since.
  scope.setText("edited");
  core::test::settle();
  EXPECT_EQ(scope.text(), "edited");
}

TEST_F(ChatScopeTest, PickingAddsInOrderShowsProblemsAndIgnoresASecondPick) {
  open("s1");
  QTemporaryDir dir;
  auto write = [&](const char* name) {
    QFile f(dir.filePath(QString::fromLatin1(name)));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("png");
    return f.fileName();
  };
  scope.addAttachments();
  scope.addAttachments();
  ASSERT_EQ(picker.pending.size(), 1u);
  EXPECT_TRUE(scope.picking());
  // The type comes from the file's extension, whatever its case: each file holds the same three
  // letters, yet two.JPG becomes image/jpeg. The refused file in the middle is reported and
  // skipped without ending the pick or changing the order of the others.
  picker.pending[0](QStringList{write("one.png"), write("photo.HEIC"), write("two.JPG")});
  EXPECT_FALSE(scope.picking());
  ASSERT_EQ(scope.attachmentCount(), 2);
  EXPECT_EQ(scope.attachments()[0]->fileName, "one.png");
  EXPECT_EQ(scope.attachments()[1]->mimeType, "image/jpeg");
  EXPECT_EQ(scope.sessionState()->errorText(),
            "\"photo.HEIC\" is not a supported image type (PNG, JPEG, GIF, WebP).");

  scope.addAttachments();
  picker.pending[1](std::unexpected(QStringLiteral("no portal")));
  EXPECT_EQ(scope.sessionState()->errorText(), "Could not open the image picker: no portal");
  EXPECT_EQ(scope.attachmentCount(), 2);
  EXPECT_FALSE(scope.picking());

  // The same values twice: only the given object goes.
  auto first = scope.attachments()[0];
  // A copy with equal name, type and bytes but another address. Removal goes by the shared object,
  // so taking out the twin leaves the first one in place.
  auto twin = std::make_shared<const ComposerAttachment>(*first);
  scope.setAttachments({first, twin});
  scope.removeAttachment(twin);
  ASSERT_EQ(scope.attachmentCount(), 1);
  EXPECT_EQ(scope.attachments()[0], first);
}

TEST_F(ChatScopeTest, ChangingTheSessionInPlaceClearsTheComposerAndLeavesTheOldView) {
  open("s1", 4);
  scope.followListChanges(4, false, 0);
  scroller.frame();
  // Read again after the scope has moved to the other session, to see that it was told it is out
  // of view. The state therefore has to outlive the scope's binding to it.
  auto* old = scope.sessionState();
  scope.setText("draft");
  scope.setAttachments({std::make_shared<const ComposerAttachment>(image("a.png"))});
  scope.onScrolled(true);

  open("s2", 3);
  EXPECT_FALSE(old->isInView());
  EXPECT_TRUE(scope.sessionState()->isInView());
  EXPECT_EQ(scope.text(), "");
  EXPECT_EQ(scope.attachmentCount(), 0);
  EXPECT_TRUE(scope.followingLatest());
  EXPECT_EQ(scope.chatScope()->sessionId(), "s2");
  // The new transcript's first shape counts as a first load again: it jumps.
  scroller.frame();
  scroller.jumps.clear();
  scope.followListChanges(3, false, 0);
  scroller.frame();
  EXPECT_EQ(scroller.jumps.size(), 1u);
}

TEST_F(ChatScopeTest, ASessionTheServerNoLongerKnowsLeavesTheSessionList) {
  list.loadSessions();
  core::test::settle();
  fake->lists.last().reply({record("gone"), record("kept")});
  core::test::settle();
  ASSERT_EQ(list.sessions().size(), 2u);
  scope.setSessionId("gone");
  // The failed open alone must take the entry out of the list; no second listing is answered here.
  fake->opens.last().fail(5, "session not found");
  core::test::settle();
  ASSERT_EQ(list.sessions().size(), 1u);
  EXPECT_EQ(list.sessions()[0].id(), "kept");
}

TEST(ImageAttachments, PickedFilesFollowTheCountTypeAndSizeRules) {
  QTemporaryDir dir;
  auto file = [&](const char* name, qint64 size) {
    QFile f(dir.filePath(QString::fromLatin1(name)));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    EXPECT_TRUE(f.resize(size)); // sparse: nothing is written
    return f.fileName();
  };
  struct Case {
    const char* name;
    QStringList paths;
    int already;
    QStringList accepted;
    QStringList errors;
  };
  // The two sizes lie on either side of the limit: kMaxImageBytes is still accepted, and one byte
  // more is refused.
  const QString exact = file("exact.png", kMaxImageBytes);
  const QString over = file("over.png", kMaxImageBytes + 1);
  const QString a = file("a.gif", 10);
  const QString b = file("b.webp", 10);
  const QString c = file("c.jpeg", 10);
  const Case cases[] = {
      {"10 MiB exactly is accepted, one byte more is not",
       {exact, over},
       0,
       {"exact.png"},
       {"\"over.png\" is larger than 10 MB and was not attached."}},
      {"seven attached and three picked: the second ends the pick",
       {a, b, c},
       7,
       {"a.gif"},
       {"Up to 8 images per message."}},
      {"no extension",
       {file("README", 3), file("dot.", 3)},
       0,
       {},
       {"\"README\" is not a supported image type (PNG, JPEG, GIF, WebP).",
        "\"dot.\" is not a supported image type (PNG, JPEG, GIF, WebP)."}},
  };
  // In the second case seven are attached already, so a.gif becomes the eighth. b.webp would be
  // the ninth and ends the pick with a single message, so c.jpeg is neither read nor reported.
  for (const Case& t : cases) {
    auto read = readImageAttachments(t.paths, t.already);
    ASSERT_TRUE(read) << t.name;
    QStringList names;
    for (const auto& att : read->attachments) {
      names << att.fileName;
    }
    EXPECT_EQ(names, t.accepted) << t.name;
    EXPECT_EQ(read->errors, t.errors) << t.name;
  }
  EXPECT_EQ(imageMimeType("diagram.PNG"), "image/png");
  // A file that cannot be read fails the whole call, unlike a wrong type or size, which only adds
  // a line to errors next to the accepted images.
  EXPECT_EQ(readImageAttachments({dir.filePath("missing.png")}, 0).has_value(), false);
}

TEST(ImageAttachments, TheEncodedPromptSizeIsTheRequestsWireSize) {
  struct Case {
    const char* sessionId;
    QString text;
    std::vector<qsizetype> images;
  };
  // Protobuf writes lengths as varints that grow by a byte at 128 and at 16384, so the image sizes
  // sit on both sides of those steps. The non-Latin text has 10 UTF-16 units but 18 UTF-8 bytes,
  // which catches a count of characters instead of bytes.
  const Case cases[] = {
      {"", "", {}},
      {"s1", "hello", {}},
      {"session-42", QString::fromUtf8("gr\u00fc\u00dfe \u2014 \u4e16\u754c"), {0, 1}},
      {"s", QString(200, QLatin1Char('x')), {127, 128, 16383, 16384, 300000}},
  };
  for (const Case& c : cases) {
    spb::SendPromptRequest request;
    request.set_session_id(c.sessionId);
    std::vector<ComposerAttachment> images;
    // An empty text adds no block at all, and encodedPromptBytes has to leave it out in the same
    // way. The file name is not part of the request either, so it must not count.
    if (!c.text.isEmpty()) {
      request.add_prompt()->mutable_text()->set_text(c.text.toStdString());
    }
    for (qsizetype size : c.images) {
      images.push_back(image("a.png", size));
      auto* block = request.add_prompt()->mutable_image();
      block->set_data(std::string(static_cast<std::size_t>(size), 'x'));
      block->set_mime_type("image/png");
    }
    EXPECT_EQ(encodedPromptBytes(QString::fromLatin1(c.sessionId), c.text, images),
              request.ByteSizeLong())
        << c.sessionId;
  }
}

} // namespace
} // namespace client::chat
