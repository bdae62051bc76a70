// Cancellation, deadlines and request-scoped values for operations that wait.
//
// A Context is a cheap handle; copies share the same state. Contexts form a
// tree: ending a context (its cancel function runs, its deadline passes, or
// its parent ends) ends every context derived from it, with the same error.
// A child's own end never reaches its parent or its siblings.
//
// Threading model:
// - Every member is safe to call from any thread on shared copies.
// - Err(), Done(), Deadline() and the waits never run callbacks. A deadline is
//   observed from the clock: once it has passed, Err() reports
//   kErrDeadlineExceeded and waits return, whether or not anything else has
//   happened. The reported error never changes once set.
// - AfterEnd callbacks run once, on the thread that ends the context: the
//   thread calling a Canceler (of this context or an ancestor), or the
//   context's timer thread when the deadline passes. A context with a deadline
//   starts one timer thread the first time a callback is registered on it; the
//   thread lives until the context ends or is destroyed. A callback registered
//   on a context that has already ended runs at once, on the registering
//   thread.
// - When a context ends, every context of the ended subtree reports its error
//   before any callback runs. Then the callbacks run one after the other: the
//   ended context's first, in the order they were registered, then those of
//   its descendants. A Canceler returns once this is done (other threads may
//   still be running callbacks of contexts they ended first).
// - Callbacks should be short (close a handle, wake a waiter): they hold up
//   the thread that ends the context.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace tvn {

inline const Error kErrCanceled = Error::New("context canceled");
inline const Error kErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace context_internal {
struct Node;
struct ValueNode;
struct CallbackEntry;
}  // namespace context_internal

// The key of a value carried by contexts. A key's identity is its address, so
// declare each key once, as a constant with static storage:
//   inline const ContextKey<std::string> kRequestIdKey("request id");
template <class T>
class ContextKey {
 public:
  explicit constexpr ContextKey(std::string_view name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;

  std::string_view Name() const { return name_; }

 private:
  std::string_view name_;
};

class Canceler;
class EndCallback;
struct CancelContext;

class Context {
 public:
  // The root: never ends, has no deadline and no values.
  static Context Background();

  // Success while the context is live; once it has ended, kErrCanceled or
  // kErrDeadlineExceeded (test with `.Is`).
  Result<void> Err() const;
  bool Done() const { return !Err().has_value(); }

  // The time by which the context ends on its own: the earliest of its own
  // deadline and those of its ancestors.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  // Waits until the context ends or the time is up; returns whether it ended.
  bool WaitFor(std::chrono::nanoseconds duration) const;
  bool WaitUntil(std::chrono::steady_clock::time_point time) const;
  // Waits until the context ends (forever for a context that cannot end).
  void Wait() const;

  // The value stored under `key` by this context or the nearest ancestor that
  // has one, or null. The value lives as long as any context that carries it.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

  // Runs `callback` once when the context ends (see the threading model
  // above), unless the returned registration is stopped or destroyed first.
  // Used by blocking I/O to close or cancel its handle. On a context that can
  // never end the callback is dropped.
  [[nodiscard]] EndCallback AfterEnd(std::function<void()> callback) const;

 private:
  friend CancelContext WithCancel(const Context& parent);
  friend CancelContext WithDeadline(const Context& parent,
                                    std::chrono::steady_clock::time_point deadline);
  friend Context WithoutCancel(const Context& parent);
  template <class T>
  friend Context WithValue(const Context& parent, const ContextKey<T>& key, T value);

  Context(std::shared_ptr<context_internal::Node> node,
          std::shared_ptr<const context_internal::ValueNode> values)
      : node_(std::move(node)), values_(std::move(values)) {}

  static Context WithErasedValue(const Context& parent, const void* key,
                                 std::shared_ptr<const void> value);
  const void* FindValue(const void* key) const;

  // Null for a context that can never end.
  std::shared_ptr<context_internal::Node> node_;
  std::shared_ptr<const context_internal::ValueNode> values_;
};

// Ends its context with kErrCanceled (unless it has already ended). Copies
// share the context; calling again does nothing. A default-constructed
// Canceler does nothing.
class Canceler {
 public:
  Canceler() = default;
  void operator()() const;

 private:
  friend CancelContext WithCancel(const Context& parent);
  friend CancelContext WithDeadline(const Context& parent,
                                    std::chrono::steady_clock::time_point deadline);
  explicit Canceler(std::shared_ptr<context_internal::Node> node) : node_(std::move(node)) {}

  std::shared_ptr<context_internal::Node> node_;
};

struct CancelContext {
  Context context;
  Canceler cancel;
};

// A child that also ends when `cancel` is called.
CancelContext WithCancel(const Context& parent);
// A child that also ends at `deadline` (or its parent's, if earlier).
CancelContext WithDeadline(const Context& parent, std::chrono::steady_clock::time_point deadline);
CancelContext WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
// A context with the parent's values that never ends and has no deadline.
Context WithoutCancel(const Context& parent);

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return Context::WithErasedValue(parent, &key, std::make_shared<const T>(std::move(value)));
}

// Waits for `duration`; returns the context's error if it ended first.
Result<void> Sleep(const Context& context, std::chrono::nanoseconds duration);

// A callback registered with Context::AfterEnd. Stopping (or destroying) it
// keeps a callback that has not started from running. If the callback is
// running on another thread, Stop waits for it to return, so that whatever it
// uses can be released safely afterwards; called from inside the callback
// itself it returns at once.
class EndCallback {
 public:
  EndCallback() = default;
  EndCallback(EndCallback&& other) noexcept = default;
  EndCallback& operator=(EndCallback&& other) noexcept;
  EndCallback(const EndCallback&) = delete;
  EndCallback& operator=(const EndCallback&) = delete;
  ~EndCallback() { Stop(); }

  // Returns true when this call kept the callback from running.
  bool Stop();

 private:
  friend class Context;
  EndCallback(std::shared_ptr<context_internal::Node> node,
              std::shared_ptr<context_internal::CallbackEntry> entry)
      : node_(std::move(node)), entry_(std::move(entry)) {}

  std::shared_ptr<context_internal::Node> node_;
  std::shared_ptr<context_internal::CallbackEntry> entry_;
};

}  // namespace tvn
