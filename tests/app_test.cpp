// The app's handlers, posting and run store against the real windows on the offscreen platform.
#include <QAbstractItemModel>
#include <QApplication>
#include <QCoreApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QtQml/QQmlExtensionPlugin>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "quongui/src/app.hpp"
#include "quongui/src/error_table.hpp"
#include "quongui/src/posting.hpp"
#include "quongui/src/run_store.hpp"
#include "quongui/src/windows.hpp"

// Links the statically built QML plugin into the test binary so the engine can resolve the
// qrc:/Quon window files.
Q_IMPORT_QML_PLUGIN(QuonPlugin)

namespace {
// Every allocation on a thread fails while this is set there: memory has run out for it.
thread_local bool fail_allocations = false;
}  // namespace

// Out of line, so that GCC does not see free() meet a pointer from new.
[[gnu::noinline]] void* operator new(std::size_t size) {
  // Thread-local, so only the thread that sets the flag sees failures; the UI thread keeps
  // allocating normally meanwhile.
  if (fail_allocations) throw std::bad_alloc();
  // malloc(0) may return null, so at least one byte is requested to keep a zero-size new from
  // throwing.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both delete forms release with free, matching the malloc in the replaced operator new.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
using quongui::read_property;
using quongui::write_property;

// Points at the stack engine in main(); reset_store copies it into the run store before each test.
QQmlEngine* engine = nullptr;  // one for the whole test program, made in main()

// Spins the event loop until `done` holds; false after the timeout.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 20000) {
  // qWaitFor keeps processing events while it waits, so operations posted from workers run during
  // the wait.
  return QTest::qWaitFor(done, timeout_ms);
}

// Lets every operation already posted run.
void drain_events() {
  // Three passes let events queued by the first pass run too, such as the deleteLater of a
  // replaced entries model.
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

QString text_of(QObject* window, const char* name) {
  return read_property(window, name).toString();
}

QAbstractItemModel* model_of(QObject* window, const char* name) {
  return qobject_cast<QAbstractItemModel*>(read_property(window, name).value<QObject*>());
}

// The results list as "H*label" (newest header), "H label" (header) and "  label" (file).
std::vector<std::string> entry_rows(QObject* results_window) {
  std::vector<std::string> out;
  QAbstractItemModel* model = model_of(results_window, "entries");
  if (model == nullptr) return out;
  const auto roles = model->roleNames();
  // Roles are looked up by the names QML uses, not by number, so the test follows set_entries'
  // role table.
  const int label = roles.key("label");
  const int is_header = roles.key("is_header");
  const int is_newest = roles.key("is_newest");
  for (int r = 0; r < model->rowCount(); ++r) {
    const QModelIndex i = model->index(r, 0);
    // "!!" marks a file row flagged newest; build_rows never produces one, so it can only show up
    // as a mismatch in the expected vectors.
    std::string prefix = model->data(i, is_header).toBool()
                             ? (model->data(i, is_newest).toBool() ? "H*" : "H ")
                             : (model->data(i, is_newest).toBool() ? "!!" : "  ");
    out.push_back(prefix + model->data(i, label).toString().toStdString());
  }
  return out;
}

std::vector<std::vector<std::string>> error_table(QObject* results_window) {
  std::vector<std::vector<std::string>> out;
  QAbstractItemModel* model = model_of(results_window, "error_rows");
  if (model == nullptr) return out;
  for (int r = 0; r < model->rowCount(); ++r) {
    std::vector<std::string> row;
    for (int c = 0; c < model->columnCount(); ++c) {
      // Each cell's display role as text, giving the same strings the table shows.
      row.push_back(model->data(model->index(r, c)).toString().toStdString());
    }
    out.push_back(row);
  }
  return out;
}

// The first visible button under `item` whose text is `text`.
QQuickItem* find_button(QQuickItem* item, const QString& text) {
  if (item == nullptr) return nullptr;
  // A match needs a visible item with that text and a clicked() signal. The search is depth-first,
  // so the first match in child order wins.
  if (item->isVisible() && item->property("text").toString() == text &&
      item->metaObject()->indexOfSignal("clicked()") >= 0) {
    return item;
  }
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = find_button(child, text)) return found;
  }
  return nullptr;
}

void click(QObject* window, const QString& button_text) {
  auto* quick = qobject_cast<QQuickWindow*>(window);
  ASSERT_NE(quick, nullptr);
  QQuickItem* button = find_button(quick->contentItem(), button_text);
  ASSERT_NE(button, nullptr) << button_text.toStdString();
  // mouseClick takes window coordinates, so the button's centre is mapped from item space to the
  // scene.
  const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
  QTest::mouseClick(quick, Qt::LeftButton, {}, centre.toPoint());
}

// Canned answers for the three dialogs, and what they were asked.
struct FakeDialogs {
  std::optional<fs::path> file;
  std::optional<std::vector<fs::path>> files;
  std::optional<fs::path> folder;
  std::vector<std::string> opened;        // "title|filter"
  std::function<void()> while_open;       // runs while a dialog is "open"
};

