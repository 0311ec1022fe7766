#include "point_source.h"

#include "input_formats.h"
#include "inputs/input_file.h"

namespace nebutool {

std::unique_ptr<PointSource> OpenPointSource(const std::string& path) {
    // Enough of the start of a file for any format to know its own.
    constexpr std::size_t kHeadBytes = 64 * 1024;
    std::string head;
    {
        InputFile file(path);
        head = std::string(file.Peek(kHeadBytes).substr(0, kHeadBytes));
    }
    // Formats that can tell from their content first, then the ones that go
    // by the extension (text also by content).
    using Opener = std::unique_ptr<PointSource> (*)(const std::string&, std::string_view);
    for (const Opener open : {TryOpenE57, TryOpenLas, TryOpenPly, TryOpenPcd, TryOpenPts20, TryOpenText}) {
        if (std::unique_ptr<PointSource> source = open(path, head)) return source;
    }
    throw InputError(path + ": not a point file of a known format (nebu build takes PLY, XYZ/PTS/CSV text, LAS, LAZ, "
                            "PCD, E57 and .pts20)");
}

}  // namespace nebutool
