#include "gtk/main_thread.hpp"

#include <glib.h>

#include <deque>


namespace kelto::shell::gtk {

struct MainThread::Queue {
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  guint source = 0;  // the idle source that drains the queue, when scheduled
  bool closed = false;
  PanicReport report;

  static gboolean drain(gpointer data) {
    auto& self = **static_cast<std::shared_ptr<Queue>*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self.mutex);
      self.source = 0;
      if (self.closed) return G_SOURCE_REMOVE;
      batch.swap(self.tasks);
    }
    for (auto& task : batch) {
      // Nothing may unwind through the toolkit's frames.
      try {
        task();
      } catch (const std::exception& error) {
        if (self.report) self.report(error.what(), "main");
      } catch (...) {
        if (self.report) self.report("unknown exception in main-thread work", "main");
      }
      task = nullptr;
    }
    return G_SOURCE_REMOVE;
  }

  static void release(gpointer data) { delete static_cast<std::shared_ptr<Queue>*>(data); }
};

MainThread::MainThread(PanicReport report)
    : owner_(std::this_thread::get_id()), queue_(std::make_shared<Queue>()) {
  queue_->report = std::move(report);
}

MainThread::~MainThread() {
  if (is_current()) close();
}

bool MainThread::post(std::function<void()> task) { return post_to(queue_, std::move(task)); }

bool MainThread::post_to(const std::shared_ptr<Queue>& queue, std::function<void()> task) {
  std::lock_guard lock(queue->mutex);
  if (queue->closed) return false;
  queue->tasks.push_back(std::move(task));
  if (queue->source == 0) {
    queue->source = g_idle_add_full(G_PRIORITY_DEFAULT, &Queue::drain,
                                    new std::shared_ptr<Queue>(queue), &Queue::release);
  }
  return true;
}

MainThread::Poster MainThread::poster() const {
  return [queue = queue_](std::function<void()> task) { return post_to(queue, std::move(task)); };
}

void MainThread::close() {
  std::deque<std::function<void()>> dropped;
  guint source = 0;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    dropped.swap(queue_->tasks);
    source = std::exchange(queue_->source, 0);
  }
  if (source != 0) g_source_remove(source);
  // The dropped work's waiters learn of it as it goes.
  dropped.clear();
}

}  // namespace kelto::shell::gtk
