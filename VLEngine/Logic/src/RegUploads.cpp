// The outbox upload chain of the account connection: "startFileUpload", then one "uploadFileChunk" at a
// time, file after file, newest name first.

#include "Logic/RegConnection.hpp"

#include "Data/RuntimeSettings.hpp"
#include "Data/UserDB.hpp"
#include "Data/UserTables.hpp"
#include "RegConnectionInternal.hpp"
#include "applog/assert.hpp"
#include "applog/file_sink.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "json/print.hpp"

#include <boost/make_shared.hpp>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace Logic {

using applog::log_level;

namespace reg_detail {

// The bytes of one queued file, read in chunks of 16384 bytes; compressed, the chunks of one file form
// one gzip member (each chunk ends on a byte boundary, the last carries the trailer).
class file_reader {
  public:
    static constexpr std::size_t chunk_size = 16384;
    static constexpr std::size_t deflated_size = 32768;

    explicit file_reader(std::string name) : name(std::move(name)) {}
    file_reader(file_reader const&) = delete;
    file_reader& operator=(file_reader const&) = delete;
    ~file_reader() {
        if (compressing) ::deflateEnd(&deflater);
    }

    // False when the file cannot be opened for reading.
    bool open_file(std::filesystem::path const& path, bool compress) {
        auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
        if (!in->is_open()) return false;
        stream = std::move(in);
        if (compress) start_deflater();
        return true;
    }

    void open_text(std::string const& text, bool compress) {
        stream = std::make_unique<std::istringstream>(text);
        if (compress) start_deflater();
    }

    stdx::binary read_chunk() {
        APPLOG_ASSERT(stream);
        char in[chunk_size];
        stream->read(in, sizeof in);
        auto const n = static_cast<std::size_t>(stream->gcount());
        if (!compressing) return stdx::binary(in, n);
        bool const end = stream->eof();
        unsigned char out[deflated_size];
        deflater.next_in = reinterpret_cast<Bytef*>(in);
        deflater.avail_in = static_cast<uInt>(n);
        deflater.next_out = out;
        deflater.avail_out = sizeof out;
        int const rc = ::deflate(&deflater, end ? Z_FINISH : Z_SYNC_FLUSH);
        if (rc != (end ? Z_STREAM_END : Z_OK) || deflater.avail_in != 0)
            throw std::runtime_error("deflate failure");
        return stdx::binary(reinterpret_cast<char const*>(out), sizeof out - deflater.avail_out);
    }

    bool eof() const {
        APPLOG_ASSERT(stream);
        return stream->eof();
    }

    std::string const name;

