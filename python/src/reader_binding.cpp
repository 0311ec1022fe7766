// nebuapi._core.Reader: one open archive, its description and its points.
#include "bindings.h"
#include "level_stream.h"
#include "points.h"
#include "read_plan.h"

#include <nebuapi/exceptions.h>
#include <nebuapi/reader.h>
#include <pybind11/stl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace py = pybind11;

namespace nebupy {
namespace {

class ArchiveHandle {
public:
    ArchiveHandle(const std::wstring& path, int key) {
        py::gil_scoped_release release;
        try {
            reader = std::make_shared<nebuapi::NEBUReader>(path, key);
        } catch (const qkbase::QKHeaderReadingException&) {
            throw nebuapi::OpenFileError(path, nebuapi::OpenFileError::Reason::UnsupportedVersion, 0);
        }
    }
    ArchiveHandle(const ArchiveHandle&) = delete;
    ArchiveHandle& operator=(const ArchiveHandle&) = delete;
    ~ArchiveHandle() { Close(); }

    // Stops the level streams still running and lets the archive go, all
    // without the GIL (a running request of another thread is waited for).
    void Close() {
        std::shared_ptr<nebuapi::NEBUReader> closing;
        std::vector<std::shared_ptr<LevelStream>> running;
        {
            std::lock_guard<std::mutex> lock(mutex);
            closing = std::move(reader);
            reader.reset();
            for (auto& stream : streams) {
                if (auto alive = stream.lock()) running.push_back(std::move(alive));
            }
            streams.clear();
        }
        if (!closing && running.empty()) return;
        py::gil_scoped_release release;
        for (auto& stream : running) stream->Stop();
        running.clear();
        closing.reset();
    }

    bool Closed() {
        std::lock_guard<std::mutex> lock(mutex);
        return !reader;
    }

    std::shared_ptr<nebuapi::NEBUReader> Reader() {
        std::lock_guard<std::mutex> lock(mutex);
        if (!reader) throw py::value_error("the archive is closed");
        return reader;
    }

    py::dict Summary() {
        auto open = Reader();
        py::dict summary;
        summary["version"] = open->GetFileVersion();
        summary["is_hyper_levels"] = open->IsHyperLevels();
        summary["point_count"] = open->GetPointCount();
        const qkbase::tBoundingBox<double> box = open->GetFileBoundingBox();
        summary["box"] = py::make_tuple(box.minX, box.minY, box.minZ, box.maxX, box.maxY, box.maxZ);
        summary["deepest_level"] = open->GetFileNumberOfLevels();
        summary["block_count"] = open->GetBlockCount();
        summary["description"] = open->GetDescription();
        return summary;
    }

    // Per block: (box, point count, last level, points in the last level).
    py::list Blocks() {
        auto open = Reader();
        const std::vector<nebuapi::BlockInfo> infos = open->GetBlockInfo();
        const nebuapi::ArchiveLayout layout = open->GetArchiveLayout();
        py::list blocks;
        for (std::size_t i = 0; i < infos.size(); ++i) {
            const auto& box = infos[i].boundingBox;
            const nebuapi::BlockLevels reach = i < layout.blocks.size() ? layout.blocks[i] : nebuapi::BlockLevels{0, 0};
            blocks.append(py::make_tuple(py::make_tuple(box.minX, box.minY, box.minZ, box.maxX, box.maxY, box.maxZ),
                                         infos[i].pointCount, reach.lastLevel, reach.lastLevelCount));
        }
        return blocks;
    }

    py::list Layout() {
        auto open = Reader();
        py::list levels;
        for (const auto& level : open->GetArchiveLayout().levels) {
            py::dict entry;
            entry["file"] = level.file;
            entry["offset"] = level.offset;
            entry["size"] = level.byteSize;
            entry["capacity"] = level.capacity;
            levels.append(entry);
        }
        return levels;
    }

