// Compiled by clang with -Xclang -verify: every misuse below must draw exactly the warning its
// line names, and the correct uses must pass without a word. If the annotations ever expand to
// nothing under clang, the warnings go missing and this fails.
#include <chrono>

#include "base/mutex.h"

// The expected diagnostics must stay on the line they belong to.
// clang-format off

namespace korvalune::base {

class Account {
 public:
  // Correct uses: no warning.
  void Deposit(int n) KORVALUNE_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    balance_ += n;
    AuditLocked();
    ready_ = true;
    cv_.NotifyAll();
  }
  int WaitReadyLoop() KORVALUNE_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!ready_) cv_.Wait(mu_);
    return balance_;
  }
  bool WaitReadyPredicate() KORVALUNE_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return cv_.WaitFor(mu_, std::chrono::seconds(1),
                       [&]() KORVALUNE_REQUIRES(mu_) { return ready_; });
  }
  void CallOutUnlocked(void (*callback)()) KORVALUNE_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++calls_;
    lock.Unlock();
    callback();
    lock.Lock();
    ++calls_;
  }
  bool TryBump() KORVALUNE_EXCLUDES(mu_) {
    if (!mu_.TryLock()) return false;
    ++calls_;
    mu_.Unlock();
    return true;
  }
  void Transfer() KORVALUNE_EXCLUDES(mu_, ledger_mu_) {
    MutexLock outer(mu_);
    MutexLock inner(ledger_mu_);
    entries_ += balance_;
  }
  void FromCallbackUnderLock() {
    mu_.AssertHeld();
    ++calls_;
  }

  // Misuse: each line names the warning it must draw.
  int ReadUnlocked() {
    return balance_;  // expected-warning {{reading variable 'balance_' requires holding mutex 'mu_'}}
  }
  void CallWithoutLock() {
    AuditLocked();  // expected-warning {{calling function 'AuditLocked' requires holding mutex 'mu_' exclusively}}
  }
  void CallWhileHolding() {
    MutexLock lock(mu_);
    Deposit(1);  // expected-warning {{cannot call function 'Deposit' while mutex 'mu_' is held}}
  }
  void LockTwice() {
    MutexLock lock(mu_);  // expected-note {{mutex acquired here}}
    mu_.Lock();           // expected-warning {{acquiring mutex 'mu_' that is already held}}
    mu_.Unlock();
  }
  void WrongOrder() {
    MutexLock inner(ledger_mu_);
    MutexLock outer(mu_);  // expected-warning {{mutex 'mu_' must be acquired before 'ledger_mu_'}}
  }
  void UseAfterUnlock() {
    MutexLock lock(mu_);
    lock.Unlock();
    ++calls_;  // expected-warning {{writing variable 'calls_' requires holding mutex 'mu_' exclusively}}
  }
  bool PredicateWithoutContract() {
    MutexLock lock(mu_);
    return cv_.WaitFor(mu_, std::chrono::seconds(1), [&] {
      return ready_;  // expected-warning {{reading variable 'ready_' requires holding mutex 'mu_'}}
    });
  }
  void LeakLock() {
    mu_.Lock();  // expected-note {{mutex acquired here}}
  }              // expected-warning {{mutex 'mu_' is still held at the end of function}}

 private:
  void AuditLocked() KORVALUNE_REQUIRES(mu_) { ++calls_; }

  Mutex mu_;
  Mutex ledger_mu_ KORVALUNE_ACQUIRED_AFTER(mu_);
  CondVar cv_;
  int balance_ KORVALUNE_GUARDED_BY(mu_) = 0;
  int calls_ KORVALUNE_GUARDED_BY(mu_) = 0;
  bool ready_ KORVALUNE_GUARDED_BY(mu_) = false;
  int entries_ KORVALUNE_GUARDED_BY(ledger_mu_) = 0;
};

class Table {
 public:
  // Correct uses.
  int Get() const KORVALUNE_EXCLUDES(mu_) {
    ReaderLock lock(mu_);
    return *value_ + size_;
  }
  void Set(int v) KORVALUNE_EXCLUDES(mu_) {
    WriterLock lock(mu_);
    *value_ = v;
    size_ = 1;
  }
  int SizeShared() const KORVALUNE_REQUIRES_SHARED(mu_) { return size_; }

  // Misuse.
  void WriteUnderReaderLock() {
    ReaderLock lock(mu_);
    size_ = 2;  // expected-warning {{writing variable 'size_' requires holding shared mutex 'mu_' exclusively}}
  }
  void WritePointeeUnlocked() {
    *value_ = 3;  // expected-warning {{writing the value pointed to by 'value_' requires holding shared mutex 'mu_' exclusively}}
  }
  int SharedCallWithoutLock() const {
    return SizeShared();  // expected-warning {{calling function 'SizeShared' requires holding shared mutex 'mu_'}}
  }

 private:
  mutable SharedMutex mu_;
  int* value_ KORVALUNE_PT_GUARDED_BY(mu_) = nullptr;
  int size_ KORVALUNE_GUARDED_BY(mu_) = 0;
};

}  // namespace korvalune::base
