// `nebu serve` as a browser meets it: the binary runs in a child process on
// a free port, and requests go to it over 127.0.0.1.
#include <gtest/gtest.h>

#include <httplib.h>

#include <nebuapi/nebuapi.h>

#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "site_archives.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using nebutool::test::FullBlock;
using nebutool::test::FileRun;

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `nebu serve ARCHIVE --port PORT` (any free port by default) until
// destroyed; `address` is the line it printed, `port` where it listens.
class Server {
public:
    explicit Server(const std::string& archive, const std::string& askedPort = "0") {
        int pipeEnds[2];
        if (::pipe(pipeEnds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
        std::vector<std::string> words = {NEBU_TOOL_BINARY, "serve", archive, "--port", askedPort};
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, NEBU_TOOL_BINARY, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeEnds[1]);
        // The first line, within ten seconds.
        pollfd wait{pipeEnds[0], POLLIN, 0};
        char c = 0;
        while (pid > 0 && ::poll(&wait, 1, 10000) == 1 && ::read(pipeEnds[0], &c, 1) == 1 && c != '\n') address += c;
        ::close(pipeEnds[0]);
        const std::size_t colon = address.rfind(':');
        if (colon != std::string::npos) port = std::atoi(address.c_str() + colon + 1);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }

    // A client that sends paths exactly as given.
    std::unique_ptr<httplib::Client> Client() const {
        auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
        client->set_url_encode(false);
        client->set_keep_alive(false);
        return client;
    }

    pid_t pid = -1;
    std::string address;
    int port = 0;
};

class Serve : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(nebutool::test::WriteSingleFile(dir.Path("scan.nebu")));
        ASSERT_NO_FATAL_FAILURE(nebutool::test::WriteHyperLevel(dir.Path("grow.nebu")));
        std::ofstream(dir.Child("secret.txt")) << "not for the site";
    }

    nebu::test::TempDir dir;
};

TEST_F(Serve, PrintsTheAddressAndServesTheViewerAndTheDescription) {
    const std::string archive = dir.Child("scan.nebu").string();
    Server server(archive);
    ASSERT_GT(server.port, 0) << server.address;
    EXPECT_EQ(server.address, "serving " + archive + " at http://127.0.0.1:" + std::to_string(server.port) + "/");
    auto client = server.Client();

    struct Case {
        std::string path;
        std::string file;  // in the viewer's folder
        std::string type;
    };
    for (const Case& c : {Case{"/", "index.html", "text/html"}, Case{"/index.html", "index.html", "text/html"},
                          Case{"/viewer.js", "viewer.js", "text/javascript"}}) {
        auto response = client->Get(c.path);
        ASSERT_TRUE(response) << c.path;
        EXPECT_EQ(response->status, 200) << c.path;
        EXPECT_EQ(response->get_header_value("Content-Type"), c.type) << c.path;
        EXPECT_TRUE(response->body == ReadFile(std::filesystem::path(NEBU_VIEWER_FOLDER) / c.file)) << c.path;
    }

    auto response = client->Get("/archive.json");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->get_header_value("Content-Type"), "application/json");
    const nlohmann::json description = nlohmann::json::parse(response->body);
    nebuapi::NEBUReader reader(dir.Path("scan.nebu"), 1);
    EXPECT_EQ(description["version"], 1);
    EXPECT_EQ(description["pointBytes"], 20);
    EXPECT_EQ(description["pointCount"], reader.GetPointCount());
    EXPECT_EQ(description["description"], "{\"name\":\"single\"}");
    EXPECT_EQ(description["box"]["min"][0], reader.GetFileBoundingBox().minX);
    EXPECT_EQ(description["box"]["max"][2], reader.GetFileBoundingBox().maxZ);
    ASSERT_EQ(description["blocks"].size(), 4u);
    EXPECT_EQ(description["blocks"][3]["pointCount"], 5000);
    EXPECT_EQ(description["blocks"][3]["box"]["max"][0], reader.GetBlockInfo()[3].boundingBox.maxX);
}

