// Writes a small point cloud into an archive the way a host would (points
// with colour and normal, streamed to a cloud writer that groups them into
// spatial blocks), then reads it back level by level.
// Usage: nebuapi_host [archive path, default example.nebu]
#include <nebuapi/nebuapi.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <cstdio>
#include <string>
#include <vector>

// The command line's UTF-8 as the wide path the library takes.
std::wstring WidePath(const std::string& utf8) {
    std::wstring wide;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
        std::uint32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
        for (int k = 1; k <= extra && i + k < utf8.size(); ++k) code = code << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += static_cast<std::size_t>(extra) + 1;
        if (sizeof(wchar_t) == 2 && code > 0xFFFF) {
            // Windows: a surrogate pair.
            code -= 0x10000;
            wide.push_back(static_cast<wchar_t>(0xD800 + (code >> 10)));
            wide.push_back(static_cast<wchar_t>(0xDC00 + (code & 0x3FF)));
        } else {
            wide.push_back(static_cast<wchar_t>(code));
        }
    }
    return wide;
}

int main(int argc, char** argv) {
    using Point = qkbase::tXYZPoint<float, qkbase::HNormalRGB>;
    const std::string path = argc > 1 ? argv[1] : "example.nebu";
    const std::wstring widePath = WidePath(path);

    // A wavy surface of 200 x 200 points.
    std::vector<Point> points;
    for (int i = 0; i < 200; ++i) {
        for (int j = 0; j < 200; ++j) {
            const float x = 0.1f * i;
            const float y = 0.1f * j;
            qkbase::HNormalRGB attribute = qkbase::HNormalRGB::FromColour(static_cast<std::uint8_t>(i), 128, 255);
            attribute.SetNormal(0.0f, 0.0f, 1.0f);
            points.push_back(Point{x, y, std::sin(x) * std::cos(y), attribute});
        }
    }

    try {
        nebuapi::NEBUCloudWriter writer(widePath, 0.1, true);
        // Nothing is at the path until Close has put the complete archive there.
        if (!writer.AddToPointCloud(points) || !writer.Close()) {
            const std::wstring why = writer.LastError();
            std::fprintf(stderr, "%s: not written: %ls\n", path.c_str(), why.c_str());
            return 1;
        }
    } catch (const nebuapi::OpenFileError& error) {
        std::fprintf(stderr, "%s: %s (reason %d, system error %d)\n", path.c_str(), error.what(),
                     static_cast<int>(error.GetReason()), error.SystemError());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), error.what());
        return 1;
    }
    std::printf("wrote %zu points of %zu bytes to %s\n", points.size(), sizeof(Point), path.c_str());

    // Read it back coarse to fine: level 0 of every block first.
    try {
        nebuapi::NEBUReader reader(widePath, 1);
        std::vector<nebuapi::BlockRequest> requests;
        for (const nebuapi::BlockInfo& block : reader.GetBlockInfo()) {
            requests.push_back(nebuapi::BlockRequest{block.blockIndex, block.pointCount, 0});
        }
        std::atomic<long long> delivered{0};
        std::vector<long long> perLevel;
        std::mutex levelMutex;
        const bool read = reader.RequestPoints(
            requests, [&](int, std::int64_t, std::int64_t count, Point*) { delivered += count; },
            [](unsigned) {},
            [&](unsigned) {
                std::lock_guard<std::mutex> lock(levelMutex);
                perLevel.push_back(delivered.load());
            });
        std::printf("read %lld points back in %zu levels (%s), %llu blocks\n", delivered.load(), perLevel.size(),
                    read ? "complete" : "incomplete", reader.GetBlockCount());
        return read && delivered.load() == static_cast<long long>(points.size()) ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), error.what());
        return 1;
    }
}
