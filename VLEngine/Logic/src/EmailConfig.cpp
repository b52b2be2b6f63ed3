/*
 * Stores and returns the e-mail account settings in the user database, with the password encrypted
 * under a key kept in a separate file. On the way in, set seals the password with AES-256-GCM,
 * creating the key file on first use, and writes the resulting text beside provider and username.
 * On the way out, get reads the three values and opens the sealed text again; if it cannot be
 * opened, a warning is logged and the password is null. A mutex orders access to the key file
 * between threads. The e-mail usage totals are read from the same configuration.
 */
#include "EmailConfig.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/RuntimeSettings.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "applog/logger.hpp"
#include "dba/transaction.hpp"
#include "json/encode.hpp"
#include "json/json_decoder.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace Logic::email_config {

using applog::log_level;
namespace keys = Data::User::ConfigKeys;

namespace {

// The sizes of an AES-256 key, a GCM nonce and a full GCM tag. The last two also fix the layout of
// stored values, so changing them makes existing ones unreadable.
constexpr std::size_t key_size = 32;
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;
using key_bytes = std::array<unsigned char, key_size>;

// Creation and first reads of the key file, one thread at a time.
std::mutex key_mutex;

// getrandom may return fewer bytes than asked or be interrupted by a signal, so it is repeated
// until the buffer is full.
void random_fill(unsigned char* out, std::size_t n) {
    while (n > 0) {
        ssize_t const got = ::getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("no random bytes for the e-mail key");
        }
        out += got;
        n -= static_cast<std::size_t>(got);
    }
}

// The key of the file, when it holds exactly one; narrows a wider mode found.
std::optional<key_bytes> read_key(std::filesystem::path const& file) {
    // O_NOFOLLOW makes the open fail on a symbolic link, which then counts as having no key.
    int const fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
    key_bytes key{};
    unsigned char extra = 0;
    ssize_t const got = ::read(fd, key.data(), key.size());
    // The extra read detects a file that is too long: with 33 bytes, the first read gets 32 and
    // this one gets 1, so the key is refused. A file of 31 bytes already fails on the first count.
    ssize_t const more = got == static_cast<ssize_t>(key.size()) ? ::read(fd, &extra, 1) : 0;
    ::close(fd);
    if (got != static_cast<ssize_t>(key.size()) || more != 0) return std::nullopt;
    return key;
}

// The key, made on first use: written whole into a private temporary file, then linked into place, so
// that no reader ever sees a part of one and an existing key is never replaced.
key_bytes writing_key() {
    std::lock_guard<std::mutex> lock(key_mutex);
    std::filesystem::path const file = key_file();
    // symlink_status does not follow links, so even a dangling link counts as an existing file. A
    // file that is there but unusable raises an error instead of being replaced, because a new key
    // could not open passwords sealed with the old one.
    if (std::filesystem::exists(std::filesystem::symlink_status(file))) {
        if (auto key = read_key(file)) return *key;
        throw std::runtime_error("the e-mail key file is damaged");
    }
    key_bytes key{};
    random_fill(key.data(), key.size());
    std::filesystem::path const temporary = file.string() + ".new";
    ::unlink(temporary.c_str());
    // O_EXCL insists on a new file, which is why a leftover temporary is removed first.
    int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::runtime_error("cannot create the e-mail key file");
    bool const written =
        ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
    ::close(fd);
    // link fails when the name already exists, whereas a rename would silently replace the key
    // another process had put there. The bytes are synced to disk before the name appears.
    bool const linked = written && ::link(temporary.c_str(), file.c_str()) == 0;
    ::unlink(temporary.c_str());
    if (!linked) throw std::runtime_error("cannot write the e-mail key file");
    return key;
}

// Unlike writing_key it never creates a key, since a fresh one could not open an existing value.
// It waits on the same mutex while another thread creates the file.
std::optional<key_bytes> reading_key() {
    std::lock_guard<std::mutex> lock(key_mutex);
    return read_key(key_file());
}

using cipher_ctx = std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)>;

cipher_ctx new_ctx() {
    cipher_ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) throw std::runtime_error("EVP_CIPHER_CTX_new failed");
    return ctx;
}

// Logs the name of the setting and the reason, but not the value.
void warn_unreadable(char const* why) {
    APPLOG(log_level::warning) << "emailGetConfig: the value of " << keys::email_password
                               << " cannot be read (" << why << ")";
}

} // namespace

std::filesystem::path key_file() {
    return Data::RuntimeSettings::get(Data::RuntimeSettings::user_directory) / key_file_name;
}

