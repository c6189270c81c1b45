// CDeqActive<T, Item>: a bounded queue with its own worker thread between a
// producer and the delivery of its items. The producer puts an item and
// returns; the worker hands the items in order to the owner T:
//   HRESULT DeqProcess(Item& item, int remaining)   the delivery; its answer
//       VFW_E_ENUM_OUT_OF_SYNC keeps the item at the front (asked again after
//       DeqRetryWaitMs, default a millisecond, or at the next put or stop;
//       dropped instead when a flush or stop came since it was taken),
//       E_ABORT empties the queue
//   DWORD DeqRetryWaitMs(Item& item)                optional: that wait
//   void DeqRejected(Item& item)                    optional: an item refused by a full queue
// Overflow policies: drop the oldest item (1, the default) or reject the
// new one (0). The queue reports "buffer.current", "buffer.overflow",
// "buffer.max", "buffer.min" and "deq.thread_priority" into its statistics
// node when it has one.
//
// Locks: the queue lock guards the queue, limits, policy and node; it is
// never held while the owner processes an item or a producer waits for
// room. A stopping flush whose worker does not end in time reports it and
// leaves it running (the thread base never kills a thread); the owner
// keeps alive what the worker touches.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

#include <windows.h>

#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <proptree/xmlnode.h>
#include <runtime/synchro.h>
#include <runtime/thread.h>

#include "transport/common.h"

template <class T, class Item>
class CDeqActive : public CSimpleThreadBase<CDeqActive<T, Item>> {
 public:
  explicit CDeqActive(T* owner) : owner_(owner) {
    space_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  }
  ~CDeqActive() {
    DeqBufferFlush(true, INFINITE);
    if (timer_) CloseHandle(timer_);
    if (space_) CloseHandle(space_);
  }
  CDeqActive(const CDeqActive&) = delete;
  CDeqActive& operator=(const CDeqActive&) = delete;

