// Creating the windows and reaching their properties, callbacks and models by name.
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <vector>

#include "libquon/src/frames.hpp"

namespace quongui {

// One row of the results list.
struct ResultEntry {
  QString label;
  bool is_header = false;  // the row heads a run
  bool is_newest = false;  // the row heads the newest run
};

// The two windows, from the Quon QML module; the caller owns them. Null when they cannot be
// created (the reason is on stderr).
QObject* create_main_window(QQmlEngine& engine);
QObject* create_results_window(QQmlEngine& engine);

// Writes a property the window declares; an undeclared name is a programming error and aborts.
void write_property(QObject* window, const char* name, const QVariant& value);
QVariant read_property(const QObject* window, const char* name);

// Runs `handler` each time the window raises the argument-less callback `name` ("browse_dbc");
// a later handler for the same callback replaces the earlier one. An undeclared name aborts.
void connect_callback(QObject* window, const char* name, std::function<void()> handler);

// Runs `handler` with the row index each time the results window raises select(int); a later
// handler replaces the earlier one.
void connect_select(QObject* results_window, std::function<void(int)> handler);

// Replaces the results window's `entries` with a new list model of these rows.
void set_entries(QObject* results_window, const std::vector<ResultEntry>& rows);

// Shows these error frames in the results window's table. The window keeps one table model for
// its whole life, and this swaps the list it reads; the list is shared, not copied.
void set_error_rows(QObject* results_window,
                    std::shared_ptr<const std::vector<libquon::ErrorFrame>> frames);

// Shows the window in front of the user: also when it is covered by another window or
// minimised, which a plain show() leaves as they are.
void bring_to_front(QObject* window);

}  // namespace quongui
