#include "quongui/src/posting.hpp"

#include <QCoreApplication>
#include <QMetaObject>

#include <deque>
#include <mutex>
#include <utility>

namespace quongui {

namespace {

// What worker threads touch. Never destroyed: a detached worker may still post while the
// process runs its exit handlers.
struct PostGate {
  std::mutex mutex;
  bool open = false;
};

PostGate& gate() {
  static PostGate* const instance = new PostGate;
  return *instance;
}

// UI thread only.
int dialog_depth = 0;
std::deque<std::function<void()>> held;

// Runs the held operations in order; stops if one of them opens a dialog.
void flush_held() {
  while (dialog_depth == 0 && !held.empty()) {
    auto operation = std::move(held.front());
    held.pop_front();
    operation();
  }
}

// Runs on the UI thread for every posted operation.
void run_or_hold(std::function<void()>& operation) {
  if (dialog_depth > 0 || !held.empty()) {
    held.push_back(std::move(operation));  // keeps posting order behind earlier held ones
    return;
  }
  operation();
}

}  // namespace

WindowHandle weak_handle(QObject* window) {
  return WindowHandle{window, window != nullptr ? window->thread() : nullptr};
}

QObject* resolve(const WindowHandle& handle) {
  // QPointer's null check is only meaningful on the thread that deletes the window.
  if (handle.owner == nullptr || QThread::currentThread() != handle.owner) return nullptr;
  return handle.window.data();
}

bool post_to_ui(std::function<void()> operation) {
  PostGate& g = gate();
  std::lock_guard lock(g.mutex);
  QCoreApplication* app = QCoreApplication::instance();
  if (!g.open || app == nullptr) return false;
  return QMetaObject::invokeMethod(
      app, [operation = std::move(operation)]() mutable { run_or_hold(operation); },
      Qt::QueuedConnection);
}

PostingScope::PostingScope() {
  std::lock_guard lock(gate().mutex);
  gate().open = true;
}

PostingScope::~PostingScope() {
  std::lock_guard lock(gate().mutex);
  gate().open = false;
}

DialogGuard::DialogGuard() { ++dialog_depth; }

DialogGuard::~DialogGuard() {
  if (--dialog_depth > 0 || held.empty()) return;
  // Queued, so the held operations run after the handler that opened the dialog returns.
  QCoreApplication* app = QCoreApplication::instance();
  if (app != nullptr) QMetaObject::invokeMethod(app, flush_held, Qt::QueuedConnection);
}

}  // namespace quongui
