// The two windows, driven the way the application drives them: through their own properties,
// callbacks and models, with simulated clicks, on the offscreen platform.
#include "quongui/src/windows.hpp"

#include <sys/resource.h>

#include <QApplication>
#include <QFont>
#include <QImage>
#include <QPointer>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

// Links in the statically built QuonPlugin so the engine can find the QML module the windows are
// made from.
Q_IMPORT_QML_PLUGIN(QuonPlugin)

using quongui::read_property;
using quongui::write_property;

namespace {

// The heading text shown whenever current_index is negative, whatever the heading property holds.
const QString placeholder = QStringLiteral("Select an ASC file on the left.");

// The eight elements under the results window's heading, in tree order.
constexpr std::array kDetailNames = {"date_line",
                                     "counts_line",
                                     "unknown_ids_caption",
                                     "unknown_id_box",
                                     "error_frames_caption",
                                     "error_table",
                                     "runtime_stats_caption",
                                     "stats_line"};

// Looks the name up among the window's QObject descendants. It returns nullptr when no such item
// exists, which the tests use to check that an element has not been created.
QQuickItem* item(QObject* window, const char* name) {
  return window->findChild<QQuickItem*>(QString::fromLatin1(name));
}

// List and table delegates are not QObject children of the window; walk the item tree.
void collect(QQuickItem* from, const std::function<bool(QQuickItem*)>& pick,
             std::vector<QQuickItem*>& out) {
  // Depth-first, parent before children. A matching item's own descendants are still searched, so
  // nested matches are all collected.
  for (QQuickItem* child : from->childItems()) {
    if (pick(child)) out.push_back(child);
    collect(child, pick, out);
  }
}

// Every item below `from` whose objectName equals `name`, in tree order. It is empty when none
// match.
std::vector<QQuickItem*> named_items(QQuickItem* from, const char* name) {
  std::vector<QQuickItem*> out;
  collect(
      from, [&](QQuickItem* i) { return i->objectName() == QLatin1String(name); }, out);
  return out;
}

// Rows of the results list, ordered by their index.
std::vector<QQuickItem*> rows_of(QObject* window) {
  // Row delegates are recognised by carrying both a label and an is_header property, which other
  // rectangles in the list lack.
  std::vector<QQuickItem*> out;
  collect(
      item(window, "result_list"),
      [](QQuickItem* i) {
        return i->inherits("QQuickRectangle") && i->property("label").isValid() &&
               i->property("is_header").isValid();
      },
      out);
  // Tree order need not follow model order, so the rows are put in order by their model index
  // before tests address them as rows[0], rows[1] and so on.
  std::sort(out.begin(), out.end(), [](QQuickItem* a, QQuickItem* b) {
    return a->property("index").toInt() < b->property("index").toInt();
  });
  return out;
}

// The item's own box mapped into window coordinates. For example, a 280 × 26 row placed at (8, 60)
// in the scene gives QRectF(8, 60, 280, 26).
QRectF scene_rect(QQuickItem* i) {
  return i->mapRectToScene(QRectF(0, 0, i->width(), i->height()));
}

// Any negative x in `at` means the centre of the target. Other points are in the target's own
// coordinates and are rounded to a whole scene pixel for the click.
void click(QQuickWindow* window, QQuickItem* target, QPointF at = {-1, -1}) {
  if (at.x() < 0) at = QPointF(target->width() / 2, target->height() / 2);
  QTest::mouseClick(window, Qt::LeftButton, {}, target->mapToScene(at).toPoint());
}

// Lets the window lay out and draw once, so geometry reflects the last property writes.
void settle(QQuickWindow* window) {
  // The spy is attached before update() so the swap of the frame it requests cannot be missed. A
  // failed wait is recorded and returns from this helper only, so the caller keeps running.
  QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
  window->update();
  QVERIFY(swapped.wait(2000));
}

QColor pixel(QQuickWindow* window, QPointF scene_point) {
  // The grabbed image is in device pixels, so the scene point is scaled. At a ratio of 2, scene
  // point (8, 100) reads image pixel (16, 200).
  const QImage image = window->grabWindow();
  return image.pixelColor((scene_point * image.devicePixelRatio()).toPoint());
}

// Deletes the window when a test's WindowPtr leaves scope, so each test starts from a fresh
// window.
struct WindowDeleter {
  void operator()(QObject* o) const { delete o; }
};
using WindowPtr = std::unique_ptr<QObject, WindowDeleter>;

// Wraps a list of frames in the shared const vector that set_error_rows takes.
std::shared_ptr<const std::vector<libquon::ErrorFrame>> frames(
    std::vector<libquon::ErrorFrame> list) {
  return std::make_shared<const std::vector<libquon::ErrorFrame>>(std::move(list));
}

// Two runs. Only the Run 2 header is both a header and newest; c.asc is flagged newest but is no
// header, which the badge test relies on.
std::vector<quongui::ResultEntry> sample_entries() {
  return {{"Run 1 — 10:00:00", true, false},
          {"a.asc", false, false},
          {"b.asc", false, false},
          {"Run 2 — 11:00:00", true, true},
          {"c.asc", false, true}};
}

// `count` error frames at times start, start + 1, ...
std::shared_ptr<const std::vector<libquon::ErrorFrame>> numbered_frames(int count, double start) {
  // Every frame is on channel 1 with data 0. For example, (3, 1000) gives the times 1000, 1001 and
  // 1002.
  std::vector<libquon::ErrorFrame> list;
  for (int i = 0; i < count; ++i) list.push_back({start + i, 1, 0});
  return frames(std::move(list));
}

// The time cell of the error table's topmost row in view, or "" when none shows.
QString top_time_cell(QQuickItem* table) {
  // The time column is taken as the visible cell whose left edge is within 1 px of the table's
  // left edge. The top row is the cell that spans the line half a pixel below the table's top.
  const qreal top = scene_rect(table).top();
  std::vector<QQuickItem*> cells;
  collect(
      table,
      [](QQuickItem* i) {
        return i->isVisible() && i->property("display").isValid() && i->property("row").isValid();
      },
      cells);
  for (QQuickItem* cell : cells) {
    const QRectF r = scene_rect(cell);
    if (r.left() < scene_rect(table).left() + 1 && r.top() <= top + 0.5 && r.bottom() > top + 0.5) {
      return cell->property("display").toString();
    }
  }
  return QString();
}

// Seven runs of two logs each, as the results list holds them after the seventh run.
std::vector<quongui::ResultEntry> seven_runs() {
  // Three rows per run, 21 in all. Run n's header is at index 3(n − 1), so run 7's header is at 18
  // and its files at 19 and 20. Both "%1" markers take the run number, giving "Run 3 — 10:00:03".
  std::vector<quongui::ResultEntry> rows;
  for (int run = 1; run <= 7; ++run) {
    rows.push_back({QStringLiteral("Run %1 — 10:00:0%1").arg(run), true, run == 7});
    rows.push_back({QStringLiteral("a%1.asc").arg(run), false, false});
    rows.push_back({QStringLiteral("b%1.asc").arg(run), false, false});
  }
  return rows;
}

}  // namespace

