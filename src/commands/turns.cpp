/*
 * Passes each key from holder to holder under one mutex, with the map entry itself as the mark
 * that the key is taken. acquire creates the entry or queues behind it; let_go starts the next
 * waiter or erases the entry. Continuations are run or posted only after the mutex is released, so
 * they may call acquire or release themselves.
 */
#include "commands/turns.hpp"

#include "commands/runtime.hpp"

namespace vq::commands {

KeyedTurns::KeyedTurns(Post post) : post_(std::move(post)) {
  if (!post_) post_ = [](std::move_only_function<void()> job) { TaskRuntime::global().spawn(std::move(job)); };
}

KeyedTurns::Held::Held(Held&& other) noexcept : owner_(other.owner_), key_(std::move(other.key_)) {
  other.owner_ = nullptr;
}

KeyedTurns::Held& KeyedTurns::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    // The key held so far is let go first; overwriting it would leave its entry in waiting_ for
    // good and its waiters unstarted.
    release();
    owner_ = other.owner_;
    key_ = std::move(other.key_);
    other.owner_ = nullptr;
  }
  return *this;
}

KeyedTurns::Held::~Held() { release(); }

void KeyedTurns::Held::release() {
  if (owner_ == nullptr) return;
  KeyedTurns* owner = owner_;
  // Cleared before let_go, so an explicit release followed by the destructor passes the key on
  // once.
  owner_ = nullptr;
  owner->let_go(key_);
}

void KeyedTurns::acquire(std::string key, std::move_only_function<void(Held)> then) {
  {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = waiting_.try_emplace(key);
    if (!inserted) {
      it->second.push_back(std::move(then));
      return;
    }
  }
  then(Held(this, std::move(key)));
}

void KeyedTurns::let_go(const std::string& key) {
  std::move_only_function<void(Held)> next;
  {
    std::lock_guard lock(mutex_);
    const auto it = waiting_.find(key);
    if (it == waiting_.end()) return;
    // With B queued behind A, A's release pops B and keeps the entry; B's release finds the queue
    // empty and frees the key.
    if (it->second.empty()) {
      waiting_.erase(it);
      return;
    }
    next = std::move(it->second.front());
    it->second.pop_front();
  }
  // The key stays held: it passes straight to the next waiter.
  post_([this, key, next = std::move(next)]() mutable { next(Held(this, key)); });
}

bool KeyedTurns::held(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return waiting_.contains(std::string(key));
}

void KeyedTurns::mark_opened(std::string key) {
  std::lock_guard lock(mutex_);
  opened_.insert(std::move(key));
}

bool KeyedTurns::opened(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return opened_.find(key) != opened_.end();
}

KeyedTurns& KeyedTurns::global() {
  static KeyedTurns* turns = new KeyedTurns();  // never destroyed: tasks may outlive main
  return *turns;
}

}  // namespace vq::commands
