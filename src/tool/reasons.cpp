#include "reasons.h"

namespace nebutool {

const char* ReasonText(nebuapi::OpenFileError::Reason reason) {
    using Reason = nebuapi::OpenFileError::Reason;
    switch (reason) {
        case Reason::NotFound: return "not found";
        case Reason::PermissionDenied: return "permission denied";
        case Reason::NotAnArchive: return "not an archive";
        case Reason::Damaged: return "damaged or cut short";
        case Reason::UnsupportedVersion: return "a version this library does not read";
        case Reason::Locked: return "locked by another writer";
        case Reason::NoSpace: return "no space left";
        case Reason::InsideCallback: return "asked from inside a callback";
        case Reason::ReadOnly: return "marked read-only";
        case Reason::Other: break;
    }
    return "cannot be opened";
}

}  // namespace nebutool
