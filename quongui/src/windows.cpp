#include "quongui/src/windows.hpp"

#include <QByteArray>
#include <QMetaMethod>
#include <QQmlComponent>
#include <QQmlError>
#include <QQmlProperty>
#include <QStandardItem>
#include <QStandardItemModel>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <utility>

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

 public slots:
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

// Puts `model` into the window's property `name` and releases the model it replaces. The
// window owns its current model through the object name `name`.
void replace_model(QObject* window, const char* name, QStandardItemModel* model) {
  declared_property(window, name);
  const QString model_name = QString::fromLatin1(name);
  auto* old = window->findChild<QStandardItemModel*>(model_name, Qt::FindDirectChildrenOnly);
  model->setParent(window);
  write_property(window, name, QVariant::fromValue<QObject*>(model));
  if (old != nullptr) {
    old->setObjectName(QString());
    old->deleteLater();
  }
  model->setObjectName(model_name);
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
  replace_model(results_window, "entries", model);
}

void set_error_rows(QObject* results_window, const std::vector<std::array<QString, 3>>& rows) {
  auto* model = new QStandardItemModel(static_cast<int>(rows.size()), 3);
  model->setHorizontalHeaderLabels(
      {QStringLiteral("Timestamp"), QStringLiteral("Channel"), QStringLiteral("Data (binary)")});
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
    for (int c = 0; c < 3; ++c) {
      auto* item = new QStandardItem(rows[r][c]);
      item->setEditable(false);
      model->setItem(r, c, item);
    }
  }
  replace_model(results_window, "error_rows", model);
}

}  // namespace quongui

#include "windows.moc"
