// Parsing a current archive (version 300 to 499) into a registry root.
//
// The file is outside input: every count, size and offset is checked before
// it is used, so that requests can never read or write outside a buffer,
// whatever the file says. Archives whose totals merely disagree are served.
#pragma once

#include <string>
#include <vector>

#include "foundation/nebu_in_file.h"
#include "foundation/open_failure.h"
#include "format/blocks_info_header.h"
#include "format/levels_info_header.h"
#include "format/main_file_header.h"
#include "reader/file_parameters.h"

namespace nebu {

// Fills `root` from the headers that follow `main` in `file`, checking them
// against the length of that same open file. False when the archive cannot
// be read safely, and `failure` says why (a level file that cannot be opened
// by the system's error). `levelFileBase` is the name level files of a
// hyper-level archive are formed from (the archive's long path name); each is
// opened once, for its length.
bool ParseCurrentArchive(const MainFileHeader& main, NEBUInFile& file, const std::wstring& levelFileBase,
                         FileParameters& root, OpenFailure& failure);

// Whether the levels lie within an archive of `archiveLength` bytes, one
// after another.
bool LevelsLieInTheArchive(const std::vector<LevelsInfoEntry>& levels, std::uint64_t archiveLength);

// Whether every level has a capacity, each level's first point (the
// capacities below it together) fits in 32 bits, and every block ends in a
// level that exists with no more points there than the level's capacity.
bool CapacitiesFitTheirBlocks(const std::vector<LevelsInfoEntry>& levels, const std::vector<BlocksInfoEntry>& blocks);

// Whether every level holds the runs the block table puts into it and claims
// no more than them padded (and every block ends in a level that exists).
bool LevelSizesMatchTheirRuns(const std::vector<LevelsInfoEntry>& levels, const std::vector<BlocksInfoEntry>& blocks);

// The level and block records of checked tables, with each level's blocks.
void BuildTables(const std::vector<LevelsInfoEntry>& levels, const std::vector<BlocksInfoEntry>& blocks,
                 ArchiveTables& tables);

}  // namespace nebu
