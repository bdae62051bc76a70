// The open/closed state of a socket handle shared by concurrent calls: the
// handle is released by whoever is last, Close() or the last call still
// using it, so no call ever works on a handle number the system has reused.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace tvn::net::internal {

class SocketLifetime {
 public:
  // `release` frees the handle; it runs once, on the thread that closes the
  // socket or on the thread of the last call using it at that time.
  explicit SocketLifetime(std::function<void()> release) : release_(std::move(release)) {}
  SocketLifetime(const SocketLifetime&) = delete;
  SocketLifetime& operator=(const SocketLifetime&) = delete;

  // Registers a call; false when the socket is closed.
  bool Enter() {
    const std::lock_guard lock(mu_);
    if (closed_) return false;
    ++users_;
    return true;
  }

  // Ends a call registered by Enter().
  void Leave() {
    bool release = false;
    {
      const std::lock_guard lock(mu_);
      --users_;
      release = closed_ && users_ == 0;
    }
    if (release) release_();
  }

  // Marks the socket closed; the handle is released now when no call uses
  // it, else when the last one leaves.
  void Close() {
    bool release = false;
    {
      const std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      release = users_ == 0;
    }
    if (release) release_();
  }

  bool Closed() const {
    const std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  const std::function<void()> release_;
  mutable std::mutex mu_;
  bool closed_ = false;
  int users_ = 0;
};

// One call's registration: Enter() on construction, Leave() on destruction.
class SocketUse {
 public:
  explicit SocketUse(SocketLifetime& lifetime) : lifetime_(lifetime), entered_(lifetime.Enter()) {}
  SocketUse(const SocketUse&) = delete;
  SocketUse& operator=(const SocketUse&) = delete;
  ~SocketUse() {
    if (entered_) lifetime_.Leave();
  }

  // False when the socket was already closed.
  explicit operator bool() const { return entered_; }

 private:
  SocketLifetime& lifetime_;
  const bool entered_;
};

}  // namespace tvn::net::internal
