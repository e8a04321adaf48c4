#include "quongui/src/windows.hpp"

#include <QQmlComponent>
#include <QUrl>

namespace quongui {

QObject* create_main_window(QQmlEngine& engine) {
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Quon/ui/MainWindow.qml")));
  return component.create();
}

QObject* create_results_window(QQmlEngine&) { return nullptr; }
void write_property(QObject*, const char*, const QVariant&) {}
QVariant read_property(const QObject*, const char*) { return {}; }
void connect_callback(QObject*, const char*, std::function<void()>) {}
void connect_select(QObject*, std::function<void(int)>) {}
void set_entries(QObject*, const std::vector<ResultEntry>&) {}
void set_error_rows(QObject*, const std::vector<std::array<QString, 3>>&) {}

}  // namespace quongui