// A viewer that follows archive.json to every block's runs, fetching each
// with a range, gets the points ReadFullBlock gives, for both kinds of
// archive.
TEST_F(Serve, ArchiveJsonLeadsToEveryBlocksRuns) {
    for (const std::string name : {"scan.nebu", "grow.nebu"}) {
        SCOPED_TRACE(name);
        Server server(dir.Child(name).string());
        ASSERT_GT(server.port, 0) << server.address;
        auto client = server.Client();
        auto response = client->Get("/archive.json");
        ASSERT_TRUE(response);
        const nlohmann::json description = nlohmann::json::parse(response->body);
        const std::vector<std::vector<FileRun>> runs = nebutool::test::BlockRuns(description);
        nebuapi::NEBUReader reader(dir.Path(name), 1);
        const std::vector<nebuapi::BlockInfo> blocks = reader.GetBlockInfo();
        ASSERT_EQ(runs.size(), blocks.size());
        for (std::size_t block = 0; block < blocks.size(); ++block) {
            std::string points;
            for (const FileRun& run : runs[block]) {
                const std::string range = "bytes=" + std::to_string(run.offset) + "-" + std::to_string(run.offset + run.bytes - 1);
                auto part = client->Get("/" + run.file, {{"Range", range}});
                ASSERT_TRUE(part);
                ASSERT_EQ(part->status, 206) << run.file << " " << range;
                EXPECT_EQ(part->get_header_value("Content-Type"), "application/octet-stream");
                points += part->body;
            }
            EXPECT_TRUE(points == FullBlock(reader, static_cast<int>(block), blocks[block].pointCount)) << "block " << block;
        }
        const std::string levelFile = name == "grow.nebu" ? "grow.nebu4" : "scan.nebu";
        EXPECT_EQ(description["levels"][4]["file"], levelFile);
    }
}

TEST_F(Serve, RangesAnswerWithTheirBytesOrAreRefused) {
    Server server(dir.Child("scan.nebu").string());
    ASSERT_GT(server.port, 0) << server.address;
    auto client = server.Client();
    const std::string file = ReadFile(dir.Child("scan.nebu"));
    const std::uint64_t size = file.size();
    const std::string s = std::to_string(size);
    const std::string refusedHere = "bytes */" + s;  // refused by nebu serve
    const std::string refusedEarly;                   // refused by httplib before any handler, without Content-Range

    struct Case {
        std::string range;  // empty: no Range header
        int status;
        std::uint64_t first;  // of the bytes expected (206, 200)
        std::uint64_t last;
        std::string contentRange;
    };
    const std::vector<Case> cases = {
        {"", 200, 0, size - 1, ""},
        {"bytes=0-0", 206, 0, 0, "bytes 0-0/" + s},
        {"bytes=" + std::to_string(size - 1) + "-" + std::to_string(size - 1), 206, size - 1, size - 1,
         "bytes " + std::to_string(size - 1) + "-" + std::to_string(size - 1) + "/" + s},
        {"bytes=0-" + std::to_string(size - 1), 206, 0, size - 1, "bytes 0-" + std::to_string(size - 1) + "/" + s},
        {"bytes=0-", 206, 0, size - 1, "bytes 0-" + std::to_string(size - 1) + "/" + s},
        {"bytes=65536-", 206, 65536, size - 1, "bytes 65536-" + std::to_string(size - 1) + "/" + s},
        {"bytes=-1", 206, size - 1, size - 1, "bytes " + std::to_string(size - 1) + "-" + std::to_string(size - 1) + "/" + s},
        {"bytes=-100", 206, size - 100, size - 1, "bytes " + std::to_string(size - 100) + "-" + std::to_string(size - 1) + "/" + s},
        // A suffix longer than the file is all of it; an end past it is cut.
        {"bytes=-" + std::to_string(size + 50), 206, 0, size - 1, "bytes 0-" + std::to_string(size - 1) + "/" + s},
        {"bytes=100-" + std::to_string(size + 1000), 206, 100, size - 1, "bytes 100-" + std::to_string(size - 1) + "/" + s},
        {"bytes=7-9223372036854775807", 206, 7, size - 1, "bytes 7-" + std::to_string(size - 1) + "/" + s},
        // Past the end.
        {"bytes=" + s + "-", 416, 0, 0, refusedHere},
        {"bytes=" + s + "-" + std::to_string(size + 10), 416, 0, 0, refusedHere},
        {"bytes=9223372036854775807-", 416, 0, 0, refusedHere},
        {"bytes=-0", 416, 0, 0, refusedHere},
        // Several ranges.
        {"bytes=0-1,5-6", 416, 0, 0, refusedHere},
        {"bytes=0-1, 5-6", 416, 0, 0, refusedHere},
        {"bytes=0-,0-", 416, 0, 0, refusedHere},
        // Malformed.
        {"bytes=-", 416, 0, 0, refusedHere},
        {"bytes=abc", 416, 0, 0, refusedEarly},
        {"bytes=5-2", 416, 0, 0, refusedEarly},
        {"items=0-5", 416, 0, 0, refusedEarly},
        {"bytes 0-5", 416, 0, 0, refusedEarly},
        // Numbers beyond 64-bit signed ones, which httplib cannot parse.
        {"bytes=7-99999999999999999999999", 416, 0, 0, refusedEarly},
        {"bytes=99999999999999999999999-", 416, 0, 0, refusedEarly},
    };
    for (const Case& c : cases) {
        httplib::Headers headers;
        if (!c.range.empty()) headers.emplace("Range", c.range);
        auto response = client->Get("/scan.nebu", headers);
        ASSERT_TRUE(response) << c.range;
        EXPECT_EQ(response->status, c.status) << c.range;
        EXPECT_EQ(response->get_header_value("Content-Range"), c.contentRange) << c.range;
        if (c.status == 416) {
            EXPECT_TRUE(response->body.empty()) << c.range;
        } else {
            EXPECT_TRUE(response->body == file.substr(c.first, c.last - c.first + 1))
                << c.range << ": " << response->body.size() << " bytes";
            EXPECT_EQ(response->get_header_value("Content-Type"), "application/octet-stream") << c.range;
        }
    }
}

