// One fuzz input holding a hyper-level archive and its level files, and how
// it is put on disk. Layout:
//
//   u8      count     level files: min(count, 8)
//   u8      folders   bit k: level file k is a folder instead of a file
//   u8      absent    bit k: level file k is not created, whatever folders
//                     says
//   u8      replace   bit 7: once the archive is open and before any
//                     request, level file (bits 0-2) is replaced with level
//                     file (bits 3-5) as this input gives it: its bytes, a
//                     folder, or nothing
//   u32[count + 1]    lengths, little-endian: the archive, then level files
//                     0 to count - 1
//   bytes             the archive, then each level file, one after another
//
// Header bytes past the end of the input read as zero, and a length that
// overruns the input is clipped to what is there. Level file k is the
// archive's path followed by k; level files past `count` do not exist, but
// the replace byte may name any of the eight.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace nebu::fuzz {

constexpr std::size_t kMostLevelFiles = 8;

struct LevelContainer {
    std::string archive;
    std::vector<std::string> levels;
    std::uint8_t folders = 0;
    std::uint8_t absent = 0;
    bool replace = false;
    unsigned replaceTarget = 0;
    unsigned replaceSource = 0;

    static LevelContainer Parse(const std::uint8_t* data, std::size_t size) {
        std::size_t at = 0;
        auto byte = [&]() -> std::uint8_t { return at < size ? data[at++] : std::uint8_t{0}; };
        LevelContainer container;
        const std::size_t count = std::min<std::size_t>(byte(), kMostLevelFiles);
        container.folders = byte();
        container.absent = byte();
        const std::uint8_t replaceByte = byte();
        container.replace = (replaceByte & 0x80) != 0;
        container.replaceTarget = replaceByte & 7u;
        container.replaceSource = (replaceByte >> 3) & 7u;
        std::vector<std::uint32_t> lengths(count + 1);
        for (std::uint32_t& length : lengths) {
            for (int shift = 0; shift < 32; shift += 8) length |= std::uint32_t{byte()} << shift;
        }
        auto take = [&](std::uint32_t length) {
            const std::size_t first = std::min(at, size);
            const std::size_t taken = std::min<std::size_t>(length, size - first);
            at = first + taken;
            if (taken == 0) return std::string();
            return std::string(reinterpret_cast<const char*>(data) + first, taken);
        };
        container.archive = take(lengths[0]);
        for (std::size_t k = 0; k < count; ++k) container.levels.push_back(take(lengths[k + 1]));
        return container;
    }

    std::string Bytes() const {
        std::string bytes;
        bytes += static_cast<char>(levels.size());
        bytes += static_cast<char>(folders);
        bytes += static_cast<char>(absent);
        bytes += static_cast<char>((replace ? 0x80 : 0) | (replaceSource & 7u) << 3 | (replaceTarget & 7u));
        auto length = [&](const std::string& part) {
            for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>(part.size() >> shift);
        };
        length(archive);
        for (const std::string& level : levels) length(level);
        bytes += archive;
        for (const std::string& level : levels) bytes += level;
        return bytes;
    }

    static std::filesystem::path LevelFile(const std::filesystem::path& archivePath, std::size_t level) {
        std::filesystem::path file = archivePath;
        file += std::to_string(level);
        return file;
    }

    // Creates the archive and its level files; nothing else may be there.
    void Write(const std::filesystem::path& archivePath) const {
        std::ofstream(archivePath, std::ios::binary) << archive;
        for (std::size_t k = 0; k < levels.size(); ++k) Put(archivePath, k, k);
    }

    // The rewrite the replace byte asks for, if any.
    void Replace(const std::filesystem::path& archivePath) const {
        if (!replace) return;
        std::filesystem::remove_all(LevelFile(archivePath, replaceTarget));
        Put(archivePath, replaceTarget, replaceSource);
    }

private:
    // Puts level file `source` as this input gives it in the place of level
    // file `level`.
    void Put(const std::filesystem::path& archivePath, std::size_t level, std::size_t source) const {
        if (source >= levels.size() || (absent >> source & 1u) != 0) return;
        const std::filesystem::path file = LevelFile(archivePath, level);
        if ((folders >> source & 1u) != 0) {
            std::filesystem::create_directory(file);
        } else {
            std::ofstream(file, std::ios::binary) << levels[source];
        }
    }
};

}  // namespace nebu::fuzz
