// nebu: builds, inspects, exports, verifies, previews and serves
// point-cloud archives, through the library's public interface like any host.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

#include "commands.h"
#include "platform/command_line.h"
#include "platform/native_paths.h"

namespace nebutool {
namespace {

// CLI::ExistingFile, which reads the name in the system's narrow form (on
// Windows the code page), for a UTF-8 name.
CLI::Validator ExistingFile() {
    return CLI::Validator(
        [](std::string& name) -> std::string {
            std::error_code error;
            const std::filesystem::file_status status = std::filesystem::status(PathOf(name), error);
            if (!std::filesystem::exists(status)) return "File does not exist: " + name;
            if (std::filesystem::is_directory(status)) return "File is actually a directory: " + name;
            return {};
        },
        "FILE");
}

}  // namespace

int RunCommandLine(const std::vector<std::string>& arguments) {
    CLI::App app{"nebu: level-of-detail point-cloud archives (.nebu)"};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("nebu ") + NEBU_VERSION, "The tool's version");
    // Every option's help shows the value it takes when not given; the
    // subcommands made below inherit this.
    app.option_defaults()->always_capture_default();

    BuildOptions build;
    CLI::App* buildCommand = app.add_subcommand("build", "Write an archive from point files (PLY, XYZ/PTS/CSV, LAS, LAZ, PCD, E57, .pts20)");
    // Lists have no default worth showing ("[]").
    buildCommand->add_option("inputs", build.inputs, "Point files")->required()->check(ExistingFile())->default_str("");
    buildCommand->add_option("-o,--output", build.output, "The archive to write (an archive there is replaced)")->required();
    buildCommand->add_option("--writer", build.writer,
                             "cloud (points in any order), scan (the same, ranked as a scan stream) or block (blocks in input order)")
        ->check(CLI::IsMember({"cloud", "scan", "block"}));
    buildCommand->add_option("--memory", build.memoryFraction, "Share of the physical memory the writer may buffer")
        ->check(CLI::Range(0.0001, 1.0));
    buildCommand->add_flag("--seeded", build.seeded, "Shuffle every block reproducibly");
    buildCommand->add_option("--origin", build.origin, "auto (whole units below the inputs' minimum) or X,Y,Z");
    buildCommand->add_flag("--force", build.force, "Replace an existing file that is not an archive");
    buildCommand->add_option("--transform", build.transforms,
                             "INPUT=FILE: move the points of INPUT (spelt as given) by the transform in FILE, "
                             "16 numbers (a 4x4 matrix, row by row) or 7 (tx ty tz qw qx qy qz); repeatable")
        ->allow_extra_args(false)
        ->default_str("");
    buildCommand->add_option("--within", build.within,
                             "MINX,MINY,MAXX,MAXY: keep only the points with MINX <= x < MAXX and MINY <= y < MAXY "
                             "(after --transform), so that boxes sharing edges take every point once; the report "
                             "counts the points outside")
        ->default_str("");

    SurveyOptions survey;
    CLI::App* surveyCommand = app.add_subcommand(
        "survey", "Tell each point file's format, point count and box as JSON (from its header where it has them, else by "
                  "reading it), with --grid a histogram of point counts over x and y");
    surveyCommand->add_option("inputs", survey.inputs, "Point files")->required()->check(ExistingFile())->default_str("");
    surveyCommand->add_option("--grid", survey.grid,
                              "N: read every point and count them in N x N cells over --over (0: no histogram)")
        ->check(CLI::Range(0, 4096));
    surveyCommand->add_option("--over", survey.over,
                              "MINX,MINY,MAXX,MAXY: the histogram's box; points beyond it count in its edge cells")
        ->default_str("the inputs' union box");
    surveyCommand->add_flag("--json", [](std::int64_t) {}, "JSON on stdout (the only form)");

    std::string archive;
    bool json = false;
    CLI::App* infoCommand = app.add_subcommand("info", "Describe an archive");
    infoCommand->add_option("archive", archive, "The archive")->required();
    infoCommand->add_flag("--json", json, "As JSON");

    CLI::App* verifyCommand = app.add_subcommand("verify", "Read every point and check the archive's counts and boxes");
    verifyCommand->add_option("archive", archive, "The archive")->required();

