// `nebu serve` as a browser meets it: the binary runs in a child process on
// a free port, and requests go to it over 127.0.0.1.
#include <gtest/gtest.h>

#include <httplib.h>

#include <nebuapi/nebuapi.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <algorithm>
#include <string>
#include <thread>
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

// A plain TCP connection to 127.0.0.1:PORT; -1 when it cannot be made.
int Connect(int port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

// Clients that send a request a byte at a time, every `pause`, and never
// finish it, from a thread of their own; each notes when the server closed
// its connection.
class SlowClients {
public:
    SlowClients(int port, int count, std::chrono::milliseconds pause) {
        for (int i = 0; i < count; ++i) sockets_.push_back(Connect(port));
        closedAfter_.assign(sockets_.size(), kOpen);
        trickler_ = std::thread([this, pause] { Trickle(pause); });
    }
    SlowClients(const SlowClients&) = delete;
    SlowClients& operator=(const SlowClients&) = delete;
    ~SlowClients() {
        stop_ = true;
        trickler_.join();
        for (const int socket : sockets_) {
            if (socket >= 0) ::close(socket);
        }
    }

    bool AllConnected() const {
        return std::none_of(sockets_.begin(), sockets_.end(), [](int socket) { return socket < 0; });
    }
    // Clients whose connection the server has closed.
    int Closed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(std::count_if(closedAfter_.begin(), closedAfter_.end(), [](auto at) { return at != kOpen; }));
    }

private:
    static constexpr std::chrono::milliseconds kOpen{-1};

    void Trickle(std::chrono::milliseconds pause) {
        const std::string start = "GET /archive.json HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        const std::string more = "X-Slow: yes\r\n";
        const auto began = std::chrono::steady_clock::now();
        for (std::size_t sent = 0; !stop_; ++sent) {
            const char byte = sent < start.size() ? start[sent] : more[(sent - start.size()) % more.size()];
            for (std::size_t i = 0; i < sockets_.size(); ++i) {
                if (sockets_[i] < 0 || Gone(i)) continue;
                char answer[4096];
                pollfd wait{sockets_[i], POLLIN, 0};
                const bool ended = (::poll(&wait, 1, 0) == 1 && ::recv(sockets_[i], answer, sizeof(answer), MSG_DONTWAIT) <= 0) ||
                                   ::send(sockets_[i], &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1;
                if (!ended) continue;
                std::lock_guard<std::mutex> lock(mutex_);
                closedAfter_[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
            }
            std::this_thread::sleep_for(pause);
        }
    }
    bool Gone(std::size_t i) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return closedAfter_[i] != kOpen;
    }

    std::vector<int> sockets_;
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> closedAfter_;
    std::atomic<bool> stop_{false};
    std::thread trickler_;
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

// What a browser accepts. The site's files go out as they are all the same:
// compressing them anew for each request (httplib's brotli at its slowest
// setting) held the viewer's script back by over a second.
const httplib::Headers kBrowsersEncodings{{"Accept-Encoding", "gzip, deflate, br, zstd"}};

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
        auto response = client->Get(c.path, kBrowsersEncodings);
        ASSERT_TRUE(response) << c.path;
        EXPECT_EQ(response->status, 200) << c.path;
        EXPECT_EQ(response->get_header_value("Content-Type"), c.type) << c.path;
        EXPECT_EQ(response->get_header_value("Content-Encoding"), "") << c.path;
        EXPECT_TRUE(response->body == ReadFile(std::filesystem::path(NEBU_VIEWER_FOLDER) / c.file)) << c.path;
    }

    auto response = client->Get("/archive.json", kBrowsersEncodings);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(response->get_header_value("Content-Encoding"), "");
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

// Clients that send their requests a byte at a time hold no one up, and are
// cut off once their request has taken longer than the server allows,
// however steadily their bytes come.
TEST_F(Serve, SlowClientsStarveNoOneAndAreCutOff) {
    Server server(dir.Child("scan.nebu").string());
    ASSERT_GT(server.port, 0) << server.address;
    SlowClients slow(server.port, 200, std::chrono::milliseconds(250));
    ASSERT_TRUE(slow.AllConnected());
    // Every slow request under way.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(slow.Closed(), 0);

    auto client = server.Client();
    client->set_connection_timeout(2);
    client->set_read_timeout(2);
    const auto asked = std::chrono::steady_clock::now();
    auto response = client->Get("/archive.json");
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(response) << "no answer beside the slow clients";
    EXPECT_EQ(response->status, 200);
    EXPECT_LT(took, std::chrono::seconds(2));

    // Each slow request is refused within seconds of its first byte.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (slow.Closed() < 200 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(slow.Closed(), 200);
}

// The archive at the path replaced after the start (another archive renamed
// over its header file, a level file swapped for a link to a secret): the
// server goes on serving the archive it described, and tells each file's
// version by its ETag.
TEST_F(Serve, KeepsServingTheArchiveItOpenedWhenThePathIsReplaced) {
    const std::vector<std::string> names = {"grow.nebu", "grow.nebu0", "grow.nebu1", "grow.nebu2", "grow.nebu3", "grow.nebu4"};
    std::map<std::string, std::string> before;
    for (const std::string& name : names) before[name] = ReadFile(dir.Child(name));
    Server server(dir.Child("grow.nebu").string());
    ASSERT_GT(server.port, 0) << server.address;
    auto client = server.Client();
    auto first = client->Get("/archive.json");
    ASSERT_TRUE(first);
    const nlohmann::json description = nlohmann::json::parse(first->body);

    ASSERT_NO_FATAL_FAILURE(nebutool::test::WriteSingleFile(dir.Path("new.nebu")));
    std::filesystem::rename(dir.Child("new.nebu"), dir.Child("grow.nebu"));
    std::filesystem::remove(dir.Child("grow.nebu4"));
    std::filesystem::create_symlink(dir.Child("secret.txt"), dir.Child("grow.nebu4"));

    auto again = client->Get("/archive.json");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, first->body);
    for (const nlohmann::json& level : description["levels"]) {
        const std::string file = level["file"];
        const std::string tag = level["etag"];
        SCOPED_TRACE(file);
        EXPECT_FALSE(tag.empty());
        const std::uint64_t offset = level["offset"];
        const std::uint64_t bytes = level["byteSize"];
        if (bytes == 0) continue;
        const std::string range = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + bytes - 1);
        auto part = client->Get("/" + file, {{"Range", range}});
        ASSERT_TRUE(part);
        EXPECT_EQ(part->status, 206);
        EXPECT_EQ(part->get_header_value("ETag"), tag);
        EXPECT_TRUE(part->body == before[file].substr(offset, bytes));
        // The same range with the version it was planned for, and with another.
        auto matching = client->Get("/" + file, {{"Range", range}, {"If-Range", tag}});
        ASSERT_TRUE(matching);
        EXPECT_EQ(matching->status, 206);
        EXPECT_TRUE(matching->body == part->body);
        auto stale = client->Get("/" + file, {{"Range", range}, {"If-Range", "\"another-version\""}});
        ASSERT_TRUE(stale);
        EXPECT_EQ(stale->status, 200);
        EXPECT_TRUE(stale->get_header_value("Content-Range").empty());
        EXPECT_TRUE(stale->body == before[file]) << stale->body.size() << " bytes";
    }
    for (const std::string& name : names) {
        auto whole = client->Get("/" + name);
        ASSERT_TRUE(whole) << name;
        EXPECT_EQ(whole->status, 200) << name;
        EXPECT_TRUE(whole->body == before[name]) << name << ": " << whole->body.size() << " bytes";
    }
}

