// The coordinate reference system of a LAS file, from its variable-length
// records: the GeoKeyDirectory's EPSG code, or the WKT record.
#pragma once

#include "inputs/input_file.h"
#include "inputs/las_header.h"
#include "point_source.h"

namespace nebutool {

// Walks the VLRs after the header (and the extended ones of LAS 1.4) and
// fills `info.crs` ("EPSG:n" or WKT) and `info.units` from what they say.
// Throws InputError naming the byte of a record that does not fit.
void ReadLasCrs(InputFile& file, const LasHeader& header, SourceInfo& info);

}  // namespace nebutool