quongui::FileDialogs fake_dialogs(const std::shared_ptr<FakeDialogs>& fake) {
  quongui::FileDialogs d;
  // Each fake records "title|filter", runs while_open in place of the dialog's nested loop, then
  // returns the canned answer. nullopt is read as a cancel. The FakeDialogs is shared, so a test
  // can change answers between raises.
  d.pick_file = [fake](const QString& title, const QString& filter) {
    fake->opened.push_back((title + "|" + filter).toStdString());
    if (fake->while_open) fake->while_open();
    return fake->file;
  };
  d.pick_files = [fake](const QString& title, const QString& filter) {
    fake->opened.push_back((title + "|" + filter).toStdString());
    if (fake->while_open) fake->while_open();
    return fake->files;
  };
  d.pick_folder = [fake](const QString& title) {
    fake->opened.push_back(title.toStdString() + "|");
    if (fake->while_open) fake->while_open();
    return fake->folder;
  };
  return d;
}

// The jobs a fake worker was given; `script` runs on the worker thread with each job.
struct FakeWorker {
  std::mutex mutex;
  std::vector<libquon::DecodeJob> jobs;
  std::function<void(libquon::DecodeJob&)> script;
};

// The main window with the handlers installed, fake dialogs and, unless the test uses the real
// engine, a fake worker. The run store starts empty for every test.
class app : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_store();
    main_window.reset(quongui::create_main_window(*engine));
    ASSERT_NE(main_window, nullptr);
    install(false);
  }
  void TearDown() override {
    drain_events();
    reset_store();
  }

  void install(bool real_engine) {
    quongui::RunWorker run = libquon::decode_worker;
    if (!real_engine) {
      // Holds the mutex for the whole script, so job_count() blocks while a script is still
      // running. The job is stored only after the script returns.
      run = [worker = worker](libquon::DecodeJob job) {
        std::lock_guard lock(worker->mutex);
        if (worker->script) worker->script(job);
        worker->jobs.push_back(std::move(job));
      };
    }
    // The handlers keep the same InputSelection the test writes to, so edits through *selection
    // are what decode reads.
    quongui::install_handlers(main_window.get(), selection, fake_dialogs(fake), run);
  }

  // The store is process-wide. Its window is dropped first while the engine still lives, and the
  // counter is zeroed so each test's labels start at "Run 1".
  static void reset_store() {
    quongui::ResultsStore& store = quongui::results();
    store.window.reset();
    store.runs.clear();
    store.run_counter = 0;
    store.engine = engine;
  }

  void raise(const char* callback) {
    // invokeMethod on a QML signal's name emits it as the window would, and fails if the window
    // declares no such callback.
    ASSERT_TRUE(QMetaObject::invokeMethod(main_window.get(), callback));
  }

  size_t job_count() {
    std::lock_guard lock(worker->mutex);
    return worker->jobs.size();
  }

  QObject* main() { return main_window.get(); }

  std::unique_ptr<QObject> main_window;
  std::shared_ptr<quongui::InputSelection> selection = std::make_shared<quongui::InputSelection>();
  std::shared_ptr<FakeDialogs> fake = std::make_shared<FakeDialogs>();
  std::shared_ptr<FakeWorker> worker = std::make_shared<FakeWorker>();
};

TEST_F(app, browse_dbc_shows_the_pick_and_a_cancel_keeps_it) {
  fake->file = "/data/cars/pt.dbc";
  raise("browse_dbc");
  EXPECT_EQ(fake->opened, std::vector<std::string>{"Select DBC|DBC files (*.dbc)"});
  EXPECT_EQ(selection->dbc_path, fs::path("/data/cars/pt.dbc"));
  EXPECT_EQ(text_of(main(), "dbc_path_text"), "/data/cars/pt.dbc");

  // nullopt stands for a cancelled dialog; the earlier pick must survive it.
  fake->file.reset();
  raise("browse_dbc");
  EXPECT_EQ(selection->dbc_path, fs::path("/data/cars/pt.dbc"));
  EXPECT_EQ(text_of(main(), "dbc_path_text"), "/data/cars/pt.dbc");
}

TEST_F(app, browse_asc_shows_one_path_or_a_count_and_an_empty_pick_clears) {
  fake->files = std::vector<fs::path>{"/logs/run 1.asc"};
  raise("browse_asc");
  EXPECT_EQ(fake->opened, std::vector<std::string>{"Select ASC file(s)|ASC files (*.asc)"});
  EXPECT_EQ(text_of(main(), "asc_files_text"), "/logs/run 1.asc");
  EXPECT_TRUE(read_property(main(), "asc_selected").toBool());

  fake->files = std::vector<fs::path>{"/l/c.asc", "/l/a.asc", "/l/b.asc"};
  raise("browse_asc");
  EXPECT_EQ(text_of(main(), "asc_files_text"), "3 file(s) selected");
  EXPECT_EQ(selection->asc_paths, (std::vector<fs::path>{"/l/c.asc", "/l/a.asc", "/l/b.asc"}));

  fake->files.reset();  // cancel
  raise("browse_asc");
  EXPECT_EQ(text_of(main(), "asc_files_text"), "3 file(s) selected");
  EXPECT_EQ(selection->asc_paths.size(), 3u);
  EXPECT_TRUE(read_property(main(), "asc_selected").toBool());

  // An empty list, unlike nullopt, is a real pick of nothing and clears the selection.
  fake->files = std::vector<fs::path>{};
  raise("browse_asc");
  EXPECT_EQ(text_of(main(), "asc_files_text"), "");
  EXPECT_FALSE(read_property(main(), "asc_selected").toBool());
  EXPECT_TRUE(selection->asc_paths.empty());
}

