// Why an archive could not be opened, in words.
#pragma once

#include <nebuapi/exceptions.h>

namespace nebutool {

const char* ReasonText(nebuapi::OpenFileError::Reason reason);

}  // namespace nebutool
