#pragma once
// A connection that outlives a call (the Hub service keeps two: the ORV server and the Hub behind
// it). Calls take a shared reference under a short lock and run on it without holding the lock; a
// new connect replaces the held connection, and the replaced one is closed once the calls still
// using it are done. Closing the holder (at shutdown) closes the held connection at once: a call
// still running on it ends with a connection error, never a crash, and the object lives until its
// last user lets go.
#include <memory>
#include <mutex>

#include "ssh/executor.hpp"

namespace vorn::ssh {

class ExecutorHolder {
 public:
  ExecutorHolder() = default;
  ~ExecutorHolder() { close(); }
  ExecutorHolder(const ExecutorHolder&) = delete;
  ExecutorHolder& operator=(const ExecutorHolder&) = delete;

  // The held connection, or null.
  std::shared_ptr<Executor> get() const {
    std::lock_guard lock(mu_);
    return held_;
  }

  // Holds `next` (may be null) in place of the current connection, which is closed when its last
  // user lets go of it.
  void replace(std::unique_ptr<Executor> next) {
    std::shared_ptr<Executor> fresh = adopt(std::move(next));
    std::shared_ptr<Executor> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(held_, std::move(fresh));
    }
    // `old` goes out of scope here, outside the lock: when nobody else uses it, it closes now
  }

  // Lets go of the held connection and closes it now.
  void close() {
    std::shared_ptr<Executor> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(held_, nullptr);
    }
    if (old) (void)old->Close();
  }

 private:
  static std::shared_ptr<Executor> adopt(std::unique_ptr<Executor> e) {
    if (!e) return nullptr;
    return std::shared_ptr<Executor>(e.release(), [](Executor* p) {
      (void)p->Close();
      delete p;
    });
  }

  mutable std::mutex mu_;
  std::shared_ptr<Executor> held_;
};

}  // namespace vorn::ssh