TEST_F(app, browse_output_dir_shows_the_folder_and_a_cancel_keeps_it) {
  fake->folder = "/out";
  raise("browse_output_dir");
  // The folder fake records no filter, so the entry ends in a bare "|".
  EXPECT_EQ(fake->opened, std::vector<std::string>{"Select output directory|"});
  EXPECT_EQ(text_of(main(), "output_dir_text"), "/out");
  fake->folder.reset();
  raise("browse_output_dir");
  EXPECT_EQ(selection->output_dir, fs::path("/out"));
  EXPECT_EQ(text_of(main(), "output_dir_text"), "/out");
}

TEST_F(app, a_path_that_is_not_utf8_is_kept_and_shown_with_replacement_characters) {
  // The native bytes must reach the selection unchanged; only the shown text converts them, with a
  // replacement character where the bytes are not valid UTF-8.
  const fs::path odd(std::string("/d/r\xE9sum\xC3\xA9\xF0\x9F.dbc"));
  fake->file = odd;
  fake->folder = odd.parent_path();
  raise("browse_dbc");
  EXPECT_EQ(selection->dbc_path->native(), odd.native());
  EXPECT_EQ(text_of(main(), "dbc_path_text"), QString::fromUtf8("/d/r\uFFFDsum\u00E9\uFFFD.dbc"));
}

TEST_F(app, decode_with_an_incomplete_selection_does_nothing) {
  // A preset status shows whether decode wrote anything at all.
  write_property(main(), "status_text", QStringLiteral("Done."));
  const std::vector<std::function<void(quongui::InputSelection&)>> gaps = {
      [](quongui::InputSelection& s) { s.dbc_path.reset(); },
      [](quongui::InputSelection& s) { s.asc_paths.clear(); },
      [](quongui::InputSelection& s) { s.output_dir.reset(); },
  };
  for (size_t i = 0; i < gaps.size(); ++i) {
    SCOPED_TRACE(i);
    *selection = {"/a.dbc", {"/a.asc"}, "/out"};
    gaps[i](*selection);
    raise("decode");
    // Gives any report a worker might have posted a chance to run before checking.
    drain_events();
    EXPECT_FALSE(read_property(main(), "busy").toBool());
    EXPECT_EQ(text_of(main(), "status_text"), "Done.");
  }
  EXPECT_EQ(job_count(), 0u);
}

TEST_F(app, decode_hands_copies_to_the_worker_and_its_reports_reach_the_status_line) {
  *selection = {"/a.dbc", {"/l/2.asc", "/l/1.asc", "/l/3.asc"}, "/out"};
  std::atomic<bool> release{false};
  // Posts one progress report, then spins until the test releases it, so the test can watch the
  // busy state mid-run before the failure outcome arrives.
  worker->script = [&release](libquon::DecodeJob& job) {
    job.post(libquon::Progress{1, 3});
    while (!release) std::this_thread::yield();
    job.post(libquon::RunOutcome(std::unexpected(std::string("Multiplex not implemented"))));
  };
  raise("decode");
  // Set before the worker can report anything.
  EXPECT_TRUE(read_property(main(), "busy").toBool());
  EXPECT_EQ(text_of(main(), "status_text"), "Decoding... 0/3");

  // The progress report reaches the status line only after it runs on the UI thread inside this
  // wait.
  EXPECT_TRUE(wait_until([&] { return text_of(main(), "status_text") == "Decoding... 1/3"; }));
  EXPECT_TRUE(read_property(main(), "busy").toBool());
  release = true;
  EXPECT_TRUE(wait_until([&] { return !read_property(main(), "busy").toBool(); }));
  EXPECT_EQ(text_of(main(), "status_text"), "Error: Multiplex not implemented");
  // A failed outcome neither marks results available nor creates the results window.
  EXPECT_FALSE(read_property(main(), "results_available").toBool());
  EXPECT_EQ(quongui::results().window, nullptr);

  ASSERT_EQ(job_count(), 1u);
  const libquon::DecodeJob& job = worker->jobs[0];
  EXPECT_EQ(job.dbc_path, "/a.dbc");
  EXPECT_EQ(job.asc_paths, selection->asc_paths);
  EXPECT_EQ(job.output_dir, "/out");
  // file_count comes from the three picked logs, the total shown in "Decoding... 0/3".
  EXPECT_EQ(job.file_count, 3u);
  // The selection stays for the next run.
  EXPECT_EQ(selection->asc_paths.size(), 3u);
}

// Stands in for a thread that cannot be started: std::thread copies its function first, and
// this copy fails the way thread creation does.
struct UnstartableWorker {
  UnstartableWorker() = default;
  // Moving succeeds, so the worker can be put into a RunWorker; any copy then throws the error
  // std::thread uses when no thread can be created.
  UnstartableWorker(UnstartableWorker&&) noexcept = default;
  UnstartableWorker(const UnstartableWorker&) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  void operator()(libquon::DecodeJob) const {}
};

