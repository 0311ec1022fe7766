// `nebu serve`: the site of an archive over HTTP, its files with single
// byte ranges, so that a browser viewer can read each block's runs.

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "byte_range.h"
#include "commands.h"
#include "guarded_server.h"
#include "site.h"

namespace nebutool {
namespace {

constexpr std::size_t kChunkBytes = 1 << 16;

// What one response sends: a stretch of a file on disk or of a file's bytes.
struct Stretch {
    const SiteFile* file = nullptr;
    std::ifstream in;
    std::uint64_t first = 0;
    std::vector<char> buffer;
};

void Answer(const SiteFile& file, const httplib::Request& request, httplib::Response& response) {
    auto stretch = std::make_shared<Stretch>();
    stretch->file = &file;
    std::uint64_t size = file.bytes.size();
    if (!file.path.empty()) {
        std::error_code error;
        size = std::filesystem::file_size(file.path, error);
        stretch->in.open(file.path, std::ios::binary);
        if (error || !stretch->in) {
            response.status = 404;
            response.set_content("not found\n", "text/plain");
            return;
        }
    }
    response.set_header("Accept-Ranges", "bytes");
    const ByteRange range = PickRange(request.get_header_value("Range"), size);
    if (range.kind == ByteRange::Refused) {
        response.status = 416;
        response.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
    }
    std::uint64_t length = size;
    response.status = 200;
    if (range.kind == ByteRange::Slice) {
        response.status = 206;
        response.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                                 "/" + std::to_string(size));
        stretch->first = range.first;
        length = range.last - range.first + 1;
    }
    if (length == 0) {
        response.set_content("", file.contentType);
        return;
    }
    response.set_content_provider(
        static_cast<std::size_t>(length), file.contentType,
        [stretch](std::size_t offset, std::size_t left, httplib::DataSink& sink) {
            const std::size_t count = std::min(left, kChunkBytes);
            const std::uint64_t at = stretch->first + offset;
            if (stretch->file->path.empty()) return sink.write(stretch->file->bytes.data() + at, count);
            stretch->buffer.resize(kChunkBytes);
            stretch->in.seekg(static_cast<std::streamoff>(at));
            stretch->in.read(stretch->buffer.data(), static_cast<std::streamsize>(count));
            // A file cut short meanwhile ends the connection.
            if (static_cast<std::size_t>(stretch->in.gcount()) != count) return false;
            return sink.write(stretch->buffer.data(), count);
        });
}

}  // namespace

int RunServe(const ServeOptions& options) {
    const std::optional<Site> site = LoadSite("serve", options.archive);
    if (!site) return 1;
    GuardedServer server;
    // Exactly the site's files, looked up by name: no path reaches the disk.
    server.Get(".*", [&site](const httplib::Request& request, httplib::Response& response) {
        // httplib would cut any body again by the ranges it parsed itself
        // (a 404 too, and several as multipart): every answer here is already
        // the bytes asked for, so its parse is dropped. The request is the
        // server's own object.
        const_cast<httplib::Request&>(request).ranges.clear();
        const SiteFile* file = nullptr;
        if (!request.path.empty() && request.path[0] == '/') {
            file = site->Find(request.path == "/" ? "index.html" : request.path.substr(1));
        }
        if (file == nullptr) {
            response.status = 404;
            response.set_content("not found\n", "text/plain");
            return;
        }
        Answer(*file, request, response);
    });
    // httplib's own option on Linux, SO_REUSEPORT, would let a second server
    // share a port already in use, the kernel handing each connection to
    // either; SO_REUSEADDR alone still lets a restarted server take its port
    // back at once.
    server.set_socket_options([](socket_t socket) {
        int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    int port = options.port;
    const bool bound = port == 0 ? (port = server.bind_to_any_port(options.bind)) > 0 : server.bind_to_port(options.bind, port);
    if (!bound) {
        std::fprintf(stderr, "nebu serve: cannot listen on %s port %d (in use, or not an address of this machine)\n",
                     options.bind.c_str(), options.port);
        return 1;
    }
    server.WidenBacklog();
    const std::string host = options.bind.find(':') == std::string::npos ? options.bind : "[" + options.bind + "]";
    std::printf("serving %s at http://%s:%d/\n", options.archive.c_str(), host.c_str(), port);
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}

}  // namespace nebutool
