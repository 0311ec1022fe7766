#include <nebuapi/archive_operations.h>

#include "api/utf8_path.h"
#include "archives/archive_files.h"
#include "archives/archive_merge.h"
#include "foundation/wide_text.h"

namespace nebuapi {

std::wstring GetFileExtension() { return L".nebu"; }

bool MoveArchive(int key, const std::wstring& source, const std::wstring& destination) {
    return nebu::MoveArchiveFiles(key, source, destination);
}

bool CopyArchive(int key, const std::wstring& source, const std::wstring& destination) {
    return nebu::CopyArchiveFiles(key, source, destination);
}

bool MoveArchive(int key, const std::string& source, const std::string& destination) {
    return MoveArchive(key, WidePathOfUtf8(source), WidePathOfUtf8(destination));
}

bool CopyArchive(int key, const std::string& source, const std::string& destination) {
    return CopyArchive(key, WidePathOfUtf8(source), WidePathOfUtf8(destination));
}

bool MergeArchives(const std::vector<std::wstring>& parts, const std::wstring& destination, std::wstring* whyNot) {
    return nebu::MergeArchiveParts(parts, destination, whyNot);
}

bool MergeArchives(const std::vector<std::string>& parts, const std::string& destination, std::string* whyNot) {
    std::vector<std::wstring> wideParts;
    for (const std::string& part : parts) wideParts.push_back(WidePathOfUtf8(part));
    const std::wstring wideDestination = WidePathOfUtf8(destination);
    std::wstring reason;
    const bool merged = MergeArchives(wideParts, wideDestination, &reason);
    if (!merged && whyNot != nullptr) *whyNot = nebu::WideToUtf8(reason);
    return merged;
}

}  // namespace nebuapi