TEST_F(app, a_worker_thread_that_cannot_start_ends_the_run_as_a_failed_run) {
  *selection = {"/a.dbc", {"/l/1.asc"}, "/out"};
  // decode is called directly rather than raised, and the checks below run without draining
  // events, so the failure is shown before decode returns.
  quongui::decode(*selection, quongui::weak_handle(main()),
                  quongui::RunWorker(UnstartableWorker{}));
  EXPECT_FALSE(read_property(main(), "busy").toBool());
  EXPECT_TRUE(text_of(main(), "status_text").startsWith("Error: "))
      << text_of(main(), "status_text").toStdString();
  // The message after "Error: " must not be empty.
  EXPECT_GT(text_of(main(), "status_text").size(), QStringLiteral("Error: ").size());
  EXPECT_EQ(quongui::results().window, nullptr);
}

TEST_F(app, a_run_whose_outcome_cannot_be_posted_still_ends_with_a_fixed_failure) {
  *selection = {"/a.dbc", {"/l/1.asc"}, "/out"};
  worker->script = [](libquon::DecodeJob& job) {
    // The report is built while allocation still works; only handing it over runs out of memory.
    libquon::Report report = libquon::RunOutcome(std::vector<libquon::FileResult>(1));
    fail_allocations = true;
    try {
      job.post(std::move(report));
    } catch (...) {
      // Dropped, as decode_worker drops a report it cannot hand over.
    }
    // Cleared before the script returns, because the fake worker's push_back on this same thread
    // must allocate.
    fail_allocations = false;
  };
  raise("decode");
  EXPECT_TRUE(read_property(main(), "busy").toBool());
  ASSERT_TRUE(wait_until([&] { return !read_property(main(), "busy").toBool(); }));
  // The prepared fallback supplies this fixed text even though the real outcome was never posted.
  EXPECT_EQ(text_of(main(), "status_text"),
            "Error: The run ended, but there was not enough memory to show its report; any logs "
            "it finished are in the output folder");
  EXPECT_EQ(quongui::results().window, nullptr);

  // The next run's outcome arrives as usual, and the fixed failure is not shown again.
  worker->script = [](libquon::DecodeJob& job) {
    // A second run must show its own outcome: the first run's fallback ran once and does not
    // appear again.
    job.post(libquon::RunOutcome(std::unexpected(std::string("Failed to parse DBC: line 3"))));
  };
  raise("decode");
  ASSERT_TRUE(wait_until([&] { return !read_property(main(), "busy").toBool(); }));
  drain_events();
  EXPECT_EQ(text_of(main(), "status_text"), "Error: Failed to parse DBC: line 3");
}

// Not a fixture test: no window or store is involved, only the posting layer kept alive by
// main()'s PostingScope.
TEST(posting, a_fallback_needs_no_memory_runs_once_on_the_ui_thread_and_never_once_cancelled) {
  QThread* ui = QThread::currentThread();
  int runs = 0;
  bool on_ui_thread = false;
  auto fallback = quongui::prepare_fallback([&] {
    ++runs;
    on_ui_thread = QThread::currentThread() == ui;
  });
  ASSERT_TRUE(fallback) << fallback.error();
  std::thread([&] {
    // Every allocation on the posting thread fails, so the two posts succeed only if they allocate
    // nothing.
    fail_allocations = true;
    quongui::post_fallback(**fallback);
    quongui::post_fallback(**fallback);
    fail_allocations = false;
  }).join();
  EXPECT_TRUE(wait_until([&] { return runs > 0; }));
  // After the first run, the drain gives a duplicate run a chance to appear; the count must still
  // be 1.
  drain_events();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(on_ui_thread);

  auto cancelled = quongui::prepare_fallback([&] { ++runs; });
  ASSERT_TRUE(cancelled) << cancelled.error();
  quongui::cancel_fallback(**cancelled);
  std::thread([&] { quongui::post_fallback(**cancelled); }).join();
  // A 50 ms pause gives a cancelled post time to arrive if it was going to.
  QTest::qWait(50);
  drain_events();
  EXPECT_EQ(runs, 1);
}

TEST_F(app, a_report_posted_while_a_dialog_is_open_runs_after_it_closes) {
  std::vector<std::string> order;
  fake->file = "/x.dbc";
  // Stands in for a blocking dialog: two reports are posted from another thread while the dialog
  // is open.
  fake->while_open = [&] {
    std::thread([&] {
      quongui::post_to_ui([&] { order.push_back("report 1"); });
      quongui::post_to_ui([&] { order.push_back("report 2"); });
    }).join();
    // What a dialog's own event loop does while it is open.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    order.push_back("dialog closed");
  };
  raise("browse_dbc");
  order.push_back("handler returned");
  drain_events();
  // A post made after the handler has returned runs in turn after the held reports.
  quongui::post_to_ui([&] { order.push_back("report 3"); });
  drain_events();
  // The held reports run only after both the dialog and its handler have finished, in the order
  // they were posted.
  EXPECT_EQ(order, (std::vector<std::string>{"dialog closed", "handler returned", "report 1",
                                             "report 2", "report 3"}));
}

