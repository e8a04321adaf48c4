#include "quongui/src/windows.hpp"

#include <QByteArray>
#include <QMetaMethod>
#include <QQmlComponent>
#include <QQmlError>
#include <QQmlProperty>
#include <QQuickWindow>
#include <QStandardItem>
#include <QStandardItemModel>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "quongui/src/error_table.hpp"

namespace quongui {

namespace {

// QML signals have no member-function pointer, so each callback is connected by its meta
// method to one of these, which calls the installed handler. One relay per callback, parented
// to the window; installing a handler again replaces the function in the existing relay.
class CallbackRelay : public QObject {
  Q_OBJECT
 public:
  std::function<void()> on_fire;
  std::function<void(int)> on_select;

 public Q_SLOTS:
  void fire() {
    if (on_fire) on_fire();
  }
  void fire_with(int index) {
    if (on_select) on_select(index);
  }
};

[[noreturn]] void fail(const QObject* window, const char* what, const char* name) {
  const QByteArray type = window != nullptr ? QByteArray(window->metaObject()->className())
                                            : QByteArray("(null window)");
  std::fprintf(stderr, "quongui: %s '%s' on %s\n", what, name, type.constData());
  std::abort();
}

QObject* create_window(QQmlEngine& engine, const char* url) {
  QQmlComponent component(&engine, QUrl(QString::fromLatin1(url)));
  QObject* window = component.create();
  if (window == nullptr) {
    std::fprintf(stderr, "quongui: cannot create the window %s:\n", url);
    for (const QQmlError& error : component.errors()) {
      std::fprintf(stderr, "  %s\n", qPrintable(error.toString()));
    }
  }
  return window;
}

QQmlProperty declared_property(const QObject* window, const char* name) {
  if (window == nullptr) fail(window, "no window for property", name);
  QQmlProperty property(const_cast<QObject*>(window), QString::fromLatin1(name));
  if (!property.isValid() || !property.isProperty()) fail(window, "no declared property", name);
  return property;
}

CallbackRelay* relay_for(QObject* window, const char* signature, const char* slot) {
  if (window == nullptr) fail(window, "no window for callback", signature);
  const QByteArray normalized = QMetaObject::normalizedSignature(signature);
  const QString relay_name = QStringLiteral("quon_relay_") + QString::fromLatin1(normalized);
  auto* relay = window->findChild<CallbackRelay*>(relay_name, Qt::FindDirectChildrenOnly);
  if (relay != nullptr) return relay;

  const int signal_index = window->metaObject()->indexOfSignal(normalized.constData());
  if (signal_index < 0) fail(window, "no declared callback", signature);
  relay = new CallbackRelay;
  relay->setParent(window);
  relay->setObjectName(relay_name);
  const int slot_index = relay->metaObject()->indexOfSlot(slot);
  QObject::connect(window, window->metaObject()->method(signal_index), relay,
                   relay->metaObject()->method(slot_index));
  return relay;
}

// Puts `model` into the window's property `entries` and releases the model it replaces, which
// the window owns as its child.
void replace_entries_model(QObject* window, QStandardItemModel* model) {
  auto* old = qobject_cast<QStandardItemModel*>(read_property(window, "entries").value<QObject*>());
  model->setParent(window);
  write_property(window, "entries", QVariant::fromValue<QObject*>(model));
  if (old != nullptr && old->parent() == window) old->deleteLater();
}

}  // namespace

QObject* create_main_window(QQmlEngine& engine) {
  return create_window(engine, "qrc:/Quon/ui/MainWindow.qml");
}

QObject* create_results_window(QQmlEngine& engine) {
  return create_window(engine, "qrc:/Quon/ui/ResultsWindow.qml");
}

void write_property(QObject* window, const char* name, const QVariant& value) {
  QQmlProperty property = declared_property(window, name);
  if (!property.write(value)) fail(window, "cannot write this value to property", name);
}

QVariant read_property(const QObject* window, const char* name) {
  return declared_property(window, name).read();
}

void connect_callback(QObject* window, const char* name, std::function<void()> handler) {
  const QByteArray signature = QByteArray(name) + "()";
  relay_for(window, signature.constData(), "fire()")->on_fire = std::move(handler);
}

void connect_select(QObject* results_window, std::function<void(int)> handler) {
  relay_for(results_window, "select(int)", "fire_with(int)")->on_select = std::move(handler);
}

void set_entries(QObject* results_window, const std::vector<ResultEntry>& rows) {
  enum Role { label = Qt::UserRole + 1, is_header, is_newest };
  auto* model = new QStandardItemModel(static_cast<int>(rows.size()), 1);
  model->setItemRoleNames({{label, "label"}, {is_header, "is_header"}, {is_newest, "is_newest"}});
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
    auto* item = new QStandardItem;
    item->setData(rows[r].label, label);
    item->setData(rows[r].is_header, is_header);
    item->setData(rows[r].is_newest, is_newest);
    item->setEditable(false);
    model->setItem(r, 0, item);
  }
  replace_entries_model(results_window, model);
}

void set_error_rows(QObject* results_window,
                    std::shared_ptr<const std::vector<libquon::ErrorFrame>> frames) {
  // PERF: one model per window, reset on each selection: a new model, or items per cell, would
  // cost time and memory in the number of frames (millions in a log full of bus errors).
  QObject* current = read_property(results_window, "error_rows").value<QObject*>();
  if (auto* model = qobject_cast<ErrorTableModel*>(current)) {
    model->set_frames(std::move(frames));
    return;
  }
  auto* model = new ErrorTableModel(results_window);
  model->set_frames(std::move(frames));
  write_property(results_window, "error_rows", QVariant::fromValue<QObject*>(model));
}

void bring_to_front(QObject* window) {
  auto* w = qobject_cast<QQuickWindow*>(window);
  if (w == nullptr) return;
  // Showing reports nothing worth acting on; a failure leaves the window as it was.
  w->setWindowStates(w->windowStates() & ~Qt::WindowMinimized);
  w->show();
  w->raise();
  w->requestActivate();
}

}  // namespace quongui

#include "windows.moc"
