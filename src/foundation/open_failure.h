// Why an archive could not be opened or created, as the constructors of
// readers and writers report it.
#pragma once

#include <nebuapi/exceptions.h>

#include <cstdint>

#include "foundation/platform.h"

namespace nebu {

using OpenReason = nebuapi::OpenFileError::Reason;

struct OpenFailure {
    OpenReason reason = OpenReason::Other;
    std::int32_t systemError = 0;
};

// The reason a failed open or creation with the system's error `code` gives.
OpenFailure FailureOfSystemError(std::int32_t code);

}  // namespace nebu
