// Creating the windows and reaching their properties and callbacks by name.
#pragma once

#include <QObject>
#include <QQmlEngine>

namespace quongui {

// Creates the main window; null when it cannot be created.
QObject* create_main_window(QQmlEngine& engine);

}  // namespace quongui
