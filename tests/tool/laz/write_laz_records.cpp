// Writes every record of a chunked LAZ file, decoded, as the uncompressed
// file would hold them: `nebu_write_laz_records IN.laz OUT`.
#include <cstdio>
#include <exception>

#include "tool/laz_files.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IN.laz OUT\n", argv[0]);
        return 2;
    }
    try {
        nebutool::test::WriteBytes(argv[2], nebutool::test::DecodeLazRecords(nebutool::test::FileBytes(argv[1])));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.what());
        return 1;
    }
    return 0;
}
