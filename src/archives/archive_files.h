// Moving and copying whole archives, as MoveArchive and CopyArchive promise
// (include/nebuapi/archive_operations.h): paths are the library's wide ones.
#pragma once

#include <string>

namespace nebu {

// Moves the archive and its level files; readers of this process under
// `key` read on from the new place. False, with everything where it was,
// when any file cannot be moved or a name is taken.
bool MoveArchiveFiles(int key, const std::wstring& source, const std::wstring& destination);
// Copies the archive and its level files under temporary names, then
// renames them into place; false, with the destination as it was, when
// anything fails.
bool CopyArchiveFiles(int key, const std::wstring& source, const std::wstring& destination);

}  // namespace nebu
