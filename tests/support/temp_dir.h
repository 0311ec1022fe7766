// A folder of its own for each test, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace nebu::test {

class TempDir {
public:
    TempDir() {
        std::random_device entropy;
        const auto base = std::filesystem::temp_directory_path();
        do {
            root = base / ("nebuapi-test-" + std::to_string(entropy()));
        } while (!std::filesystem::create_directory(root));
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    const std::filesystem::path& Root() const { return root; }
    std::filesystem::path Child(const std::string& name) const { return root / name; }
    // In the system's preferred spelling, as a host would pass it.
    std::wstring Path(const std::string& name) const { return Child(name).make_preferred().wstring(); }

    // Creates `name` holding `bytes`; returns its wide path.
    std::wstring WriteFile(const std::string& name, const std::string& bytes) const {
        std::ofstream(Child(name), std::ios::binary) << bytes;
        return Path(name);
    }

    std::string ReadFile(const std::string& name) const {
        std::ifstream in(Child(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::filesystem::path root;
};

}  // namespace nebu::test
