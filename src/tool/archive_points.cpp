#include "archive_points.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <mutex>

#include "text.h"

namespace nebutool {

ArchiveDescription DescriptionOf(const nebuapi::NEBUReader& reader) {
    ArchiveDescription found;
    const nlohmann::json description = nlohmann::json::parse(Narrow(reader.GetDescription()), nullptr, false);
    if (!description.is_object()) return found;
    if (const auto values = description.find("origin"); values != description.end() && values->is_array() &&
                                                          values->size() == 3 && (*values)[0].is_number() &&
                                                          (*values)[1].is_number() && (*values)[2].is_number()) {
        found.origin = {(*values)[0].get<double>(), (*values)[1].get<double>(), (*values)[2].get<double>()};
    }
    if (const auto crs = description.find("crs"); crs != description.end() && crs->is_string()) {
        found.crs = crs->get<std::string>();
    }
    if (const auto units = description.find("units"); units != description.end() && units->is_string()) {
        found.units = units->get<std::string>();
    }
    if (const auto colour = description.find("colour"); colour != description.end() && colour->is_string()) {
        const std::string kind = colour->get<std::string>();
        if (kind == "measured" || kind == "intensity" || kind == "none") found.colour = kind;
    }
    if (const auto normals = description.find("normals"); normals != description.end() && normals->is_boolean()) {
        found.normals = normals->get<bool>();
    }
    return found;
}

Origin OriginOf(const nebuapi::NEBUReader& reader) { return DescriptionOf(reader).origin; }

LevelStarts::LevelStarts(const nebuapi::NEBUReader& reader) : starts{0} {
    for (const nebuapi::LevelLayout& level : reader.GetArchiveLayout().levels) starts.push_back(starts.back() + level.capacity);
}

std::uint64_t LevelStarts::Capacity(unsigned level) const { return Below(level + 1) - Below(level); }

std::uint64_t LevelStarts::Below(unsigned level) const { return starts[std::min<std::size_t>(level, starts.size() - 1)]; }

unsigned LevelStarts::LevelOf(std::uint64_t index) const {
    // The last level whose start is not beyond the index.
    const auto next = std::upper_bound(starts.begin(), starts.end(), index);
    return static_cast<unsigned>(next - starts.begin()) - 1;
}

std::uint64_t LevelStarts::InLevel(std::uint64_t blockPoints, unsigned level) const {
    const std::uint64_t below = Below(level);
    return blockPoints <= below ? 0 : std::min(blockPoints - below, Capacity(level));
}

SourcePoint ToSourcePoint(const ArchivePoint& point, const Origin& origin, const ArchiveDescription& description) {
    SourcePoint source;
    source.x = origin.x + point.x;
    source.y = origin.y + point.y;
    source.z = origin.z + point.z;
    source.red = point.attribute.red;
    source.green = point.attribute.green;
    source.blue = point.attribute.blue;
    source.hasColour = description.HasColour();
    point.attribute.GetNormal(source.nx, source.ny, source.nz);
    source.hasNormal = description.HasNormals();
    return source;
}

ArchivePoint ToArchivePoint(const SourcePoint& source, const Origin& origin) {
    qkbase::HNormalRGB attribute{};
    if (source.hasColour) {
        attribute = qkbase::HNormalRGB::FromColour(source.red, source.green, source.blue);
    } else if (source.hasIntensity) {
        const auto grey = static_cast<std::uint8_t>(source.intensity >> 8);
        attribute = qkbase::HNormalRGB::FromColour(grey, grey, grey);
    }
    // Without a normal of its own the point keeps the zero octahedral
    // coordinates, which are the normal (0, 0, 1).
    if (source.hasNormal) attribute.SetNormal(source.nx, source.ny, source.nz);
    return ArchivePoint{static_cast<float>(source.x - origin.x), static_cast<float>(source.y - origin.y),
                        static_cast<float>(source.z - origin.z), attribute};
}

bool VisitPoints(nebuapi::NEBUReader& reader, unsigned firstLevel, unsigned lastLevel, const PointVisitor& visitor,
                 const std::function<void(unsigned)>& levelDone) {
    std::vector<nebuapi::BlockRequest> requests;
    const LevelStarts levels(reader);
    const std::uint64_t from = levels.Below(firstLevel);
    const std::uint64_t to = lastLevel == kEveryLevel ? ~std::uint64_t{0} : levels.Below(lastLevel + 1);
    for (const nebuapi::BlockInfo& block : reader.GetBlockInfo()) {
        const std::uint64_t end = std::min<std::uint64_t>(block.pointCount, to);
        if (end > from) {
            requests.push_back({block.blockIndex, static_cast<std::int64_t>(end - from), static_cast<std::int64_t>(from)});
        }
    }
    if (requests.empty()) return true;
    std::mutex mutex;
    // What a visitor throws stops the request and reaches the caller.
    std::exception_ptr failure;
    const bool read = reader.RequestPoints(
        requests,
        [&](int block, std::int64_t first, std::int64_t count, ArchivePoint* points) {
            std::lock_guard<std::mutex> lock(mutex);
            if (failure) return;
            try {
                visitor(block, first, points, count);
            } catch (...) {
                failure = std::current_exception();
                reader.CancelRequests();
            }
        },
        {}, [&](unsigned level) {
            if (!failure && levelDone) levelDone(level);
        });
    if (failure) std::rethrow_exception(failure);
    return read;
}

}  // namespace nebutool