TEST_F(app, the_native_dialogs_hold_reports_back_until_they_close) {
  // Uses the real dialogs and an empty worker; only browse_dbc is raised, so no run starts.
  quongui::install_handlers(main(), selection, quongui::native_file_dialogs(), {});
  const fs::path dbc = fs::path(QUON_TEST_DATA) / "app_small.dbc";
  std::vector<std::string> order;
  QString title;
  QStringList filters;
  int ticks = 0;
  QTimer poll;
  // Runs inside the dialog's own event loop: posts a report, lets it spin, then answers.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    QFileDialog* dialog = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* d = qobject_cast<QFileDialog*>(w); d != nullptr && d->isVisible()) dialog = d;
    }
    if (dialog == nullptr) return;
    // The first tick records what the dialog shows and posts a report. Later ticks let the nested
    // loop spin with the report pending until the fifth tick answers.
    if (ticks++ == 0) {
      title = dialog->windowTitle();
      filters = dialog->nameFilters();
      std::thread([&] { quongui::post_to_ui([&] { order.push_back("report"); }); }).join();
      return;
    }
    if (ticks < 5) return;
    order.push_back("dialog closed");
    // Typed into the name field: selectFile() waits for the folder listing, which runs elsewhere.
    auto* name_field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (name_field == nullptr) {
      ADD_FAILURE() << "no file name field in the dialog";
      dialog->reject();
      return;
    }
    // The full path goes into the file name field, which the dialog reads as the selection when
    // accepted.
    name_field->setText(QString::fromStdString(dbc.string()));
    static_cast<QDialog*>(dialog)->accept();  // QFileDialog hides it; it checks the selection
  });
  poll.start(10);
  raise("browse_dbc");
  order.push_back("handler returned");
  poll.stop();
  drain_events();
  EXPECT_EQ(title, "Select DBC");
  EXPECT_EQ(filters, QStringList{"DBC files (*.dbc)"});
  EXPECT_EQ(selection->dbc_path, dbc);
  EXPECT_EQ(text_of(main(), "dbc_path_text").toStdString(), dbc.string());
  EXPECT_EQ(order, (std::vector<std::string>{"dialog closed", "handler returned", "report"}));
}

// A thousand posts from one thread must keep their order and all run on the UI thread.
TEST(posting, runs_operations_from_a_worker_in_order_on_the_ui_thread) {
  std::vector<int> seen;
  bool all_on_ui_thread = true;
  QThread* ui = QThread::currentThread();
  std::thread worker([&] {
    for (int i = 0; i < 1000; ++i) {
      quongui::post_to_ui([&, i] {
        seen.push_back(i);
        all_on_ui_thread = all_on_ui_thread && QThread::currentThread() == ui;
      });
    }
  });
  worker.join();
  EXPECT_TRUE(wait_until([&] { return seen.size() == 1000; }));
  EXPECT_TRUE(all_on_ui_thread);
  for (int i = 0; i < static_cast<int>(seen.size()); ++i) ASSERT_EQ(seen[i], i);
}

TEST(window_handle, resolves_only_on_its_own_thread_and_while_the_window_lives) {
  auto window = std::make_unique<QObject>();
  const quongui::WindowHandle handle = quongui::weak_handle(window.get());
  EXPECT_EQ(quongui::resolve(handle), window.get());
  QObject* on_worker = window.get();
  // On another thread the handle resolves to null even though the window is still alive.
  std::thread([&] { on_worker = quongui::resolve(handle); }).join();
  EXPECT_EQ(on_worker, nullptr);
  window.reset();
  EXPECT_EQ(quongui::resolve(handle), nullptr);
  // A default handle, with no window and no owner, also resolves to null.
  EXPECT_EQ(quongui::resolve(quongui::WindowHandle{}), nullptr);
}

// error_frame_count follows the number of frames, and the frames sit behind a shared pointer to a
// const list, the form the results table reads without copying.
libquon::FileResult result(std::string name, std::vector<libquon::ErrorFrame> errors = {}) {
  libquon::FileResult f;
  f.file_name = name;
  f.date = "2024-06-12T15:14:15Z";
  f.unknown_ids_text = "(none)";
  f.runtime_stats = "threads: 2 \u00B7 page size: 4096 \u00B7 pages/chunk: 1 \u00B7 chunk size: 4096";
  f.error_frame_count = static_cast<uint32_t>(errors.size());
  f.error_frames = std::make_shared<const std::vector<libquon::ErrorFrame>>(std::move(errors));
  return f;
}

