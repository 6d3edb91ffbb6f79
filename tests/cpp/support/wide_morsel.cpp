/*
 * Builds the wide test morsel: every column is filled from a formula in the row index and added by
 * name to a NamedColumns, which yields the morsel. Shared vectors such as nulls, interval, fixed6,
 * texts and the ARRAY offsets feed several columns each. Columns read through codes are added only
 * when there are rows, and the two optional columns are appended after the others.
 */
#include "support/wide_morsel.h"

#include <array>
#include <utility>
#include <vector>

#include "support/morsel_builder.h"

namespace tevra_test {

// Every third row gets the short "s" plus i % 50, so row 3 gives "s3"; the rest get the long
// prefix plus i % 400, so row 4 gives "a longer payload number 4". The moduli make values repeat.
std::string wide_text(uint32_t i) {
  std::string text(i % 3 == 0 ? "s" : "a longer payload number ");
  text += std::to_string(i % 3 == 0 ? i % 50 : i % 400);
  return text;
}

CxxMorsel wide_morsel(uint32_t rows, bool i128_and_string64) {
  NamedColumns cols;
  std::vector<int8_t> i8(rows);
  std::vector<int16_t> i16(rows);
  std::vector<int32_t> i32(rows);
  std::vector<int32_t> i32_small(rows);
  std::vector<uint32_t> u32_small(rows);
  std::vector<int64_t> i64(rows);
  std::vector<int64_t> i64_seq(rows);
  std::vector<uint64_t> u64(rows);
  std::vector<double> f64(rows);
  std::vector<float> f32(rows);
  std::vector<std::array<uint8_t, 16>> interval(rows);
  std::vector<std::array<uint8_t, 6>> fixed6(rows);
  std::vector<bool> bits(rows);
  std::vector<bool> nulls(rows);
  std::vector<std::string> texts(rows);
  for (uint32_t i = 0; i < rows; ++i) {
    // The narrow columns wrap as rows grow, so any row count fills them.
    i8[i] = static_cast<int8_t>(i * 7);
    i16[i] = static_cast<int16_t>(i * 31 - 5000);
    i32[i] = static_cast<int32_t>(i) - 100;
    i32_small[i] = static_cast<int32_t>(i);
    u32_small[i] = i / 2;
    i64[i] = static_cast<int64_t>(i % 97) * 1000003 - 7;
    i64_seq[i] = 1000000 + static_cast<int64_t>(i);
    // Counts down from the largest uint64, so the values sit near the top of the range.
    u64[i] = ~uint64_t{0} - i;
    f64[i] = i * 0.25 - 3;
    f32[i] = static_cast<float>(i % 13) / 3.0f;
    for (int b = 0; b < 16; ++b) interval[i][b] = static_cast<uint8_t>(i + b);
    for (int b = 0; b < 6; ++b) fixed6[i][b] = static_cast<uint8_t>(i * (b + 1));
    bits[i] = (i % 5) < 2;
    // Holds validity, not nullness: false at rows 3, 10, 17 and so on, the null rows.
    nulls[i] = i % 7 != 3;
    texts[i] = wide_text(i);
  }
  cols.add("int8", dense<int8_t>(INT8, i8));
  cols.add("int16 nulls", dense<int16_t>(INT16, i16, nulls));
  cols.add("int32", dense<int32_t>(INT32, i32));
  cols.add("int64 nulls", dense<int64_t>(INT64, i64, nulls));
  cols.add("uint64", dense<uint64_t>(UINT64, u64));
  cols.add("float64", dense<double>(FLOAT64, f64));
  cols.add("float32 nulls", dense<float>(FLOAT32, f32, nulls));
  cols.add("interval", dense<std::array<uint8_t, 16>>(INTERVAL, interval));
  cols.add("i64_5", dense<int64_t>(I64_5, i64, {}, logical(3)));
  cols.add("fixed102", dense<std::array<uint8_t, 6>>(FIXED_102, fixed6, {}, logical(9, 3)));
  cols.add("fixed102 nulls",
           dense<std::array<uint8_t, 6>>(FIXED_102, fixed6, nulls, logical(9, 3)));
  cols.add("bool nulls", bools(bits, nulls));
  cols.add("strings", strings(texts));
  cols.add("strings nulls", strings(texts, {}, nulls, STRING_63));
  cols.add("all null", all_null(rows));
  cols.add("constant", constant<int64_t>(INT64, 42, rows));
  cols.add("int32 small", dense<int32_t>(INT32, i32_small));
  cols.add("uint32 small", dense<uint32_t>(UINT32, u32_small));
  cols.add("int64 seq", dense<int64_t>(INT64, i64_seq, nulls));
  cols.add("float32 repeated", dense<float>(FLOAT32, std::vector<float>(rows, 1.5f)));
  cols.add("float64 repeated", dense<double>(FLOAT64, std::vector<double>(rows, -2.25)));
  if (rows > 0) {
    const std::vector<int32_t> dictionary = {5, -1, 7, 1000, 3};
    const std::vector<std::string> words = {"x", "y", "a long dictionary word", "z",
                                            "another long dictionary word"};
    std::vector<uint32_t> codes(rows);
    std::vector<uint32_t> rising(rows);
    std::vector<uint32_t> three(rows);
    for (uint32_t i = 0; i < rows; ++i) {
      // codes runs 0, 3, 1, 4, 2 and repeats, so it falls; rising is i * 5 / rows in 64 bits,
      // never falls and spans 0 to 4, so 10 rows give 0, 0, 1, 1, 2, 2, 3, 3, 4, 4.
      codes[i] = (i * 13) % 5;
      rising[i] = static_cast<uint32_t>(uint64_t{i} * 5 / rows);
      three[i] = i % 3;
    }
    cols.add("dict", dict<int32_t>(INT32, dictionary, codes, nulls));
    cols.add("dict strings", strings(words, codes));
    cols.add("dict rising", dict<int32_t>(INT32, dictionary, rising, nulls));
    cols.add("dict strings rising", strings(words, rising));
    // Three slots read through codes, their long payload elided.
    Owner e = strings({"short", "an elided long payload", "x"}, three);
    // Eliding drops the whole arena, and slot 1, the only payload too long for its slot, gets
    // kElidedTrap as its offset instead of an arena position.
    string_header(*e)->payloads_elided = 1;
    string_header(*e)->arena_used = 0;
    string_header(*e)->arena_capacity = 0;
    string_header(*e)->arena = nullptr;
    string_slots(*e)[1].offset = kElidedTrap;
    cols.add("elided", std::move(e));
  }
  {
    // Rows of 0 to 3 elements.
    std::vector<int32_t> offsets{0};
    std::vector<int32_t> elements;
    std::vector<std::string> words;
    for (uint32_t i = 0; i < rows; ++i) {
      // Row i holds i % 4 elements with values i * 10 + k, so row 2 holds 20 and 21; each offset
      // records the running element count.
      for (uint32_t k = 0; k < i % 4; ++k) {
        elements.push_back(static_cast<int32_t>(i * 10 + k));
        words.push_back(wide_text(i + k));
      }
      offsets.push_back(static_cast<int32_t>(elements.size()));
    }
    cols.add("array int32", array(offsets, dense<int32_t>(INT32, elements), nulls));
    cols.add("array strings", array(offsets, strings(words)));
    // An array of arrays: each outer row holds one inner row.
    std::vector<int32_t> outer(rows + 1);
    // Outer offsets 0, 1, 2, ... give each outer row exactly one inner row.
    for (uint32_t i = 0; i <= rows; ++i) outer[i] = static_cast<int32_t>(i);
    cols.add("array of arrays", array(outer, array(offsets, dense<int32_t>(INT32, elements))));
  }
  // These two columns are appended after the rest, so the earlier columns keep their positions
  // either way.
  if (i128_and_string64) {
    cols.add("i128", dense<std::array<uint8_t, 16>>(I128_103, interval, {}, logical(4)));
    cols.add("strings 64 nulls", strings(texts, {}, nulls, STRING_64));
  }
  return cols.morsel();
}

}  // namespace tevra_test
