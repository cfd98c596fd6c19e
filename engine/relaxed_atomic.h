// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A scalar engine field: one whole atomic load or store per access, relaxed.
// Relaxed is enough because every hand-over of work between the engine's
// threads (posting a step, installing a handler) already orders memory; what
// the fields need is only that no read ever sees half a write.

#include <atomic>

namespace varnelo::engine {

template <class T>
class RelaxedAtomic {
  public:
    static_assert(std::atomic<T>::is_always_lock_free,
                  "engine fields are read on threads that must never wait");

    constexpr RelaxedAtomic() noexcept = default;
    constexpr explicit RelaxedAtomic(T value) noexcept : value_(value) {}
    RelaxedAtomic(const RelaxedAtomic&) = delete;
    RelaxedAtomic& operator=(const RelaxedAtomic&) = delete;

    // Thread: any. Real-time safe: yes.
    T get() const noexcept { return value_.load(std::memory_order_relaxed); }
    void set(T value) noexcept { value_.store(value, std::memory_order_relaxed); }

  private:
    std::atomic<T> value_{};
};

}  // namespace varnelo::engine
