// The five headers of an archive and the working tables behind them, as the
// writer engine keeps them.
#pragma once

#include "format/archive_tables.h"
#include "format/blocks_info_header.h"
#include "format/file_info_header.h"
#include "format/levels_info_header.h"
#include "format/main_file_header.h"
#include "format/scan_info_header.h"

namespace nebu {

struct HeaderBundle {
    MainFileHeader main;
    FileInfoHeader fileInfo;
    ScanInfoHeader scanInfo;
    BlocksInfoHeader blocksInfo;
    LevelsInfoHeader levelsInfo;
    ArchiveTables tables;
};

}  // namespace nebu
