// The older single-file archive format, which is read but never written.
//
//   offset       size   field
//   0            3      "DPQ"
//   3            1      kept with the signature, no meaning
//   4            4      version (u32)
//   8            8      point size (u64)
//   16           8      point count (u64)
//   24           48     box: min x, y, z, max x, y, z (f64)
//   72           8      level count n (u64), at least 1
//   80           8      block count field (u64); its low 32 bits, signed, are the block count m (at least 1)
//   88           8n     level offset steps (u64): level i starts at the sum of steps 0..i
//   88 + 8n      4n     level capacities (u32)
//   88 + 12n     8n     level byte sizes (u64)
//   88 + 20n     8      marker 0xFFFFFFFFFFFFFFFF
//   96 + 20n     60m    blocks: u32 pointCount, u32 lastLevel, u32 lastLevelCount, box (6 x f64)
//   then         8      optional marker 0xFFFFFFFFFFFFFFFE announcing
//   then         16     a trailer laid out like a GUID
//
// The level data follow the rules of single-file archives, at the offsets of
// the level table. All numbers are little-endian.
#pragma once

#include <string>

#include "reader/file_parameters.h"

namespace nebu {

enum class LegacyParse {
    Parsed,     // `root` describes the archive
    Failed,     // a legacy file that cannot be read safely
    NotLegacy,  // the file does not start with "DPQ"
};

// Parses the file `file` has open (in plain mode), from its start, checked
// against that file's own length.
LegacyParse ParseLegacyArchive(NEBUInFile& file, FileParameters& root);

}  // namespace nebu
