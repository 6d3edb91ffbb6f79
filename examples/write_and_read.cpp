// Writes a small table through the library's programming interface and
// reads it back: columns built over this program's own buffers with the
// vector constructors, two row groups streamed through a FileWriter with read
// acceleration and zstd, then the file metadata and each row group read from
// the image and printed row by row.
//
// Built against the installed CMake package (examples/package_consumer) or in
// this tree (examples/CMakeLists.txt).
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tevra/core/ambrel/constructors.h"
#include "tevra/core/ambrel/vector.h"
#include "tevra/core/status.h"
#include "tevra/reader/reader.h"
#include "tevra/writer/file_writer.h"

namespace {

// A string column's data: a StringData header, which is what the vector's
// data points at, over 16-byte slots that hold a payload of at most 12 bytes
// inline and a longer one as its first 4 bytes and an offset into the arena.
// The header points into the slots and the arena, so the object stays put.
struct StringColumn {
  std::vector<StringSlot> slots;
  std::string arena;
  StringData header{};

  explicit StringColumn(const std::vector<std::string>& values) : slots(values.size()) {
    for (size_t i = 0; i < values.size(); ++i) {
      const std::string& v = values[i];
      StringSlot& slot = slots[i];  // value-initialised: zero behind a short payload
      slot.length = static_cast<uint32_t>(v.size());
      if (v.size() <= kSlotInlineBytes) {
        std::memcpy(slot.inline_bytes(), v.data(), v.size());
      } else {
        std::memcpy(slot.prefix, v.data(), sizeof slot.prefix);
        slot.offset = static_cast<uint32_t>(arena.size());
        arena += v;
      }
    }
    header.slots = slots.data();
    header.arena = arena.empty() ? nullptr : reinterpret_cast<const uint8_t*>(arena.data());
    header.slot_count = slots.size();
    header.arena_used = header.arena_capacity = arena.size();
    header.type = STRING_60;
  }
  StringColumn(const StringColumn&) = delete;
  StringColumn& operator=(const StringColumn&) = delete;

  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(&header); }
};

// One row group's buffers. The morsel's views point into them and own
// nothing, so they live until the row group has been added.
struct Readings {
  std::vector<int64_t> ids;
  std::vector<double> celsius;
  uint8_t celsius_validity = 0;  // one bit per row, least significant first; set = valid
  StringColumn stations;
  uint8_t ok = 0;  // BOOL values: a bitmap, one bit per row

  Readings(int64_t first_id, const std::vector<std::string>& station_names)
      : stations(station_names) {
    for (uint32_t row = 0; row < station_names.size(); ++row) {
      ids.push_back(first_id + row);
      celsius.push_back(10.5 + 2.25 * static_cast<double>(first_id + row));
      if ((first_id + row) % 3 != 1) celsius_validity |= static_cast<uint8_t>(1u << row);
      if ((first_id + row) % 2 == 0) ok |= static_cast<uint8_t>(1u << row);
    }
  }

  CxxMorsel morsel() const {
    const auto n = static_cast<uint32_t>(ids.size());
    AmbrelVector id, station, temperature, flag;
    ambrel_vector_from_dense(&id, reinterpret_cast<const uint8_t*>(ids.data()), n, INT64, nullptr);
    ambrel_vector_from_dense(&station, stations.data(), n, STRING_60, nullptr);
    ambrel_vector_from_dense(&temperature, reinterpret_cast<const uint8_t*>(celsius.data()), n,
                             FLOAT64, &celsius_validity);
    ambrel_vector_from_dense(&flag, &ok, n, BOOL, nullptr);
    CxxMorsel m;
    // Columns without an owner: the buffers are this object's, and none of
    // these types needs a LogicalType.
    m.columns = {{id, nullptr}, {station, nullptr}, {temperature, nullptr}, {flag, nullptr}};
    m.names = {"id", "station", "celsius", "ok"};
    return m;
  }
};

