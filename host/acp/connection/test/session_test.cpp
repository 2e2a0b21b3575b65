// The state of a live session without any agent: numbered session events and their replay,
// prompt turns read through cursors, and permission bookkeeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <type_traits>

#include "acp/connection/session.h"
#include "rt/runtime.h"
#include "rt/time.h"

namespace acp::connection {
namespace {

using namespace std::chrono_literals;
using protocol::StopReason;

Session make_session(std::string id = "s-1") {
  return Session::create({.session_id = std::move(id), .agent_id = "agent", .cwd = "/tmp"});
}

session::SessionEvent numbered_event(std::uint64_t i) {
  return session::PermissionResolved{.permission_id = i};
}

protocol::ContentBlock text(std::string t) {
  return protocol::TextContent{.text = std::move(t)};
}

session::PromptEvent agent_chunk(std::string t) {
  return session::AgentMessageChunk{protocol::ContentChunk{.content = text(std::move(t))}};
}

session::PromptEvent thought_chunk(std::string t) {
  return session::AgentThoughtChunk{protocol::ContentChunk{.content = text(std::move(t))}};
}

std::uint64_t first_seq(const SessionEventBacklog& b) {
  const auto& events = std::get<SessionEventBacklog::Events>(b.answer).events;
  return events.empty() ? 0 : events.front().first;
}

// ---- session events ----------------------------------------------------------------------------

struct BacklogCase {
  const char* name;
  std::uint64_t events_sent;
  std::uint64_t requested;
  bool available;
  std::uint64_t expected_count;  // Events: how many
  std::uint64_t expected_first;  // Events: first number (0 when empty)
  std::uint64_t expected_latest; // Unavailable: latest_seq
};

TEST(AcpSessionEvents, BacklogTable) {
  const BacklogCase cases[] = {
      {"fresh from 1", 0, 1, true, 0, 0, 0},
      {"fresh from 0", 0, 0, false, 0, 0, 0},
      {"fresh from 2", 0, 2, false, 0, 0, 0},
      {"three from 1", 3, 1, true, 3, 1, 0},
      {"three from 3", 3, 3, true, 1, 3, 0},
      {"three from next", 3, 4, true, 0, 0, 0},
      {"three from beyond", 3, 5, false, 0, 0, 3},
      {"200 from oldest kept", 200, 73, true, 128, 73, 0},
      {"200 from one too old", 200, 72, false, 0, 0, 200},
      {"200 from 50", 200, 50, false, 0, 0, 200},
      {"200 from 0", 200, 0, false, 0, 0, 200},
      {"200 from next", 200, 201, true, 0, 0, 0},
      {"200 from beyond", 200, 202, false, 0, 0, 200},
      {"128 from 1", 128, 1, true, 128, 1, 0},
      {"129 from 1", 129, 1, false, 0, 0, 129},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionEventLog log;
    for (std::uint64_t i = 1; i <= c.events_sent; ++i)
      ASSERT_EQ(log.append(numbered_event(i)), i);
    auto b = log.backlog(c.requested);
    if (c.available) {
      ASSERT_TRUE(std::holds_alternative<SessionEventBacklog::Events>(b.answer));
      const auto& events = std::get<SessionEventBacklog::Events>(b.answer).events;
      EXPECT_EQ(events.size(), c.expected_count);
      EXPECT_EQ(first_seq(b), c.expected_first);
      for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].first, c.expected_first + i);
        EXPECT_EQ(events[i].second, numbered_event(c.expected_first + i));
      }
    } else {
      ASSERT_TRUE(std::holds_alternative<SessionEventBacklog::Unavailable>(b.answer));
      EXPECT_EQ(std::get<SessionEventBacklog::Unavailable>(b.answer).latest_seq, c.expected_latest);
    }
  }
}

