// Quon: start-up.
#include <QApplication>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QtQml/QQmlExtensionPlugin>

#include <cstdio>
#include <memory>

#include "quongui/src/windows.hpp"

Q_IMPORT_QML_PLUGIN(QuonPlugin)

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QQmlEngine engine;
  std::unique_ptr<QObject> main_window(quongui::create_main_window(engine));
  auto* window = qobject_cast<QQuickWindow*>(main_window.get());
  if (window == nullptr) {
    std::fputs("quon: cannot create the main window\n", stderr);
    return 1;
  }
  window->show();
  const int status = QApplication::exec();
  window->hide();
  return status == 0 ? 0 : 1;
}
