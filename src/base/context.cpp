#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tvn {
namespace context_internal {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

struct CallbackEntry {
  enum class State { kPending, kRunning, kDone };
  std::function<void()> callback;
  State state = State::kPending;
  std::thread::id runner;
  std::list<std::shared_ptr<CallbackEntry>>::iterator position;
};

struct ValueNode {
  const void* key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const ValueNode> parent;
};

// The state of one context that can end. A parent reaches its children
// through weak pointers, so a child that nobody holds any more goes away
// without telling its parent; dead entries are pruned as the list grows.
struct Node : std::enable_shared_from_this<Node> {
  ~Node();

  // The error to report at `now`, if the context has ended.
  std::optional<Error> ErrLocked(TimePoint now) const {
    if (err) return err;
    if (deadline && now >= *deadline) return kErrDeadlineExceeded;
    return std::nullopt;
  }

  void RunTimer();
  void RunCallbacks();

  // Set before the node is shared, never changed.
  std::optional<TimePoint> deadline;

  std::mutex mutex;
  std::condition_variable changed;        // the context ended, or the node is going away
  std::condition_variable callback_done;  // a callback returned
  std::optional<Error> err;
  std::vector<std::weak_ptr<Node>> children;
  std::size_t prune_at = 16;
  std::list<std::shared_ptr<CallbackEntry>> callbacks;
  std::thread timer;
  bool stopping = false;
};

namespace {

// Condition variable waits go through the system clock on some platforms, so
// very distant times are waited for in steps that cannot overflow.
constexpr auto kMaxWaitStep = std::chrono::hours(24);

template <class Predicate>
void WaitLocked(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                std::optional<TimePoint> until, Predicate done) {
  while (!done()) {
    const TimePoint now = Clock::now();
    if (until && now >= *until) return;
    TimePoint step = now + kMaxWaitStep;
    if (until && *until < step) step = *until;
    cv.wait_until(lock, step);
  }
}

TimePoint AddSaturated(TimePoint time, std::chrono::nanoseconds duration) {
  const auto room = TimePoint::max() - time;
  if (duration > room) return TimePoint::max();
  return time + std::chrono::duration_cast<TimePoint::duration>(duration);
}

// Ends `root` and every live descendant. Each gets the error of the context
// it was ended through, unless its own deadline has already passed, so that
// the error a context reports never changes.
void EndTree(std::shared_ptr<Node> root, const Error& cause) {
  std::vector<std::pair<std::shared_ptr<Node>, Error>> queue;
  queue.emplace_back(std::move(root), cause);
  std::vector<std::shared_ptr<Node>> ended;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const std::shared_ptr<Node> node = queue[i].first;
    std::vector<std::weak_ptr<Node>> children;
    std::optional<Error> err;
    {
      const std::lock_guard lock(node->mutex);
      if (node->err) continue;
      err = node->ErrLocked(Clock::now()).value_or(queue[i].second);
      node->err = err;
      children.swap(node->children);
    }
    node->changed.notify_all();
    for (const std::weak_ptr<Node>& weak : children) {
      if (std::shared_ptr<Node> child = weak.lock()) queue.emplace_back(std::move(child), *err);
    }
    ended.push_back(node);
  }
  for (const std::shared_ptr<Node>& node : ended)
    node->RunCallbacks();
}

std::shared_ptr<Node> NewChild(const std::shared_ptr<Node>& parent,
                               std::optional<TimePoint> deadline) {
  auto node = std::make_shared<Node>();
  if (!parent) {
    node->deadline = deadline;
    return node;
  }
  const std::lock_guard lock(parent->mutex);
  if (parent->deadline && (!deadline || *parent->deadline < *deadline)) deadline = parent->deadline;
  node->deadline = deadline;
  if (parent->err) {
    node->err = parent->err;
    return node;
  }
  if (parent->children.size() >= parent->prune_at) {
    std::erase_if(parent->children, [](const std::weak_ptr<Node>& c) { return c.expired(); });
    parent->prune_at = std::max<std::size_t>(16, 2 * parent->children.size());
  }
  parent->children.push_back(node);
  return node;
}

}  // namespace

Node::~Node() {
  if (!timer.joinable()) return;
  {
    const std::lock_guard lock(mutex);
    stopping = true;
  }
  changed.notify_all();
  // The timer thread holds a reference only while it ends the context; if
  // that was the last one, this runs on the timer thread, which returns as
  // soon as this destructor does.
  if (timer.get_id() == std::this_thread::get_id()) {
    timer.detach();
  } else {
    timer.join();
  }
}

void Node::RunTimer() {
  {
    std::unique_lock lock(mutex);
    WaitLocked(lock, changed, deadline, [this] { return err.has_value() || stopping; });
    if (err || stopping) return;
  }
  // Null when the last reference is being dropped: the destructor then stops
  // this thread and nothing is left to notify.
  if (std::shared_ptr<Node> self = weak_from_this().lock())
    EndTree(std::move(self), kErrDeadlineExceeded);
  // `this` may be gone here.
}

