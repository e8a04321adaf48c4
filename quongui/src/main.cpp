// Quon: start-up.
#include <QApplication>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QtQml/QQmlExtensionPlugin>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "libquon/src/publish.hpp"

#include "quongui/src/app.hpp"
#include "quongui/src/dialogs.hpp"
#include "quongui/src/posting.hpp"
#include "quongui/src/run_store.hpp"
#include "quongui/src/windows.hpp"

Q_IMPORT_QML_PLUGIN(QuonPlugin)

namespace {

QtMessageHandler default_handler = nullptr;

// Qt aborts (a core dump, no clear word) when no windowing system can be used. While the
// application object comes up, a fatal message ends the program with a plain message instead.
void startup_message_handler(QtMsgType type, const QMessageLogContext& context,
                             const QString& message) {
  if (type != QtFatalMsg) {
    default_handler(type, context, message);
    return;
  }
  // Qt's own text runs on over several lines and suggests reinstalling; its first line is enough.
  const QString first_line = message.section(QLatin1Char('\n'), 0, 0);
  std::fprintf(stderr,
               "quon: cannot start the user interface: no usable display "
               "(Quon needs an X11 or Wayland desktop session)\n"
               "quon: Qt reported: %s\n",
               qUtf8Printable(first_line));
  std::_Exit(1);
}

}  // namespace

int main(int /*argc*/, char** argv) {
  // Quon takes no options: Qt sees only the program name, so none of its own options (-platform,
  // -style, -reverse, ...) changes how the program starts or looks.
  // A line that cannot be written (a closed pipe) is lost and the run goes on; a file past the
  // size limit fails with EFBIG and ends the run with an error, not the program.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  default_handler = qInstallMessageHandler(startup_message_handler);
  int status = 0;
  bool cannot_draw = false;
  {
    QApplication app(qt_argc, qt_argv);
    qInstallMessageHandler(default_handler);
    // Reports that arrive after this scope are dropped, not posted to a dying application.
    quongui::PostingScope posting;
    QQmlEngine engine;
    std::unique_ptr<QObject> main_window(quongui::create_main_window(engine));
    auto* window = qobject_cast<QQuickWindow*>(main_window.get());
    if (window == nullptr) {
      std::fputs("quon: cannot create the main window\n", stderr);
      return 1;
    }
    // Without a handler Qt aborts when the window's renderer cannot be set up; that is a
    // start-up failure like a missing display, so it ends the program with a plain message.
    QObject::connect(
        window, &QQuickWindow::sceneGraphError, &app,
        [&cannot_draw](QQuickWindow::SceneGraphError, const QString& message) {
          std::fprintf(stderr, "quon: cannot show the main window: %s\n", qUtf8Printable(message));
          cannot_draw = true;
          QCoreApplication::exit(1);
        },
        Qt::QueuedConnection);
    auto selection = std::make_shared<quongui::InputSelection>();
    quongui::install_handlers(main_window.get(), selection, quongui::native_file_dialogs());
    quongui::results().engine = &engine;
    window->show();
    status = QApplication::exec();
    window->hide();
    // The results window belongs to the engine's world; it goes before the engine does.
    quongui::results().window.reset();
  }
  if (status != 0 && !cannot_draw) {
    std::fprintf(stderr, "quon: the event loop ended with status %d\n", status);
  }
  // A run may still be going on its detached thread. Where the file system has unnamed files
  // (O_TMPFILE), the files it writes have no name until published, so they go with the process;
  // elsewhere they are written under hidden `.{name}.…` names, and one being written stays
  // behind, as when a run is killed. Only a publish under way is let finish, so no pair is left
  // half renamed. Leave without running static destructors, which the run could still be using
  // (the thread pool, the standard streams); flush what was written.
  libquon::stop_publishing();
  std::fflush(nullptr);
  std::_Exit(status == 0 ? 0 : 1);
}
