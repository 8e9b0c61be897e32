// One turn at a time per key, across the whole process, without blocking a
// thread: the turns of dehu_comparecer, one per envío.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vq::commands {

// One turn at a time per key (an envío's identificador), across the whole
// process. A call that finds the key taken does not block its thread: its
// continuation is queued and started through `post` when the holder lets go.
class KeyedTurns {
 public:
  using Post = std::function<void(std::move_only_function<void()>)>;

  // `post` starts a waiting continuation; by default a task of the runtime.
  explicit KeyedTurns(Post post = {});

  // Holding a turn; letting it go (destruction) hands the key to the next
  // waiter, or frees it.
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept;
    Held& operator=(Held&& other) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();
    void release();
    const std::string& key() const { return key_; }

   private:
    friend class KeyedTurns;
    Held(KeyedTurns* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    KeyedTurns* owner_ = nullptr;
    std::string key_;
  };

  // Runs `then` with the key's turn: at once (on this thread) when it is free,
  // else through `post` once every earlier holder has let go.
  void acquire(std::string key, std::move_only_function<void(Held)> then);

  // True while someone holds the key (for tests).
  bool held(std::string_view key) const;

  // Envíos that the service opened during this process. Kept apart from the
  // local records so that a later call is refused even when recording failed.
  void mark_opened(std::string key);
  bool opened(std::string_view key) const;

  // The process's turns for dehu_comparecer.
  static KeyedTurns& global();

 private:
  void let_go(const std::string& key);

  Post post_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::deque<std::move_only_function<void(Held)>>> waiting_;  // present = held
  std::set<std::string, std::less<>> opened_;
};

}  // namespace vq::commands
