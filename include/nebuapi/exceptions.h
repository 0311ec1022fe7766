// The exceptions the library throws.
#pragma once

#include <exception>
#include <string>

#include <nebuapi/export.h>

namespace qkbase {

// Base of the library's exceptions; what() returns the message.
class NEBUAPI_EXPORT QKException : public std::exception {
public:
    explicit QKException(std::string message);
    ~QKException() override;
    const char* what() const noexcept override;

private:
    std::string message;
};

// An archive header was written in a version this library cannot read.
class NEBUAPI_EXPORT QKHeaderReadingException : public QKException {
public:
    using QKException::QKException;
    ~QKHeaderReadingException() override;
};

// Writing to an archive file failed; the message names the file and the
// system's error code.
class NEBUAPI_EXPORT QKWritingException : public QKException {
public:
    using QKException::QKException;
    ~QKWritingException() override;
};

}  // namespace qkbase
