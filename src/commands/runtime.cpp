#include "commands/runtime.hpp"

#include <chrono>

namespace vq::commands {

TaskRuntime::TaskRuntime(unsigned workers) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { worker_loop(); });
}

TaskRuntime::~TaskRuntime() { shutdown(); }

TaskRuntime& TaskRuntime::global() {
  static TaskRuntime* runtime = new TaskRuntime();
  return *runtime;
}

std::uint64_t TaskRuntime::spawn(Job task) {
  std::unique_lock lock(mutex_);
  const std::uint64_t id = next_id_++;
  if (stopping_ && workers_.empty()) {
    // Shut down: dropped, and destroyed after the lock is let go (what it
    // owns may reply or start other work).
    lock.unlock();
    task = nullptr;
    return id;
  }
  queue_.push_back(std::move(task));
  work_ready_.notify_one();
  return id;
}

std::uint64_t TaskRuntime::push_blocking(std::move_only_function<void(std::uint64_t, bool)> body) {
  auto shared = std::make_shared<std::move_only_function<void(std::uint64_t, bool)>>(std::move(body));
  std::unique_lock lock(mutex_);
  const std::uint64_t id = next_id_++;
  if (stopping_) {
    lock.unlock();
    (*shared)(id, true);
    return id;
  }
  blocking_queue_.push_back(
      Blocking{id, [shared, id] { (*shared)(id, false); }, [shared, id] { (*shared)(id, true); }});
  // A woken thread stays counted as idle until it takes its job, so each
  // queued job needs an idle thread of its own; otherwise the pool grows and
  // no slow part waits behind another.
  if (blocking_queue_.size() <= idle_blocking_) {
    blocking_ready_.notify_one();
  } else {
    blocking_threads_.emplace_back([this] { blocking_loop(); });
  }
  return id;
}

// A job runs and is destroyed with the lock let go: what it owns (a reply
// channel, a turn, the state of a command) may reply, hand a turn on or start
// further tasks from its destructor, and those lock the runtime again.
void TaskRuntime::worker_loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

void TaskRuntime::blocking_loop() {
  for (;;) {
    Blocking job{};
    {
      std::unique_lock lock(mutex_);
      ++idle_blocking_;
      blocking_ready_.wait_for(lock, std::chrono::seconds(10),
                               [this] { return stopping_ || !blocking_queue_.empty(); });
      --idle_blocking_;
      if (blocking_queue_.empty()) {
        // The pool never grows beyond the largest number of slow parts that
        // ran at once; idle threads wait for the next one.
        if (stopping_) return;
        continue;
      }
      job = std::move(blocking_queue_.front());
      blocking_queue_.pop_front();
    }
    job.run();
    // As on the workers, the job goes at the end of the turn, unlocked.
  }
}

void TaskRuntime::shutdown() {
  std::deque<Blocking> cancelled;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
    cancelled.swap(blocking_queue_);
  }
  work_ready_.notify_all();
  blocking_ready_.notify_all();
  for (auto& job : cancelled) job.cancel();
  // Blocking threads finish the work they run; its continuation lands on
  // the still-running workers.
  std::vector<std::thread> blocking;
  {
    std::lock_guard lock(mutex_);
    blocking.swap(blocking_threads_);
  }
  for (auto& t : blocking) t.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

}  // namespace vq::commands
