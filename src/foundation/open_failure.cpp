/*
 * Translates a system error code into the reason reported to callers, leaving its classification
 * to the active platform and keeping the raw code beside the reason.
 */
#include "foundation/open_failure.h"

namespace nebu {

OpenFailure FailureOfSystemError(std::int32_t code) {
    switch (ActivePlatform().KindOfError(code)) {
        case Platform::ErrorKind::NotFound:
            return {OpenReason::NotFound, code};
        case Platform::ErrorKind::AccessDenied:
            return {OpenReason::PermissionDenied, code};
        case Platform::ErrorKind::Locked:
            return {OpenReason::Locked, code};
        case Platform::ErrorKind::NoSpace:
            return {OpenReason::NoSpace, code};
        case Platform::ErrorKind::NotRegularFile:
            return {OpenReason::NotAnArchive, code};
        // Kinds without a reason of their own leave the switch and become Other.
        case Platform::ErrorKind::None:
        case Platform::ErrorKind::Other:
            break;
    }
    return {OpenReason::Other, code};
}

}  // namespace nebu