// A file written over in place holds bytes archive.json does not describe:
// they are refused rather than served.
TEST_F(Serve, RefusesAFileWrittenOverInPlace) {
    Server server(dir.Child("scan.nebu").string());
    ASSERT_GT(server.port, 0) << server.address;
    auto client = server.Client();
    auto response = client->Get("/scan.nebu", {{"Range", "bytes=0-99"}});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 206);
    std::string other = ReadFile(dir.Child("scan.nebu"));
    other[50] = static_cast<char>(other[50] ^ 0x55);
    other += "longer";
    std::ofstream(dir.Child("scan.nebu"), std::ios::binary | std::ios::in | std::ios::out) << other;
    response = client->Get("/scan.nebu", {{"Range", "bytes=0-99"}});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 503);
    EXPECT_EQ(response->body.find(other.substr(0, 100)), std::string::npos);
}

// The archive's files are opened as they are at the start, and none through
// a link.
TEST_F(Serve, RefusesAnArchiveWhoseLevelFileIsALink) {
    std::filesystem::rename(dir.Child("grow.nebu2"), dir.Child("elsewhere"));
    std::filesystem::create_symlink(dir.Child("elsewhere"), dir.Child("grow.nebu2"));
    Server server(dir.Child("grow.nebu").string());
    EXPECT_EQ(server.port, 0);
    EXPECT_EQ(server.address, "");
}

TEST_F(Serve, RefusesWhatIsNotAnArchive) {
    Server server(dir.Child("secret.txt").string());
    EXPECT_EQ(server.port, 0);
    EXPECT_EQ(server.address, "");
}

}  // namespace