void Node::RunCallbacks() {
  std::unique_lock lock(mutex);
  // The context has ended, so nothing is added to the list any more.
  while (!callbacks.empty()) {
    const std::shared_ptr<CallbackEntry> entry = std::move(callbacks.front());
    callbacks.pop_front();
    entry->state = CallbackEntry::State::kRunning;
    entry->runner = std::this_thread::get_id();
    std::function<void()> callback = std::exchange(entry->callback, nullptr);
    lock.unlock();
    callback();
    // Whatever the callback captured is released before Stop may return.
    callback = nullptr;
    lock.lock();
    entry->state = CallbackEntry::State::kDone;
    callback_done.notify_all();
  }
}

}  // namespace context_internal

using context_internal::Clock;
using context_internal::Node;

Context Context::Background() {
  return Context(nullptr, nullptr);
}

Result<void> Context::Err() const {
  if (!node_) return {};
  const std::lock_guard lock(node_->mutex);
  if (std::optional<Error> err = node_->ErrLocked(Clock::now())) return *std::move(err);
  return {};
}

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const {
  if (!node_) return std::nullopt;
  return node_->deadline;
}

bool Context::WaitUntil(std::chrono::steady_clock::time_point time) const {
  if (!node_) {
    for (auto now = Clock::now(); now < time; now = Clock::now())
      std::this_thread::sleep_for(std::min<Clock::duration>(time - now, std::chrono::hours(24)));
    return false;
  }
  std::unique_lock lock(node_->mutex);
  std::optional<Clock::time_point> until = time;
  if (node_->deadline && *node_->deadline < time) until = node_->deadline;
  context_internal::WaitLocked(lock, node_->changed, until,
                               [this] { return node_->err.has_value(); });
  return node_->ErrLocked(Clock::now()).has_value();
}

bool Context::WaitFor(std::chrono::nanoseconds duration) const {
  if (duration <= std::chrono::nanoseconds::zero()) return Done();
  return WaitUntil(context_internal::AddSaturated(Clock::now(), duration));
}

void Context::Wait() const {
  if (!node_) {
    for (;;)
      std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(node_->mutex);
  context_internal::WaitLocked(lock, node_->changed, node_->deadline,
                               [this] { return node_->err.has_value(); });
}

EndCallback Context::AfterEnd(std::function<void()> callback) const {
  if (!node_ || !callback) return {};
  {
    const std::lock_guard lock(node_->mutex);
    if (!node_->ErrLocked(Clock::now())) {
      if (node_->deadline && !node_->timer.joinable()) {
        // The thread only borrows the node: the destructor joins it.
        node_->timer = std::thread([node = node_.get()] { node->RunTimer(); });
      }
      auto entry = std::make_shared<context_internal::CallbackEntry>();
      entry->callback = std::move(callback);
      entry->position = node_->callbacks.insert(node_->callbacks.end(), entry);
      return EndCallback(node_, std::move(entry));
    }
  }
  callback();
  return {};
}

Context Context::WithErasedValue(const Context& parent, const void* key,
                                 std::shared_ptr<const void> value) {
  return Context(parent.node_,
                 std::make_shared<const context_internal::ValueNode>(
                     context_internal::ValueNode{key, std::move(value), parent.values_}));
}

const void* Context::FindValue(const void* key) const {
  for (const context_internal::ValueNode* node = values_.get(); node != nullptr;
       node = node->parent.get()) {
    if (node->key == key) return node->value.get();
  }
  return nullptr;
}

void Canceler::operator()() const {
  if (node_) context_internal::EndTree(node_, kErrCanceled);
}

CancelContext WithCancel(const Context& parent) {
  std::shared_ptr<Node> node = context_internal::NewChild(parent.node_, std::nullopt);
  return CancelContext{Context(node, parent.values_), Canceler(node)};
}

CancelContext WithDeadline(const Context& parent, std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<Node> node = context_internal::NewChild(parent.node_, deadline);
  return CancelContext{Context(node, parent.values_), Canceler(node)};
}

CancelContext WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, context_internal::AddSaturated(Clock::now(), timeout));
}

Context WithoutCancel(const Context& parent) {
  return Context(nullptr, parent.values_);
}

Result<void> Sleep(const Context& context, std::chrono::nanoseconds duration) {
  if (context.WaitFor(duration)) return context.Err();
  return {};
}

EndCallback& EndCallback::operator=(EndCallback&& other) noexcept {
  if (this != &other) {
    Stop();
    node_ = std::move(other.node_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

bool EndCallback::Stop() {
  if (!entry_) return false;
  using State = context_internal::CallbackEntry::State;
  const std::shared_ptr<Node> node = std::move(node_);
  const std::shared_ptr<context_internal::CallbackEntry> entry = std::move(entry_);
  std::function<void()> dropped;  // released after the lock
  std::unique_lock lock(node->mutex);
  switch (entry->state) {
    case State::kPending:
      node->callbacks.erase(entry->position);
      entry->state = State::kDone;
      dropped = std::move(entry->callback);
      lock.unlock();
      return true;
    case State::kRunning:
      // From inside the callback itself, waiting would never end.
      if (entry->runner != std::this_thread::get_id())
        node->callback_done.wait(lock, [&] { return entry->state == State::kDone; });
      return false;
    case State::kDone:
      return false;
  }
  return false;
}

}  // namespace tvn