TEST_F(app, successful_runs_fill_the_results_window_and_a_failed_run_leaves_it_alone) {
  const quongui::WindowHandle handle = quongui::weak_handle(main());
  // Calls finish_run directly, as the posted final report would, with three successful files.
  quongui::finish_run(handle, std::vector{result("a.asc", {{12.0, 1, 22}}), result("b.asc"),
                                          result("c.asc")});
  EXPECT_EQ(text_of(main(), "status_text"), "Done.");
  EXPECT_TRUE(read_property(main(), "results_available").toBool());
  QObject* results = quongui::results().window.get();
  ASSERT_NE(results, nullptr);
  EXPECT_TRUE(qobject_cast<QQuickWindow*>(results)->isVisible());
  const std::string run1 = quongui::results().runs[0].label;
  EXPECT_TRUE(run1.starts_with("Run 1 \u2014 "));
  EXPECT_EQ(entry_rows(results),
            (std::vector<std::string>{"H*" + run1, "  a.asc", "  b.asc", "  c.asc"}));
  // Row 1 is the first file after the only header, the default row.
  EXPECT_EQ(read_property(results, "current_index").toInt(), 1);
  EXPECT_EQ(text_of(results, "heading"), "a.asc");
  EXPECT_EQ(text_of(results, "date_text"), "2024-06-12T15:14:15Z");
  EXPECT_EQ(read_property(results, "error_frame_count").toInt(), 1);
  // The frame {12.0, 1, 22} is shown as "12", "1" and 22 as eight binary digits.
  EXPECT_EQ(error_table(results),
            (std::vector<std::vector<std::string>>{{"12", "1", "0b00010110"}}));

  // A failed run touches only the main window.
  quongui::finish_run(handle, std::unexpected(std::string("Failed to parse DBC: line 3")));
  EXPECT_EQ(text_of(main(), "status_text"), "Error: Failed to parse DBC: line 3");
  EXPECT_EQ(entry_rows(results).size(), 4u);
  EXPECT_EQ(read_property(results, "current_index").toInt(), 1);

  // A closed window is only hidden; the next success must show the same object again.
  qobject_cast<QQuickWindow*>(results)->close();
  quongui::finish_run(handle, std::vector{result("d.asc"), result("e.asc")});
  EXPECT_EQ(quongui::results().window.get(), results);  // created once
  EXPECT_TRUE(qobject_cast<QQuickWindow*>(results)->isVisible());
  const std::string run2 = quongui::results().runs[1].label;
  EXPECT_TRUE(run2.starts_with("Run 2 \u2014 "));
  EXPECT_EQ(entry_rows(results), (std::vector<std::string>{"H " + run1, "  a.asc", "  b.asc",
                                                           "  c.asc", "H*" + run2, "  d.asc",
                                                           "  e.asc"}));
  // Rows are H,f,f,f,H,f,f; the newest header is row 4, so the default is row 5, d.asc.
  EXPECT_EQ(read_property(results, "current_index").toInt(), 5);
  EXPECT_EQ(text_of(results, "heading"), "d.asc");
  EXPECT_TRUE(error_table(results).empty());
}

TEST_F(app, select_changes_nothing_on_headers_or_past_the_end_and_minus_one_only_unselects) {
  quongui::finish_run(quongui::weak_handle(main()),
                      std::vector{result("a.asc", {{0.5, 2, 1}}), result("b.asc")});
  QObject* results = quongui::results().window.get();
  ASSERT_NE(results, nullptr);
  // Raises the results window's select(int) exactly as its QML list would.
  const auto select = [&](int row) {
    ASSERT_TRUE(QMetaObject::invokeMethod(results, "select", Q_ARG(int, row)));
  };
  select(2);
  EXPECT_EQ(read_property(results, "current_index").toInt(), 2);
  EXPECT_EQ(text_of(results, "heading"), "b.asc");
  // Row 0 is the header and 3 is one past the last row (rows run 0 to 2); neither may change the
  // selection.
  for (int row : {0, 3, 99}) {
    SCOPED_TRACE(row);
    select(row);
    EXPECT_EQ(read_property(results, "current_index").toInt(), 2);
    EXPECT_EQ(text_of(results, "heading"), "b.asc");
  }
  select(1);
  QAbstractItemModel* table = model_of(results, "error_rows");
  ASSERT_NE(table, nullptr);
  QSignalSpy resets(table, &QAbstractItemModel::modelReset);
  select(1);
  // The window's one table model reads the stored frames again: reset, not rebuilt.
  EXPECT_EQ(model_of(results, "error_rows"), table);
  // Selecting row 1 again resets the same model once; a new model would have replaced the spied
  // one.
  EXPECT_EQ(resets.size(), 1);
  EXPECT_EQ(error_table(results), (std::vector<std::vector<std::string>>{{"0.5", "2", "0b00000001"}}));
  // It reads the run store's own list: nothing copies the frames per selection.
  auto* frames_model = qobject_cast<quongui::ErrorTableModel*>(table);
  ASSERT_NE(frames_model, nullptr);
  EXPECT_EQ(frames_model->frames(), quongui::results().runs[0].files[0].error_frames);

  select(-1);
  EXPECT_EQ(read_property(results, "current_index").toInt(), -1);
  EXPECT_EQ(text_of(results, "heading"), "a.asc");
  // -1 clears only current_index; the heading and error table keep the last file's details.
  EXPECT_EQ(error_table(results).size(), 1u);
}

