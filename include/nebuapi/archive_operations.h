// Naming, moving and copying whole archives: a single-file archive is one
// file; a hyper-level one is its header file and one level file per level
// beside it (the archive's name followed by the level number).
#pragma once

#include <string>
#include <vector>

#include <nebuapi/export.h>

namespace nebuapi {

// ".nebu", the extension of archive files.
NEBUAPI_EXPORT std::wstring GetFileExtension();

// Moves the archive at `source`, with its level files, to `destination`
// (another folder or file system too; no folder is created). Nothing is
// moved onto a name that exists: when the archive's name or any of its level
// files' names is taken at the destination, or any file cannot be moved, the
// move is undone and false returned; so is a move of an archive one of whose
// files is missing, cannot be read, or is held by another program that
// shares it with nobody: nothing is moved. A reader of this process holding
// the archive under `key` goes on reading it under its new name. A file that
// is no archive is moved as one file. Refused (false) inside a callback of a
// request. A header version error of the archive passes through.
NEBUAPI_EXPORT bool MoveArchive(int key, const std::wstring& source, const std::wstring& destination);
// The same with both paths in UTF-8; throws std::invalid_argument, moving
// nothing, when either is not valid UTF-8.
NEBUAPI_EXPORT bool MoveArchive(int key, const std::string& source, const std::string& destination);

// Copies the archive at `source`, with its level files, to `destination`,
// replacing what is there; level files of an earlier, deeper archive at the
// destination go. The files are copied under temporary names first and then
// moved into place, so a copy that fails part-way leaves the destination as
// it was. False, copying nothing, when `source` is no archive, when the
// destination is the source, when a reader of this process holds the
// destination (both told by the files themselves, however the paths are
// spelled), when a file to be replaced is read-only, and inside a callback
// of a request. A header version error of the archive passes through.
NEBUAPI_EXPORT bool CopyArchive(int key, const std::wstring& source, const std::wstring& destination);
// The same with both paths in UTF-8; throws std::invalid_argument, copying
// nothing, when either is not valid UTF-8.
NEBUAPI_EXPORT bool CopyArchive(int key, const std::string& source, const std::string& destination);

// Writes one single-file archive at `destination` holding every block of
// every part, in part order: level L of the result is the parts' level L
// data one after another, blocks numbered on from the part before, the box
// the union of theirs. Parts are archives of any kind the reader opens
// (hyper-level ones with their level files); each is opened, and checked,
// as a reader opens it first. Every byte of point data is copied once, the
// parts side by side. The descriptions are combined (the tool's convention,
// include/nebuapi/description.h): identical ones are kept, "sources" joined,
// "points" the new total, members the parts disagree on dropped. The
// archive is written as the writers write theirs: under a temporary name,
// flushed, then moved into place, so a failure or a kill leaves the
// destination as it was. False, writing nothing, when a part is missing or
// cannot be read as an archive, when two parts' descriptions give different
// origins or coordinate systems, when a part's levels hold other numbers of
// points per block than the writers' or its points are not 20 bytes, when
// the destination is one of the parts, when there is no part, and inside a
// callback of a request; `whyNot` (if given) then gets one line naming the
// part and what is wrong with it, or the destination and the system's error.
NEBUAPI_EXPORT bool MergeArchives(const std::vector<std::wstring>& parts, const std::wstring& destination,
                                  std::wstring* whyNot = nullptr);
// The same with the paths in UTF-8 (and `whyNot` too); throws
// std::invalid_argument, writing nothing, when a path is not valid UTF-8.
NEBUAPI_EXPORT bool MergeArchives(const std::vector<std::string>& parts, const std::string& destination,
                                  std::string* whyNot = nullptr);

}  // namespace nebuapi