// Only the site's own names are served, however a path is spelled.
TEST_F(Serve, NothingButTheSitesFilesIsServed) {
    Server server(dir.Child("grow.nebu").string());
    ASSERT_GT(server.port, 0) << server.address;
    auto client = server.Client();
    for (const std::string served : {"/grow.nebu", "/grow.nebu0", "/grow.nebu4", "/archive.json?x=1"}) {
        auto response = client->Get(served);
        ASSERT_TRUE(response) << served;
        EXPECT_EQ(response->status, 200) << served;
    }
    const std::string absolute = dir.Child("scan.nebu").string();
    const std::vector<std::string> refused = {
        "/scan.nebu", "/secret.txt", "/grow.nebu5", "/grow.nebu.writing", "/GROW.NEBU", "/grow.nebu/",
        "//grow.nebu", "/./grow.nebu", "/../scan.nebu", "/../../../../etc/passwd", "/%2e%2e/scan.nebu",
        "/%2E%2E%2Fscan.nebu", "/..%2fscan.nebu", "/..\\scan.nebu", "/%5c..%5cscan.nebu", "/" + absolute,
        "/%2F" + absolute.substr(1), "/archive.json/../scan.nebu", "/nebu", "/viewer/index.html",
        "/grow.nebu%00", "/grow.nebu%20",
    };
    // With a range too: a refusal is never cut into a partial answer.
    for (const std::string& path : refused) {
        for (const httplib::Headers& headers : {httplib::Headers{}, httplib::Headers{{"Range", "bytes=0-3"}}}) {
            auto response = client->Get(path, headers);
            ASSERT_TRUE(response) << path;
            EXPECT_EQ(response->status, 404) << path;
            EXPECT_TRUE(response->body == "not found\n") << path << ": " << response->body.size() << " bytes";
            EXPECT_TRUE(response->get_header_value("Content-Range").empty()) << path;
        }
    }
}

// A port another server listens on is refused, rather than shared with it:
// the browser would get the answers of either.
TEST_F(Serve, RefusesAPortInUse) {
    Server first(dir.Child("scan.nebu").string());
    ASSERT_GT(first.port, 0) << first.address;
    Server second(dir.Child("grow.nebu").string(), std::to_string(first.port));
    ASSERT_EQ(second.address, "") << "a second server listens on the port";
    int status = 0;
    ASSERT_EQ(::waitpid(second.pid, &status, 0), second.pid);
    second.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto response = first.Client()->Get("/archive.json");
        ASSERT_TRUE(response);
        EXPECT_EQ(nlohmann::json::parse(response->body)["pointCount"], nebuapi::NEBUReader(dir.Path("scan.nebu"), 1).GetPointCount());
    }
}

TEST_F(Serve, RefusesWhatIsNotAnArchive) {
    Server server(dir.Child("secret.txt").string());
    EXPECT_EQ(server.port, 0);
    EXPECT_EQ(server.address, "");
}

}  // namespace
