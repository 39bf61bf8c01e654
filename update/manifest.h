#pragma once
// Signed manifests: what the program may install from the update server.
//
// A manifest is a JSON file on the update server, {"files":[{"name":..,"size":..,"sha256":..}]},
// with a detached Ed25519 signature at its address + ".sig": the raw 64 bytes, made over the
// exact bytes of the JSON file. The signature is checked against the release public key
// compiled into the program before the JSON is parsed; a file is installed only when its
// size and SHA-256 match its entry. scripts/publish writes both files for a folder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xq {

struct ManifestEntry {
    std::string name; // a plain file name
    std::int64_t size = 0;
    std::string sha256; // 64 lower-case hex digits
};

struct Manifest {
    std::vector<ManifestEntry> files;
    // The entry of that name, or nullptr.
    const ManifestEntry* find(std::string_view name) const;
};

// True when `signature` is the release key's Ed25519 signature over exactly `bytes`.
bool verify_signature(std::string_view bytes, std::string_view signature, std::string* error = nullptr);
// Fetches `url` and `url` + ".sig" and checks the signature; the exact bytes fetched, or nothing.
// For signed files of another layout than the files list (the program's release manifest).
std::optional<std::string> fetch_signed(const std::string& url, std::string* error = nullptr);

// Verifies `signature` over `bytes` with the release public key, then parses the entries.
// Nothing when the signature or the JSON is bad; `error` then says why.
std::optional<Manifest> verify_manifest(
    std::string_view bytes, std::string_view signature, std::string* error = nullptr);

// Fetches `url` and `url` + ".sig" from the update server and verifies them. A stop of the
// calling job ends the transfer.
std::optional<Manifest> fetch_manifest(const std::string& url, std::string* error = nullptr);

// True when the file (local text path) has the entry's size and SHA-256.
bool file_matches_entry(const std::string& path, const ManifestEntry& entry, std::string* error = nullptr);
// The same for an open file, which must be a regular one: what is checked is exactly what the
// caller then installs, whatever happens to its name meanwhile.
bool descriptor_matches_entry(int fd, const ManifestEntry& entry, std::string* error = nullptr);

// SHA-256 as 64 lower-case hex digits; of a file (local text path) "" when it cannot be read.
std::string sha256_hex(std::string_view bytes);
std::string sha256_of_file(const std::string& path);

// The release public key: 32 raw Ed25519 bytes. Tests put a key of their own in place; the
// program only ever uses the built-in one. An empty key goes back to the built-in one.
void set_release_public_key(std::string_view raw_key);
std::string release_public_key();

} // namespace xq