// The sealed bytes are nonce, ciphertext and tag in that order, turned into text behind
// sealed_prefix. GCM keeps the length, so a JSON text of 5 bytes gives 12 + 5 + 16 = 33 bytes with
// the tag at offset 17. Encoding as JSON first lets open_sealed restore the value with its type.
std::string seal(json::value const& value) {
    key_bytes const key = writing_key();
    std::string const plain = json::encode_json(value).str();
    std::string out(nonce_size + plain.size() + tag_size, '\0');
    auto* const bytes = reinterpret_cast<unsigned char*>(out.data());
    // Each call draws a new nonce, because GCM loses its protection when a nonce is used twice
    // with the same key.
    random_fill(bytes, nonce_size);
    cipher_ctx ctx = new_ctx();
    int n = 0;
    int tail = 0;
    bool const ok =
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size), nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes) == 1 &&
        EVP_EncryptUpdate(ctx.get(), bytes + nonce_size, &n,
                          reinterpret_cast<unsigned char const*>(plain.data()),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), bytes + nonce_size + n, &tail) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size),
                            bytes + nonce_size + plain.size()) == 1;
    if (!ok || static_cast<std::size_t>(n + tail) != plain.size())
        throw std::runtime_error("e-mail password sealing failed");
    return sealed_prefix + std::string(json::value(stdx::binary(out.data(), out.size())).to_string());
}

json::value open_sealed(std::string const& text) {
    std::string const prefix = sealed_prefix;
    // A text without the prefix is not sealed and is returned unchanged as the password.
    if (text.compare(0, prefix.size(), prefix) != 0) return json::value(text);
    stdx::binary sealed;
    try {
        sealed = json::value(text.substr(prefix.size())).to_binary();
    } catch (std::exception const&) {
        warn_unreadable("damaged text");
        return json::value();
    }
    // Without this check the subtraction for length below would wrap around on values shorter than
    // 28 bytes.
    if (sealed.size() < nonce_size + tag_size) {
        warn_unreadable("damaged text");
        return json::value();
    }
    std::optional<key_bytes> const key = reading_key();
    if (!key) {
        warn_unreadable("no usable key file");
        return json::value();
    }
    auto const* const bytes = reinterpret_cast<unsigned char const*>(sealed.data());
    std::size_t const length = sealed.size() - nonce_size - tag_size;
    std::string plain(length, '\0');
    cipher_ctx ctx = new_ctx();
    int n = 0;
    int tail = 0;
    std::array<unsigned char, tag_size> tag{};
    // The tag is copied because EVP_CIPHER_CTX_ctrl takes a pointer to non-const data.
    std::copy(bytes + nonce_size + length, bytes + sealed.size(), tag.begin());
    // The tag must be set before EVP_DecryptFinal_ex, which checks it. Until that succeeds the
    // decrypted bytes are unverified, so plain is not used when any step fails.
    bool const ok =
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size), nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), bytes) == 1 &&
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n, bytes + nonce_size,
                          static_cast<int>(length)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &tail) == 1;
    if (!ok) {
        warn_unreadable("the key does not open it");
        return json::value();
    }
    try {
        return json::decode_json(plain);
    } catch (std::exception const&) {
        warn_unreadable("damaged text");
        return json::value();
    }
}

void set(json::object const& args) {
    auto const value = [&](char const* key) {
        auto const it = args.find(json::string(key));
        return it == args.end() ? json::value() : it->second;
    };
    json::value const password = value("Password");
    // Sealing comes before the transaction, so a key file error leaves the stored settings
    // untouched. A null or absent password is stored as null and needs no key.
    json::value const stored = password.is_null() ? json::value() : json::value(seal(password));
    auto const udb = Data::UserDB::get();
    dba::unique_transaction t(*udb);
    Data::User::Config config(*udb);
    config.setValue(keys::email_provider, value("Provider"));
    config.setValue(keys::email_username, value("Username"));
    config.setValue(keys::email_password, stored);
    t.commit();
}

json::object get() {
    json::value provider, username, password;
    {
        auto const udb = Data::UserDB::get();
        dba::shared_transaction t(*udb);
        Data::User::Config config(*udb);
        provider = config.getValue(keys::email_provider, json::value());
        username = config.getValue(keys::email_username, json::value());
        password = config.getValue(keys::email_password, json::value());
    }
    // Opened after the transaction has ended, so it is not held during file access and decryption.
    // A stored null skips this step and is returned as null.
    if (password.is_type<json::string>()) password = open_sealed(password.get<json::string>().str());
    json::object reply;
    reply[json::string("Provider")] = provider;
    reply[json::string("Username")] = username;
    reply[json::string("Password")] = password;
    return reply;
}

// Only reads the totals; one that has not been stored is reported as null.
json::object sent() {
    auto const udb = Data::UserDB::get();
    dba::shared_transaction t(*udb);
    Data::User::Config config(*udb);
    json::object reply;
    reply[json::string("total_email")] = config.getValue(keys::usage_email_total, json::value());
    reply[json::string("total_photo")] = config.getValue(keys::usage_email_photos_total, json::value());
    return reply;
}

} // namespace Logic::email_config
