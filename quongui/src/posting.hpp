// Running operations on the UI thread: weak window handles, posting from other threads, and
// holding posted operations back while a blocking file dialog is open.
#pragma once

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace quongui {

// A handle to a window that does not keep it alive. It resolves to the window only on the
// thread that owns the window and only while the window exists; copying it is safe anywhere.
struct WindowHandle {
  QPointer<QObject> window;
  QThread* owner = nullptr;
};

// A handle of `window` (which may be null); call it on the window's own thread.
WindowHandle weak_handle(QObject* window);

// The window, or null off its thread or once it is gone.
QObject* resolve(const WindowHandle& handle);

// Hands `operation` to the UI thread's event loop; operations run there in the order posted.
// Safe from any thread. Returns false, dropping the operation, when no loop takes posts (see
// PostingScope); the caller is not told anything else.
bool post_to_ui(std::function<void()> operation);

// An operation prepared on the UI thread to be posted later from any thread by a path that
// needs no memory and cannot throw: for the last report of a run, which must arrive even when
// posting the report itself failed. The operation runs at most once, like a post: in the UI
// thread's event loop, held back while a dialog is open.
struct FallbackPost {
  int fd = -1;                         // an eventfd; a write to it posts
  QPointer<QSocketNotifier> notifier;  // UI thread only; null once posted or cancelled
  FallbackPost() = default;
  ~FallbackPost();
  FallbackPost(const FallbackPost&) = delete;
  FallbackPost& operator=(const FallbackPost&) = delete;
};

// Prepares `operation` on the UI thread; the message says what failed.
std::expected<std::shared_ptr<FallbackPost>, std::string> prepare_fallback(
    std::function<void()> operation);

// Posts the prepared operation. Safe from any thread; allocates nothing and throws nothing.
void post_fallback(const FallbackPost& fallback) noexcept;

// The operation will not be needed: it never runs. UI thread only.
void cancel_fallback(FallbackPost& fallback);

// Posts are taken only while one of these lives. main() keeps one from just after the
// application object exists until just before it goes away, so a worker that outlives the
// event loop drops its late reports instead of touching a dying application.
struct PostingScope {
  PostingScope();
  ~PostingScope();
  PostingScope(const PostingScope&) = delete;
  PostingScope& operator=(const PostingScope&) = delete;
};

// Held on the UI thread around a blocking file dialog. The dialog's nested event loop would
// otherwise run posted operations while it is open; they wait and run after the last dialog
// has closed and the handler that opened it has returned.
struct DialogGuard {
  DialogGuard();
  ~DialogGuard();
  DialogGuard(const DialogGuard&) = delete;
  DialogGuard& operator=(const DialogGuard&) = delete;
};

}  // namespace quongui
