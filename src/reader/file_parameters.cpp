/*
 * Copies parsed archive data from one FileParameters to another, leaving streams, buffers and the
 * engine count behind.
 */
#include "reader/file_parameters.h"

namespace nebu {

std::shared_ptr<FileParameters> FileParameters::CopyOf(const std::shared_ptr<FileParameters>& source) {
    auto copy = std::make_shared<FileParameters>();
    copy->RefreshFrom(*source);
    copy->archivePath = source->archivePath;
    // A copy of a copy shares the same root, so no chains form.
    copy->root = source->root ? source->root : source;
    return copy;
}

void FileParameters::RefreshFrom(const FileParameters& from) {
    signature = from.signature;
    version = from.version;
    pointSize = from.pointSize;
    pointCount = from.pointCount;
    boundingBox = from.boundingBox;
    levelCount = from.levelCount;
    blockCount = from.blockCount;
    tables = from.tables;
    description = from.description;
    // The copied cache words refer to the source's buffers.
    for (LevelRecord& level : tables.levels) {
        level.ForgetCache();
    }
}

}  // namespace nebu
