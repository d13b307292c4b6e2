#include "orviksdk/core/ForkSafety.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace ovk {

namespace {

std::atomic<uint64_t> forkGeneration{0};

}  // namespace

// The live participants, and what children must never destroy. Never
// destroyed itself: participants may unregister while the process exits.
struct ForkRegistry {
  std::mutex mu;
  ForkRegistration* head = nullptr;               // guarded by mu
  std::vector<std::shared_ptr<void>> keptForever;  // guarded by mu

  static ForkRegistry& Get() {
    static ForkRegistry* registry = [] {
      auto* made = new ForkRegistry;
      pthread_atfork(&Prepare, &Parent, &Child);
      return made;
    }();
    return *registry;
  }

  void add(ForkRegistration* registration) {
    std::lock_guard<std::mutex> lock(mu);
    registration->next_ = head;
    if (head != nullptr) head->prev_ = registration;
    head = registration;
  }

  void remove(ForkRegistration* registration) {
    std::lock_guard<std::mutex> lock(mu);
    if (registration->prev_ != nullptr) {
      registration->prev_->next_ = registration->next_;
    } else {
      head = registration->next_;
    }
    if (registration->next_ != nullptr) registration->next_->prev_ = registration->prev_;
  }

  // The lock stays held from Prepare to Parent or Child, so that the list
  // is the same in all three.
  static void Prepare() {
    ForkRegistry& registry = Get();
    registry.mu.lock();
    for (ForkRegistration* r = registry.head; r != nullptr; r = r->next_) {
      r->participant_->prepareFork();
    }
  }

  static void Parent() {
    ForkRegistry& registry = Get();
    for (ForkRegistration* r = registry.head; r != nullptr; r = r->next_) {
      r->participant_->parentAfterFork();
    }
    registry.mu.unlock();
  }

  static void Child() {
    forkGeneration.fetch_add(1);
    ForkRegistry& registry = Get();
    for (ForkRegistration* r = registry.head; r != nullptr; r = r->next_) {
      r->participant_->childAfterFork();
    }
    Remake(&registry.mu);
  }
};

ForkRegistration::ForkRegistration(ForkParticipant* participant)
    : participant_(participant) {
  ForkRegistry::Get().add(this);
}

ForkRegistration::~ForkRegistration() { ForkRegistry::Get().remove(this); }

uint64_t ForkGeneration() { return forkGeneration.load(std::memory_order_acquire); }

void ForgetThreads(std::vector<std::thread>* threads) {
  for (std::thread& thread : *threads) new (&thread) std::thread();
  threads->clear();
}

void KeepUntilExit(std::shared_ptr<void> object) {
  ForkRegistry& registry = ForkRegistry::Get();
  std::lock_guard<std::mutex> lock(registry.mu);
  registry.keptForever.push_back(std::move(object));
}

}  // namespace ovk
