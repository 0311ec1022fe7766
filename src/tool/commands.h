// The subcommands of `nebu`. Each returns the process's exit code: 0 on
// success, 1 on a failure, which it has told on stderr in one line naming
// the file and what is wrong.
#pragma once

#include <string>
#include <vector>

namespace nebutool {

struct BuildOptions {
    std::vector<std::string> inputs;
    std::string output;
    std::string writer = "cloud";  // cloud, scan, block
    // Of the physical memory: a build of tens of millions of points spills
    // to disk rather than holding them all (2 % of 25 GB holds 25 M points).
    double memoryFraction = 0.02;
    bool seeded = false;
    std::string origin = "auto";   // "auto", or "X,Y,Z"
    bool force = false;            // replace an existing file that is not an archive
    std::vector<std::string> transforms;  // "INPUT=FILE": the transform file of an input
    std::string within;  // "MINX,MINY,MAXX,MAXY": keep the (transformed) points inside, half-open; empty for all
};
int RunBuild(const BuildOptions& options);

// Tells of each input its format, point count and box (from its header
// where it has them, else by reading its points) as JSON on stdout; with
// `grid` > 0, reading every point, the counts of points in a grid of
// `grid` x `grid` cells over `over` ("MINX,MINY,MAXX,MAXY"; empty: the
// union of the inputs' boxes), points beyond it counted in the edge cells.
struct SurveyOptions {
    std::vector<std::string> inputs;
    int grid = 0;
    std::string over;
};
int RunSurvey(const SurveyOptions& options);

int RunInfo(const std::string& archive, bool json);
int RunVerify(const std::string& archive);

struct ExportOptions {
    std::string archive;
    std::string output;
    std::string levels;  // "FIRST-LAST", empty for all
    bool force = false;  // replace an existing output
};
int RunExport(const ExportOptions& options);

// Panels for the levels 0..k, k from FIRST to LAST of `levels`; `single`
// draws one panel of every level.
struct PreviewOptions {
    std::string archive;
    std::string output;
    std::string levels;  // "FIRST-LAST" or "N", empty for all
    bool single = false;
    int size = 512;
    std::string view = "top";  // top, front, side
    std::string up = "z";      // x, y, z: the height axis the views follow
    bool force = false;  // replace an existing output
};
int RunPreview(const PreviewOptions& options);

// Serves the archive's site (site.h) over HTTP on `bind`:`port` (0: any
// free port) until the process is stopped. Not in the Windows build.
struct ServeOptions {
    std::string archive;
    int port = 8080;
    std::string bind = "127.0.0.1";
};
int RunServe(const ServeOptions& options);

// Writes the archive's site as files into `output`, which must be empty or
// missing unless `force`, which replaces it.
struct WebOptions {
    std::string archive;
    std::string output;
    bool force = false;
};
int RunWeb(const WebOptions& options);

// Merges the archives `parts` into one at `output`, in their order; an
// archive at `output` is replaced.
struct MergeOptions {
    std::vector<std::string> parts;
    std::string output;
};
int RunMerge(const MergeOptions& options);

// Builds, describes, reads back and draws `sample` in `folder`.
int RunDemo(const std::string& folder, const std::string& sample);

}  // namespace nebutool
