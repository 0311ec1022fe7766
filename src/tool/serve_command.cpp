// `nebu serve`: the site of an archive over HTTP, its files with single
// byte ranges, so that a browser viewer can read each block's runs. The
// archive's files are served from handles opened at the start: a rebuild at
// the path later is not seen, and the site stays that one archive.

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "byte_range.h"
#include "commands.h"
#include "guarded_server.h"
#include "served_site.h"

namespace nebutool {
namespace {

constexpr std::size_t kChunkBytes = 1 << 16;

void NotFound(httplib::Response& response) {
    response.status = 404;
    response.set_content("not found\n", "text/plain");
}

// The site's own bytes (the viewer, archive.json), whole and as they are.
// httplib compresses a body set whole anew for each request that accepts
// it, with brotli at its slowest setting: over a second for the viewer's
// script, all of it before the page can start. A provider of known length
// goes out uncompressed.
void AnswerBytes(const SiteFile& file, httplib::Response& response) {
    response.status = 200;
    if (file.bytes.empty()) {
        response.set_content("", file.contentType);
        return;
    }
    response.set_content_provider(file.bytes.size(), file.contentType,
                                  [&file](std::size_t offset, std::size_t left, httplib::DataSink& sink) {
                                      return sink.write(file.bytes.data() + offset, left);
                                  });
}

// One of the archive's files, whole or the single range asked for. A range
// whose If-Range names another version of the file is not applied: the
// whole file answers, as HTTP has it, so that a client holding another
// archive's layout is told rather than handed these bytes.
void AnswerArchiveFile(const ServedFile& file, const std::string& contentType, const httplib::Request& request,
                       httplib::Response& response) {
    if (!file.Unchanged()) {
        response.status = 503;
        response.set_content("the archive's file was written over since nebu serve opened it; start nebu serve again\n",
                             "text/plain");
        return;
    }
    const std::uint64_t size = file.Size();
    response.set_header("Accept-Ranges", "bytes");
    response.set_header("ETag", file.ETag());
    const std::string ifRange = request.get_header_value("If-Range");
    const std::string asked = ifRange.empty() || ifRange == file.ETag() ? request.get_header_value("Range") : "";
    const ByteRange range = PickRange(asked, size);
    if (range.kind == ByteRange::Refused) {
        response.status = 416;
        response.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
    }
    std::uint64_t first = 0;
    std::uint64_t length = size;
    response.status = 200;
    if (range.kind == ByteRange::Slice) {
        response.status = 206;
        response.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                                 "/" + std::to_string(size));
        first = range.first;
        length = range.last - range.first + 1;
    }
    if (length == 0) {
        response.set_content("", contentType);
        return;
    }
    auto buffer = std::make_shared<std::vector<char>>();
    response.set_content_provider(
        static_cast<std::size_t>(length), contentType,
        [&file, first, buffer](std::size_t offset, std::size_t left, httplib::DataSink& sink) {
            const std::size_t count = std::min(left, kChunkBytes);
            buffer->resize(count);
            // A file written over or cut short meanwhile ends the connection.
            if (!file.Unchanged() || !file.ReadAt(first + offset, buffer->data(), count)) return false;
            return sink.write(buffer->data(), count);
        });
}

}  // namespace

int RunServe(const ServeOptions& options) {
    const std::optional<ServedSite> served = OpenServedSite(options.archive);
    if (!served) return 1;
    GuardedServer server;
    // Exactly the site's files, looked up by name: no path reaches the disk.
    server.Get(".*", [&served](const httplib::Request& request, httplib::Response& response) {
        // httplib would cut any body again by the ranges it parsed itself
        // (a 404 too, and several as multipart): every answer here is already
        // the bytes asked for, so its parse is dropped. The request is the
        // server's own object.
        const_cast<httplib::Request&>(request).ranges.clear();
        const SiteFile* file = nullptr;
        if (!request.path.empty() && request.path[0] == '/') {
            file = served->site.Find(request.path == "/" ? "index.html" : request.path.substr(1));
        }
        if (file == nullptr) return NotFound(response);
        if (file->path.empty()) return AnswerBytes(*file, response);
        AnswerArchiveFile(served->files.at(file->name), file->contentType, request, response);
    });
    // httplib's own option on Linux, SO_REUSEPORT, would let a second server
    // share a port already in use, the kernel handing each connection to
    // either; SO_REUSEADDR alone still lets a restarted server take its port
    // back at once.
    server.set_socket_options([](socket_t socket) {
        int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    // Small responses go out at once rather than waiting on the client's
    // delayed acknowledgement of the one before (tens of milliseconds each).
    server.set_tcp_nodelay(true);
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
    std::printf("its files as they were opened now, until stopped; a rebuild at that path is served once started again\n");
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}

}  // namespace nebutool