TEST_F(app, open_results_does_nothing_before_a_run_and_brings_the_window_back_after) {
  raise("open_results");
  // Without a successful run there is no window to open, and none is created.
  EXPECT_EQ(quongui::results().window, nullptr);
  quongui::finish_run(quongui::weak_handle(main()), std::vector{result("a.asc"), result("b.asc")});
  auto* results = qobject_cast<QQuickWindow*>(quongui::results().window.get());
  ASSERT_NE(results, nullptr);
  ASSERT_TRUE(QMetaObject::invokeMethod(results, "select", Q_ARG(int, 2)));
  results->close();
  EXPECT_FALSE(results->isVisible());
  raise("open_results");
  EXPECT_TRUE(results->isVisible());
  // Reopening shows the hidden window with the selection it had, rather than the default row.
  EXPECT_EQ(read_property(results, "current_index").toInt(), 2);
}

TEST_F(app, show_results_and_each_run_bring_a_covered_or_minimised_results_window_in_front) {
  quongui::finish_run(quongui::weak_handle(main()), std::vector{result("a.asc")});
  auto* results = qobject_cast<QQuickWindow*>(quongui::results().window.get());
  ASSERT_NE(results, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowActive(results));

  // Another window opened over it takes the front.
  auto* cover = qobject_cast<QQuickWindow*>(main());
  // The main window stands in as the covering window, placed exactly over the results window.
  cover->setGeometry(results->geometry());
  cover->show();
  cover->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(cover));
  raise("open_results");
  EXPECT_TRUE(QTest::qWaitForWindowActive(results));
  EXPECT_EQ(QGuiApplication::focusWindow(), results);

  // Minimised, it comes back for "Show results" and after the next run.
  for (const bool by_run : {false, true}) {
    SCOPED_TRACE(by_run ? "next run" : "Show results");
    results->showMinimized();
    cover->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(cover));
    if (by_run) {
      // Both the "Show results" button and a new run must restore the minimised window and
      // activate it.
      quongui::finish_run(quongui::weak_handle(main()), std::vector{result("b.asc")});
    } else {
      raise("open_results");
    }
    EXPECT_FALSE(results->windowStates() & Qt::WindowMinimized);
    EXPECT_TRUE(results->isVisible());
    EXPECT_TRUE(QTest::qWaitForWindowActive(results));
  }
}

TEST_F(app, reports_for_a_closed_main_window_still_store_the_run) {
  auto other = std::unique_ptr<QObject>(quongui::create_main_window(*engine));
  const quongui::WindowHandle gone = quongui::weak_handle(other.get());
  other.reset();
  // The handle's window is already destroyed, so the progress report writes nothing; finish_run
  // must still keep and show the run.
  quongui::report_progress(gone, 1, 1);
  quongui::finish_run(gone, std::vector{result("a.asc")});
  EXPECT_EQ(quongui::results().runs.size(), 1u);
  ASSERT_NE(quongui::results().window, nullptr);
  EXPECT_EQ(read_property(quongui::results().window.get(), "current_index").toInt(), 1);
}

// A temporary folder removed at the end of the test.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quon_app_test_XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the string's own buffer, so the path picks up the
    // name it created.
    path = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  // Sorted because directory iteration order is unspecified.
  std::sort(names.begin(), names.end());
  return names;
}

// Saves the window as {QUON_SHOT_DIR}/{name}.png when that variable is set (scripts/app-screenshot).
void save_shot(QObject* window, const char* name) {
  const QString dir = qEnvironmentVariable("QUON_SHOT_DIR");
  auto* quick = qobject_cast<QQuickWindow*>(window);
  // Screenshots are taken only when QUON_SHOT_DIR is set; otherwise the test goes on unchanged.
  if (dir.isEmpty() || quick == nullptr) return;
  ASSERT_TRUE(QTest::qWaitForWindowExposed(quick));
  QCoreApplication::processEvents();
  EXPECT_TRUE(quick->grabWindow().save(dir + "/" + QString::fromLatin1(name) + ".png"));
}

