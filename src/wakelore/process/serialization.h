#pragma once
// Tables and processing states as bytes, for the result cache.
//
// A table serialiser turns one LogTable into bytes and back: its UTC (or
// time-of-day) stamps, column names and order, numbers and texts, and its
// attributes. The HDF5 form is the image of an HDF5 file built in memory
// (never on disk) holding the table under "/log0"; the object form is a plain
// binary record. A processing state is stored as a header of JSON (polars,
// race information, parse context) followed by its segments, each in the
// bytes of a table serialiser.
#include <memory>
#include <string>
#include <string_view>

#include "wakelore/core/logtable.h"
#include "wakelore/process/state.h"

namespace wakelore::process {

// The version of the table layout these serialisers write; part of every
// cache key, so a changed layout never reads old files.
inline constexpr std::string_view kTableFacilityVersion = "wltable1";

class TableSerializer {
 public:
  virtual ~TableSerializer() = default;
  virtual std::string serialize(const LogTable& table) const = 0;
  // Throws WakeloreError when the bytes are not a table of this form.
  virtual LogTable deserialize(std::string_view bytes) const = 0;
  virtual std::string text() const = 0;
  // The text form without blanks: the tag of stored tables.
  std::string formatKey() const;
};

class HDFSerialization : public TableSerializer {
 public:
  // complib: "zlib" or "blosc:lz4"; complevel 0 (none) to 9.
  explicit HDFSerialization(std::string complib = "zlib", int complevel = 0);
  std::string serialize(const LogTable& table) const override;
  LogTable deserialize(std::string_view bytes) const override;
  std::string text() const override;

 private:
  std::string complib_;
  int complevel_;
};

class ObjectSerialization : public TableSerializer {
 public:
  std::string serialize(const LogTable& table) const override;
  LogTable deserialize(std::string_view bytes) const override;
  std::string text() const override { return "ObjectSerialization()"; }
};

// The serialiser of the cache, chosen once: HDF5 with LZ4 inside Blosc at level
// 9, or the object form (after a line naming the reason) without HDF5 support.
const TableSerializer& cacheTableSerializer();

// A whole processing state; segments go through `tables`.
std::string serializeState(const ProcessState& state, const TableSerializer& tables);
ProcessState deserializeState(std::string_view bytes, const TableSerializer& tables);

}  // namespace wakelore::process
