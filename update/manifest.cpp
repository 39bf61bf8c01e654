/*
 * Fetches files with detached Ed25519 signatures and checks local files against a signed manifest.
 * A download and its ".sig" companion are fetched separately, the signature is verified over the
 * exact bytes received, and only then is the JSON turned into entries of name, size and SHA-256.
 * Those entries are later compared with a file, by path or by open descriptor. The release key is
 * the one piece of shared state and sits behind a mutex. Failures come back as an empty optional,
 * false or an empty digest, and many also fill the optional error text.
 */
#include "update/manifest.h"

#include "base/deployment.h"
#include "base/job.h"
#include "fs/file_ops.h"
#include "web/curl_transfer.h"
#include "web/http_exchange.h"
#include "web/segmented_downloader.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <chrono>
#include <mutex>
#include <vector>

namespace xq {
namespace {

// 1 MiB (1,048,576 bytes), the body limit for everything fetch_small gets: manifests, other signed
// files and signatures.
constexpr size_t kMaxManifestSize = 1 << 20;

std::mutex g_key_mutex;
// Empty means no override, so the deployment key applies.
std::string g_key_override; // guarded by g_key_mutex

std::string to_hex(const unsigned char* data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s(n * 2, '0');
    for (size_t i = 0; i < n; ++i) {
        // The high half of the byte comes first: 0xaf gives 10 and 15, written as "af".
        s[2 * i] = digits[data[i] >> 4];
        s[2 * i + 1] = digits[data[i] & 15];
    }
    return s;
}

bool plain_file_name(const std::string& name)
{
    // The explicit length 3 makes the NUL part of the searched set; without it the literal would
    // end there and only the two slashes would be refused. A name that passes stays within the
    // directory it is joined to.
    return !name.empty() && name != "." && name != ".."
        && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool lower_hex_digest(const std::string& s)
{
    // Upper case is refused because digests are later compared as text with the output of to_hex,
    // which writes lower case.
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The text of an error number, safe on any thread (checks run on the downloads' threads).
std::string errno_text(int code)
{
    char buffer[256] = {};
    return ::strerror_r(code, buffer, sizeof buffer); // the GNU form returns the text
}

void set_error(std::string* error, std::string text)
{
    if (error) {
        *error = std::move(text);
    }
}

// GETs a small file; nothing unless the server answers 200 with it in full. Redirects are
// not followed: the update server names its files where they are.
std::optional<std::string> fetch_small(const std::string& url, std::string* error)
{
    if (url_host_is_reserved_invalid(url)) {
        set_error(error, "host under .invalid is never looked up");
        return std::nullopt;
    }
    if (!curl_ready()) {
        set_error(error, "libcurl cannot make a request");
        return std::nullopt;
    }
    CurlTransfer transfer;
    Exchange x;
    x.url = url;
    // "identity" asks for the file without compression, since the signature is checked over the
    // body bytes as received.
    x.headers = { { "Accept", "Accept: */*" }, { "Accept-Encoding", "Accept-Encoding: identity" } };
    x.follow_redirects = false;
    x.connect_timeout = std::chrono::milliseconds(10000);
    x.total_timeout = std::chrono::milliseconds(30000);
    x.max_body = kMaxManifestSize;
    CURLcode rc = CURLE_OK;
    if (!transfer.valid() || (send_exchange(transfer, x, &rc) && rc == CURLE_OK)) {
        set_error(error, "libcurl cannot make a request");
        return std::nullopt;
    }
    if (rc != CURLE_OK) {
        set_error(error, url + ": " + transfer.error_text(rc));
        return std::nullopt;
    }
    const long status = transfer.response_code();
    // Other success codes such as 204 or 206 are refused too, and an unfollowed redirect ends here
    // as well.
    if (status != 200) {
        set_error(error, url + ": HTTP status " + std::to_string(status));
        return std::nullopt;
    }
    return std::move(transfer.body());
}

} // namespace

const ManifestEntry* Manifest::find(std::string_view name) const
{
    for (const ManifestEntry& e : files) {
        if (e.name == name) {
            // The pointer leads into `files`, so it is valid only while the manifest lives and the
            // vector is not changed.
            return &e;
        }
    }
    return nullptr;
}

void set_release_public_key(std::string_view raw_key)
{
    std::lock_guard lock(g_key_mutex);
    // The length is not checked here; a key of the wrong size shows up in verify_signature as
    // "release key unusable". Passing an empty key brings the deployment key back.
    g_key_override = std::string(raw_key);
}

std::string release_public_key()
{
    std::lock_guard lock(g_key_mutex);
    if (!g_key_override.empty()) {
        return g_key_override;
    }
    // The length is taken from sizeof and not from a terminator, so a zero byte inside the key
    // does not cut it short.
    return std::string(
        reinterpret_cast<const char*>(deployment::kReleasePublicKey), sizeof deployment::kReleasePublicKey);
}

bool verify_signature(std::string_view bytes, std::string_view signature, std::string* error)
{
    const std::string key = release_public_key();
    if (signature.size() != 64) {
        set_error(error, "signature is not 64 bytes");
        return false;
    }
    // Both OpenSSL objects are held by unique_ptr, so each early return below frees them.
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(
        EVP_PKEY_new_raw_public_key(
            EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 hashes internally, so the digest argument must be null, and the message has to go
    // through the one-shot EVP_DigestVerify instead of update calls.
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        set_error(error, "release key unusable");
        return false;
    }
    // Compared with 1 because OpenSSL reports a wrong signature as 0 and other errors possibly as
    // a negative value.
    if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
            signature.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())
        != 1) {
        set_error(error, "bad signature");
        return false;
    }
    return true;
}

std::optional<Manifest> verify_manifest(
    std::string_view bytes, std::string_view signature, std::string* error)
{
    if (!verify_signature(bytes, signature, error)) {
        return std::nullopt;
    }
    // Signed by the release key: only now is the text parsed.
    const auto doc = nlohmann::ordered_json::parse(bytes.begin(), bytes.end(), nullptr, false);
    // With exceptions turned off, a syntax error gives a discarded value. contains() has to come
    // before doc["files"], because reading a missing key of a const object is undefined.
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("files") || !doc["files"].is_array()) {
        set_error(error, "manifest is not a files list");
        return std::nullopt;
    }
    Manifest manifest;
    for (const auto& item : doc["files"]) {
        if (!item.is_object() || !item.contains("name") || !item["name"].is_string() || !item.contains("size")
            || !item["size"].is_number_integer() || !item.contains("sha256") || !item["sha256"].is_string()) {
            set_error(error, "malformed manifest entry");
            // One bad entry rejects the whole manifest, so callers never work with a partial list.
            return std::nullopt;
        }
        ManifestEntry e { item["name"].get<std::string>(), item["size"].get<std::int64_t>(),
            item["sha256"].get<std::string>() };
        // The sign check also catches oversized numbers: 9223372036854775808 is read as unsigned
        // and turns negative as int64. The find() call refuses a second entry of the same name,
        // which would make lookups ambiguous.
        if (!plain_file_name(e.name) || e.size < 0 || !lower_hex_digest(e.sha256) || manifest.find(e.name)) {
            set_error(error, "malformed manifest entry");
            return std::nullopt;
        }
        manifest.files.push_back(std::move(e));
    }
    return manifest;
}

std::optional<std::string> fetch_signed(const std::string& url, std::string* error)
{
    auto bytes = fetch_small(url, error);
    if (!bytes) {
        return std::nullopt;
    }
    const auto signature = fetch_small(url + ".sig", error);
    if (!signature || !verify_signature(*bytes, *signature, error)) {
        return std::nullopt;
    }
    // The bytes are handed out only after the signature has matched.
    return bytes;
}

std::optional<Manifest> fetch_manifest(const std::string& url, std::string* error)
{
    const auto bytes = fetch_small(url, error);
    if (!bytes) {
        return std::nullopt;
    }
    const auto signature = fetch_small(url + ".sig", error);
    if (!signature) {
        return std::nullopt;
    }
    // The signature is verified inside verify_manifest, so both parts are passed on unchecked from
    // here.
    return verify_manifest(*bytes, *signature, error);
}

std::string sha256_hex(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr) != 1) {
        return {};
    }
    return to_hex(digest, n);
}

