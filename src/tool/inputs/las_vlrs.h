// The coordinate reference system of a LAS file, from its variable-length
// records: the GeoKeyDirectory's EPSG code, or the WKT record.
#pragma once

#include <cstdint>
#include <optional>

#include "inputs/input_file.h"
#include "inputs/las_header.h"
#include "point_source.h"

namespace nebutool {

// Walks the VLRs after the header (and the extended ones of LAS 1.4) and
// fills `info.crs` ("EPSG:n" or WKT) and `info.units` from what they say.
// Throws InputError naming the byte of a record that does not fit.
void ReadLasCrs(InputFile& file, const LasHeader& header, SourceInfo& info);

// Where the body of the first VLR (not extended) of the user id and record
// id is: its file offset and length. Throws InputError as ReadLasCrs.
struct VlrBody {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};
std::optional<VlrBody> FindLasVlr(InputFile& file, const LasHeader& header, const char* userId,
                                  std::uint16_t recordId);

}  // namespace nebutool
