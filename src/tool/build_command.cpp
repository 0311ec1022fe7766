// `nebu build`: point files into an archive. One thread parses the inputs
// into chunks (with a few helpers for inputs of fixed-size records) while
// the writer takes the previous chunk, so that parsing runs beside the
// writing rather than before it. The writer hands its chunks back to be
// filled again.

#include <nebuapi/nebuapi.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "build_report.h"
#include "chunk_maker.h"
#include "commands.h"
#include "input_transform.h"
#include "outputs/same_file.h"
#include "platform/native_paths.h"
#include "point_source.h"
#include "archive_points.h"
#include "progress.h"
#include "reasons.h"
#include "text.h"
#include "within_box.h"

namespace nebutool {
namespace {

using Point = qkbase::tXYZPoint<float, qkbase::HNormalRGB>;

constexpr std::size_t kChunkPoints = 1 << 18;
// Enough for the parser's and the writer's uneven paces to even out, so
// that neither waits for the other while both keep up on the whole.
constexpr std::size_t kChunksAhead = 8;
// The threads that decode records beside the parser.
constexpr unsigned kDecodeThreads = 4;
// Chunks kept for the parser to fill again: what the queue and both
// threads hold.
constexpr std::size_t kSpareChunks = kChunksAhead + 2;
// Blocks the block writer is given, in input order.
constexpr std::size_t kBlockPoints = 65536;

// Chunks from the parsing thread to the writing one, at most a few ahead.
class ChunkQueue {
public:
    void Push(std::vector<Point> chunk) {
        std::unique_lock<std::mutex> lock(mutex);
        room.wait(lock, [&] { return chunks.size() < kChunksAhead || stopped; });
        chunks.push_back(std::move(chunk));
        ready.notify_one();
    }
    void Finish(std::exception_ptr error) {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        failure = error;
        ready.notify_one();
    }
    // False at the end; rethrows what stopped the parsing.
    bool Pop(std::vector<Point>& chunk) {
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [&] { return !chunks.empty() || finished; });
        if (chunks.empty()) {
            if (failure) std::rethrow_exception(failure);
            return false;
        }
        chunk = std::move(chunks.front());
        chunks.pop_front();
        room.notify_one();
        return true;
    }
    // The writer gave up: the parser stops waiting for room.
    void Stop() {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
        room.notify_all();
    }
    bool Stopped() {
        std::lock_guard<std::mutex> lock(mutex);
        return stopped;
    }
    // A chunk the writer is done with, kept so that the parser does not
    // take fresh memory for every chunk.
    void Recycle(std::vector<Point> chunk) {
        std::lock_guard<std::mutex> lock(mutex);
        if (spares.size() < kSpareChunks) spares.push_back(std::move(chunk));
    }
    // A recycled chunk, or an empty one.
    std::vector<Point> Spare() {
        std::lock_guard<std::mutex> lock(mutex);
        if (spares.empty()) return {};
        std::vector<Point> chunk = std::move(spares.back());
        spares.pop_back();
        return chunk;
    }

private:
    std::mutex mutex;
    std::condition_variable ready;
    std::condition_variable room;
    std::deque<std::vector<Point>> chunks;
    std::vector<std::vector<Point>> spares;
    bool finished = false;
    bool stopped = false;
    std::exception_ptr failure;
};

// The three writers behind one face.
struct ArchiveWriter {
    std::function<bool(const std::vector<Point>&)> add;
    std::function<bool(const std::wstring&)> setDescription;
    std::function<bool()> close;
    std::function<void()> discard;
    std::function<std::wstring()> lastError;
};

template <class Writer>
void Bind(ArchiveWriter& face, std::shared_ptr<Writer> writer) {
    face.setDescription = [writer](const std::wstring& text) { return writer->SetDescription(text); };
    face.close = [writer] { return writer->Close(); };
    face.discard = [writer] { writer->Discard(); };
    face.lastError = [writer] { return writer->LastError(); };
}

ArchiveWriter MakeWriter(const BuildOptions& options, const std::wstring& output) {
    ArchiveWriter face;
    if (options.writer == "block") {
        // Blocks of the input's order, as a host with blocks of its own would give them.
        auto writer = std::make_shared<nebuapi::NEBUBlockWriter>(output, options.seeded);
        face.add = [writer](const std::vector<Point>& chunk) {
            for (std::size_t first = 0; first < chunk.size(); first += kBlockPoints) {
                const std::size_t end = std::min(chunk.size(), first + kBlockPoints);
                if (!writer->AddSpatialBlock(std::vector<Point>(chunk.begin() + first, chunk.begin() + end))) return false;
            }
            return true;
        };
        Bind(face, writer);
    } else if (options.writer == "scan") {
        // Where each point went is not kept: the archive is what is wanted.
        auto writer = std::make_shared<nebuapi::NEBUScanStreamWriter>(output, [](int, const std::vector<std::int64_t>&) {}, options.seeded);
        face.add = [writer](const std::vector<Point>& chunk) { return writer->AddToPointCloud(chunk); };
        Bind(face, writer);
    } else {
        auto writer = std::make_shared<nebuapi::NEBUCloudWriter>(output, options.memoryFraction, options.seeded);
        face.add = [writer](const std::vector<Point>& chunk) { return writer->AddToPointCloud(chunk); };
        Bind(face, writer);
    }
    return face;
}

std::optional<Origin> ParseOrigin(const std::string& text) {
    Origin origin;
    char comma1 = 0;
    char comma2 = 0;
    std::istringstream in(text);
    if (!(in >> origin.x >> comma1 >> origin.y >> comma2 >> origin.z) || comma1 != ',' || comma2 != ',') return std::nullopt;
    return origin;
}

// The points of the inputs readied ahead of the one being read, at most,
// past the first of them (a LAZ input keeps what it decoded ahead).
constexpr std::uint64_t kReadAheadPoints = std::uint64_t{4} << 20;

// Parses every input in turn into chunks of archive points. `origin`, when
// not given, becomes whole units below the first point. `outcomes` gets
// what each input gave, `tally` what the points had.
void Parse(std::vector<std::unique_ptr<PointSource>>& sources, std::optional<Origin>& origin, ChunkQueue& queue,
           Progress& progress, std::vector<InputOutcome>& outcomes, PointTally& tally) {
    ChunkSettings settings;
    settings.chunkPoints = kChunkPoints;
    settings.decodeThreads = std::min(kDecodeThreads, std::max(1u, std::thread::hardware_concurrency()));
    ChunkMaker maker(settings, [&] { return queue.Spare(); },
                     [&](std::vector<Point>&& chunk) {
                         progress.Add(chunk.size());
                         queue.Push(std::move(chunk));
                         return !queue.Stopped();
                     });
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // The inputs after this one get ready while it is read: the next,
        // and more while those ahead are small (a source holds what it
        // readied).
        std::uint64_t ahead = 0;
        for (std::size_t j = i + 1; j < sources.size() && ahead < kReadAheadPoints; ++j) {
            sources[j]->ReadAhead();
            ahead += sources[j]->Info().pointCount.value_or(kReadAheadPoints);
        }
        const std::uint64_t before = maker.Tally().points;
        const bool made = !queue.Stopped() && maker.Make(*sources[i], origin);
        outcomes[i].written = maker.Tally().points - before;
        outcomes[i].report = sources[i]->Report();
        if (!made) break;
    }
    tally = maker.Tally();
}

