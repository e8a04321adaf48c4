// The error-frame table: its cell texts, and a table model that reads a log's stored error
// frames in place and formats only the cells the view asks for.
#pragma once

#include <QAbstractTableModel>
#include <QModelIndex>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libquon/src/frames.hpp"

namespace quongui {

// The time in seconds as the shortest positional decimal: 12.0 -> "12", 0.000125 -> "0.000125".
std::string error_time_text(double time);

// The channel in decimal: 2 -> "2".
std::string error_channel_text(uint8_t channel);

// The error code as "0b" and eight binary digits, most significant first: 5 -> "0b00000101".
std::string error_code_text(uint8_t ecc);

// Three columns (time, channel, code) over one list of error frames, one row per frame in list
// order. The list is shared with the run store, never copied; set_frames swaps it in a reset.
class ErrorTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  using Frames = std::shared_ptr<const std::vector<libquon::ErrorFrame>>;

  explicit ErrorTableModel(QObject* parent = nullptr);

  // Shows `frames` (null shows no rows).
  void set_frames(Frames frames);
  const Frames& frames() const { return frames_; }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

 private:
  Frames frames_;
};

}  // namespace quongui