    // The points of levels first..last of the given blocks (every block when
    // `blocks` is None), block after block in the order given, each in its
    // stored order. A block named twice is read once and copied.
    py::array Read(const py::object& blocks, long long first, long long last) {
        auto open = Reader();
        const LevelCounts counts(open->GetArchiveLayout());
        std::vector<std::size_t> order;
        if (blocks.is_none()) {
            for (std::size_t block = 0; block < counts.BlockCount(); ++block) order.push_back(block);
        } else {
            for (const py::handle item : blocks) {
                const long long index = py::cast<long long>(item);
                if (index < 0 || static_cast<unsigned long long>(index) >= counts.BlockCount()) {
                    throw py::index_error("block " + std::to_string(index) + " is not in the archive (" +
                                          std::to_string(counts.BlockCount()) + " blocks)");
                }
                order.push_back(static_cast<std::size_t>(index));
            }
        }
        if (first < 0 || last < first) throw py::value_error("levels must satisfy 0 <= first <= last");
        const auto from = static_cast<std::size_t>(first);
        const auto to = static_cast<std::size_t>(last);

        ReadPlan plan(counts.BlockCount());
        std::vector<bool> planned(counts.BlockCount(), false);
        struct Copy {
            std::uint64_t position;
            std::size_t block;
        };
        std::vector<std::uint64_t> where(counts.BlockCount(), 0);
        std::vector<Copy> repeats;
        std::uint64_t position = 0;
        for (const std::size_t block : order) {
            const std::uint64_t count = counts.InLevels(block, from, to);
            if (planned[block]) {
                repeats.push_back(Copy{position, block});
            } else {
                planned[block] = true;
                where[block] = plan.Total();
                plan.Add(block, counts.Before(block, from), count);
            }
            position += count;
        }

        // The distinct blocks are read into the front; repeats are appended
        // from them afterwards and the result put in the order asked for.
        py::array result = NewPointArray(static_cast<std::size_t>(position));
        auto* destination = static_cast<Point*>(result.mutable_data());
        std::atomic<std::uint64_t> copied{0};
        if (plan.Total() > 0) {
            std::vector<Point> distinct;
            Point* target = destination;
            if (!repeats.empty()) {
                distinct.resize(plan.Total());
                target = distinct.data();
            }
            const bool read = RunInterruptible(*open, [&] {
                return open->RequestPoints(plan.Requests(), plan.CopyInto(target, copied));
            });
            if (!read || copied.load() != plan.Total()) {
                PyErr_SetString(PyExc_OSError, "the archive's points could not be read");
                throw py::error_already_set();
            }
            if (!repeats.empty()) {
                std::uint64_t at = 0;
                for (const std::size_t block : order) {
                    const std::uint64_t count = counts.InLevels(block, from, to);
                    std::copy_n(distinct.data() + where[block], count, destination + at);
                    at += count;
                }
            }
        }
        return result;
    }

    std::shared_ptr<LevelStream> Levels() {
        auto open = Reader();
        auto stream = std::make_shared<LevelStream>(open);
        std::lock_guard<std::mutex> lock(mutex);
        streams.push_back(stream);
        return stream;
    }

private:
    std::mutex mutex;
    std::shared_ptr<nebuapi::NEBUReader> reader;
    std::vector<std::weak_ptr<LevelStream>> streams;
};

}  // namespace

void BindReader(py::module_& module) {
    py::class_<LevelStream, std::shared_ptr<LevelStream>>(module, "LevelStream",
                                                          "The levels of an archive as they are read, coarse first.")
        .def("__iter__", [](py::object self) { return self; }, "The stream itself.")
        .def("__next__", &LevelStream::Next, "The next level as (level, points); StopIteration after the last.")
        .def("stop", [](LevelStream& stream) {
            py::gil_scoped_release release;
            stream.Stop();
        }, "Cancels the reading and drops the levels not yet taken.");

    py::class_<ArchiveHandle, std::shared_ptr<ArchiveHandle>>(module, "Reader", "An open archive (see nebuapi.open).")
        .def(py::init<const std::wstring&, int>(), py::arg("path"), py::arg("key") = 0,
             "Opens the archive; OpenError when it cannot be read.")
        .def("close", &ArchiveHandle::Close, "Lets the archive go; further queries raise ValueError.")
        .def_property_readonly("closed", &ArchiveHandle::Closed, "Whether close() was called.")
        .def("summary", &ArchiveHandle::Summary,
             "version, is_hyper_levels, point_count, box, deepest_level, block_count and description, as a dict.")
        .def("blocks", &ArchiveHandle::Blocks,
             "Per block: (box, point_count, last_level, last_level_count).")
        .def("layout", &ArchiveHandle::Layout, "Per level: {file, offset, size, capacity}.")
        .def("read", &ArchiveHandle::Read, py::arg("blocks"), py::arg("first_level"), py::arg("last_level"),
             "The points of levels first..last (inclusive) of the blocks (None: all), block after block, each in "
             "its stored order, as a new POINT_DTYPE array; the GIL is released while reading.")
        .def("iter_levels", &ArchiveHandle::Levels,
             "A LevelStream yielding (level, points) coarse to fine while later levels are read.");
}

}  // namespace nebupy
