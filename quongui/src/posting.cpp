#include "quongui/src/posting.hpp"

#include <QCoreApplication>
#include <QMetaObject>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include <sys/eventfd.h>
#include <unistd.h>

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

FallbackPost::~FallbackPost() {
  if (fd >= 0) ::close(fd);
}

std::expected<std::shared_ptr<FallbackPost>, std::string> prepare_fallback(
    std::function<void()> operation) {
  auto fallback = std::make_shared<FallbackPost>();
  fallback->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fallback->fd < 0) {
    return std::unexpected(std::string("cannot prepare the run's last report: ") +
                           std::strerror(errno));
  }
  // The notifier reads the eventfd in the UI thread's loop. Parented to the application, so it
  // goes with the application if it never fires; its handler keeps the eventfd open till then.
  auto* notifier =
      new QSocketNotifier(fallback->fd, QSocketNotifier::Read, QCoreApplication::instance());
  fallback->notifier = notifier;
  QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                   [fallback, operation = std::move(operation)]() mutable {
                     uint64_t count = 0;
                     while (::read(fallback->fd, &count, sizeof count) < 0 && errno == EINTR) {
                     }
                     if (fallback->notifier.isNull()) return;  // already ran
                     cancel_fallback(*fallback);
                     run_or_hold(operation);
                   });
  return fallback;
}

void post_fallback(const FallbackPost& fallback) noexcept {
  const uint64_t one = 1;
  // A failed write (the counter cannot overflow from one run) leaves nothing else to try.
  while (::write(fallback.fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void cancel_fallback(FallbackPost& fallback) {
  if (fallback.notifier.isNull()) return;
  fallback.notifier->setEnabled(false);
  fallback.notifier->deleteLater();
  fallback.notifier = nullptr;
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