namespace {
// SHA-256 of what `fd` holds from its start; "" when it cannot be read.
std::string sha256_of_descriptor(int fd)
{
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    std::vector<char> buffer(1 << 20);
    off_t at = 0;
    while (ok) {
        // pread takes its own offset, so hashing begins at byte 0 and leaves the descriptor's
        // position where the caller had it. It needs a seekable file; on a pipe it fails and the
        // digest is "".
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Zero is the end of the file and a negative count a read error. A 2.5 MiB file
            // normally takes reads of 1, 1 and 0.5 MiB and then one of 0.
            ok = n == 0;
            break;
        }
        at += n;
        ok = EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) == 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
        return {};
    }
    return to_hex(digest, len);
}
} // namespace

std::string sha256_of_file(const std::string& path)
{
    // Failure to open gives the same "" as failure to read, so callers cannot tell the two apart.
    const int fd = ::open(fs_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::string digest = sha256_of_descriptor(fd);
    ::close(fd);
    return digest;
}

bool descriptor_matches_entry(int fd, const ManifestEntry& entry, std::string* error)
{
    // The cheap checks come first, so a wrong type or size is reported without reading the
    // contents. The descriptor stays open and belongs to the caller, who can go on using the very
    // file that was checked.
    struct stat st { };
    if (::fstat(fd, &st) != 0) {
        set_error(error, std::string("cannot read the file: ") + errno_text(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        set_error(error, "not a regular file");
        return false;
    }
    if (st.st_size != entry.size) {
        set_error(error,
            "size " + std::to_string(st.st_size) + " where the manifest says " + std::to_string(entry.size));
        return false;
    }
    // A read error yields "" and is therefore reported as a mismatch too, since an entry from
    // verify_manifest has 64 digits.
    if (sha256_of_descriptor(fd) != entry.sha256) {
        set_error(error, "SHA-256 does not match the manifest");
        return false;
    }
    return true;
}

bool file_matches_entry(const std::string& path, const ManifestEntry& entry, std::string* error)
{
    const int fd = ::open(fs_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // errno is read right after the failed open, before another call can overwrite it.
        set_error(error, std::string("cannot read the file: ") + errno_text(errno));
        return false;
    }
    const bool ok = descriptor_matches_entry(fd, entry, error);
    ::close(fd);
    return ok;
}

} // namespace xq