  // Queues an item. timeoutMs: how long to wait for room (INFINITE without
  // limit, 0 not at all). Returns the number queued, -1 when the item was
  // rejected, -2 when the worker is stopped.
  int Put(Item item, DWORD timeoutMs) {
    if (this->ThreadStateGet() == 0) this->ThreadStart(this, &ThreadProc);
    if (timeoutMs == INFINITE) {
      WaitForSingleObject(space_, INFINITE);
    } else if (timeoutMs > 0) {
      if (!timer_) timer_ = CreateWaitableTimerW(nullptr, TRUE, nullptr);
      LARGE_INTEGER due;
      due.QuadPart = -static_cast<LONGLONG>(timeoutMs) * 10000;
      if (timer_) SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE);
      HANDLE waits[2] = {space_, timer_};
      WaitForMultipleObjects(timer_ ? 2 : 1, waits, FALSE, 2 * timeoutMs + 10);
    }
    CritSecGuard g(lock_.Section());
    if (!this->ThreadRunning() || this->ThreadStateGet() == 0) return -2;
    if (maximum_ > 0 && static_cast<int>(queue_.size()) >= maximum_) {
      if (node_) XMLParse::PropsCounterAdd(node_.Get(), u"buffer.overflow", int64_t{1});
      if (policy_ == 0) {
        if constexpr (requires(T* t, Item& i) { t->DeqRejected(i); }) owner_->DeqRejected(item);
        return -1;
      }
      queue_.pop_front();
    }
    queue_.push_back(std::move(item));
    const int count = static_cast<int>(queue_.size());
    if (count >= minimum_) this->ThreadSignal(nullptr, -1);
    if (maximum_ > 0 && count >= maximum_) ResetEvent(space_);
    Report(count);
    return count;
  }

  int DeqBufferPut(Item item, DWORD timeoutMs) { return Put(std::move(item), timeoutMs); }
  // The capacity (the minimum 0, the policy kept).
  void DeqBufferSizeSet(int size) { SetLimits(0, size, policy_); }

  // Empties the queue; true when it held items. With stop the worker is
  // told to end and waited for up to timeoutMs.
  bool DeqBufferFlush(bool stop, DWORD timeoutMs) {
    bool had;
    std::deque<Item> dropped;
    {
      CritSecGuard g(lock_.Section());
      had = !queue_.empty();
      dropped.swap(queue_);
      ++flushes_;  // an item the worker holds is not put back
      if (stop) this->ThreadSignal(nullptr, 0);
      SetEvent(space_);
      Report(0);
    }
    if (stop) this->ThreadStop(timeoutMs, false, true);
    return had;
  }

  // minimum = min(a, b), maximum = max(a, b) (0: unbounded), the policy.
  void SetLimits(int a, int b, int policy) {
    CritSecGuard g(lock_.Section());
    minimum_ = std::min(a, b);
    maximum_ = std::max(a, b);
    policy_ = policy;
    if (maximum_ <= 0 || static_cast<int>(queue_.size()) < maximum_) SetEvent(space_);
    if (node_) {
      XMLParse::NodeAttributeIntSet(node_.Get(), u"buffer.max", b);
      XMLParse::NodeAttributeIntSet(node_.Get(), u"buffer.min", a);
      if (XMLParse::NodeAttributeHave(node_.Get(), u"buffer.current"))
        XMLParse::NodeAttributeIntSet(node_.Get(), u"buffer.current", -1);
      if (XMLParse::NodeAttributeHave(node_.Get(), u"buffer.overflow"))
        XMLParse::NodeAttributeIntSet(node_.Get(), u"buffer.overflow", 0);
    }
  }
  void StatNodeSet(XMLParse::XMLNodePtr node) {
    CritSecGuard g(lock_.Section());
    node_ = std::move(node);
  }
  int Size(int* maximum = nullptr) {
    CritSecGuard g(lock_.Section());
    if (maximum) *maximum = maximum_;
    return static_cast<int>(queue_.size());
  }
  void PrioritySet(int priority) { __atomic_store_n(&priority_, priority, __ATOMIC_RELEASE); }

 private:
  void Report(int count) {
    if (node_) XMLParse::NodeAttributeIntSet(node_.Get(), u"buffer.current", count);
  }
  void PriorityApply(int& applied) {
    const int p = __atomic_load_n(&priority_, __ATOMIC_ACQUIRE);
    if (p == applied) return;
    applied = p;
    SetThreadPriority(GetCurrentThread(), p);
    CritSecGuard g(lock_.Section());
    if (node_) XMLParse::NodeAttributeIntSet(node_.Get(), u"deq.thread_priority", p);
  }

  static unsigned __stdcall ThreadProc(void* self) {
    auto* deq = static_cast<CDeqActive*>(self);
    const HRESULT apartment = caldre::runtime::detail::ThreadApartmentEnter();
    int applied = deq->priority_ + 1;
    deq->PriorityApply(applied);
    while (deq->ThreadRunning()) {
      deq->PriorityApply(applied);
      WaitForSingleObject(deq->ThreadWakeEvent(), INFINITE);
      if (!deq->ThreadRunning()) break;
      Item item;
      int remaining;
      uint64_t taken;
      {
        CritSecGuard g(deq->lock_.Section());
        if (deq->queue_.empty()) continue;
        taken = deq->flushes_;
        item = std::move(deq->queue_.front());
        deq->queue_.pop_front();
        remaining = static_cast<int>(deq->queue_.size());
        if (deq->maximum_ <= 0 || remaining < deq->maximum_) SetEvent(deq->space_);
        if (remaining > 0) deq->ThreadSignal(nullptr, -1);
        deq->Report(remaining);
      }
      const HRESULT hr = deq->owner_->DeqProcess(item, remaining);
      if (hr == VFW_E_ENUM_OUT_OF_SYNC) {
        DWORD retry = 1;
        if constexpr (requires(T* t, Item& i) { t->DeqRetryWaitMs(i); }) retry = deq->owner_->DeqRetryWaitMs(item);
        WaitForSingleObject(deq->ThreadWakeEvent(), retry);
        std::deque<Item> dropped;  // released after the lock is left
        CritSecGuard g(deq->lock_.Section());
        if (deq->flushes_ == taken && deq->ThreadRunning()) {
          deq->queue_.push_front(std::move(item));
          deq->Report(static_cast<int>(deq->queue_.size()));
        } else {
          dropped.push_back(std::move(item));  // a flush or stop since it was taken: it goes with the rest
        }
        if (!deq->queue_.empty()) deq->ThreadSignal(nullptr, -1);
      } else if (hr == E_ABORT) {
        std::deque<Item> dropped;
        CritSecGuard g(deq->lock_.Section());
        dropped.swap(deq->queue_);
        SetEvent(deq->space_);
        deq->Report(0);
      }
    }
    caldre::runtime::detail::ThreadApartmentLeave(apartment);
    return 0;
  }

  T* owner_;
  HANDLE space_ = nullptr;
  int maximum_ = 0;
  int minimum_ = 0;
  int policy_ = 1;
  HANDLE timer_ = nullptr;
  XMLParse::XMLNodePtr node_;
  int priority_ = THREAD_PRIORITY_NORMAL;
  CAutoCritSec lock_;
  std::deque<Item> queue_;
  uint64_t flushes_ = 0;  // flushes and stops so far (under the lock)
};
