#include "platform/file_moves.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace nebutool {

bool MoveOnto(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error) {
    // rename() replaces its target atomically.
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    error.assign(errno, std::generic_category());
    return false;
}

Exchange ExchangeNames(const std::filesystem::path& first, const std::filesystem::path& second, std::error_code& error) {
#ifdef RENAME_EXCHANGE
    if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) return Exchange::Done;
    // Kernels and file systems without the exchange say so with these.
    if (errno == ENOSYS || errno == EINVAL || errno == ENOTSUP) return Exchange::Unsupported;
    error.assign(errno, std::generic_category());
    return Exchange::Failed;
#else
    (void)first;
    (void)second;
    (void)error;
    return Exchange::Unsupported;
#endif
}

unsigned long ThisProcessId() {
    return static_cast<unsigned long>(::getpid());
}

bool ProcessRuns(unsigned long id) {
    const auto pid = static_cast<pid_t>(id);
    if (pid <= 0 || static_cast<unsigned long>(pid) != id) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace nebutool
