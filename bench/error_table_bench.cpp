// Selecting a log full of error frames in the results window: the table model's reset plus the
// first screen of cells, on the model alone and through the real window (offscreen, drawn once).
// The earlier way, a fresh item model with three items per frame, runs once beside it as the
// reference for the ratio.
#include <QApplication>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QStandardItemModel>
#include <QtQml/QQmlExtensionPlugin>

#include <array>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "quongui/src/error_table.hpp"
#include "quongui/src/windows.hpp"

Q_IMPORT_QML_PLUGIN(QuonPlugin)

namespace {

using Frames = quongui::ErrorTableModel::Frames;

constexpr int kScreenRows = 40;  // more than a 1024 px high window shows

// Two different logs of n error frames each, so every selection is a real swap.
const std::array<Frames, 2>& logs(size_t n) {
  static size_t made = 0;
  static std::array<Frames, 2> both;
  if (made != n) {
    both = {};  // the previous pair goes first: 16,777,217 frames are 268 MB a log
    for (int k = 0; k < 2; ++k) {
      std::mt19937 random(static_cast<unsigned>(k + 1));
      std::vector<libquon::ErrorFrame> frames(n);
      for (size_t i = 0; i < n; ++i) {
        frames[i] = {0.000125 * static_cast<double>(i) + 0.1 * k,
                     static_cast<uint8_t>(1 + random() % 4), static_cast<uint8_t>(random())};
      }
      both[k] = std::make_shared<const std::vector<libquon::ErrorFrame>>(std::move(frames));
    }
    made = n;
  }
  return both;
}

void format_first_screen(const QAbstractItemModel& model) {
  for (int r = 0; r < kScreenRows && r < model.rowCount(); ++r) {
    for (int c = 0; c < 3; ++c) benchmark::DoNotOptimize(model.data(model.index(r, c)));
  }
}

void select_on_model(benchmark::State& state) {
  const auto& both = logs(static_cast<size_t>(state.range(0)));
  quongui::ErrorTableModel model;
  size_t k = 0;
  for (auto _ : state) {
    model.set_frames(both[k++ % 2]);
    format_first_screen(model);
  }
}
BENCHMARK(select_on_model)->Arg(1'000'000)->Arg(16'777'217)->Unit(benchmark::kMicrosecond);

QQmlEngine* engine = nullptr;

void select_in_window(benchmark::State& state) {
  const auto& both = logs(static_cast<size_t>(state.range(0)));
  std::unique_ptr<QObject> window(quongui::create_results_window(*engine));
  auto* quick = qobject_cast<QQuickWindow*>(window.get());
  quongui::write_property(quick, "current_index", 1);
  quick->show();
  quick->grabWindow();
  size_t k = 0;
  for (auto _ : state) {
    quongui::set_error_rows(quick, both[k++ % 2]);
    benchmark::DoNotOptimize(quick->grabWindow());  // lays the table out and draws it
  }
}
BENCHMARK(select_in_window)->Arg(1'000'000)->Arg(16'777'217)->Unit(benchmark::kMillisecond);

// The earlier way: a new item model per selection, every cell formatted up front.
void select_as_item_model(benchmark::State& state) {
  const auto& frames = *logs(static_cast<size_t>(state.range(0)))[0];
  for (auto _ : state) {
    auto model = std::make_unique<QStandardItemModel>(static_cast<int>(frames.size()), 3);
    for (int r = 0; r < static_cast<int>(frames.size()); ++r) {
      const libquon::ErrorFrame& f = frames[static_cast<size_t>(r)];
      model->setItem(r, 0, new QStandardItem(QString::fromStdString(quongui::error_time_text(f.time))));
      model->setItem(r, 1, new QStandardItem(QString::fromStdString(quongui::error_channel_text(f.channel))));
      model->setItem(r, 2, new QStandardItem(QString::fromStdString(quongui::error_code_text(f.ecc))));
    }
    format_first_screen(*model);
  }
}
BENCHMARK(select_as_item_model)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  QApplication application(argc, argv);
  QQmlEngine qml;
  engine = &qml;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  engine = nullptr;
  return 0;
}
