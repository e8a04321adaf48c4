/*
 * Formats a log's error frames for the results window: a time, channel and binary code text per
 * frame, served by ErrorTableModel straight from the shared frame list, one cell at a time as the
 * view asks.
 */
#include "quongui/src/error_table.hpp"

#include <QString>

#include <algorithm>
#include <climits>
#include <utility>

#include "libquon/src/text.hpp"

namespace quongui {

namespace {

// The cell texts are ASCII: digits, a sign, a point, "0b".
QString ascii(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

std::string error_time_text(double time) { return libquon::shortest_positional(time); }

std::string error_channel_text(uint8_t channel) { return std::to_string(channel); }

std::string error_code_text(uint8_t ecc) {
  std::string code = "0b";
  // Bits are emitted from bit 7 down, e.g. 0xA0 gives "0b10100000".
  for (int bit = 7; bit >= 0; --bit) code += ((ecc >> bit) & 1) != 0 ? '1' : '0';
  return code;
}

ErrorTableModel::ErrorTableModel(QObject* parent) : QAbstractTableModel(parent) {}

void ErrorTableModel::set_frames(Frames frames) {
  // Resetting around the swap makes views drop every cached row of the previous list.
  beginResetModel();
  frames_ = std::move(frames);
  endResetModel();
}

int ErrorTableModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid() || !frames_) return 0;
  // Qt counts rows in int; a log's error frames are counted in u32.
  return static_cast<int>(std::min<size_t>(frames_->size(), INT_MAX));
}

int ErrorTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : 3;
}

QVariant ErrorTableModel::data(const QModelIndex& index, int role) const {
  // IndexIsValid checks the row against rowCount, so frames_ is non-null and the row is in range
  // before it is indexed.
  if (role != Qt::DisplayRole || !checkIndex(index, CheckIndexOption::IndexIsValid)) return {};
  const libquon::ErrorFrame& frame = (*frames_)[static_cast<size_t>(index.row())];
  switch (index.column()) {
    case 0: return ascii(error_time_text(frame.time));
    case 1: return ascii(error_channel_text(frame.channel));
    default: return ascii(error_code_text(frame.ecc));
  }
}

}  // namespace quongui
