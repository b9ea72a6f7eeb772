// The two ways top runs. Batch mode writes reports one after another with a
// pause between them; the interactive mode keeps the terminal in raw mode,
// redraws the screen at every tick and answers single keys.
//
// The interactive loop waits on three sources at once: the ticker, the
// signal queue and the key queue, which a reader thread fills from standard
// input one byte per read. That thread is never joined: it may stay blocked
// in its read when the loop ends, so it shares nothing with the loop but the
// queue, which it keeps alive itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "frame/error.h"
#include "process/top_options.h"
#include "process/top_sample.h"

namespace kez {

class SignalQueue;

// Reports until options.iterations is reached (0: until SIGINT or SIGTERM
// arrives during a pause); the exit status.
int runTopBatch(const TopOptions& options, const TopSources& sources = {});

// The pause between batch reports: false when a signal arrived. A delay of 0
// or less only looks at the queue (and sleeps 10 ms when unlimited, so that
// an endless run does not spin).
bool waitTopDelay(int64_t delay, bool unlimited, SignalQueue& signals);

// The full-screen mode on the terminal of standard input and output.
int runTopInteractive(const TopOptions& options);

// Bytes from the key reader to the loop. push blocks while 16 bytes wait;
// readyFd() is readable while a byte waits, and every pop takes one.
class TopKeyQueue {
 public:
  static constexpr size_t kCapacity = 16;
  // The queue, or the error of making its wake-up descriptor.
  static Result<std::shared_ptr<TopKeyQueue>> create();
  ~TopKeyQueue();

  void push(uint8_t key);
  // Blocks until a byte waits.
  uint8_t pop();
  int readyFd() const { return ready_; }

 private:
  TopKeyQueue() = default;
  std::mutex mu_;
  std::condition_variable notFull_;
  uint8_t bytes_[kCapacity] = {};
  size_t head_ = 0, count_ = 0;
  int ready_ = -1;  // an event counter in semaphore mode: one count per byte
};

// The key reader's body: standard input into the queue until a read fails.
// resumeFd is the terminal guard's for a reader (-1: none), so that a read
// refused while the job is in the background waits for it to come back.
void readTopKeys(std::shared_ptr<TopKeyQueue> queue, int resumeFd = -1);

enum class TopKeyAction : uint8_t { kIgnore, kQuit, kRefresh };

// What one key does to the monitor's options; *message becomes the status
// line to show with the refresh.
TopKeyAction applyTopKey(uint8_t key, TopMonitor& monitor, std::string* message);

}  // namespace kez
