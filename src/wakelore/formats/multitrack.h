#pragma once
// Rows of many boats and marks read from one stream (race tracking files),
// collected per track id in the order the ids first appear, each track
// becoming its own table that the pipeline keeps apart (no join, no merge).
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wakelore/core/logtable.h"

namespace wakelore {

class MultiTrack {
 public:
  struct Value {
    std::string_view name;
    double value;
  };
  // Adds a row to the track `id`; columns it has not seen yet start missing.
  void addRow(const std::string& id, Nanos time, const std::vector<Value>& values);
  bool empty() const { return order_.empty(); }
  // One table per track, rows in the order added, named by the id
  // (and carrying it as actor id when `actorIds`).
  std::vector<LogTable> tables(bool actorIds) &&;

 private:
  struct Track {
    std::vector<Nanos> times;
    std::vector<std::pair<std::string, NumericData>> columns;
  };
  std::vector<std::string> order_;
  std::unordered_map<std::string, Track> tracks_;
};

}  // namespace wakelore
