/*
 * Tests the error table's text helpers and its Qt model. Each ErrorFrame shows as three cells: its
 * time as the shortest decimal, its channel, and its error code as eight binary digits. The model
 * holds a shared const list rather than a copy and shows it row by row in list order. Each
 * set_frames call replaces the list with exactly one model reset. main builds a QCoreApplication
 * before the tests run.
 */
#include "quongui/src/error_table.hpp"

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using quongui::ErrorTableModel;
using libquon::ErrorFrame;

// Wraps a list in the shared const vector that the model takes as Frames.
ErrorTableModel::Frames frames(std::vector<ErrorFrame> list) {
  return std::make_shared<const std::vector<ErrorFrame>>(std::move(list));
}

// Reads every row's three cells as display text, in row order.
std::vector<std::array<std::string, 3>> cells_of(const ErrorTableModel& model) {
  std::vector<std::array<std::string, 3>> out;
  for (int r = 0; r < model.rowCount(); ++r) {
    std::array<std::string, 3> row;
    for (int c = 0; c < 3; ++c) row[c] = model.data(model.index(r, c)).toString().toStdString();
    out.push_back(row);
  }
  return out;
}

// 1.1000000000000014 keeps just the digits that round-trip, and 1e21 is written out in full with
// no exponent.
TEST(error_cells, are_shortest_time_decimal_channel_and_eight_binary_digits) {
  struct Case {
    ErrorFrame frame;
    std::array<std::string, 3> cells;
  };
  const std::vector<Case> cases = {
      {{12.0, 1, 0}, {"12", "1", "0b00000000"}},
      {{0.000125, 0, 255}, {"0.000125", "0", "0b11111111"}},
      {{0.5, 255, 5}, {"0.5", "255", "0b00000101"}},
      {{1.1000000000000014, 2, 0x80}, {"1.1000000000000014", "2", "0b10000000"}},
      {{-3.25, 7, 0x41}, {"-3.25", "7", "0b01000001"}},
      {{1e21, 3, 1}, {"1000000000000000000000", "3", "0b00000001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cells[0]);
    EXPECT_EQ(quongui::error_time_text(c.frame.time), c.cells[0]);
    EXPECT_EQ(quongui::error_channel_text(c.frame.channel), c.cells[1]);
    EXPECT_EQ(quongui::error_code_text(c.frame.ecc), c.cells[2]);
  }
}

TEST(error_table_model, shows_the_shared_list_in_order_and_swaps_it_in_one_reset) {
  ErrorTableModel model;
  // The tester checks the model's rules on each change and stops the test at the first breach.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  EXPECT_EQ(model.rowCount(), 0);  // no list yet
  EXPECT_EQ(model.columnCount(), 3);

  const ErrorTableModel::Frames first = frames({{12.0, 1, 5}, {0.5, 2, 255}, {0.000125, 1, 0}});
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  model.set_frames(first);
  EXPECT_EQ(resets.size(), 1);
  // Compares the shared pointers, so the model must hold the very list passed in.
  EXPECT_EQ(model.frames(), first);  // shared, not copied
  EXPECT_EQ(cells_of(model), (std::vector<std::array<std::string, 3>>{
                                 {"12", "1", "0b00000101"},
                                 {"0.5", "2", "0b11111111"},
                                 {"0.000125", "1", "0b00000000"}}));
  // Only the display text; a cell past the end, or a child index, holds nothing.
  EXPECT_FALSE(model.data(model.index(0, 0), Qt::EditRole).isValid());
  // Row 3 is past the three rows.
  EXPECT_FALSE(model.index(3, 0).isValid());
  EXPECT_EQ(model.rowCount(model.index(0, 0)), 0);

  // An empty list still costs one reset.
  model.set_frames(frames({}));
  EXPECT_EQ(resets.size(), 2);
  EXPECT_EQ(model.rowCount(), 0);
  model.set_frames(frames({{-1.5, 9, 0x0F}}));
  EXPECT_EQ(cells_of(model), (std::vector<std::array<std::string, 3>>{{"-1.5", "9", "0b00001111"}}));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
