// The process-wide task runtime of the asynchronous commands: worker threads
// (one per logical processor) that run the commands' own steps, and a
// blocking pool (a new thread whenever no idle one is left for a queued slow
// part) for their slow parts.
// A task that awaits its slow part holds no worker: the continuation is put
// back on the workers when the slow part ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vq::commands {

// The join failure of a blocking task that never ran because the runtime shut down.
struct JoinError {
  std::uint64_t id = 0;
  std::string display() const { return "task " + std::to_string(id) + " was cancelled"; }
};

class TaskRuntime {
 public:
  using Job = std::move_only_function<void()>;

  explicit TaskRuntime(unsigned workers = 0);  // 0: one per logical processor
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // The runtime of the process; created on first use, never destroyed (the
  // process ends with _exit while tasks may still run).
  static TaskRuntime& global();

  // Starts a detached task on a worker; returns its id. After shutdown the
  // task is dropped.
  std::uint64_t spawn(Job task);

  // Runs `work` on the blocking pool, then `then` with its result on a
  // worker. When the runtime shuts down before `work` starts, `then` receives
  // the JoinError instead (on the thread that shuts down).
  template <class T>
  std::uint64_t spawn_blocking(std::move_only_function<T()> work,
                               std::move_only_function<void(std::expected<T, JoinError>)> then);

  // Stops accepting work, cancels blocking work that has not started, lets
  // the workers finish their queue, and joins every thread.
  void shutdown();

 private:
  struct Blocking {
    std::uint64_t id;
    Job run;     // the work followed by posting the continuation
    Job cancel;  // the continuation with the JoinError
  };
  std::uint64_t push_blocking(std::move_only_function<void(std::uint64_t, bool)> body);
  void worker_loop();
  void blocking_loop();

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable blocking_ready_;
  std::deque<Job> queue_;
  std::deque<Blocking> blocking_queue_;
  std::vector<std::thread> workers_;
  std::vector<std::thread> blocking_threads_;
  unsigned idle_blocking_ = 0;
  std::uint64_t next_id_ = 1;
  bool stopping_ = false;
};

template <class T>
std::uint64_t TaskRuntime::spawn_blocking(std::move_only_function<T()> work,
                                          std::move_only_function<void(std::expected<T, JoinError>)> then) {
  struct Shared {
    std::move_only_function<T()> work;
    std::move_only_function<void(std::expected<T, JoinError>)> then;
  };
  auto shared = std::make_shared<Shared>(Shared{std::move(work), std::move(then)});
  return push_blocking([this, shared](std::uint64_t id, bool cancelled) {
    if (cancelled) {
      shared->then(std::unexpected(JoinError{id}));
      return;
    }
    auto result = std::make_shared<T>(shared->work());
    const std::uint64_t task = spawn([shared, result]() mutable { shared->then(std::move(*result)); });
    (void)task;
  });
}

}  // namespace vq::commands