// However large an agent's events, the log keeps its latest within its byte bound (the latest
// always, alone if it is larger), and what the session keeps of them (log and broadcast ring) is
// charged to the agent's budget and given back when the session goes.
TEST(AcpSessionEvents, KeptEventsStayWithinTheirByteBoundAndAreCharged) {
  auto budget = protocol::ByteBudget::create(std::size_t{1} << 30);
  auto mode = [](std::size_t bytes) {
    return session::CurrentModeUpdate{.current_mode_id = std::string(bytes, 'm'), .meta = {}};
  };
  {
    SessionEventLog log(4096, budget);
    for (int i = 0; i < 20; ++i)
      log.append(mode(1000));
    EXPECT_LE(log.held_bytes(), 4096u);
    EXPECT_GE(log.entries().size(), 2u);
    EXPECT_EQ(log.entries().back().first, 20u);
    EXPECT_EQ(budget->held(), log.held_bytes());
    log.append(mode(10'000));
    EXPECT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.backlog(20), (SessionEventBacklog{SessionEventBacklog::Unavailable{21}}));
  }
  EXPECT_EQ(budget->held(), 0u);
  {
    auto session =
        Session::create({.session_id = "s", .agent_id = "a", .cwd = "/", .budget = budget});
    auto rx = session.subscribe_session_events(); // the ring keeps what it was sent
    for (int i = 0; i < 200; ++i)
      session.send_session_event(mode(100'000));
    EXPECT_LE(budget->held(), SessionEventLog::kMaxBytes +
                                  (Session::kEventBroadcastCapacity + 1) * (100'000 + 1024));
    EXPECT_GT(budget->held(), Session::kEventBroadcastCapacity * 100'000);
    session.close_events();
  }
  EXPECT_EQ(budget->held(), 0u);
  {
    // Events so large that the ring's count would hold far more than its byte bound: a receiver
    // that reads nothing keeps no more than the bound, and is told what it missed.
    constexpr std::size_t kBound = 1 << 20;
    auto session = Session::create({.session_id = "s",
                                    .agent_id = "a",
                                    .cwd = "/",
                                    .max_event_log_bytes = kBound,
                                    .budget = budget});
    auto rx = session.subscribe_session_events();
    for (int i = 0; i < 200; ++i)
      session.send_session_event(mode(100'000));
    EXPECT_LE(budget->held(), 2 * kBound + 100'000 + 1024);
    auto lag = rx.try_recv();
    ASSERT_FALSE(lag);
    EXPECT_EQ(lag.error().kind, rt::RecvError::Lagged);
    std::size_t kept = 0;
    while (rx.try_recv())
      ++kept;
    EXPECT_EQ(lag.error().missed + kept, 200u);
    EXPECT_LE(kept * 100'000, kBound);
    session.close_events();
  }
  EXPECT_EQ(budget->held(), 0u);
}

TEST(AcpSessionEvents, LiveReceiverGetsNumberedCopiesAndLagsBeyondBroadcast) {
  rt::Runtime runtime;
  auto s = make_session();
  auto rx = s.subscribe_session_events();
  s.send_session_event(session::TurnStarted{.start_seq = 1});
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 1u);
  EXPECT_EQ(first->second, session::SessionEvent(session::TurnStarted{.start_seq = 1}));

  // 70 unread events: the receiver loses the oldest 6 and learns how many, then recovers them
  // from the log.
  for (std::uint64_t i = 0; i < 70; ++i)
    s.send_session_event(numbered_event(i));
  auto lag = rx.try_recv();
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error().kind, rt::RecvError::Lagged);
  EXPECT_EQ(lag.error().missed, 6u);
  auto next = rx.try_recv();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->first, 8u);
  auto recovered = s.session_event_backlog(2);
  EXPECT_EQ(first_seq(recovered), 2u);
  EXPECT_EQ(std::get<SessionEventBacklog::Events>(recovered.answer).events.size(), 70u);
}

TEST(AcpSessionEvents, SubscribeFromDuringConcurrentSendsMissesNothing) {
  // Several senders race against a subscriber joining midway; across backlog and receiver every
  // number from the requested one on must show up, without gaps.
  for (int round = 0; round < 20; ++round) {
    auto s = make_session();
    constexpr int kSenders = 4;
    constexpr int kPerSender = 15; // 60 in all: within the broadcast buffer, so nothing lags
    std::atomic<bool> go{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t)
      senders.emplace_back([&] {
        while (!go.load()) {
        }
        for (int i = 0; i < kPerSender; ++i)
          s.send_session_event(numbered_event(i));
      });
    go = true;
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 5)));
    // Ask for what comes after the latest number seen so far, as a reconnecting client does.
    const std::uint64_t from =
        std::get<SessionEventBacklog::Unavailable>(s.session_event_backlog(0).answer).latest_seq +
        1;
    auto [backlog, rx] = s.subscribe_session_events_from(from);
    for (auto& t : senders)
      t.join();
    std::set<std::uint64_t> seen;
    if (auto* ev = std::get_if<SessionEventBacklog::Events>(&backlog.answer))
      for (const auto& [n, e] : ev->events)
        seen.insert(n);
    else
      FAIL() << "backlog unavailable";
    for (;;) {
      auto r = rx.try_recv();
      if (!r) {
        ASSERT_EQ(r.error().kind, rt::RecvError::Empty) << r.error().to_string();
        break;
      }
      seen.insert(r->first);
    }
    for (std::uint64_t n = from; n <= kSenders * kPerSender; ++n)
      ASSERT_TRUE(seen.contains(n)) << "missing " << n << " in round " << round;
  }
}

TEST(AcpSessionEvents, LocalTitleIsStoredAndPublished) {
  auto s = make_session();
  auto rx = s.subscribe_session_events();
  s.set_local_title("Fix the build");
  EXPECT_EQ(s.info().title, "Fix the build");
  auto r = rx.try_recv();
  ASSERT_TRUE(r);
  const auto& u = std::get<session::SessionInfoUpdate>(r->second);
  EXPECT_TRUE(u.title.has_value());
  EXPECT_EQ(u.title.value(), "Fix the build");
  EXPECT_TRUE(u.updated_at.is_undefined());
}

// ---- prompt turns ------------------------------------------------------------------------------

std::vector<std::pair<std::uint64_t, session::PromptEvent>> drain(PromptEventCursor& c) {
  std::vector<std::pair<std::uint64_t, session::PromptEvent>> out;
  while (auto e = c.try_next())
    out.push_back(std::move(*e));
  return out;
}

TEST(AcpSessionTurns, NumbersGrowAcrossTurnsAndStartEventsCarryThem) {
  auto s = make_session();
  auto rx = s.subscribe_session_events();
  s.begin_turn("u1", "a1", {text("one"), text("two")});
  auto c = s.prompt_cursor(0);
  auto behind = c; // a reader that has taken nothing yet
  s.push_prompt_event(agent_chunk("hi"));
  s.push_prompt_event(thought_chunk("there")); // apart from the agent's text
  s.push_prompt_event(session::Done{StopReason::EndTurn});
  auto events = drain(c);
  ASSERT_EQ(events.size(), 5u);
  for (std::size_t i = 0; i < events.size(); ++i)
    EXPECT_EQ(events[i].first, i + 1);
  const auto& chunk = std::get<session::UserMessageChunk>(events[0].second).chunk;
  EXPECT_EQ(chunk.message_id, "u1");
  EXPECT_EQ(std::get<protocol::TextContent>(chunk.content).text, "one");
  EXPECT_TRUE(std::holds_alternative<session::Done>(events[4].second));

  s.begin_turn("u2", "a2", {text("again")});
  auto status = s.turn_status();
  EXPECT_EQ(
      status,
      (TurnStatus{.active = true, .start_seq = 6, .event_count = 1, .agent_message_id = "a2"}));
  EXPECT_TRUE(s.is_turn_running());
  // Cursors of the old turn end with it: they never read the new turn as their own, and one that
  // fell behind still reads the rest of its own turn first.
  EXPECT_FALSE(c.try_next());
  rt::Runtime runtime;
  EXPECT_FALSE(runtime.block_on(c.next()));
  EXPECT_EQ(drain(behind), events);
  EXPECT_FALSE(runtime.block_on(behind.next()));

  std::vector<session::SessionEvent> published;
  while (auto r = rx.try_recv())
    published.push_back(r->second);
  ASSERT_EQ(published.size(), 3u);
  EXPECT_EQ(published[0], session::SessionEvent(session::TurnStarted{1}));
  EXPECT_EQ(published[1], session::SessionEvent(session::TurnDone{5, StopReason::EndTurn}));
  EXPECT_EQ(published[2], session::SessionEvent(session::TurnStarted{6}));
}

TEST(AcpSessionTurns, OnlyTheFirstDoneOfATurnCounts) {
  struct Case {
    const char* name;
    bool close_before_second;
  };
  for (const auto& c : {Case{"double done", false}, Case{"done after close", true}}) {
    SCOPED_TRACE(c.name);
    auto s = make_session();
    auto rx = s.subscribe_session_events();
    s.begin_turn("u", "a", {text("p")});
    s.push_prompt_event(session::Done{StopReason::EndTurn});
    if (c.close_before_second)
      s.close_events();
    s.push_prompt_event(session::Done{StopReason::Cancelled});
    auto status = s.turn_status();
    EXPECT_EQ(status.event_count, 2u);
    EXPECT_FALSE(status.active);
    int done_events = 0;
    while (auto r = rx.try_recv())
      if (auto* d = std::get_if<session::TurnDone>(&r->second)) {
        ++done_events;
        EXPECT_EQ(d->last_seq, 2u);
        EXPECT_EQ(d->stop_reason, StopReason::EndTurn);
      }
    EXPECT_EQ(done_events, 1);
  }
}

TEST(AcpSessionTurns, EventsBetweenTurnsAreVisibleUntilTheNextTurn) {
  auto s = make_session();
  s.push_prompt_event(agent_chunk("early"));               // before any turn
  s.push_prompt_event(session::Done{StopReason::EndTurn}); // no turn: dropped
  auto c = s.prompt_cursor(0);
  auto events = drain(c);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, 1u);
  s.begin_turn("u", "a", {});
  EXPECT_EQ(s.turn_status().start_seq, 2u);
}

// A reader's view of an event: its number and, for a chunk, its kind and text.
std::pair<std::uint64_t, std::string>
reader_view(const std::pair<std::uint64_t, session::PromptEvent>& e) {
  return std::visit(
      [&](const auto& event) -> std::pair<std::uint64_t, std::string> {
        using T = std::decay_t<decltype(event)>;
        if constexpr (std::is_same_v<T, session::UserMessageChunk>)
          return {e.first, "user:" + std::get<protocol::TextContent>(event.chunk.content).text};
        else if constexpr (std::is_same_v<T, session::AgentMessageChunk>)
          return {e.first, "agent:" + std::get<protocol::TextContent>(event.chunk.content).text};
        else if constexpr (std::is_same_v<T, session::AgentThoughtChunk>)
          return {e.first, "thought:" + std::get<protocol::TextContent>(event.chunk.content).text};
        else if constexpr (std::is_same_v<T, session::Done>)
          return {e.first, "done"};
        else
          return {e.first, "other"};
      },
      e.second);
}

// Plain text chunks of one kind and message are held as one run: a reader that fell behind takes
// what it missed of a run as one chunk numbered by the last chunk it holds, and a reader in the
// middle of a run the rest of it; whatever can be told apart by more than its text stays apart.
TEST(AcpSessionTurns, TextChunksAreHeldAsRunsAndReadFromAnyPointWithoutRepeatsOrGaps) {
  using Seen = std::vector<std::pair<std::uint64_t, std::string>>;
  auto annotated = agent_chunk("e");
  std::get<protocol::TextContent>(std::get<session::AgentMessageChunk>(annotated).chunk.content)
      .annotations = protocol::Json{{"priority", 1}};
  auto other_message = agent_chunk("g");
  std::get<session::AgentMessageChunk>(other_message).chunk.message_id = "other";
  const std::vector<session::PromptEvent> pushed = {
      agent_chunk("a"),
      agent_chunk("b"),
      agent_chunk("c"),                   // 2-4: one run
      thought_chunk("t"),                 // 5
      agent_chunk("d"),                   // 6
      annotated,                          // 7: apart
      agent_chunk("f"),                   // 8: apart from the annotated one
      other_message,                      // 9: another message
      session::Done{StopReason::EndTurn}, // 10
  };
  const Seen rest = {{5, "thought:t"}, {6, "agent:d"}, {7, "agent:e"},
                     {8, "agent:f"},   {9, "agent:g"}, {10, "done"}};
  auto with_rest = [&](Seen head) {
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
  };
  struct Case {
    const char* name;
    std::uint64_t from;
    std::size_t read_after; // events pushed before the reader takes its first
    Seen expected;
  };
  const std::vector<Case> cases = {
      {"from the start, after everything", 0, pushed.size(),
       with_rest({{1, "user:p"}, {4, "agent:abc"}})},
      {"inside the run", 3, pushed.size(), with_rest({{4, "agent:bc"}})},
      {"at the run's last chunk", 4, pushed.size(), with_rest({{4, "agent:c"}})},
      {"after the run", 5, pushed.size(), rest},
      {"reading as the run grows", 0, 0,
       with_rest({{1, "user:p"}, {2, "agent:a"}, {3, "agent:b"}, {4, "agent:c"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = make_session();
    s.begin_turn("u", "a", {text("p")});
    std::optional<PromptEventCursor> cursor;
    Seen got;
    for (std::size_t i = 0; i < pushed.size(); ++i) {
      if (i == c.read_after)
        cursor.emplace(s.prompt_cursor(c.from));
      s.push_prompt_event(pushed[i]);
      if (cursor)
        while (auto e = cursor->try_next())
          got.push_back(reader_view(*e));
    }
    if (!cursor) {
      cursor.emplace(s.prompt_cursor(c.from));
      while (auto e = cursor->try_next())
        got.push_back(reader_view(*e));
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(s.turn_status().event_count, pushed.size() + 1);
  }
}

// An agent sending its reply a character at a time: the turn holds a few bytes per chunk, and a
// reader from the start gets the whole text in pieces no larger than a run.
TEST(AcpSessionTurns, AReplySentACharacterAtATimeIsHeldInRuns) {
  constexpr std::size_t kChunks = 200'000;
  TurnEvents turn;
  std::string whole;
  for (std::size_t i = 0; i < kChunks; ++i) {
    const std::string one(1, static_cast<char>('a' + i % 26));
    whole += one;
    EXPECT_EQ(turn.append(agent_chunk(one)), i + 1);
  }
  EXPECT_EQ(turn.count, kChunks);
  EXPECT_LE(turn.entries.size(), kChunks / TurnEvents::kMaxRunBytes + 1);
  std::string read;
  std::size_t hint = 0;
  std::uint64_t seq = 1;
  while (auto e = turn.read(seq, hint)) {
    const auto& t = std::get<protocol::TextContent>(
        std::get<session::AgentMessageChunk>(e->second).chunk.content);
    EXPECT_LE(t.text.size(), TurnEvents::kMaxRunBytes);
    read += t.text;
    seq = e->first + 1;
  }
  EXPECT_EQ(seq, kChunks + 1);
  EXPECT_EQ(read, whole);
}

// A reply longer than what a turn may hold: the turn keeps its latest events within its bound,
// a reader that keeps up gets every one in order, and one that fell behind ends before it would
// skip any, saying so; asked to, it goes on from the oldest event held.
TEST(AcpSessionTurns, ALongReplyIsHeldWithinTheBoundAndAReaderBehindIsTold) {
  constexpr std::size_t kChunk = TurnEvents::kMaxRunBytes + 1; // never joined into a run
  constexpr std::size_t kBound = 8 * kChunk;
  constexpr std::uint64_t kChunks = 100;
  constexpr std::uint64_t kLast = kChunks + 2; // the user's chunk, the agent's, the closing one
  struct Case {
    const char* name;
    std::uint64_t read_every; // pushes between two reads; 0: reads once the turn is over
    bool falls_behind;
  };
  const Case cases[] = {
      {"keeping up", 1, false},
      {"a few chunks behind", 5, false},
      {"further behind than the bound", 20, true},
      {"from the start once the turn is over", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Session::create(
        {.session_id = "s-1", .agent_id = "agent", .cwd = "/tmp", .max_turn_bytes = kBound});
    auto cursor = s.begin_turn("u", "a", {text("p")});
    std::vector<std::uint64_t> got;
    auto read = [&] {
      while (auto e = cursor.try_next()) {
        if (const auto* chunk = std::get_if<session::AgentMessageChunk>(&e->second)) {
          const auto& t = std::get<protocol::TextContent>(chunk->chunk.content).text;
          EXPECT_EQ(t, std::string(kChunk, static_cast<char>('a' + (e->first - 2) % 26)));
        }
        got.push_back(e->first);
      }
    };
    for (std::uint64_t i = 0; i < kChunks; ++i) {
      s.push_prompt_event(agent_chunk(std::string(kChunk, static_cast<char>('a' + i % 26))));
      if (c.read_every != 0 && (i + 1) % c.read_every == 0)
        read();
    }
    s.push_prompt_event(session::Done{StopReason::EndTurn});
    read();
    EXPECT_EQ(cursor.fell_behind(), c.falls_behind);
    EXPECT_EQ(s.turn_status().event_count, kLast);
    // What it got is every number from the first on, without a gap.
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(got[i], i + 1);
    if (!c.falls_behind) {
      EXPECT_EQ(got.size(), kLast);
      continue;
    }
    EXPECT_LT(got.size(), kLast - 8);
    const auto skipped = cursor.catch_up();
    EXPECT_FALSE(cursor.fell_behind());
    EXPECT_GT(skipped, 0u);
    const auto resumed = got.size();
    read();
    ASSERT_GT(got.size(), resumed);
    EXPECT_EQ(got[resumed], resumed + 1 + skipped);
    EXPECT_EQ(got.back(), kLast);
    // The turn held the latest events within its bound, and at least the last few.
    EXPECT_LT(got.size() - resumed, 9u);
    EXPECT_GE(got.size() - resumed, 4u);
  }
}

// Once a turn's reply is stored, the turn lets go of all but its last events; a reader further
// behind is told so. A running turn, or one a newer turn followed, is left as it is.
TEST(AcpSessionTurns, AFinishedTurnKeepsOnlyItsLastEventsOnceTrimmed) {
  constexpr std::size_t kChunk = TurnEvents::kMaxRunBytes + 1;
  enum class When { Running, Finished, NewerTurnBegun };
  struct Case {
    const char* name;
    When when;
    bool trimmed;
  };
  const Case cases[] = {
      {"while it runs", When::Running, false},
      {"once it finished", When::Finished, true},
      {"after a newer turn began", When::NewerTurnBegun, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = make_session();
    auto turn_reader = s.begin_turn("u", "a", {text("p")});
    auto behind = s.prompt_cursor(0);
    for (int i = 0; i < 10; ++i)
      s.push_prompt_event(agent_chunk(std::string(kChunk, 'x')));
    if (c.when != When::Running)
      s.push_prompt_event(session::Done{StopReason::EndTurn});
    while (turn_reader.try_next()) {
    }
    std::optional<PromptEventCursor> newer;
    if (c.when == When::NewerTurnBegun)
      newer.emplace(s.begin_turn("u2", "a2", {text("q")}));
    s.trim_finished_turn(turn_reader, 2 * kChunk);
    auto first = behind.try_next();
    EXPECT_EQ(behind.fell_behind(), c.trimmed);
    EXPECT_EQ(!first, c.trimmed);
    if (c.trimmed) {
      // Two chunks weigh more than the bound: the last chunk and the closing event are left.
      EXPECT_EQ(behind.catch_up(), 10u);
      std::vector<std::uint64_t> rest;
      while (auto e = behind.try_next())
        rest.push_back(e->first);
      EXPECT_EQ(rest, (std::vector<std::uint64_t>{11, 12}));
    }
  }
}

TEST(AcpSessionTurns, CursorStartTable) {
  struct Case {
    const char* name;
    std::uint64_t from;
    std::optional<std::uint64_t> first_returned; // nullopt: nothing buffered for it yet
  };
  const Case cases[] = {
      {"from 0", 0, 4}, {"below start", 2, 4},       {"at start", 4, 4},
      {"inside", 5, 5}, {"beyond", 9, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = make_session();
    s.begin_turn("u", "a", {text("1"), text("2")});
    s.push_prompt_event(session::Done{StopReason::EndTurn});
    s.begin_turn("u", "a", {text("3"), text("4")}); // start_seq 4
    s.push_prompt_event(agent_chunk("x"));          // 6
    auto cursor = s.prompt_cursor(c.from);
    auto e = cursor.try_next();
    if (c.first_returned) {
      ASSERT_TRUE(e);
      EXPECT_EQ(e->first, *c.first_returned);
    } else {
      EXPECT_FALSE(e);
    }
  }
}

TEST(AcpSessionTurns, CursorWaitsAndEndsAfterCloseDrainingTheBuffer) {
  rt::Runtime runtime;
  auto s = make_session();
  s.begin_turn("u", "a", {text("p")});
  auto c = s.prompt_cursor(0);
  auto result = runtime.block_on(
      [](Session s,
         PromptEventCursor c) -> rt::Task<std::vector<std::pair<std::uint64_t, std::string>>> {
        auto ex = co_await rt::this_executor;
        std::vector<std::pair<std::uint64_t, std::string>> got;
        auto pusher = rt::spawn(ex, [](Session s) -> rt::Task<void> {
          for (int i = 0; i < 3; ++i) {
            co_await rt::sleep(2ms);
            s.push_prompt_event(agent_chunk("x"));
          }
          co_await rt::sleep(2ms);
          s.close_events();
          s.push_prompt_event(session::Done{StopReason::EndTurn}); // late: dropped
        }(s));
        while (auto e = co_await c.next())
          got.push_back(reader_view(*e));
        co_await pusher.join();
        co_return got;
      }(s, std::move(c)));
  // A chunk that arrives while the reader is slow to wake comes with the one before it.
  ASSERT_GE(result.size(), 2u);
  EXPECT_EQ(result.front(), (std::pair<std::uint64_t, std::string>{1, "user:p"}));
  EXPECT_EQ(result.back().first, 4u);
  std::string agent;
  for (std::size_t i = 1; i < result.size(); ++i) {
    EXPECT_GT(result[i].first, result[i - 1].first);
    agent += result[i].second.substr(std::string("agent:").size());
  }
  EXPECT_EQ(agent, "xxx");
  EXPECT_FALSE(s.turn_status().active);
}

TEST(AcpSessionTurns, ForgettingEndsTheTurnCancelledDropsPermissionsAndClosesEvents) {
  rt::Runtime runtime;
  auto s = make_session();
  auto rx = s.subscribe_session_events();
  auto cursor = s.begin_turn("u", "a", {text("p")});
  s.push_prompt_event(agent_chunk("x"));
  auto [id, answer] = s.register_permission();

  s.forget();
  EXPECT_TRUE(s.is_forgotten());
  EXPECT_FALSE(s.is_turn_running());
  EXPECT_EQ(s.pending_permission_count(), 0u);
  // The waiting agent request sees its entry dropped (and answers the agent "cancelled").
  EXPECT_FALSE(runtime.block_on(answer.recv()));

  std::vector<session::PromptEvent> turn;
  while (auto e = runtime.block_on(cursor.next()))
    turn.push_back(e->second);
  ASSERT_EQ(turn.size(), 3u);
  const auto* done = std::get_if<session::Done>(&turn.back());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->stop_reason, StopReason::Cancelled);

  // Receivers of session events see the end although this test still holds the session.
  std::vector<session::SessionEvent> published;
  for (;;) {
    auto r = runtime.block_on(rx.recv());
    if (!r) {
      EXPECT_EQ(r.error().kind, rt::RecvErrorKind::Closed);
      break;
    }
    published.push_back(r->second);
  }
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[1], session::SessionEvent(session::TurnDone{3, StopReason::Cancelled}));
  auto late = s.subscribe_session_events();
  EXPECT_EQ(late.try_recv().error().kind, rt::RecvErrorKind::Closed);
  s.send_session_event(numbered_event(9)); // dropped, never numbered
  EXPECT_TRUE(
      std::get<SessionEventBacklog::Events>(s.session_event_backlog(3).answer).events.empty());
}

TEST(AcpSessionTurns, CursorAbandonedByTimerLosesNothing) {
  rt::Runtime runtime;
  auto s = make_session();
  s.begin_turn("u", "a", {});
  auto got = runtime.block_on([](Session s) -> rt::Task<std::vector<std::uint64_t>> {
    auto ex = co_await rt::this_executor;
    auto c = s.prompt_cursor(0);
    std::vector<std::uint64_t> got;
    std::string text;
    // Each event is pushed only after the reader gave up at least one more wait, so every event
    // arrives at a cursor whose earlier wait was abandoned, however slow the machine.
    auto timeouts = std::make_shared<std::atomic<int>>(0);
    auto pusher =
        rt::spawn(ex, [](Session s, std::shared_ptr<std::atomic<int>> timeouts) -> rt::Task<void> {
          for (int i = 0; i < 7; ++i) {
            while (timeouts->load() <= i)
              co_await rt::sleep(100us);
            if (i < 6)
              s.push_prompt_event(agent_chunk("x"));
            else
              s.push_prompt_event(session::Done{StopReason::EndTurn});
          }
        }(s, timeouts));
    while (got.empty() || got.back() < 7) {
      auto r = co_await rt::timeout(1ms, c.next());
      if (!r) {
        ++*timeouts;
        continue;
      }
      got.push_back((*r)->first);
      if (auto* chunk = std::get_if<session::AgentMessageChunk>(&(*r)->second))
        text += std::get<protocol::TextContent>(chunk->chunk.content).text;
    }
    co_await pusher.join();
    EXPECT_EQ(text, "xxxxxx");
    co_return got;
  }(s));
  // Two chunks pushed before the reader looked again come as one, numbered by the second.
  EXPECT_TRUE(std::ranges::is_sorted(got) && std::ranges::adjacent_find(got) == got.end());
  EXPECT_EQ(got.back(), 7u);
}

TEST(AcpSessionTurns, ManyCursorsSeeEveryEventOnce) {
  rt::Runtime runtime;
  auto s = make_session();
  s.begin_turn("u", "a", {text("p")});
  constexpr int kEvents = 500;
  auto counts = runtime.block_on([](Session s) -> rt::Task<std::vector<std::size_t>> {
    auto ex = co_await rt::this_executor;
    std::vector<rt::JoinHandle<std::size_t>> readers;
    for (int r = 0; r < 8; ++r)
      readers.push_back(rt::spawn(ex, [](PromptEventCursor c) -> rt::Task<std::size_t> {
        // Chunks a reader missed while others ran come as one: every one is read once, in order.
        std::size_t chunks = 0;
        std::uint64_t last = 0;
        while (auto e = co_await c.next()) {
          if (e->first <= last)
            co_return 0;
          if (auto* chunk = std::get_if<session::AgentMessageChunk>(&e->second)) {
            const auto& t = std::get<protocol::TextContent>(chunk->chunk.content).text;
            if (t != std::string(e->first - last, 'x'))
              co_return 0;
            chunks += t.size();
          }
          last = e->first;
          if (std::holds_alternative<session::Done>(e->second))
            break;
        }
        co_return last == kEvents + 2 ? chunks : 0;
      }(s.prompt_cursor(0))));
    for (int i = 0; i < kEvents; ++i)
      s.push_prompt_event(agent_chunk("x"));
    s.push_prompt_event(session::Done{StopReason::EndTurn});
    std::vector<std::size_t> out;
    for (auto& r : readers)
      out.push_back((co_await r.join()).value());
    co_return out;
  }(s));
  for (auto n : counts)
    EXPECT_EQ(n, static_cast<std::size_t>(kEvents));
}

// ---- permissions -------------------------------------------------------------------------------

protocol::RequestPermissionResponse selected(std::string option) {
  return {.outcome = protocol::PermissionSelected{.option_id = std::move(option)}};
}

TEST(AcpSessionPermissions, IdsCountFromZeroAndKeepCountingForTheSameSessionId) {
  auto a = make_session("perm-a");
  EXPECT_EQ(a.register_permission().first, 0u);
  EXPECT_EQ(a.register_permission().first, 1u);
  // Another session id counts on its own.
  EXPECT_EQ(make_session("perm-b").register_permission().first, 0u);
  // The same id registered again (resume or load) continues where the old one stopped, so a
  // stale answer for id 0 or 1 can never reach the new session's requests.
  auto again = make_session("perm-a");
  EXPECT_EQ(again.register_permission().first, 2u);
  auto stale = again.respond_permission(0, selected("allow"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().to_string(), "session not found: permission responder 0 not found");
}

TEST(AcpSessionPermissions, AnswersInEitherOrderReachTheirOwnRequest) {
  rt::Runtime runtime;
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "reverse" : "in order");
    auto s = make_session(reverse ? "order-r" : "order-f");
    auto rx = s.subscribe_session_events();
    auto [id0, r0] = s.register_permission();
    auto [id1, r1] = s.register_permission();
    if (reverse) {
      ASSERT_TRUE(s.respond_permission(id1, selected("one")));
      ASSERT_TRUE(s.respond_permission(id0, selected("zero")));
    } else {
      ASSERT_TRUE(s.respond_permission(id0, selected("zero")));
      ASSERT_TRUE(s.respond_permission(id1, selected("one")));
    }
    auto a0 = r0.try_recv();
    auto a1 = r1.try_recv();
    ASSERT_TRUE(a0 && a1);
    EXPECT_EQ(*a0, selected("zero"));
    EXPECT_EQ(*a1, selected("one"));
    std::vector<std::uint64_t> resolved;
    while (auto r = rx.try_recv())
      resolved.push_back(std::get<session::PermissionResolved>(r->second).permission_id);
    EXPECT_EQ(resolved,
              reverse ? (std::vector<std::uint64_t>{1, 0}) : (std::vector<std::uint64_t>{0, 1}));
  }
}

TEST(AcpSessionPermissions, RespondOutcomeTable) {
  struct Case {
    const char* name;
    std::uint64_t answered;
    bool drop_receiver;
    bool answer_twice;
    const char* error; // nullptr: success
    std::size_t resolved_events;
  };
  const Case cases[] = {
      {"pending id", 0, false, false, nullptr, 1},
      {"unknown id", 5, false, false, "session not found: permission responder 5 not found", 0},
      {"answered twice", 0, false, true, "session not found: permission responder 0 not found", 1},
      {"waiter gone", 0, true, false, "session channel closed", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = make_session("respond-" + std::to_string(n++));
    auto rx = s.subscribe_session_events();
    auto [id, receiver] = s.register_permission();
    ASSERT_EQ(id, 0u);
    std::optional<PermissionReceiver> keep(std::move(receiver));
    if (c.drop_receiver)
      keep.reset();
    auto r = s.respond_permission(c.answered, selected("x"));
    if (c.answer_twice) {
      ASSERT_TRUE(r);
      r = s.respond_permission(c.answered, selected("x"));
    }
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    } else {
      EXPECT_TRUE(r);
    }
    std::size_t resolved = 0;
    while (rx.try_recv())
      ++resolved;
    EXPECT_EQ(resolved, c.resolved_events);
    // An unknown id leaves the pending one alone.
    EXPECT_EQ(s.pending_permission_count(), c.answered == 5 ? 1u : 0u);
  }
}

} // namespace
} // namespace acp::connection
