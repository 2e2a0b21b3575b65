// What the server holds for agents, in bytes: one budget per agent connection, each drawing on a
// total over all agents, possibly through an agent's own budget that outlives its connections.
// Everything kept for an agent (its turns, its sessions' event logs and broadcast rings, the
// messages queued to and from it) holds a charge; an agent whose charges pass its budget, or that
// is drawing when the total passes its own, is cut off by the hook its connection installed, and
// gives everything back as it ends.
//
//   auto total = ByteBudget::create(kMaxAllAgentsBytes);
//   auto budget = ByteBudget::create(kMaxAgentBytes, total);
//   budget->on_exceeded([conn](std::string why) { conn.cut_off(why); });
//   ByteCharge held(budget);
//   held.set(queue_bytes);   // charges the difference; the destructor gives it all back
//
// Thread-safe; the hook runs outside the budget's lock, once per budget.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace acp::protocol {

// An agent's sessions keep a turn each (at most 64 MiB, a real reply a few hundred KiB), their
// last events (a few KiB each, an option list at its bounds 3.3 MB) and what waits in each
// direction: a real agent holds a few MiB over all its sessions, one streaming a huge file into a
// reply about 70 MiB. 512 MiB for one agent is far above that; 1 GiB over all agents keeps the
// server under about 1.5 GB whatever they send.
inline constexpr std::size_t kDefaultAgentBudgetBytes = std::size_t{512} << 20;
inline constexpr std::size_t kDefaultTotalBudgetBytes = std::size_t{1} << 30;

class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
public:
  using Hook = std::function<void(std::string reason)>;

  // A budget that draws on `total` (and on whatever that one draws on): a change counts on every
  // budget up the chain and trips this one when it takes any of them past its limit.
  [[nodiscard]] static std::shared_ptr<ByteBudget>
  create(std::size_t limit, std::shared_ptr<ByteBudget> total = nullptr);
  // The process-wide total every agent connection draws on unless given another.
  [[nodiscard]] static const std::shared_ptr<ByteBudget>& all_agents();

  // Charges `grow` and gives back `shrink`; past this budget or its total, the hook runs once.
  void change(std::size_t grow, std::size_t shrink);
  // Called once, when the budget (or its total while this one grows) is first exceeded. A hook
  // set after that runs at once.
  void on_exceeded(Hook hook);

  [[nodiscard]] std::size_t held() const { return held_.load(); }
  [[nodiscard]] std::size_t limit() const { return limit_; }
  [[nodiscard]] bool exceeded() const;

private:
  ByteBudget(std::size_t limit, std::shared_ptr<ByteBudget> total)
      : limit_(limit), total_(std::move(total)) {}
  void trip(std::string reason);

  const std::size_t limit_;
  const std::shared_ptr<ByteBudget> total_;
  std::atomic<std::size_t> held_{0};
  mutable std::mutex mu_;
  Hook hook_;
  bool tripped_ = false;
  std::string reason_;
};

// One holder's share of a budget: set() moves it to the holder's current size. Movable; gives
// its bytes back when destroyed. Without a budget it only remembers the size.
class ByteCharge {
public:
  ByteCharge() = default;
  explicit ByteCharge(std::shared_ptr<ByteBudget> budget) : budget_(std::move(budget)) {}
  ByteCharge(ByteCharge&& o) noexcept : budget_(std::move(o.budget_)), bytes_(o.bytes_) {
    o.bytes_ = 0;
  }
  ByteCharge& operator=(ByteCharge&& o) noexcept;
  ByteCharge(const ByteCharge&) = delete;
  ByteCharge& operator=(const ByteCharge&) = delete;
  ~ByteCharge() { set(0); }

  void set(std::size_t bytes);
  [[nodiscard]] std::size_t bytes() const { return bytes_; }
  [[nodiscard]] const std::shared_ptr<ByteBudget>& budget() const { return budget_; }

private:
  std::shared_ptr<ByteBudget> budget_;
  std::size_t bytes_ = 0;
};

} // namespace acp::protocol