  private:
    void start_deflater() {
        deflater = z_stream{};
        // Window bits 31: a 32 KiB window with the gzip wrapper.
        if (::deflateInit2(&deflater, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflateInit failed");
        compressing = true;
    }

    std::unique_ptr<std::istream> stream;
    z_stream deflater{};
    bool compressing = false;
};

void delete_outbox_row(std::string const& name) {
    auto const db = Data::UserDB::get();
    dba::unique_transaction t(*db);
    Data::User::RegOutbox(*db).deleteRow(name);
    t.commit();
}

} // namespace reg_detail

struct RegConnection::file_upload_handler {
    boost::weak_ptr<RegConnection> connection;
    upload_token token;
    json::value handle;
    boost::shared_ptr<reg_detail::file_reader> reader;
    void operator()(json::object const& reply) const;
};

void RegConnection::start_uploads(hold_token const& token) {
    std::unique_lock<std::mutex> lock(m_upload_mutex);
    if (!m_upload_hold.expired()) return; // the running chain reaches the new rows
    auto const chain = boost::make_shared<hold_token>(token);
    m_upload_hold = chain;
    next_upload(lock, chain);
}

void RegConnection::next_upload(std::unique_lock<std::mutex>& lock, upload_token const& token) {
    if (!lock.owns_lock() || lock.mutex() != &m_upload_mutex)
        applog::assertion_failed("lock", "next_upload", __FILE__, __LINE__);
    using reg_detail::file_reader;
    auto const db = Data::UserDB::get();
    for (;;) {
        Data::User::RegOutbox outbox(*db);
        if (dba::query(dba::select(outbox.file_name, outbox.file_data), dba::where_clause(),
                       dba::order(dba::order_element(outbox.file_name, dba::order_desc))) == 0)
            return; // the chain ends; the release of its token lets a later start begin a new one
        std::string const name = outbox.file_name.get();
        json::value const document = outbox.file_data.is_null() ? json::value() : outbox.file_data.get();
        auto reader = boost::make_shared<file_reader>(name);
        json::object args;
        if (!document.is_null()) {
            std::ostringstream text;
            text << json::indent("  ") << document;
            reader->open_text(text.str(), false);
            args[json::string("Filename")] = json::value(name);
            args[json::string("Complete")] = json::value(true);
        } else {
            using S = Data::RuntimeSettings;
            std::shared_ptr<applog::file_sink> sink;
            if (Data::is_set(S::file_logger)) sink = S::get(S::file_logger);
            if (!sink) {
                APPLOG(log_level::error) << "RegConnection: cannot upload file (logger not set): " << name;
                reg_detail::delete_outbox_row(name);
                continue;
            }
            std::filesystem::path const path = sink->directory() / name;
            std::error_code ec;
            if (!std::filesystem::exists(path, ec)) {
                APPLOG(log_level::warning) << "RegConnection: cannot upload file (not found): " << name;
                reg_detail::delete_outbox_row(name);
                continue;
            }
            // A file that exists but cannot be read is dropped too: the chain always takes the first row,
            // so keeping it would stall the outbox on it.
            if (!std::filesystem::is_regular_file(path, ec) || !reader->open_file(path, true)) {
                APPLOG(log_level::warning) << "RegConnection: cannot upload file (cannot open): " << name;
                reg_detail::delete_outbox_row(name);
                continue;
            }
            args[json::string("Filename")] = json::value(name + ".gz");
            args[json::string("Complete")] = json::value(name != sink->current_file());
        }
        // The reply can only come after the call went out; the lock is not needed for sending.
        lock.unlock();
        call_async("startFileUpload", args,
                   file_upload_handler{shared_from_this(), token, json::value(), reader}, log_level::info);
        APPLOG(log_level::debug) << "RegConnection: startFileUpload call issued";
        return;
    }
}

void RegConnection::file_upload_handler::operator()(json::object const& reply) const {
    auto self = connection.lock();
    if (!self) {
        APPLOG(log_level::debug) << "RegConnection: object gone";
        return;
    }
    long long const code = reg_detail::member(reply, "code").get_safe<long long>(-1);
    if (code != 0) {
        std::string const error =
            reg_detail::member(reply, "error").get_safe<json::string>(json::string()).str();
        APPLOG(log_level::warning) << "RegConnection: file upload call failed (" << code << ") " << error;
        // A link that closes under an upload ends the chain and keeps the file queued: the next
        // connection sends it from the start. Refusals of the server drop it.
        if ((code == comm::exception::UNKNOWN_ERROR && error == "connection closed") || self->is_shutdown())
            return;
        std::unique_lock<std::mutex> lock(self->m_upload_mutex);
        reg_detail::delete_outbox_row(reader->name);
        self->next_upload(lock, token);
        return;
    }
    json::value const current = handle.is_null() ? reg_detail::member(reply, "data") : handle;
    if (current.is_null() || reader->eof()) {
        std::unique_lock<std::mutex> lock(self->m_upload_mutex);
        reg_detail::delete_outbox_row(reader->name);
        self->next_upload(lock, token);
        return;
    }
    json::object args;
    args[json::string("Handle")] = current;
    args[json::string("Data")] = json::value(reader->read_chunk());
    args[json::string("Complete")] = json::value(reader->eof());
    self->call_async("uploadFileChunk", args, file_upload_handler{connection, token, current, reader},
                     log_level::info);
    APPLOG(log_level::debug) << "RegConnection: uploadFileChunk call issued";
}

} // namespace Logic