TEST_F(app, end_to_end_two_logs_a_second_run_and_a_broken_dbc) {
  // Replaces the fake worker with the real decoder; dialogs stay fake.
  install(true);
  const TempDir out;
  std::vector<std::string> statuses;
  // Records every status write in order, including the ones a later write replaces before the test
  // could read them.
  quongui::connect_callback(main(), "status_textChanged", [&] {
    statuses.push_back(text_of(main(), "status_text").toStdString());
  });
  auto* window = qobject_cast<QQuickWindow*>(main());
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

  fake->file = fs::path(QUON_TEST_DATA) / "app_small.dbc";
  fake->files = std::vector<fs::path>{fs::path(QUON_TEST_DATA) / "app_first.asc",
                                      fs::path(QUON_TEST_DATA) / "app_second.asc"};
  fake->folder = out.path;
  raise("browse_dbc");
  raise("browse_asc");
  raise("browse_output_dir");
  EXPECT_EQ(text_of(main(), "asc_files_text"), "2 file(s) selected");

  click(main(), "Decode!");
  const auto run_ended = [&] {
    // A run has ended once the last recorded status is "Done." or starts with "Error".
    return !statuses.empty() && (statuses.back() == "Done." || statuses.back().starts_with("Error"));
  };
  ASSERT_TRUE(wait_until(run_ended));
  ASSERT_EQ(statuses.back(), "Done.");
  EXPECT_EQ(statuses, (std::vector<std::string>{"Decoding... 0/2", "Decoding... 1/2",
                                                "Decoding... 2/2", "Done."}));
  EXPECT_FALSE(read_property(main(), "busy").toBool());
  EXPECT_TRUE(read_property(main(), "results_available").toBool());
  // Each log yields a .ld and .ldx named from its date, with colons as dashes:
  // 2024-06-12T15:14:15Z becomes 2024-06-12T15-14-15Z.
  EXPECT_EQ(files_in(out.path),
            (std::vector<std::string>{"2024-06-12T15-14-15Z.ld", "2024-06-12T15-14-15Z.ldx",
                                      "2024-06-13T09-00-00Z.ld", "2024-06-13T09-00-00Z.ldx"}));

  QObject* results = quongui::results().window.get();
  ASSERT_NE(results, nullptr);
  EXPECT_TRUE(qobject_cast<QQuickWindow*>(results)->isVisible());
  const std::string run1 = quongui::results().runs.at(0).label;
  EXPECT_EQ(entry_rows(results),
            (std::vector<std::string>{"H*" + run1, "  app_first.asc", "  app_second.asc"}));
  EXPECT_EQ(read_property(results, "current_index").toInt(), 1);
  EXPECT_EQ(text_of(results, "heading"), "app_first.asc");
  EXPECT_EQ(text_of(results, "date_text"), "2024-06-12T15:14:15Z");
  EXPECT_EQ(text_of(results, "unknown_ids_text"), "0x7FF");
  EXPECT_EQ(read_property(results, "unknown_id_count").toInt(), 1);
  EXPECT_EQ(read_property(results, "error_frame_count").toInt(), 1);
  EXPECT_EQ(error_table(results),
            (std::vector<std::vector<std::string>>{{"0.5", "1", "0b00010110"}}));
  EXPECT_TRUE(text_of(results, "runtime_stats").startsWith("threads: "));
  save_shot(main(), "app-main-after-first-run");
  save_shot(results, "app-results-after-first-run");

  // The same inputs again: a second run under a second, newest header.
  statuses.clear();
  click(main(), "Decode!");
  ASSERT_TRUE(wait_until(run_ended));
  ASSERT_EQ(statuses.back(), "Done.");
  EXPECT_EQ(statuses.front(), "Decoding... 0/2");
  ASSERT_EQ(quongui::results().runs.size(), 2u);
  const std::string run2 = quongui::results().runs[1].label;
  EXPECT_TRUE(run2.starts_with("Run 2 \u2014 "));
  const std::vector<std::string> two_runs = {"H " + run1,       "  app_first.asc",
                                             "  app_second.asc", "H*" + run2,
                                             "  app_first.asc", "  app_second.asc"};
  EXPECT_EQ(entry_rows(results), two_runs);
  // With rows H,f,f,H,f,f the newest header is row 3, so row 4 is the default.
  EXPECT_EQ(read_property(results, "current_index").toInt(), 4);
  save_shot(results, "app-results-after-second-run");

  // A broken DBC ends the run in the status line and leaves the results as they were.
  fake->file = fs::path(QUON_TEST_DATA) / "app_broken.dbc";
  raise("browse_dbc");
  statuses.clear();
  click(main(), "Decode!");
  ASSERT_TRUE(wait_until([&] { return !read_property(main(), "busy").toBool(); }));
  EXPECT_TRUE(text_of(main(), "status_text").startsWith("Error: Failed to parse DBC: "))
      << text_of(main(), "status_text").toStdString();
  EXPECT_EQ(statuses.size(), 2u);  // 0/2 straight to the error
  EXPECT_EQ(entry_rows(results), two_runs);
  EXPECT_EQ(read_property(results, "current_index").toInt(), 4);
  EXPECT_EQ(quongui::results().runs.size(), 2u);
  save_shot(main(), "app-main-after-broken-dbc");
}

}  // namespace

// LeakSanitizer: Qt 6.4's software scene graph keeps a few textures of a shown window whose busy
// spinner ran (QSGTexture, QImage, QPixmap); they are Qt's own.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer reads this string at start-up; each line is a leak: pattern matched against the
  // frames of a leak's allocation stack.
  return "leak:QSGTexture::QSGTexture\n"
         "leak:QImageData::create\n"
         "leak:QPixmap::fromImage\n"
         "leak:QtSharedPointer::ExternalRefCountData::getAndRef\n"
         "leak:libQt6Quick.so\n";
}

int main(int argc, char** argv) {
  // Headless unless told otherwise; test discovery runs this program outside ctest too.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  QApplication application(argc, argv);
  // Posts are taken only from here until this scope ends after the tests, so workers started by
  // tests can report.
  quongui::PostingScope posting;
  int status = 0;
  {
    QQmlEngine qml;
    engine = &qml;
    ::testing::InitGoogleTest(&argc, argv);
    status = RUN_ALL_TESTS();
    // The results window is released while the engine that created it still exists; the inner
    // block then ends the engine before PostingScope and the application go.
    quongui::results().window.reset();
    engine = nullptr;
  }
  return status;
}