    MergeOptions merge;
    CLI::App* mergeCommand =
        app.add_subcommand("merge", "Write one archive holding every block of the given archives, in their order");
    mergeCommand->add_option("parts", merge.parts, "The archives to merge")->required()->default_str("");
    mergeCommand->add_option("-o,--output", merge.output, "The archive to write (an archive there is replaced)")
        ->required();

    ExportOptions exportOptions;
    CLI::App* exportCommand = app.add_subcommand("export", "Write an archive's points to a PLY, XYZ, LAS or .pts20 file");
    exportCommand->add_option("archive", exportOptions.archive, "The archive")->required();
    exportCommand->add_option("-o,--output", exportOptions.output, "The file to write (.ply, .xyz, .las, .pts20)")->required();
    exportCommand->add_option("--levels", exportOptions.levels, "FIRST-LAST or N, the levels to export")
        ->default_str("all");
    exportCommand->add_flag("--force", exportOptions.force, "Replace an existing file");

    PreviewOptions preview;
    CLI::App* previewCommand = app.add_subcommand("preview", "Draw an archive filling in, coarse to fine, as a PNG");
    previewCommand->add_option("archive", preview.archive, "The archive")->required();
    previewCommand->add_option("-o,--output", preview.output, "The PNG to write")->required();
    CLI::Option* previewLevels =
        previewCommand
            ->add_option("--levels", preview.levels,
                         "FIRST-LAST or N: a panel of levels 0 to k for each k from FIRST to LAST (N-N: one panel)")
            ->default_str("all");
    previewCommand->add_flag("--single", preview.single, "One panel of every level")->excludes(previewLevels);
    previewCommand->add_option("--size", preview.size, "Pixels of a panel's side")->check(CLI::Range(16, 8192));
    previewCommand->add_option("--view", preview.view, "top, front or side, seen with --up as the height")
        ->check(CLI::IsMember({"top", "front", "side"}));
    previewCommand->add_option("--up", preview.up, "The height axis: x, y or z")->check(CLI::IsMember({"x", "y", "z"}));
    previewCommand->add_flag("--force", preview.force, "Replace an existing file");

#if NEBU_TOOL_SERVE
    ServeOptions serve;
    CLI::App* serveCommand = app.add_subcommand("serve", "Serve an archive to a browser viewer over HTTP");
    serveCommand->add_option("archive", serve.archive, "The archive")->required();
    serveCommand->add_option("--port", serve.port, "Port to listen on (0: any free port)")->check(CLI::Range(0, 65535));
    serveCommand->add_option("--bind", serve.bind, "Address to listen on");
#endif

    WebOptions web;
    CLI::App* webCommand = app.add_subcommand("web", "Write an archive's browser viewer site as static files");
    webCommand->add_option("archive", web.archive, "The archive")->required();
    webCommand->add_option("-o,--output", web.output, "The folder to write (missing or empty)")->required();
    webCommand->add_flag("--force", web.force, "Replace the folder and everything in it");

    std::string demoFolder = "nebu-demo";
    std::string sample = NEBU_SAMPLE;
    CLI::App* demoCommand = app.add_subcommand("demo", "Build, describe, read back and draw a real point cloud");
    demoCommand->add_option("folder", demoFolder, "Where the archive and the picture go");
    demoCommand->add_option("--sample", sample, "The point file to use")->check(ExistingFile());

    std::vector<std::string> words = arguments;
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        app.exit(error);
        return 2;
    }
    try {
        if (buildCommand->parsed()) return RunBuild(build);
        if (surveyCommand->parsed()) return RunSurvey(survey);
        if (infoCommand->parsed()) return RunInfo(archive, json);
        if (verifyCommand->parsed()) return RunVerify(archive);
        if (mergeCommand->parsed()) return RunMerge(merge);
        if (exportCommand->parsed()) return RunExport(exportOptions);
        if (previewCommand->parsed()) return RunPreview(preview);
#if NEBU_TOOL_SERVE
        if (serveCommand->parsed()) return RunServe(serve);
#endif
        if (webCommand->parsed()) return RunWeb(web);
        if (demoCommand->parsed()) return RunDemo(demoFolder, sample);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "nebu: %s\n", error.what());
        return 1;
    }
    return 2;
}

}  // namespace nebutool
