// A mutex bundled with the value it guards that can be left "poisoned": when a holder leaves
// the lock through an exception (our panics), the mark stays and later holders can see it.
// No code repairs a poisoned lock; callers decide what the mark means for them.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace morvane {

// The text that ends every error about a poisoned lock.
inline constexpr const char* kPoisonedSuffix = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)),
          lk_(std::move(o.lk_)),
          exceptions_(o.exceptions_) {}
    ~Lock() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    bool poisoned() const { return owner_->poisoned_.load(); }

   private:
    friend class Guarded;
    Lock(Guarded* g, std::unique_lock<std::mutex> lk)
        : owner_(g), lk_(std::move(lk)), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lk_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}

  Lock lock() { return Lock(this, std::unique_lock<std::mutex>(m_)); }
  std::optional<Lock> try_lock() {
    std::unique_lock<std::mutex> lk(m_, std::try_to_lock);
    if (!lk.owns_lock()) return std::nullopt;
    return Lock(this, std::move(lk));
  }
  bool is_poisoned() const { return poisoned_.load(); }
  // For tests that need the state a failed holder leaves behind.
  void poison() { poisoned_.store(true); }

 private:
  std::mutex m_;
  T value_{};
  std::atomic<bool> poisoned_{false};
};

}  // namespace morvane
