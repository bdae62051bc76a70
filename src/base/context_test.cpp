/*
 * Tests the cancellation contexts: a background root that never ends, children made with
 * WithCancel, WithTimeout, WithDeadline, WithValue and WithoutCancel, and end callbacks registered
 * with AfterEnd. Each test builds a small tree of contexts, ends one node with its cancel function
 * or a deadline, and checks which nodes report Done, which sentinel error Err carries, and what
 * Deadline and Value return. Every wait is bounded by WaitFor, Sleep or the polling helper
 * Eventually, so an end that never comes shows up as a failure rather than a hang. The last tests
 * race registration, Stop and the end across several threads.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tvn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// kOtherNameKey has the same value type as kNameKey, so ValuesAreFoundThroughParents can show that
// lookups tell keys apart by the key object, not by type or label.
const ContextKey<std::string> kNameKey("name");
const ContextKey<std::string> kOtherNameKey("other name");
const ContextKey<int> kNumberKey("number");

// Err succeeds while the context is live, so a live context gives false; an ended one gives true
// only when its error is `want` or wraps it.
bool EndedWith(const Context& context, const Error& want) {
  const Result<void> err = context.Err();
  return !err.has_value() && err.error().Is(want);
}

// Waits up to `limit` for `condition`, polling.
template <class Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = 5s) {
  // The condition is checked before the clock on each round, so false comes back only after
  // `until` has passed with the condition still false; the 1ms sleep bounds how late a change is
  // noticed.
  const auto until = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ContextTest, BackgroundNeverEnds) {
  // The background context has no deadline and no values, its Err succeeds, and WaitFor spends the
  // full 10ms before returning false.
  const Context background = Context::Background();
  EXPECT_TRUE(background.Err().has_value());
  EXPECT_FALSE(background.Done());
  EXPECT_FALSE(background.Deadline().has_value());
  EXPECT_FALSE(background.WaitFor(10ms));
  EXPECT_EQ(background.Value(kNameKey), nullptr);
}

TEST(ContextTest, ErrorsAreTheSentinels) {
  // SameAs demands the sentinel itself rather than an error wrapping it, and repeated cancel calls
  // must leave that identity in place.
  auto [canceled, cancel] = WithCancel(Context::Background());
  EXPECT_TRUE(canceled.Err().has_value());
  cancel();
  ASSERT_FALSE(canceled.Err().has_value());
  EXPECT_TRUE(canceled.Err().error().SameAs(kErrCanceled));
  EXPECT_FALSE(canceled.Err().error().Is(kErrDeadlineExceeded));
  EXPECT_EQ(canceled.Err().error().Text(), "context canceled");
  cancel();  // a second call changes nothing
  EXPECT_TRUE(canceled.Err().error().SameAs(kErrCanceled));

  // A negative timeout puts the deadline in the past, so the context is already ended when
  // WithTimeout returns and nobody has to wait; `unused` is never called.
  auto [expired, unused] = WithTimeout(Context::Background(), -1s);
  ASSERT_FALSE(expired.Err().has_value());
  EXPECT_TRUE(expired.Err().error().SameAs(kErrDeadlineExceeded));
  EXPECT_FALSE(expired.Err().error().Is(kErrCanceled));
  EXPECT_EQ(expired.Err().error().Text(), "context deadline exceeded");
}

TEST(ContextTest, CancelReachesEveryDescendant) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  // The chain runs root, value node, middle, leaf with a timeout, value node, so a cancel at the
  // top has to pass through value nodes that have no cancel function of their own.
  auto [middle, cancel_middle] = WithCancel(WithValue(root, kNumberKey, 1));
  auto [leaf, cancel_leaf] = WithTimeout(middle, 1h);
  const Context leaf_value = WithValue(leaf, kNameKey, std::string("leaf"));
  EXPECT_FALSE(leaf_value.Done());

  cancel_root();
  for (const Context& context : {root, middle, leaf, leaf_value})
    EXPECT_TRUE(EndedWith(context, kErrCanceled));
  // A context derived from an ended one is born ended.
  auto [late, cancel_late] = WithCancel(leaf);
  EXPECT_TRUE(EndedWith(late, kErrCanceled));
}

TEST(ContextTest, ChildCancelTouchesNeitherParentNorSiblings) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [first, cancel_first] = WithCancel(parent);
  auto [second, cancel_second] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(first);

  // Canceling `first` ends its own subtree, here `grandchild`, but not `parent` or the sibling
  // `second`.
  cancel_first();
  EXPECT_TRUE(EndedWith(first, kErrCanceled));
  EXPECT_TRUE(EndedWith(grandchild, kErrCanceled));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(second.Done());

  cancel_parent();
  EXPECT_TRUE(EndedWith(second, kErrCanceled));
}

TEST(ContextTest, ChildGetsTheParentsError) {
  // The parent's deadline ends the child with "deadline exceeded", though the
  // child itself could only have been canceled.
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 30ms);
  // `child` can only be canceled by its own function, yet Wait returns once the parent's 30ms
  // deadline passes, and it carries the parent's error.
  auto [child, cancel_child] = WithCancel(parent);
  child.Wait();
  EXPECT_TRUE(EndedWith(child, kErrDeadlineExceeded));
  // A cancel after the deadline does not change the reported error.
  cancel_child();
  // A cancel that comes after the end does not replace the first recorded error, for the child or
  // for the parent.
  cancel_parent();
  EXPECT_TRUE(EndedWith(child, kErrDeadlineExceeded));
  EXPECT_TRUE(EndedWith(parent, kErrDeadlineExceeded));
}

TEST(ContextTest, TimeoutEndsOnTime) {
  const auto start = Clock::now();
  // The deadline is fixed at creation as now plus 50ms, so it lies between start+50ms and the
  // clock reading taken just after.
  auto [context, cancel] = WithTimeout(Context::Background(), 50ms);
  ASSERT_TRUE(context.Deadline().has_value());
  EXPECT_GE(*context.Deadline(), start + 50ms);
  EXPECT_LE(*context.Deadline(), Clock::now() + 50ms);
  EXPECT_FALSE(context.Done());
  context.Wait();
  const auto elapsed = Clock::now() - start;
  // The 40ms lower bound allows for timer granularity, and the 2s upper bound allows for a slow
  // machine.
  EXPECT_GE(elapsed, 40ms);
  EXPECT_LT(elapsed, 2s);
  EXPECT_TRUE(EndedWith(context, kErrDeadlineExceeded));
}

TEST(ContextTest, DeadlineIsTheEarlierOfOwnAndParents) {
  const auto now = Clock::now();
  // A child's deadline is the earlier of its own and its parent's: `later` asks for now+2h but
  // gets now+1h, `earlier` keeps now+1min, `plain` inherits now+1h, and value nodes pass the
  // deadline through.
  auto [parent, cancel_parent] = WithDeadline(Context::Background(), now + 1h);
  auto [later, cancel_later] = WithDeadline(parent, now + 2h);
  auto [earlier, cancel_earlier] = WithDeadline(parent, now + 1min);
  auto [plain, cancel_plain] = WithCancel(parent);
  EXPECT_EQ(later.Deadline(), now + 1h);
  EXPECT_EQ(earlier.Deadline(), now + 1min);
  EXPECT_EQ(plain.Deadline(), now + 1h);
  EXPECT_EQ(WithValue(earlier, kNumberKey, 3).Deadline(), now + 1min);

  // A short parent deadline ends a child that asked for a long one.
  auto [short_parent, cancel_short] = WithTimeout(Context::Background(), 30ms);
  // The child asks for an hour, but the parent's 30ms deadline ends it, so WaitFor returns true
  // well within 2s.
  auto [long_child, cancel_long] = WithTimeout(short_parent, 1h);
  EXPECT_TRUE(long_child.WaitFor(2s));
  EXPECT_TRUE(EndedWith(long_child, kErrDeadlineExceeded));
}

TEST(ContextTest, WithoutCancelKeepsValuesAndNeverEnds) {
  auto [parent, cancel] =
      WithTimeout(WithValue(Context::Background(), kNameKey, std::string("a")), 20ms);
  // WithoutCancel cuts the link to the parent's end and deadline but keeps value lookup through
  // the parent.
  const Context detached = WithoutCancel(parent);
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
  // The 60ms wait outlasts the parent's 20ms deadline, which shows the detached context ignores
  // the deadline as well as the explicit cancel.
  EXPECT_FALSE(detached.WaitFor(60ms));  // past the parent's deadline too
  ASSERT_NE(detached.Value(kNameKey), nullptr);
  EXPECT_EQ(*detached.Value(kNameKey), "a");
  // Its own children can still be canceled.
  auto [child, cancel_child] = WithCancel(detached);
  cancel_child();
  EXPECT_TRUE(EndedWith(child, kErrCanceled));
  EXPECT_EQ(*child.Value(kNameKey), "a");
}

TEST(ContextTest, ValuesAreFoundThroughParents) {
  // Value lookup walks from a context up toward the root and the nearest binding wins; a parent
  // never sees a binding made below it.
  const Context a = WithValue(Context::Background(), kNameKey, std::string("outer"));
  auto [b, cancel] = WithCancel(WithValue(a, kNumberKey, 7));
  const Context c = WithValue(b, kNameKey, std::string("inner"));
  ASSERT_NE(c.Value(kNameKey), nullptr);
  EXPECT_EQ(*c.Value(kNameKey), "inner");  // nearest wins
  EXPECT_EQ(*b.Value(kNameKey), "outer");  // parents do not see children's values
  ASSERT_NE(c.Value(kNumberKey), nullptr);
  EXPECT_EQ(*c.Value(kNumberKey), 7);
  // Keys of the same type are told apart by identity.
  EXPECT_EQ(c.Value(kOtherNameKey), nullptr);
  EXPECT_EQ(a.Value(kNumberKey), nullptr);
}

TEST(ContextTest, WaitForReportsWhetherTheContextEnded) {
  auto [context, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(context.WaitFor(10ms));
  // A zero wait reports the current state without blocking.
  EXPECT_FALSE(context.WaitFor(0ms));
  // The init-capture copies the cancel function into the thread; the 20ms sleep usually lets the
  // main thread start waiting before the cancel arrives.
  std::thread canceler([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  const auto start = Clock::now();
  EXPECT_TRUE(context.WaitFor(1h));
  // Returning far below the one-hour limit shows the wait ended through the cancel, not its
  // timeout.
  EXPECT_LT(Clock::now() - start, 10s);
  canceler.join();
  EXPECT_TRUE(context.WaitFor(0ms));
}

TEST(ContextTest, SleepReturnsEarlyWhenTheContextEnds) {
  const auto start = Clock::now();
  // On the background context, Sleep runs for the full duration and succeeds.
  EXPECT_TRUE(Sleep(Context::Background(), 30ms).has_value());
  EXPECT_GE(Clock::now() - start, 30ms);

  auto [context, cancel] = WithCancel(Context::Background());
  std::thread canceler([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  const auto sleep_start = Clock::now();
  // When the context ends partway through, Sleep returns early with the context's error instead of
  // success.
  const Result<void> slept = Sleep(context, 1h);
  canceler.join();
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(slept.error().Is(kErrCanceled));
  EXPECT_LT(Clock::now() - sleep_start, 10s);

  // An ended context returns at once; a deadline ends the sleep with its error.
  EXPECT_TRUE(Sleep(context, 1h).error().Is(kErrCanceled));
  auto [timed, cancel_timed] = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(Sleep(timed, 1h).error().Is(kErrDeadlineExceeded));
}

TEST(AfterEndTest, RunsOnceWhenCanceledAndSeesTheEnd) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  std::mutex mutex;
  std::vector<std::string> order;
  // record builds a callback that logs its name only when parent, child and its own context all
  // report Done as it runs, so a callback that ran before its subtree was marked ended leaves a
  // gap in `order`.
  auto record = [&](std::string what, const Context& context) {
    return [&, what, context] {
      const std::lock_guard lock(mutex);
      // Every context of the ended subtree reports its end before any callback.
      if (parent.Done() && child.Done() && context.Done()) order.push_back(what);
    };
  };
  EndCallback child_first = child.AfterEnd(record("child", child));
  EndCallback first = parent.AfterEnd(record("first", parent));
  EndCallback second = parent.AfterEnd(record("second", parent));
  EXPECT_TRUE(order.empty());
  // All three callbacks run inside this first cancel(): the parent's two in registration order,
  // then the child's; the second cancel and cancel_child add nothing.
  cancel();
  cancel();
  cancel_child();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "child"}));
  // Stop returns false for a callback that has already run.
  EXPECT_FALSE(first.Stop());  // already ran
}

TEST(AfterEndTest, RunsAtOnceOnAnEndedContext) {
  auto [context, cancel] = WithCancel(Context::Background());
  cancel();
  std::thread::id ran_on;
  // On an already ended context, the callback runs inside AfterEnd on the calling thread, and Stop
  // afterwards returns false.
  EndCallback registration = context.AfterEnd([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(registration.Stop());

  // Also when only the deadline has passed.
  auto [expired, unused] = WithDeadline(Context::Background(), Clock::now() - 1s);
  bool ran = false;
  // A deadline in the past counts as ended even though no cancel has been called.
  EndCallback late = expired.AfterEnd([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(AfterEndTest, StoppedCallbacksDoNotRun) {
  auto [context, cancel] = WithCancel(Context::Background());
  int runs = 0;
  EndCallback stopped = context.AfterEnd([&] { ++runs; });
  {
    // Destroying a registration stops its callback, so the 10 is never added.
    EndCallback destroyed = context.AfterEnd([&] { runs += 10; });
  }
  EndCallback moved_over = context.AfterEnd([&] { runs += 100; });
  // Move-assigning over a registration stops the callback it held, so the 100 is never added.
  moved_over = context.AfterEnd([&] { runs += 1000; });  // the first one is stopped
  // Stop returns true only once, for the call that kept the callback from ever running.
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  cancel();
  // Only the 1000 remains: 1 was stopped, 10 destroyed and 100 replaced.
  EXPECT_EQ(runs, 1000);

  // Never ending: the callback is dropped, not kept.
  auto counter = std::make_shared<int>(0);
  EndCallback never = Context::Background().AfterEnd([counter] { ++*counter; });
  // A use count of 1 shows the background context did not keep the callback's copy of `counter`.
  EXPECT_EQ(counter.use_count(), 1);
  EXPECT_FALSE(never.Stop());
}

TEST(AfterEndTest, DeadlineRunsCallbacksWithoutPolling) {
  // Nothing here cancels, so the deadline alone must run both callbacks, on a thread other than
  // the test's and within the time bounds.
  auto [context, cancel] = WithTimeout(Context::Background(), 50ms);
  auto [child, cancel_child] = WithCancel(context);
  const auto start = Clock::now();
  std::atomic<bool> ran = false;
  std::atomic<bool> child_ran = false;
  std::thread::id ran_on;
  EndCallback registration = context.AfterEnd([&] {
    ran_on = std::this_thread::get_id();
    ran = true;
  });
  EndCallback child_registration = child.AfterEnd([&] { child_ran = true; });
  // The flags are atomics because the timer thread writes them while this thread polls.
  ASSERT_TRUE(Eventually([&] { return ran && child_ran; }));
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 40ms);
  EXPECT_LT(elapsed, 2s);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(EndedWith(child, kErrDeadlineExceeded));
}

TEST(AfterEndTest, StopWaitsForARunningCallback) {
  auto [context, cancel] = WithCancel(Context::Background());
  std::atomic<bool> started = false;
  std::atomic<bool> finished = false;
  EndCallback registration = context.AfterEnd([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  // Canceling on another thread makes the callback run there while this thread calls Stop.
  std::thread canceler([cancel = cancel] { cancel(); });
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  // Stop during a running callback returns false and blocks until the callback returns, so
  // `finished` is already true right after it.
  EXPECT_FALSE(registration.Stop());
  EXPECT_TRUE(finished);
  canceler.join();
}

TEST(AfterEndTest, RegistrationDestroyedInsideItsOwnCallback) {
  // On the canceling thread.
  {
    auto [context, cancel] = WithCancel(Context::Background());
    std::optional<EndCallback> registration;
    std::optional<EndCallback> other;
    int runs = 0;
    // The callback destroys its own registration while running and also destroys `other` before
    // that callback's turn, which stops it, so `runs` stays at 1.
    registration = context.AfterEnd([&] {
      ++runs;
      registration.reset();
      other.reset();  // a registration whose turn has not come yet
    });
    other = context.AfterEnd([&] { runs += 10; });
    cancel();
    EXPECT_EQ(runs, 1);
  }
  // On the timer thread, where the callback also holds the last references to
  // the context and to its own registration.
  {
    std::atomic<bool> ran = false;
    {
      // Once this block ends, only the callback's captures hold `holder` and the context copy, so
      // resetting `holder` destroys the registration from inside its own run on the timer thread.
      auto [context, cancel] = WithTimeout(Context::Background(), 20ms);
      auto holder = std::make_shared<std::optional<EndCallback>>();
      *holder = context.AfterEnd([holder, context = context, &ran]() mutable {
        EXPECT_TRUE(context.Done());
        holder->reset();
        ran = true;
      });
    }
    EXPECT_TRUE(Eventually([&] { return ran.load(); }));
  }
}

TEST(AfterEndTest, DroppingAContextStopsItsTimer) {
  // The timer thread of a far deadline must not keep the test waiting.
  const auto start = Clock::now();
  {
    auto [context, cancel] = WithTimeout(Context::Background(), 1h);
    // Both the context and the registration are dropped at scope end, so the one-hour timer must
    // neither fire the callback nor hold the test; the 10s bound shows nothing waits for the hour.
    EndCallback registration = context.AfterEnd([] { ADD_FAILURE() << "ran"; });
  }
  EXPECT_LT(Clock::now() - start, 10s);
}

// Many threads register and stop callbacks while another ends the contexts
// (through its own cancel, an ancestor's cancel or a deadline). Every callback
// either runs exactly once or was stopped before it started, never both:
// Stop() returns true exactly for the callbacks that never run.
TEST(AfterEndTest, StressRegisterStopAndEnd) {
  // Each round gives 4 threads 40 slots each, 160 callbacks in all.
  constexpr int kRounds = 60;
  constexpr int kRegistrars = 4;
  constexpr int kPerRegistrar = 40;
  // The fixed seed repeats the choices of target, stop and pause on each run, though thread timing
  // still varies.
  std::mt19937 random(12345);
  for (int round = 0; round < kRounds; ++round) {
    auto [root, cancel_root] = WithCancel(Context::Background());
    // A timeout of 0 to 399 microseconds lets the deadline land before, during or after the
    // registrations.
    auto [timed, cancel_timed] = WithTimeout(root, std::chrono::microseconds(random() % 400));
    auto [leaf, cancel_leaf] = WithCancel(timed);
    // Ending root ends all three targets, while the deadline or cancel_timed ends timed and leaf,
    // and cancel_leaf ends only leaf.
    const Context targets[] = {root, timed, leaf};

    struct Slot {
      std::atomic<int> runs = 0;
      EndCallback registration;
      bool stopped = false;
    };
    // The vector is sized once and never grows, so slots never move while callbacks hold
    // references to them.
    std::vector<Slot> slots(kRegistrars * kPerRegistrar);

    std::vector<std::thread> threads;
    for (int r = 0; r < kRegistrars; ++r) {
      // The seed is drawn on this thread before the thread starts, so each thread's stream depends
      // only on the round.
      threads.emplace_back([&, r, seed = random()] {
        std::mt19937 local(seed);
        Slot* const mine = &slots[r * kPerRegistrar];
        for (int i = 0; i < kPerRegistrar; ++i) {
          Slot& slot = mine[i];
          slot.registration = targets[local() % 3].AfterEnd([&slot] { ++slot.runs; });
          // Stop returns true only when the callback has not started, so `stopped` and `runs` stay
          // consistent.
          if (local() % 2 == 0) slot.stopped = slot.registration.Stop();
        }
        // Stop the rest later, racing with the end.
        for (int i = 0; i < kPerRegistrar; ++i) {
          // If the callback runs between the check and Stop, Stop returns false and the slot still
          // counts as run.
          if (mine[i].runs == 0 && !mine[i].stopped) mine[i].stopped = mine[i].registration.Stop();
        }
      });
    }
    // The extra thread calls one of the three cancels after a pause of 0 to 299 microseconds,
    // possibly after the deadline has already ended timed and leaf.
    const auto choice = random() % 3;
    const auto pause = std::chrono::microseconds(random() % 300);
    threads.emplace_back([&] {
      std::this_thread::sleep_for(pause);
      if (choice == 0) cancel_root();
      if (choice == 1) cancel_timed();
      if (choice == 2) cancel_leaf();
    });
    for (std::thread& thread : threads)
      thread.join();
    // This ends every target, so each callback that was not stopped has had its turn before the
    // counts are taken.
    cancel_root();
    int ran = 0, stopped = 0;
    for (const Slot& slot : slots) {
      ran += slot.runs;
      stopped += slot.stopped;
    }
    // Per-round totals go to stderr to help diagnose a failing round.
    fprintf(stderr, "round %d choice %d ran %d stopped %d\n", round, (int)choice, ran, stopped);
    // Each slot ran exactly once or was stopped, never both and never neither.
    for (const Slot& slot : slots)
      EXPECT_EQ(slot.runs.load(), slot.stopped ? 0 : 1);
  }
}

}  // namespace
}  // namespace tvn