// Qt Test runs each private slot as one test. initTestCase runs before all of them and
// cleanupTestCase after, so every window in the suite comes from one shared engine.
class WindowsTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QQmlEngine> engine_;

  // Returns nullptr when the object is not a QQuickWindow or never becomes exposed. Every caller
  // checks the result with QVERIFY before using it.
  QQuickWindow* shown(QObject* window) {
    auto* w = qobject_cast<QQuickWindow*>(window);
    if (w == nullptr) return nullptr;
    w->show();
    if (!QTest::qWaitForWindowExposed(w)) return nullptr;
    return w;
  }
  // Each call builds a new window from the shared engine. The WindowPtr owns it.
  WindowPtr main_window() { return WindowPtr(quongui::create_main_window(*engine_)); }
  WindowPtr results_window() { return WindowPtr(quongui::create_results_window(*engine_)); }

 private Q_SLOTS:
  // The engine outlives every window, since each test's WindowPtr is destroyed before
  // cleanupTestCase resets it.
  void initTestCase() { engine_ = std::make_unique<QQmlEngine>(); }
  void cleanupTestCase() { engine_.reset(); }

  // ---- Main window -------------------------------------------------------------------------

  void main_window_starts_empty_idle_and_at_its_preferred_size() {
    WindowPtr win = main_window();
    QQuickWindow* w = shown(win.get());
    QVERIFY(w);
    QCOMPARE(w->title(), QStringLiteral("Quon"));
    QCOMPARE(w->size(), QSize(640, 320));
    // The minimum size must be positive yet smaller than the 640 × 320 the window opens at.
    QVERIFY(w->minimumWidth() > 0 && w->minimumWidth() < 640);
    QVERIFY(w->minimumHeight() > 0 && w->minimumHeight() < 320);
    for (const char* name : {"dbc_path_text", "asc_files_text", "output_dir_text", "status_text"}) {
      QCOMPARE(read_property(win.get(), name).toString(), QString());
    }
    for (const char* name : {"busy", "asc_selected", "results_available"}) {
      QCOMPARE(read_property(win.get(), name).toBool(), false);
    }
    QCOMPARE(item(win.get(), "dbc_label")->property("text").toString(),
             QStringLiteral("DBC file:"));
    QCOMPARE(item(win.get(), "asc_label")->property("text").toString(),
             QStringLiteral("ASC file(s):"));
    QCOMPARE(item(win.get(), "output_dir_label")->property("text").toString(),
             QStringLiteral("Output dir:"));
    for (const char* name : {"dbc_field", "asc_field", "output_dir_field"}) {
      QCOMPARE(item(win.get(), name)->property("readOnly").toBool(), true);
      QCOMPARE(item(win.get(), name)->property("text").toString(), QString());
    }
    QCOMPARE(item(win.get(), "lap_beacons")->property("checked").toBool(), false);
    QCOMPARE(item(win.get(), "lap_beacons")->property("text").toString(),
             QStringLiteral("Generate lap beacons"));
    // The spinner and the "Show results" button do not exist at all until busy and
    // results_available are set.
    QCOMPARE(item(win.get(), "spinner"), nullptr);
    QCOMPARE(item(win.get(), "show_results_button"), nullptr);
    QCOMPARE(item(win.get(), "decode_button")->property("text").toString(),
             QStringLiteral("Decode!"));
    QCOMPARE(item(win.get(), "decode_button")->isEnabled(), false);
  }

  void decode_is_enabled_only_when_all_four_terms_hold_data() {
    // The columns feed the QFETCH calls of the slot below, whose name this one extends with
    // "_data". Only the first row leaves the button enabled.
    QTest::addColumn<bool>("busy");
    QTest::addColumn<QString>("dbc");
    QTest::addColumn<bool>("asc_selected");
    QTest::addColumn<QString>("output");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("all chosen, idle") << false << "a.dbc" << true << "/out" << true;
    QTest::newRow("busy") << true << "a.dbc" << true << "/out" << false;
    QTest::newRow("no dbc") << false << "" << true << "/out" << false;
    QTest::newRow("asc not selected") << false << "a.dbc" << false << "/out" << false;
    QTest::newRow("no output dir") << false << "a.dbc" << true << "" << false;
    QTest::newRow("nothing chosen, busy") << true << "" << false << "" << false;
  }
  void decode_is_enabled_only_when_all_four_terms_hold() {
    QFETCH(bool, busy);
    QFETCH(QString, dbc);
    QFETCH(bool, asc_selected);
    QFETCH(QString, output);
    QFETCH(bool, enabled);
    WindowPtr win = main_window();
    QVERIFY(win);
    // The ASC text alone never enables the button: only asc_selected counts.
    write_property(win.get(), "asc_files_text", QStringLiteral("x.asc"));
    write_property(win.get(), "busy", busy);
    write_property(win.get(), "dbc_path_text", dbc);
    write_property(win.get(), "asc_selected", asc_selected);
    write_property(win.get(), "output_dir_text", output);
    // Enabled only when busy is false, dbc_path_text and output_dir_text are non-empty, and
    // asc_selected is true.
    QCOMPARE(item(win.get(), "decode_button")->isEnabled(), enabled);
    QCOMPARE(item(win.get(), "dbc_field")->property("text").toString(), dbc);
    QCOMPARE(item(win.get(), "asc_field")->property("text").toString(), QStringLiteral("x.asc"));
    QCOMPARE(item(win.get(), "output_dir_field")->property("text").toString(), output);
  }

  void spinner_and_show_results_are_created_and_destroyed_with_their_properties() {
    WindowPtr win = main_window();
    QQuickWindow* w = shown(win.get());
    QVERIFY(w);
    auto* status = item(win.get(), "status_label");
    auto* decode = item(win.get(), "decode_button");
    settle(w);
    // Positions are taken after a settled frame with neither optional part present, as the
    // baseline for the checks below.
    const qreal status_x = status->x();
    const qreal decode_x = decode->x();

    write_property(win.get(), "busy", true);
    QQuickItem* spinner = item(win.get(), "spinner");
    QVERIFY(spinner);
    settle(w);
    QCOMPARE(spinner->width(), 20.0);
    QCOMPARE(spinner->height(), 20.0);
    // The 20 px spinner plus an 8 px gap pushes the status label right by 28 px.
    QCOMPARE(status->x(), status_x + 20 + 8);

    write_property(win.get(), "busy", false);
    // Turning busy off leaves spinner_slot holding no item, so the spinner is destroyed, not
    // merely hidden.
    QCOMPARE(item(win.get(), "spinner_slot")->property("item").value<QObject*>(), nullptr);
    settle(w);
    QCOMPARE(status->x(), status_x);

    write_property(win.get(), "results_available", true);
    QQuickItem* show = item(win.get(), "show_results_button");
    QVERIFY(show);
    QCOMPARE(show->property("text").toString(), QStringLiteral("Show results"));
    settle(w);
    // Left of "Decode!", which keeps its place at the right edge.
    QCOMPARE(decode->x(), decode_x);
    // The new button sits with an 8 px gap before the decode button's left edge.
    QCOMPARE(scene_rect(show).right() + 8, scene_rect(decode).left());

    write_property(win.get(), "results_available", false);
    QCOMPARE(item(win.get(), "show_results_slot")->property("item").value<QObject*>(), nullptr);
  }

  void every_button_raises_its_callback_and_browse_stays_usable_while_busy() {
    WindowPtr win = main_window();
    QQuickWindow* w = shown(win.get());
    QVERIFY(w);
    // The callbacks append their names in the order they are raised, so the comparison below also
    // checks the order.
    QStringList raised;
    for (const char* name :
         {"browse_dbc", "browse_asc", "browse_output_dir", "decode", "open_results"}) {
      quongui::connect_callback(win.get(), name,
                                [&raised, name] { raised << QString::fromLatin1(name); });
    }
    write_property(win.get(), "dbc_path_text", QStringLiteral("a.dbc"));
    write_property(win.get(), "asc_selected", true);
    write_property(win.get(), "output_dir_text", QStringLiteral("/out"));
    write_property(win.get(), "results_available", true);
    settle(w);
    click(w, item(win.get(), "decode_button"));
    click(w, item(win.get(), "show_results_button"));
    write_property(win.get(), "busy", true);
    settle(w);
    click(w, item(win.get(), "decode_button"));  // disabled now: raises nothing
    click(w, item(win.get(), "browse_dbc_button"));
    click(w, item(win.get(), "browse_asc_button"));
    click(w, item(win.get(), "browse_output_dir_button"));
    // "decode" appears once: the second click came after busy disabled the button. The browse
    // buttons still respond while busy.
    QCOMPARE(raised, (QStringList{"decode", "open_results", "browse_dbc", "browse_asc",
                                  "browse_output_dir"}));

    // Installing a handler again replaces the earlier one.
    int second = 0;
    quongui::connect_callback(win.get(), "browse_dbc", [&second] { ++second; });
    click(w, item(win.get(), "browse_dbc_button"));
    QCOMPARE(second, 1);
    // Still 5: the replaced browse_dbc handler was not called again.
    QCOMPARE(raised.size(), 5);
  }

  void a_long_status_text_is_elided_and_does_not_grow_the_window() {
    WindowPtr win = main_window();
    QQuickWindow* w = shown(win.get());
    QVERIFY(w);
    write_property(win.get(), "results_available", true);
    write_property(win.get(), "busy", true);
    settle(w);
    // Measured with the spinner and "Show results" present, the widest bottom row the window
    // normally has.
    const int min_width = w->minimumWidth();
    auto* status = item(win.get(), "status_label");
    write_property(win.get(), "status_text",
                   QStringLiteral("Error: ") + QString(400, QLatin1Char('x')));
    settle(w);
    QCOMPARE(status->property("truncated").toBool(), true);
    QCOMPARE(status->property("elide").toInt(), int(Qt::ElideRight));
    // The long text changes neither the window's width nor its minimum width; the label elides
    // instead.
    QCOMPARE(w->width(), 640);
    QCOMPARE(w->minimumWidth(), min_width);
    // The elided label still ends at least 8 px before the "Show results" button.
    QVERIFY(scene_rect(status).right() + 8 <=
            scene_rect(item(win.get(), "show_results_button")).left());
    write_property(win.get(), "status_text", QStringLiteral("Done."));
    settle(w);
    QCOMPARE(status->property("truncated").toBool(), false);
  }

  void toggling_lap_beacons_changes_nothing_but_the_box() {
    WindowPtr win = main_window();
    QQuickWindow* w = shown(win.get());
    QVERIFY(w);
    int raised = 0;
    for (const char* name :
         {"browse_dbc", "browse_asc", "browse_output_dir", "decode", "open_results"}) {
      quongui::connect_callback(win.get(), name, [&raised] { ++raised; });
    }
    // Every main-window property. All must read the same before and after the checkbox is toggled.
    const char* names[] = {"dbc_path_text", "asc_files_text", "output_dir_text",  "status_text",
                           "busy",          "asc_selected",   "results_available"};
    write_property(win.get(), "dbc_path_text", QStringLiteral("a.dbc"));
    write_property(win.get(), "asc_selected", true);
    write_property(win.get(), "output_dir_text", QStringLiteral("/out"));
    QVariantList before;
    for (const char* n : names) before << read_property(win.get(), n);
    auto* box = item(win.get(), "lap_beacons");
    // The click lands 10 px in from the box's left edge, at mid-height, rather than at its centre.
    click(w, box, {10, box->height() / 2});
    QCOMPARE(box->property("checked").toBool(), true);
    QVariantList after;
    for (const char* n : names) after << read_property(win.get(), n);
    QCOMPARE(after, before);
    QCOMPARE(raised, 0);
    // The decode button stays enabled, since none of its conditions changed.
    QCOMPARE(item(win.get(), "decode_button")->isEnabled(), true);
  }

  void growing_the_main_window_moves_the_bottom_row_and_widens_only_the_stretching_parts() {
    WindowPtr win = main_window();
    QQuickWindow* w = shown(win.get());
    QVERIFY(w);
    write_property(win.get(), "results_available", true);
    settle(w);
    // These items must keep their size at every window size. The items in `widening` take up all
    // extra width.
    const char* fixed_width[] = {"dbc_label",         "asc_label",
                                 "output_dir_label",  "browse_dbc_button",
                                 "browse_asc_button", "browse_output_dir_button",
                                 "decode_button",     "show_results_button"};
    const char* widening[] = {"dbc_field",   "asc_field",    "output_dir_field",
                              "lap_beacons", "status_label", "bottom_row"};
    auto snapshot = [&] {
      std::map<QByteArray, QRectF> r;
      for (const char* n : fixed_width) r[n] = scene_rect(item(win.get(), n));
      for (const char* n : widening) r[n] = scene_rect(item(win.get(), n));
      r["inputs"] = scene_rect(item(win.get(), "inputs"));
      return r;
    };
    const auto small = snapshot();
    // A 12 px window margin: the bottom row ends at 320 − 12 = 308 and spans 640 − 24 = 616 px.
    QCOMPARE(small.at("bottom_row").bottom(), 320.0 - 12);
    QCOMPARE(small.at("bottom_row").left(), 12.0);
    QCOMPARE(small.at("bottom_row").width(), 640.0 - 24);
    QCOMPARE(small.at("inputs").top(), 12.0 + 8);  // the grid's own 8 px padding
    QCOMPARE(small.at("dbc_label").left(), 12.0 + 8);

    // Growing from 640 × 320 to 900 × 500 adds 260 px of width and 180 px of height.
    w->resize(900, 500);
    settle(w);
    const auto big = snapshot();
    QCOMPARE(big.at("bottom_row").bottom(), 500.0 - 12);
    QCOMPARE(big.at("inputs").top(), small.at("inputs").top());
    // Extra height goes below the inputs, not between them: the grid and checkbox keep their tops.
    QCOMPARE(big.at("lap_beacons").top(), small.at("lap_beacons").top());
    for (const char* n : fixed_width) {
      QCOMPARE(big.at(n).width(), small.at(n).width());
      QCOMPARE(big.at(n).height(), small.at(n).height());
    }
    // Every widening item grows by exactly 900 − 640 = 260 px.
    for (const char* n : widening) QCOMPARE(big.at(n).width(), small.at(n).width() + 260);
    // The buttons stay at the right edge, inside the grid's padding.
    QCOMPARE(big.at("browse_dbc_button").right(), 900.0 - 12 - 8);
    // The decode button keeps only the 12 px window margin, not the grid's padding: 900 − 12 =
    // 888.
    QCOMPARE(big.at("decode_button").right(), 900.0 - 12);

    // At its minimum size every element still fits: the status text keeps its ellipsis and
    // the buttons and labels their widths.
    w->resize(w->minimumWidth(), w->minimumHeight());
    settle(w);
    const auto least = snapshot();
    for (const char* n : fixed_width) QCOMPARE(least.at(n).width(), small.at(n).width());
    QVERIFY(least.at("status_label").width() > 0);
    QCOMPARE(least.at("bottom_row").bottom(), w->minimumHeight() - 12.0);
    // Even at minimum height, an 8 px gap remains between the checkbox and the bottom row.
    QVERIFY(least.at("lap_beacons").bottom() <= least.at("bottom_row").top() - 8);
    QCOMPARE(least.at("decode_button").right(), w->minimumWidth() - 12.0);
  }

  // ---- Results window ----------------------------------------------------------------------

  void results_window_starts_with_the_placeholder_and_no_details() {
    WindowPtr win = results_window();
    QQuickWindow* w = shown(win.get());
    QVERIFY(w);
    QCOMPARE(w->title(), QStringLiteral("Decode results"));
    // The results window opens at 900 × 520 with no row selected (index −1).
    QCOMPARE(w->size(), QSize(900, 520));
    QCOMPARE(read_property(win.get(), "current_index").toInt(), -1);
    for (const char* n : {"heading", "date_text", "unknown_ids_text", "runtime_stats"}) {
      QCOMPARE(read_property(win.get(), n).toString(), QString());
    }
    QCOMPARE(read_property(win.get(), "unknown_id_count").toInt(), 0);
    QCOMPARE(read_property(win.get(), "error_frame_count").toInt(), 0);
    QCOMPARE(item(win.get(), "result_list")->property("count").toInt(), 0);
    // Any negative index, −1 or −7, shows the placeholder even when a heading is set, and creates
    // none of the eight detail items.
    for (int index : {-1, -7}) {
      write_property(win.get(), "heading", QStringLiteral("a.asc"));
      write_property(win.get(), "current_index", index);
      QCOMPARE(item(win.get(), "heading")->property("text").toString(), placeholder);
      for (const char* n : kDetailNames) QVERIFY2(item(win.get(), n) == nullptr, n);
    }
  }

  void the_eight_details_appear_together_and_go_away_keeping_their_values() {
    WindowPtr win = results_window();
    QQuickWindow* w = shown(win.get());
    QVERIFY(w);
    write_property(win.get(), "current_index", 0);
    // An empty heading stays empty: no placeholder once a row is selected.
    QCOMPARE(item(win.get(), "heading")->property("text").toString(), QString());
    settle(w);
    // Starting from the heading's bottom, each detail's top must lie 6 px below the previous one's
    // bottom.
    qreal y = scene_rect(item(win.get(), "heading")).bottom();
    for (const char* n : kDetailNames) {
      QQuickItem* i = item(win.get(), n);
      QVERIFY2(i && i->isVisible(), n);
      QCOMPARE(scene_rect(i).top(), y + 6);  // in tree order, 6 px apart
      y = scene_rect(i).bottom();
    }
    // The last detail ends 8 px above the window's bottom edge, 520 − 8 = 512.
    QCOMPARE(y, 520.0 - 8);
    // With date_text empty, the date line shows only its prefix.
    QCOMPARE(item(win.get(), "date_line")->property("text").toString(), QStringLiteral("Date: "));
    QCOMPARE(item(win.get(), "counts_line")->property("text").toString(),
             QStringLiteral("Unknown IDs: 0    Error frames: 0"));
    for (const char* n : {"unknown_ids_caption", "error_frames_caption", "runtime_stats_caption"}) {
      QCOMPARE(item(win.get(), n)->property("font").value<QFont>().weight(), QFont::Bold);
    }
    QCOMPARE(item(win.get(), "date_line")->property("font").value<QFont>().weight(), QFont::Normal);
    QCOMPARE(item(win.get(), "unknown_ids_caption")->property("text").toString(),
             QStringLiteral("Unknown CAN IDs"));
    QCOMPARE(item(win.get(), "error_frames_caption")->property("text").toString(),
             QStringLiteral("Error frames"));
    QCOMPARE(item(win.get(), "runtime_stats_caption")->property("text").toString(),
             QStringLiteral("Runtime stats"));
    const QFont heading_font = item(win.get(), "heading")->property("font").value<QFont>();
    QCOMPARE(heading_font.pixelSize(), 14);
    QCOMPARE(heading_font.weight(), QFont::Bold);

    write_property(win.get(), "heading", QStringLiteral("b.asc"));
    write_property(win.get(), "date_text", QStringLiteral("2024-03-01T10:00:00Z"));
    write_property(win.get(), "unknown_id_count", 16777217);
    write_property(win.get(), "error_frame_count", 3);
    write_property(win.get(), "runtime_stats", QStringLiteral("4 threads"));
    QCOMPARE(item(win.get(), "counts_line")->property("text").toString(),
             QStringLiteral("Unknown IDs: 16777217    Error frames: 3"));
    write_property(win.get(), "error_frame_count", QVariant::fromValue(quint32(4294967295u)));
    // A u32 count lands in the 32-bit signed property by its low bits.
    QCOMPARE(item(win.get(), "counts_line")->property("text").toString(),
             QStringLiteral("Unknown IDs: 16777217    Error frames: -1"));
    // The count goes back to 3 so the later checks do not depend on the wrapped value.
    write_property(win.get(), "error_frame_count", 3);

    write_property(win.get(), "current_index", -1);
    QCOMPARE(item(win.get(), "heading")->property("text").toString(), placeholder);
    // QTRY_VERIFY polls because the detail items may be removed only after returning to the event
    // loop.
    QTRY_VERIFY(std::all_of(kDetailNames.begin(), kDetailNames.end(),
                            [&](const char* n) { return item(win.get(), n) == nullptr; }));
    // The properties keep their values while the details are gone, so reselecting shows them again
    // unchanged.
    QCOMPARE(read_property(win.get(), "heading").toString(), QStringLiteral("b.asc"));
    QCOMPARE(read_property(win.get(), "unknown_id_count").toInt(), 16777217);

    write_property(win.get(), "current_index", 4);
    // Index 4 recreates the details from the kept values. The index need not match a row, since no
    // entries were set.
    QCOMPARE(item(win.get(), "heading")->property("text").toString(), QStringLiteral("b.asc"));
    QCOMPARE(item(win.get(), "date_line")->property("text").toString(),
             QStringLiteral("Date: 2024-03-01T10:00:00Z"));
    QCOMPARE(item(win.get(), "stats_line")->property("text").toString(),
             QStringLiteral("4 threads"));
  }

  void a_row_click_raises_select_and_changes_nothing_by_itself() {
    WindowPtr win = results_window();
    QQuickWindow* w = shown(win.get());
    QVERIFY(w);
    quongui::set_entries(win.get(), sample_entries());
    settle(w);
    std::vector<QQuickItem*> rows = rows_of(win.get());
    QCOMPARE(rows.size(), size_t(5));

    // Without a handler, the click changes neither the index nor the highlight.
    click(w, rows[2]);  // no handler yet: nothing happens
    QCOMPARE(read_property(win.get(), "current_index").toInt(), -1);

    QList<int> selected;
    quongui::connect_select(win.get(), [&](int i) { selected << i; });
    click(w, rows[2]);
    click(w, rows[0]);
    QQuickItem* badge = named_items(rows[3], "badge").at(0);
    click(w, badge);  // the badge is part of its row
    // The badge's click reports its row, index 3.
    QCOMPARE(selected, (QList<int>{2, 0, 3}));
    // Clicks only report the index: current_index, the highlight and the heading change only when
    // the application writes current_index.
    QCOMPARE(read_property(win.get(), "current_index").toInt(), -1);
    for (QQuickItem* row : rows) QCOMPARE(row->property("color").value<QColor>().alpha(), 0);
    QCOMPARE(item(win.get(), "heading")->property("text").toString(), placeholder);

    // A later handler replaces the earlier one.
    QList<int> second;
    // A second connect_select replaces the first handler; the first list stays at three entries.
    quongui::connect_select(win.get(), [&](int i) { second << i; });
    click(w, rows[4]);
    QCOMPARE(second, QList<int>{4});
    QCOMPARE(selected.size(), 3);
  }

  void the_highlight_follows_current_index() {
    WindowPtr win = results_window();
    QQuickWindow* w = shown(win.get());
    QVERIFY(w);
    quongui::set_entries(win.get(), sample_entries());
    settle(w);
    std::vector<QQuickItem*> rows = rows_of(win.get());
    const QColor blue("#3A78D8");
    // Samples at 90% of the row's width and at y = 13, the vertical middle of a 26 px row.
    auto sample = [&](QQuickItem* row) {
      return pixel(w, row->mapToScene({row->width() * 0.9, 13}));
    };
    // Row 1 is never selected before this read, so it gives the unhighlighted background.
    const QColor background = sample(rows[1]);
    QVERIFY(background != blue);
    for (int selected : {1, 4, 0}) {
      write_property(win.get(), "current_index", selected);
      settle(w);
      for (int r = 0; r < 5; ++r) {
        const bool on = r == selected;
        // Only the selected row has the blue colour; every other row is fully transparent.
        QCOMPARE(rows[r]->property("color").value<QColor>(), on ? blue : QColor(Qt::transparent));
        if (r != 3) QCOMPARE(sample(rows[r]), on ? blue : background);  // row 3 has the badge there
      }
    }
    // Replacing the rows keeps the selection.
    quongui::set_entries(win.get(), sample_entries());
    // Setting the same entries again does not reset current_index, which was last set to 0.
    QCOMPARE(read_property(win.get(), "current_index").toInt(), 0);
  }

  void rows_are_26_px_with_bold_headers_indented_6_and_files_24() {
    WindowPtr win = results_window();
    QQuickWindow* w = shown(win.get());
    QVERIFY(w);
    quongui::set_entries(win.get(), sample_entries());
    settle(w);
    std::vector<QQuickItem*> rows = rows_of(win.get());
    QQuickItem* list = item(win.get(), "result_list");
    for (int r = 0; r < 5; ++r) {
      QQuickItem* row = rows[r];
      QCOMPARE(row->height(), 26.0);
      QCOMPARE(row->width(), 280.0);
      // Rows are stacked with no gap inside the list's content: row r starts at y = 26·r, so row 3
      // starts at 78.
      QCOMPARE(row->mapToItem(list->property("contentItem").value<QQuickItem*>(), QPointF(0, 0)),
               QPointF(0, 26.0 * r));
      QQuickItem* label = named_items(row, "row_label").at(0);
      const bool header = row->property("is_header").toBool();
      QCOMPARE(label->property("font").value<QFont>().weight(),
               header ? QFont::Bold : QFont::Normal);
      // The label's left offset within its row is 6 px for a header and 24 px for a file.
      QCOMPARE(label->mapToItem(row, QPointF(0, 0)).x(), header ? 6.0 : 24.0);
      QCOMPARE(label->height(), 26.0);
      QCOMPARE(label->property("text").toString(), sample_entries()[r].label);
    }
  }

  void only_the_newest_header_has_the_green_badge() {
    WindowPtr win = results_window();
    QQuickWindow* w = shown(win.get());
    QVERIFY(w);
    quongui::set_entries(win.get(), sample_entries());  // row 4 is newest but no header
    settle(w);
    std::vector<QQuickItem*> rows = rows_of(win.get());
    // Only row 3, the newest header, has a badge. Row 4 is flagged newest too but is no header.
    for (int r = 0; r < 5; ++r)
      QCOMPARE(named_items(rows[r], "badge").size(), size_t(r == 3 ? 1 : 0));
    QQuickItem* badge = named_items(rows[3], "badge").at(0);
    QCOMPARE(badge->size(), QSizeF(38, 16));
    const QRectF in_row = badge->mapRectToItem(rows[3], QRectF(0, 0, 38, 16));
    // The 38 × 16 badge sits 6 px from the row's right edge and is vertically centred: x = 280 − 6
    // − 38 = 236, y = (26 − 16) / 2 = 5.
    QCOMPARE(in_row, QRectF(280 - 6 - 38, 5, 38, 16));
    QCOMPARE(badge->property("radius").toReal(), 3.0);
    // The point (2, 8) lies at the badge's mid-height near its left edge, clear of the 3 px
    // rounded corners.
    QCOMPARE(pixel(w, badge->mapToScene({2, 8})), QColor("#2ECC71"));
    QQuickItem* label = named_items(rows[3], "row_label").at(0);
    // The label ends 6 px before the badge: 236 − 6 = 230.
    QCOMPARE(label->mapRectToItem(rows[3], QRectF(0, 0, label->width(), 1)).right(),
             280 - 6 - 38 - 6.0);

    // A long header keeps the badge whole and elides its own text.
    std::vector<quongui::ResultEntry> entries = sample_entries();
    entries[3].label = QString(200, QLatin1Char('W'));
    quongui::set_entries(win.get(), entries);
    settle(w);
    rows = rows_of(win.get());
    // A 200-character header label is elided, but the badge keeps its full 38 px width.
    QVERIFY(named_items(rows[3], "row_label").at(0)->property("truncated").toBool());
    QCOMPARE(named_items(rows[3], "badge").at(0)->width(), 38.0);

    // A second run moves the badge to its header.
    entries[3].is_newest = false;
    entries.push_back({"Run 3 — 12:00:00", true, true});
    quongui::set_entries(win.get(), entries);
    settle(w);
    rows = rows_of(win.get());
    QCOMPARE(rows.size(), size_t(6));
    // After the third run is appended, only its header at index 5 carries the badge.
    for (int r = 0; r < 6; ++r)
      QCOMPARE(named_items(rows[r], "badge").size(), size_t(r == 5 ? 1 : 0));
  }

  void the_unknown_id_box_stays_90_px_and_scrolls_vertically_only() {
    WindowPtr win = results_window();
    QQuickWindow* w = shown(win.get());
    QVERIFY(w);
    // Selecting a row creates the details, among them the unknown-id box.
    write_property(win.get(), "current_index", 0);
    write_property(win.get(), "unknown_ids_text", QStringLiteral("(none)"));
    settle(w);
    const int min_width = w->minimumWidth();
    QQuickItem* box = item(win.get(), "unknown_id_box");
    QQuickItem* scroll = item(win.get(), "unknown_ids_scroll");
    QQuickItem* text = item(win.get(), "unknown_ids_label");
    auto flickable = [&] { return scroll->property("contentItem").value<QQuickItem*>(); };
    // Counts as shown only if a vertical bar is visible and its size is below 1, meaning the
    // content is taller than the view.
    auto vertical_bar_shown = [&] {
      std::vector<QQuickItem*> bars;
      collect(
          scroll, [](QQuickItem* i) { return i->inherits("QQuickScrollBar"); }, bars);
      return std::any_of(bars.begin(), bars.end(), [](QQuickItem* b) {
        return b->property("orientation").toInt() == Qt::Vertical && b->isVisible() &&
               b->property("size").toReal() < 1.0;
      });
    };
    QCOMPARE(box->height(), 90.0);
    QCOMPARE(scene_rect(scroll), scene_rect(box));
    QCOMPARE(text->mapToItem(box, QPointF(0, 0)), QPointF(0, 0));
    QCOMPARE(text->property("wrapMode").toInt(), 1);  // Text.WordWrap
    QVERIFY(!vertical_bar_shown());
    // The box's top edge at mid-width shows the #CCCCCC border colour.
    QCOMPARE(pixel(w, box->mapToScene({box->width() / 2, 0})), QColor("#CCCCCC"));

    QStringList ids;
    // 400 ids, "0x100" to "0x28f", joined by commas, far taller than the 90 px box once wrapped.
    for (int i = 0; i < 400; ++i) ids << QStringLiteral("0x%1").arg(0x100 + i, 0, 16);
    write_property(win.get(), "unknown_ids_text", ids.join(QStringLiteral(", ")));
    settle(w);
    QCOMPARE(box->height(), 90.0);
    QVERIFY(text->height() > 90);
    QVERIFY(text->width() <= box->width());
    QVERIFY(vertical_bar_shown());
    // Content exactly as wide as the view, so the box never scrolls horizontally.
    QCOMPARE(flickable()->property("contentWidth").toReal(),
             scroll->property("availableWidth").toReal());
    // The long list changes neither the window's minimum width nor its size.
    QCOMPARE(w->minimumWidth(), min_width);
    QCOMPARE(w->size(), QSize(900, 520));
    // Scrolled to the end, the last id is in view.
    flickable()->setProperty("contentY", text->height() - flickable()->height());
    settle(w);
    // At the end of the scroll, the text's bottom is at the view's bottom.
    QCOMPARE(text->mapToItem(box, QPointF(0, text->height())).y(), flickable()->height());

    w->resize(900, 900);
    settle(w);
    // Extra window height does not reach the box, which stays 90 px.
    QCOMPARE(box->height(), 90.0);
  }

  void the_error_table_shows_three_cells_per_row_and_never_reorders() {
    WindowPtr win = results_window();
    QQuickWindow* w = shown(win.get());
    QVERIFY(w);
    write_property(win.get(), "current_index", 1);
    settle(w);
    QQuickItem* table = item(win.get(), "error_table_view");
    QQuickItem* header = item(win.get(), "error_table_header");
    QVERIFY(table && header);
    // The table view is at least 400 px wide and its frame at least 200 px high at the default
    // window size.
    QVERIFY(table->width() >= 400);
    QVERIFY(scene_rect(item(win.get(), "error_table")).height() >= 200);
    auto header_texts = [&] {
      std::vector<QQuickItem*> cells;
      collect(
          header, [](QQuickItem* i) { return i->inherits("QQuickText") && i->isVisible(); }, cells);
      std::sort(cells.begin(), cells.end(),
                [](QQuickItem* a, QQuickItem* b) { return scene_rect(a).x() < scene_rect(b).x(); });
      QStringList out;
      for (QQuickItem* c : cells) out << c->property("text").toString();
      return out;
    };
    const QStringList titles{"Timestamp", "Channel", "Data (binary)"};
    QTRY_COMPARE(header_texts(), titles);  // no rows yet: the titles show anyway
    QTest::qWait(200);                     // and they stay
    QCOMPARE(header_texts(), titles);
    QCOMPARE(table->property("rows").toInt(), 0);

    // The frames are given unsorted by time: 12, then 0.5, then 0.000125.
    quongui::set_error_rows(win.get(), frames({{12.0, 1, 0b00000101}, {0.5, 2, 0b11111111},
                                               {0.000125, 1, 0b00000000}}));
    QTRY_COMPARE(table->property("rows").toInt(), 3);
    QCOMPARE(table->property("columns").toInt(), 3);
    auto shown_rows = [&] {
      std::vector<QQuickItem*> cells;
      collect(
          table,
          [](QQuickItem* i) {
            return i->property("display").isValid() && i->property("row").isValid();
          },
          cells);
      std::sort(cells.begin(), cells.end(), [](QQuickItem* a, QQuickItem* b) {
        const QRectF ra = scene_rect(a), rb = scene_rect(b);
        return ra.y() != rb.y() ? ra.y() < rb.y() : ra.x() < rb.x();
      });
      QStringList out;
      for (QQuickItem* c : cells) out << c->property("display").toString();
      return out;
    };
    // Times use the same positional form as shortest_positional (12.0 becomes "12"). Data shows as
    // eight binary digits after "0b".
    const QStringList cells{"12",         "1",        "0b00000101", "0.5",       "2",
                            "0b11111111", "0.000125", "1",          "0b00000000"};
    QTRY_COMPARE(shown_rows(), cells);
    QCOMPARE(header_texts(), titles);
    // Clicking each column title leaves the rows in their given order.
    for (int c = 0; c < 3; ++c) {
      std::vector<QQuickItem*> hits;
      collect(
          header,
          [&](QQuickItem* i) {
            return i->inherits("QQuickText") && i->property("text") == titles[c];
          },
          hits);
      click(w, hits.at(0));
      settle(w);
      QCOMPARE(shown_rows(), cells);
    }

    // A click on a cell moves the table's current row and nothing outside the table.
    QPointer<QObject> old = read_property(win.get(), "error_rows").value<QObject*>();
    std::vector<QQuickItem*> hits;
    collect(
        table,
        [](QQuickItem* i) { return i->property("display").toString() == QLatin1String("0.5"); },
        hits);
    click(w, hits.at(0));
    // The clicked cell belongs to the second row, so currentRow becomes 1.
    QCOMPARE(table->property("currentRow").toInt(), 1);
    settle(w);
    QCOMPARE(shown_rows(), cells);
    QCOMPARE(read_property(win.get(), "current_index").toInt(), 1);
    // The click does not replace the table's model; it is the same object as before.
    QCOMPARE(read_property(win.get(), "error_rows").value<QObject*>(), old.data());

    // Another log's frames replace all rows at once, through the same model, reset.
    QVERIFY(old);
    // The model is a child of the window, so it is destroyed with it.
    QCOMPARE(old->parent(), win.get());
    // The old-style SIGNAL macro is used because the model is known here only as a QObject.
    QSignalSpy resets(old.data(), SIGNAL(modelReset()));
    quongui::set_error_rows(win.get(), frames({{7.25, 3, 0b00010000}}));
    // Replacing the frames resets the existing model exactly once instead of creating a new one.
    QCOMPARE(resets.size(), 1);
    QCOMPARE(read_property(win.get(), "error_rows").value<QObject*>(), old.data());
    QTRY_COMPARE(shown_rows(), (QStringList{"7.25", "3", "0b00010000"}));
    // An empty frame list leaves zero rows, and the column titles stay.
    quongui::set_error_rows(win.get(), frames({}));
    QTRY_COMPARE(table->property("rows").toInt(), 0);
    QCOMPARE(header_texts(), titles);
  }

  void every_selection_starts_the_error_table_at_its_first_row() {
    WindowPtr win = results_window();
    QQuickWindow* w = shown(win.get());
    QVERIFY(w);
    write_property(win.get(), "current_index", 1);
    settle(w);
    QQuickItem* table = item(win.get(), "error_table_view");
    QVERIFY(table);
    // Waits until the content is taller than the view, then scrolls to the last page. A failed
    // QVERIFY here returns from the lambda only.
    const auto scroll_to_end = [&] {
      QTRY_VERIFY(table->property("contentHeight").toReal() > table->height());
      table->setProperty("contentY", table->property("contentHeight").toReal() - table->height());
      settle(w);
      QVERIFY(table->property("contentY").toReal() > 0);
    };
    // Times 0 to 199: far more rows than fit, so the table scrolls.
    quongui::set_error_rows(win.get(), numbered_frames(200, 0));
    QTRY_COMPARE(top_time_cell(table), QStringLiteral("0"));
    scroll_to_end();
    // After scrolling to the end, the top row's time is above 100.
    QVERIFY(top_time_cell(table).toInt() > 100);

    // Another log as long, a shorter one that still scrolls, and the first log again: each
    // shows its first row, whichever row count it replaces.
    struct Next {
      int count;
      double start;
    };
    // Each step starts scrolled to the end of the previous list, then loads 200 rows from 1000, 60
    // rows from 5000, and the first 200 rows again.
    for (const Next next : {Next{200, 1000}, Next{60, 5000}, Next{200, 0}}) {
      // The expected top cell is the start time, formatted like the table does, for example
      // "1000".
      const QString first = QString::number(next.start);
      scroll_to_end();
      quongui::set_error_rows(win.get(), numbered_frames(next.count, next.start));
      QTRY_COMPARE(table->property("rows").toInt(), next.count);
      settle(w);
      QTRY_COMPARE(top_time_cell(table), first);
      // contentY equal to originY means the view is at its very top.
      QCOMPARE(table->property("contentY").toReal(), table->property("originY").toReal());
    }
  }

  void the_selected_row_is_scrolled_into_view() {
    WindowPtr win = results_window();
    QQuickWindow* w = shown(win.get());
    QVERIFY(w);
    QQuickItem* list = item(win.get(), "result_list");
    // True only when a visible delegate with that index lies entirely inside the list's scene box.
    const auto in_view = [&](int index) {
      for (QQuickItem* row : rows_of(win.get())) {
        if (row->property("index").toInt() != index || !row->isVisible()) continue;
        return scene_rect(list).contains(scene_rect(row));
      }
      return false;  // no delegate for it: far outside the view
    };
    // As a finished run presents itself: the rows first, then its first file selected.
    std::vector<quongui::ResultEntry> entries = seven_runs();
    // 21 rows × 26 px = 546 px, more than the list shows, so it has to scroll.
    QVERIFY(26.0 * entries.size() > list->height());
    quongui::set_entries(win.get(), entries);
    // Index 19 is a7.asc, the first file of run 7, whose header is at 18.
    write_property(win.get(), "current_index", 19);
    settle(w);
    QVERIFY(in_view(19));
    QVERIFY(in_view(18));  // its header with the badge, just above it

    // Scrolled back to the top by the user, the next run's first file comes into view again.
    list->setProperty("contentY", list->property("originY"));
    settle(w);
    QVERIFY(!in_view(19));
    // Run 7's header loses the badge. Run 8's header (index 21) takes it, with a8.asc at 22.
    entries[18].is_newest = false;
    entries.push_back({QStringLiteral("Run 8 — 10:00:08"), true, true});
    entries.push_back({QStringLiteral("a8.asc"), false, false});
    quongui::set_entries(win.get(), entries);
    write_property(win.get(), "current_index", 22);
    settle(w);
    QVERIFY(in_view(22));
    QVERIFY(in_view(21));

    // Selecting a row above the view brings it back; rows already in view stay where they are.
    write_property(win.get(), "current_index", 1);
    settle(w);
    QVERIFY(in_view(1));
    // Index 2 is already in view after selecting 1, so the list must not move.
    const qreal y = list->property("contentY").toReal();
    write_property(win.get(), "current_index", 2);
    settle(w);
    QCOMPARE(list->property("contentY").toReal(), y);
  }

  void the_left_pane_stays_280_px_and_the_window_minimum_follows_the_content() {
    WindowPtr win = results_window();
    QQuickWindow* w = shown(win.get());
    QVERIFY(w);
    QQuickItem* left = item(win.get(), "left_pane");
    QQuickItem* right = item(win.get(), "right_pane");
    for (QSize size : {QSize(900, 520), QSize(1300, 700), QSize(720, 400)}) {
      w->resize(size);
      settle(w);
      // The left pane is 280 px wide with an 8 px margin. The right pane starts at 8 + 280 + 8 =
      // 296 and is w − 304 wide, for example 596 at 900 px.
      QCOMPARE(scene_rect(left), QRectF(8, 8, 280, size.height() - 16));
      QCOMPARE(scene_rect(right), QRectF(296, 8, size.width() - 304, size.height() - 16));
      // Both vertical edges of the left pane, x = 8 and x = 287, show the #CCCCCC border.
      QCOMPARE(pixel(w, {8, size.height() / 2.0}), QColor("#CCCCCC"));
      QCOMPARE(pixel(w, {8 + 279, size.height() / 2.0}), QColor("#CCCCCC"));
    }
    write_property(win.get(), "current_index", 0);
    settle(w);
    // With the details shown, the minimum width comes to 704 px; the minimum height leaves room
    // for the 200 px table frame and margins.
    QCOMPARE(w->minimumWidth(), 704);
    QVERIFY(w->minimumHeight() >= 16 + 200);
    // A long detail line is never cut: it raises the minimum width instead.
    write_property(win.get(), "runtime_stats", QString(200, QLatin1Char('m')));
    settle(w);
    QVERIFY(w->minimumWidth() > 704);
    QCOMPARE(item(win.get(), "stats_line")->property("truncated").toBool(), false);
    write_property(win.get(), "runtime_stats", QString());
    write_property(win.get(), "heading", QString(300, QLatin1Char('h')) + QStringLiteral(".asc"));
    settle(w);
    QVERIFY(w->minimumWidth() > 704);
    // The long heading gets at least its implicit width, so it is never cut.
    QVERIFY(item(win.get(), "heading")->width() >= item(win.get(), "heading")->implicitWidth());
  }

  void set_entries_replaces_the_model_and_releases_the_old_one() {
    WindowPtr win = results_window();
    QVERIFY(win);
    quongui::set_entries(win.get(), sample_entries());
    // The entries model is read back through the window's property. The QPointer tracks whether it
    // is deleted.
    QPointer<QObject> first = read_property(win.get(), "entries").value<QObject*>();
    QVERIFY(first);
    QCOMPARE(first->parent(), win.get());
    auto* model = qobject_cast<QAbstractItemModel*>(first.data());
    QVERIFY(model);
    QCOMPARE(model->rowCount(), 5);
    quongui::set_entries(win.get(), {});
    QCOMPARE(item(win.get(), "result_list")->property("count").toInt(), 0);
    // The old model may be deleted only after returning to the event loop, so this polls until the
    // pointer becomes null.
    QTRY_VERIFY(first.isNull());
  }

  void an_undeclared_name_aborts_with_a_message_data() {
    // Each row names a misspelled name and the message expected on stderr. The callback row's
    // message shows its name with "()".
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("message");
    QTest::newRow("property") << "property"
                              << "no declared property 'bussy'";
    QTest::newRow("callback") << "callback"
                              << "no declared callback 'browse_dcb()'";
  }
  // Runs this same executable as a child with QUON_WINDOWS_TEST_TYPO set. The child must abort,
  // not exit, and its stderr must contain the message.
  void an_undeclared_name_aborts_with_a_message() {
    QFETCH(QString, mode);
    QFETCH(QString, message);
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUON_WINDOWS_TEST_TYPO"), mode);
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(20000));
    // An abort ends the child with a crash exit. A return 0 from the child's branch of main would
    // fail here.
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QVERIFY2(child.readAllStandardError().contains(message.toUtf8()), qPrintable(message));
  }
};

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The child of an_undeclared_name_aborts_with_a_message: makes one typo and must abort.
  const QByteArray typo = qgetenv("QUON_WINDOWS_TEST_TYPO");
  if (!typo.isEmpty()) {
    const rlimit no_core{0, 0};  // the abort is expected: leave no core file behind
    setrlimit(RLIMIT_CORE, &no_core);
    QQmlEngine engine;
    QObject* window = quongui::create_main_window(engine);
    // "bussy" is not a declared property of the main window.
    if (typo == "property") write_property(window, "bussy", true);
    if (typo == "callback") quongui::connect_callback(window, "browse_dcb", [] {});
    // Reached only if neither bad name aborted; the parent then sees a normal exit and fails.
    return 0;
  }
  WindowsTest test;
  // Runs every private slot of WindowsTest, with any "_data" slot feeding its test, and returns
  // the failure count.
  return QTest::qExec(&test, argc, argv);
}

#include "windows_test.moc"
