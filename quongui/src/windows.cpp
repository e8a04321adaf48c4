#include "quongui/src/windows.hpp"

#include <QQmlComponent>
#include <QUrl>

namespace quongui {

QObject* create_main_window(QQmlEngine& engine) {
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Quon/ui/MainWindow.qml")));
  return component.create();
}

}  // namespace quongui