// The transform of each input, from the `--transform` arguments ("INPUT=FILE", INPUT spelt as
// on the command line; a name may hold '=' itself, so each '=' is tried).
// Prints why and returns the exit code when one is wrong: 2 for the
// command line, 1 for a file.
std::optional<int> ReadTransforms(const BuildOptions& options, std::vector<std::optional<InputTransform>>& transforms) {
    transforms.assign(options.inputs.size(), std::nullopt);
    for (const std::string& argument : options.transforms) {
        std::optional<std::size_t> split;
        for (std::size_t at = argument.find('='); at != std::string::npos; at = argument.find('=', at + 1)) {
            if (std::find(options.inputs.begin(), options.inputs.end(), argument.substr(0, at)) != options.inputs.end()) {
                split = at;
                break;
            }
        }
        if (!split) {
            std::fprintf(stderr, "nebu build: --transform %s: expected INPUT=FILE, INPUT one of the inputs as given\n",
                         argument.c_str());
            return 2;
        }
        const std::string input = argument.substr(0, *split);
        const std::string file = argument.substr(*split + 1);
        try {
            const InputTransform transform = ReadTransformFile(file);
            for (std::size_t i = 0; i < options.inputs.size(); ++i) {
                if (options.inputs[i] != input) continue;
                if (transforms[i]) {
                    std::fprintf(stderr, "nebu build: --transform: %s is given a transform twice\n", input.c_str());
                    return 2;
                }
                transforms[i] = transform;
            }
        } catch (const InputError& error) {
            std::fprintf(stderr, "nebu build: %s\n", error.what());
            return 1;
        }
    }
    return std::nullopt;
}