bool failed(const tevra::Status& s, const char* what) {
  if (s.ok()) return false;
  std::fprintf(stderr, "%s failed (code %d): %s\n", what, static_cast<int>(s.code),
               s.message.c_str());
  return true;
}

// Row `row` of a column read back: its value at data position selection[row],
// or null when its validity bit is clear.
std::string cell(const AmbrelVector& v, uint32_t row) {
  if (v.validity != nullptr && ((v.validity[row >> 3] >> (row & 7)) & 1) == 0) return "null";
  const uint32_t at = v.selection[row];
  char text[32];
  switch (v.type) {
    case INT64: {
      int64_t value;
      std::memcpy(&value, v.data + 8 * static_cast<size_t>(at), sizeof value);
      std::snprintf(text, sizeof text, "%" PRId64, value);
      return text;
    }
    case FLOAT64: {
      double value;
      std::memcpy(&value, v.data + 8 * static_cast<size_t>(at), sizeof value);
      std::snprintf(text, sizeof text, "%.2f", value);
      return text;
    }
    case BOOL:
      return (v.data[at >> 3] >> (at & 7)) & 1 ? "true" : "false";
    case STRING_60: {
      StringData header;
      std::memcpy(&header, v.data, sizeof header);
      const StringSlot& slot = header.slots[at];
      const uint8_t* payload =
          slot.length <= kSlotInlineBytes ? slot.inline_bytes() : header.arena + slot.offset;
      return std::string(reinterpret_cast<const char*>(payload), slot.length);
    }
    default:
      return "?";
  }
}

}  // namespace

int main() {
  const Readings batches[] = {
      Readings(0, {"north", "harbour", "airport"}),
      Readings(3, {"old town", "university campus", "north"}),
  };

  tevra::WriteOptions options;
  options.read_acceleration = true;  // statistics, value ordering, zone maps
  options.codec = static_cast<uint8_t>(tevra::SectionCodec::kZstd);
  options.zstd_level = 3;
  options.writer_tag = "examples/write_and_read.cpp";

  std::vector<uint8_t> image;
  tevra::FileWriter writer;
  if (failed(writer.begin(options, &image), "FileWriter::begin")) return 1;
  for (const Readings& batch : batches) {
    if (failed(writer.add_row_group(batch.morsel()), "FileWriter::add_row_group")) return 1;
  }
  if (failed(writer.finish(), "FileWriter::finish")) return 1;
  std::printf("wrote %zu bytes, %u row groups\n", image.size(), writer.row_group_count());
  // tevra::write_file(path, image) would store it all-or-nothing at a path,
  // and tevra::read_file(path, &image) load it again.

  tevra::FileMetadata metadata;
  if (failed(tevra::read_metadata(image.data(), image.size(), &metadata), "read_metadata")) {
    return 1;
  }
  std::printf("layout version %u, %" PRIu64 " rows, columns:", metadata.version,
              metadata.row_count);
  for (const tevra::SchemaField& field : metadata.schema) {
    std::printf(" %s (type %u)", field.name.c_str(), field.type);
  }
  std::printf("\n");

  for (uint32_t g = 0; g < metadata.row_groups.size(); ++g) {
    // The id column is the first schema node; an INT64's ordinal is its value.
    const tevra::ColumnStatistics& ids = metadata.row_groups[g].column_statistics[0].statistics;
    std::printf("row group %u: ids %" PRId64 "..%" PRId64 "\n", g, ids.min_ordinal,
                ids.max_ordinal);
    CxxMorsel morsel;
    if (failed(tevra::read_morsel(image.data(), image.size(), g, tevra::ReadOptions{}, &morsel),
               "read_morsel")) {
      return 1;
    }
    for (uint32_t row = 0; row < morsel.rows(); ++row) {
      std::printf(" ");
      for (size_t c = 0; c < morsel.columns.size(); ++c) {
        std::printf(" %s=%s", morsel.names[c].c_str(), cell(morsel.columns[c].vector, row).c_str());
      }
      std::printf("\n");
    }
  }
  return 0;
}
