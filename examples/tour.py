"""A tour of tevra from Python.

Builds a table of sensor readings as ambrel morsels, streams it into a
.tevra file one row group at a time (in a temporary directory, deleted when
the tour ends), then reads it back the way a pruning
reader does: the file footer first, the statistics to choose row groups,
one row group's own footer, and finally a few columns of one row group.

Run it with the project's virtual environment:  .venv/bin/python examples/tour.py
"""
import os
import tempfile
import time

import ambrel
import tevra.tevra_native as tevra
from ambrel import Morsel, Type

ROWS_PER_GROUP = 10_000  # more than one zone-map chunk (8192 rows) per row group
STATIONS = ["north", "harbour", "airport", "old town", "university campus"]


def readings(batch):
    """One row group: a batch of readings with ids batch*ROWS .. (batch+1)*ROWS - 1."""
    first = batch * ROWS_PER_GROUP
    ids = range(first, first + ROWS_PER_GROUP)
    return Morsel({
        "reading_id": ambrel.vector(ids, Type.INT64),
        "station": ambrel.vector([STATIONS[(i * 7 + batch) % len(STATIONS)] for i in ids], Type.STRING_60),
        "celsius": ambrel.vector([None if i % 97 == 0 else round(10 + batch * 2.5 + (i % 50) / 10, 1)
                                  for i in ids], Type.FLOAT64),
        "ok": ambrel.vector([i % 13 != 0 for i in ids], Type.BOOL),
        "flags": ambrel.vector([[i % 3, i % 5] if i % 4 == 0 else [] for i in ids], Type.ARRAY,
                               element_type=Type.INT16),
    })


def write_file(path, batches):
    writer = tevra.TevraWriter(read_acceleration=True, codec="zstd", zstd_level=3,
                               bloom_columns=["station"], writer_tag="examples/tour.py",
                               created_at_unix_us=int(time.time() * 1_000_000))
    for batch in range(batches):
        writer.add_row_group(readings(batch))  # each morsel can be dropped right after
        print(f"  row group {writer.row_group_count - 1} added, {writer.nbytes:,} bytes so far")
    size = writer.write_to(path)
    print(f"wrote {os.path.basename(path)} ({size:,} bytes) in a temporary directory, deleted when the tour ends")


def main():
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "readings.tevra")
        print("streaming four row groups through a TevraWriter (read acceleration, zstd):")
        write_file(path, batches=4)

        with open(path, "rb") as f:
            image = f.read()
        print(f"\nlayout version {tevra.probe_version(image[:8])}; "
              "file footer at offset %d (%d bytes)" % tevra.footer_extent(image[-24:], len(image)))

        metadata = tevra.read_metadata(image)
        print(f"{metadata['row_count']:,} rows in {len(metadata['row_groups'])} row groups, "
              f"written by {metadata['writer_tag']!r}")
        print("schema:", ", ".join(f"{c['name']} (type {c['type']})" for c in metadata["columns"]))

        # Choose row groups by their statistics: the reading_id column is the
        # first schema node, and an INT64's ordinal is its value.
        wanted = 23_456
        print(f"\nlooking for reading {wanted:,}:")
        chosen = None
        for index, group in enumerate(metadata["row_groups"]):
            ids = group["column_statistics"][0]
            hit = ids["min_ordinal"] <= wanted <= ids["max_ordinal"]
            print(f"  row group {index}: ids {ids['min_ordinal']:,}..{ids['max_ordinal']:,} "
                  f"-> {'read it' if hit else 'skip'}")
            if hit:
                chosen = index

        # That row group's own footer: column shapes, zone maps, bloom filters.
        footer = tevra.read_row_group_metadata(image, chosen)
        for column in footer["columns"]:
            zone_map = column["zone_map"]
            chunks = f"{len(zone_map['chunks'])} zone-map chunks" if zone_map else "no zone map"
            bloom = ", bloom filter" if column["has_bloom"] else ""
            print(f"  {column['name']:>10}: {column['byte_bytes']:>6,} bytes, {chunks}{bloom}")

        # Read only the columns needed, in the order wanted.
        morsel = tevra.read_morsel(image, chosen, ["reading_id", "station", "celsius"])
        rows = morsel.to_pydict()
        at = rows["reading_id"].index(wanted)
        print(f"\nread {morsel.row_count:,} rows of columns {morsel.names} from row group {chosen}")
        for i in range(at, at + 3):
            station = rows["station"][i].decode()
            print(f"  reading {rows['reading_id'][i]:,}: {station}, {rows['celsius'][i]} \u00b0C")


if __name__ == "__main__":
    main()
