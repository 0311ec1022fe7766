// LAZ: LAS files whose points are compressed, point-wise (LAS 1.0 to 1.3,
// point formats 0 to 5, in chunks or in one stream) or in layered chunks
// (LAS 1.4, formats 6 to 10, COPC among them). Chunks are decoded side by
// side on threads of the input's own, in file order.
#pragma once

#include <memory>

#include "inputs/input_file.h"
#include "inputs/las_header.h"
#include "point_source.h"

namespace nebutool {

// The input of a LAS file whose header says its points are compressed.
// Throws InputError naming the file and where it goes wrong.
std::unique_ptr<PointSource> OpenLaz(InputFile file, const LasHeader& header);

}  // namespace nebutool
