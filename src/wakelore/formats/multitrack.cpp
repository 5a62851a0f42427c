/*
 * Gathers rows that arrive mixed by track id into per-track columns, padding the gaps with NaN,
 * then moves each track out as a table of its own.
 */
#include "wakelore/formats/multitrack.h"

namespace wakelore {

void MultiTrack::addRow(const std::string& id, Nanos time, const std::vector<Value>& values) {
  auto [it, inserted] = tracks_.try_emplace(id);
  if (inserted) order_.push_back(id);
  Track& track = it->second;
  const std::size_t row = track.times.size();
  track.times.push_back(time);
  for (const Value& v : values) {
    NumericData* column = nullptr;
    for (auto& [name, data] : track.columns)
      if (name == v.name) column = &data;
    if (!column) column = &track.columns.emplace_back(std::string(v.name), NumericData{}).second;
    // Pads the rows this column missed: with 2 values and row 5, three NaN go in before the new
    // value. A name repeated within one row is cut back to `row`, so its last value wins.
    column->resize(row, kNaN);
    column->push_back(v.value);
  }
}

// Empties the collected tracks by moving them, hence callable on an rvalue only.
std::vector<LogTable> MultiTrack::tables(bool actorIds) && {
  std::vector<LogTable> out;
  for (const std::string& id : order_) {
    Track& track = tracks_.at(id);
    LogTable t;
    t.index = std::move(track.times);
    for (auto& [name, data] : track.columns) {
      data.resize(t.index.size(), kNaN);
      t.columns.emplace_back(std::move(name), std::move(data));
    }
    t.attrs.name = id;
    t.attrs.avoidJoin = true;
    t.attrs.avoidMerge = true;
    if (actorIds) t.attrs.actorId = id;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace wakelore
