#include <nebuapi/exceptions.h>

#include <utility>

namespace qkbase {

// The destructors are defined here so that each class's type information
// lives in the library once and handlers in hosts match it.
QKException::QKException(std::string message) : message(std::move(message)) {}
QKException::~QKException() = default;
const char* QKException::what() const noexcept { return message.c_str(); }

QKHeaderReadingException::~QKHeaderReadingException() = default;
QKWritingException::~QKWritingException() = default;

}  // namespace qkbase

namespace nebuapi {

OpenFileError::OpenFileError(std::wstring path, Reason reason, int systemError)
    : std::runtime_error("Cannot open file"), path(std::move(path)), reason(reason), systemError(systemError) {}
OpenFileError::~OpenFileError() = default;
const std::wstring& OpenFileError::Path() const noexcept { return path; }
OpenFileError::Reason OpenFileError::GetReason() const noexcept { return reason; }
int OpenFileError::SystemError() const noexcept { return systemError; }

}  // namespace nebuapi
