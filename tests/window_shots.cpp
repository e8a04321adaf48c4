// Fills both windows with sample data through the window layer and saves each as a PNG, for
// reviewers (scripts/screenshot runs it under Xvfb). Usage: window_shots OUTPUT_DIR
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/QQmlExtensionPlugin>

#include <array>
#include <cstdio>
#include <memory>
#include <vector>

#include "quongui/src/windows.hpp"

// Links in the statically built QuonPlugin so that the QML module it provides can be found when
// the engine below creates the two windows.
Q_IMPORT_QML_PLUGIN(QuonPlugin)

namespace {

// Sets the main window's own properties so the picture shows every optional part. Busy and
// results_available are both on, so the spinner and the "Show results" button are present next to
// a filled set of path fields.
void fill_main(QObject* w) {
  using quongui::write_property;
  write_property(w, "dbc_path_text", QStringLiteral("/home/engineer/cars/vehicle.dbc"));
  write_property(w, "asc_files_text",
                 QStringLiteral("/home/engineer/logs/lap1.asc, /home/engineer/logs/lap2.asc"));
  write_property(w, "asc_selected", true);
  write_property(w, "output_dir_text", QStringLiteral("/home/engineer/motec"));
  write_property(w, "busy", true);
  write_property(w, "status_text", QStringLiteral("Decoding... 1/2"));
  write_property(w, "results_available", true);
}

// Gives the results window two runs of entries and selects entry 3 ("lap1.asc"), so the details
// under the heading are shown. The count of 42 matches the 42 ids generated below.
void fill_results(QObject* w) {
  using quongui::write_property;
  quongui::set_entries(w, {{QStringLiteral("Run 1 — 09:12:44"), true, false},
                           {QStringLiteral("morning.asc"), false, false},
                           {QStringLiteral("Run 2 — 10:03:05"), true, true},
                           {QStringLiteral("lap1.asc"), false, false},
                           {QStringLiteral("lap2.asc"), false, false}});
  write_property(w, "current_index", 3);
  write_property(w, "heading", QStringLiteral("lap1.asc"));
  write_property(w, "date_text", QStringLiteral("2024-03-01T10:00:00Z"));
  write_property(w, "unknown_id_count", 42);
  write_property(w, "error_frame_count", 3);
  QStringList ids;
  // Builds 42 hex ids 3 apart: i = 0 gives "0x600", i = 1 gives "0x603", and i = 41 gives "0x67b".
  for (int i = 0; i < 42; ++i) ids << QStringLiteral("0x%1").arg(0x600 + 3 * i, 0, 16);
  write_property(w, "unknown_ids_text", ids.join(QStringLiteral(", ")));
  write_property(
      w, "runtime_stats",
      QStringLiteral("8 threads, page 4096 B, 64 pages per chunk, chunk 262144 B, 0.41 s"));
  // Three error frames in a shared const vector, the form set_error_rows takes.
  quongui::set_error_rows(w, std::make_shared<const std::vector<libquon::ErrorFrame>>(
                                std::vector<libquon::ErrorFrame>{
                                    {12.0, 1, 0b00000101}, {13.5, 2, 0b11111111}, {20.000125, 1, 0}}));
}

}  // namespace

int main(int argc, char** argv) {
  // QApplication is built before argc is checked because it takes argc by reference and removes
  // the Qt options it recognises, so the check counts only the remaining arguments.
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fputs("usage: window_shots OUTPUT_DIR\n", stderr);
    // Exit code 2 marks a usage error, apart from 1, which marks a window or file failure.
    return 2;
  }
  const QDir out(QString::fromLocal8Bit(argv[1]));
  QQmlEngine engine;
  // The windows are declared after the engine, so they are destroyed before the engine that
  // created them.
  std::unique_ptr<QObject> main_window(quongui::create_main_window(engine));
  std::unique_ptr<QObject> results_window(quongui::create_results_window(engine));
  auto* main_quick = qobject_cast<QQuickWindow*>(main_window.get());
  auto* results_quick = qobject_cast<QQuickWindow*>(results_window.get());
  // Exits with 1 if either created object is not a QQuickWindow, since only a QQuickWindow can be
  // shown and grabbed.
  if (main_quick == nullptr || results_quick == nullptr) return 1;
  fill_main(main_window.get());
  fill_results(results_window.get());
  main_quick->show();
  // Places the results window below the main window so the two do not overlap on screen.
  results_quick->setPosition(0, 340);
  results_quick->show();

  // The lambda captures this by reference. It is set to 1 if any save fails, but both windows are
  // still attempted.
  int status = 0;
  // Give both windows time to lay out and draw before grabbing them.
  QTimer::singleShot(1500, [&] {
    const std::array<std::pair<QQuickWindow*, const char*>, 2> shots{
        {{main_quick, "main-window.png"}, {results_quick, "results-window.png"}}};
    for (const auto& [window, name] : shots) {
      const QString path = out.filePath(QString::fromLatin1(name));
      // grabWindow renders the window's current contents. save picks the format from the ".png"
      // extension and returns false if the file cannot be written.
      if (!window->grabWindow().save(path)) {
        std::fprintf(stderr, "window_shots: cannot write %s\n", qPrintable(path));
        status = 1;
      } else {
        // Each written path goes to stdout, one per line.
        std::printf("%s\n", qPrintable(path));
      }
    }
    // Ends the exec() loop below once both grabs are done.
    QApplication::quit();
  });
  QApplication::exec();
  // Hides both windows before the unique_ptrs delete them on return.
  results_quick->hide();
  main_quick->hide();
  return status;
}