// The files the writer makes or removes beside the archive: its temporary
// (the path followed by ".writing") and the level files of a hyper-level
// archive it replaces (the path followed by a level number) that exist now.
std::vector<std::string> WorkingFiles(const std::string& output) {
    namespace fs = std::filesystem;
    std::vector<std::string> files = {output + ".writing"};
    const fs::path path = PathOf(output);
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string name = Utf8Of(path.filename());
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        const std::string entryName = Utf8Of(entry->path().filename());
        if (entryName.size() > name.size() && entryName.compare(0, name.size(), name) == 0 &&
            entryName.find_first_not_of("0123456789", name.size()) == std::string::npos) {
            files.push_back(output + entryName.substr(name.size()));
        }
    }
    return files;
}

// Whether the archive may be written at `options.output`: never over an
// input nor with an input among the writer's working files, and over an
// existing file only when it is an archive or when forced. Says why not.
bool MayWrite(const BuildOptions& options) {
    const std::string& output = options.output;
    // The library takes paths as text: a name that is not UTF-8 would be
    // written under another name.
    if (Narrow(Widen(output)) != output) {
        std::fprintf(stderr, "nebu build: %s: the name is not UTF-8, which archive names must be\n", output.c_str());
        return false;
    }
    if (const std::optional<std::string> input = SameFileAsOneOf(output, options.inputs)) {
        std::fprintf(stderr, "nebu build: %s: is the input %s\n", output.c_str(), input->c_str());
        return false;
    }
    for (const std::string& working : WorkingFiles(output)) {
        if (const std::optional<std::string> input = SameFileAsOneOf(working, options.inputs)) {
            std::fprintf(stderr, "nebu build: %s: the input %s is the file %s, which the writer writes or removes\n",
                         output.c_str(), input->c_str(), working.c_str());
            return false;
        }
    }
    if (const std::optional<std::string> why = NotAFileToReplace(output)) {
        std::fprintf(stderr, "nebu build: %s: %s\n", output.c_str(), why->c_str());
        return false;
    }
    std::error_code error;
    if (options.force || !std::filesystem::exists(std::filesystem::symlink_status(PathOf(output), error))) return true;
    try {
        nebuapi::NEBUReader existing(Widen(output), 1);
        return true;
    } catch (const std::exception&) {
        std::fprintf(stderr, "nebu build: %s: exists and is not an archive (--force replaces it)\n", output.c_str());
    }
    return false;
}

}  // namespace

