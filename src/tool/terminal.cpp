// The one question the tool asks of the system directly.
#include "progress.h"

#ifdef _WIN32
#include <io.h>
#include <stdio.h>
#else
#include <unistd.h>
#endif

namespace nebutool {

#ifdef _WIN32
bool ErrorsGoToTerminal() { return _isatty(_fileno(stderr)) != 0; }
#else
bool ErrorsGoToTerminal() { return isatty(2) != 0; }
#endif

}  // namespace nebutool
