// `nebu merge`: one archive of every block of the given archives, in order.
#include <nebuapi/nebuapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "text.h"

namespace nebutool {

int RunMerge(const MergeOptions& options) {
    std::vector<std::wstring> parts;
    for (const std::string& part : options.parts) parts.push_back(Widen(part));
    std::wstring whyNot;
    if (!nebuapi::MergeArchives(parts, Widen(options.output), &whyNot)) {
        std::fprintf(stderr, "nebu merge: %s\n", Narrow(whyNot).c_str());
        return 1;
    }
    return 0;
}

}  // namespace nebutool