int RunBuild(const BuildOptions& options) {
    std::vector<std::optional<InputTransform>> transforms;
    if (const std::optional<int> refused = ReadTransforms(options, transforms)) return *refused;
    std::optional<WithinBox> within;
    if (!options.within.empty()) {
        within = ParseWithinBox(options.within);
        if (!within) {
            std::fprintf(stderr, "nebu build: --within: expected MINX,MINY,MAXX,MAXY with min < max, got '%s'\n",
                         options.within.c_str());
            return 2;
        }
    }
    if (!MayWrite(options)) return 1;
    std::vector<std::unique_ptr<PointSource>> sources;
    std::uint64_t expected = 0;
    bool allCounted = true;
    bool allBounded = true;
    Origin boxMinimum{1e308, 1e308, 1e308};
    std::string crs;
    std::string units;
    nlohmann::json names = nlohmann::json::array();
    try {
        for (std::size_t i = 0; i < options.inputs.size(); ++i) {
            const std::string& input = options.inputs[i];
            sources.push_back(OpenPointSource(input));
            if (transforms[i]) sources.back() = Transformed(std::move(sources.back()), *transforms[i]);
            if (within) sources.back() = Within(std::move(sources.back()), *within);
            const SourceInfo& info = sources.back()->Info();
            if (info.pointCount) {
                expected += *info.pointCount;
            } else {
                allCounted = false;
            }
            if (info.bounds) {
                boxMinimum.x = std::min(boxMinimum.x, info.bounds->minX);
                boxMinimum.y = std::min(boxMinimum.y, info.bounds->minY);
                boxMinimum.z = std::min(boxMinimum.z, info.bounds->minZ);
            } else {
                allBounded = false;
            }
            if (crs.empty()) crs = info.crs;
            if (units.empty()) units = info.units;
            names.push_back(input);
        }
    } catch (const InputError& error) {
        std::fprintf(stderr, "nebu build: %s\n", error.what());
        return 1;
    }

    std::optional<Origin> given;
    if (options.origin != "auto") {
        given = ParseOrigin(options.origin);
        if (!given) {
            std::fprintf(stderr, "nebu build: --origin: expected auto or X,Y,Z, got '%s'\n", options.origin.c_str());
            return 2;
        }
    } else if (allBounded && !sources.empty()) {
        given = Origin{std::floor(boxMinimum.x), std::floor(boxMinimum.y), std::floor(boxMinimum.z)};
    }

    const std::wstring output = Widen(options.output);
    ArchiveWriter writer;
    try {
        writer = MakeWriter(options, output);
    } catch (const nebuapi::OpenFileError& error) {
        std::fprintf(stderr, "nebu build: %s: cannot write the archive (%s)\n", options.output.c_str(),
                     ReasonText(error.GetReason()));
        return 1;
    }

    Progress progress("build", allCounted ? expected : 0);
    ChunkQueue queue;
    // Written by the parser, read once it has ended.
    std::optional<Origin> found = given;
    std::vector<InputOutcome> outcomes(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) outcomes[i].name = options.inputs[i];
    PointTally tally;
    std::thread parser([&] {
        try {
            Parse(sources, found, queue, progress, outcomes, tally);
            queue.Finish(nullptr);
        } catch (...) {
            queue.Finish(std::current_exception());
        }
    });

    std::uint64_t written = 0;
    bool added = true;
    std::string failure;
    try {
        std::vector<Point> chunk;
        while (added && queue.Pop(chunk)) {
            added = writer.add(chunk);
            written += chunk.size();
            queue.Recycle(std::move(chunk));
        }
    } catch (const std::exception& error) {
        // An input's fault, or the writer's (memory, say): the parser is
        // stopped and joined before anything else.
        failure = error.what();
    }
    queue.Stop();
    parser.join();

    if (failure.empty() && !added) failure = options.output + ": " + Narrow(writer.lastError());
    const Origin origin = found.value_or(Origin{});
    if (failure.empty()) {
        try {
            nlohmann::json description = {{"origin", {origin.x, origin.y, origin.z}},
                                          {"sources", names},
                                          {"points", written},
                                          {"colour", ColourKind(tally)},
                                          {"normals", HasNormals(tally)}};
            if (!crs.empty()) description["crs"] = crs;
            if (!units.empty()) description["units"] = units;
            // Inputs' names and texts need not be UTF-8: what is not is
            // replaced (U+FFFD) rather than failing the build.
            const std::string text = description.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            if (!writer.setDescription(Widen(text)) || !writer.close()) {
                failure = options.output + ": " + Narrow(writer.lastError());
            }
        } catch (const std::exception& error) {
            failure = options.output + ": cannot write the description: " + error.what();
        }
    }
    if (!failure.empty()) {
        // Nothing is published: the path keeps what it held.
        writer.discard();
        std::fprintf(stderr, "nebu build: %s\n", failure.c_str());
        return 1;
    }
    progress.Done(written, options.output);
    std::fputs(BuildReportText(outcomes).c_str(), stdout);
    return 0;
}

}  // namespace nebutool
