// Running operations on the UI thread: weak window handles, posting from other threads, and
// holding posted operations back while a blocking file dialog is open.
#pragma once

#include <QObject>
#include <QPointer>
#include <QThread>

#include <functional>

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
