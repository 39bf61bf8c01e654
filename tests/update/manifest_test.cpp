/*
 * Exercises the signed manifest of a tool folder: a real folder is published and signed with a
 * test key, and the resulting JSON and signature are then verified, damaged or served over HTTP.
 * Verification takes no key as an argument, so a test puts a TrustedKey in scope before it expects
 * success, and that trust ends with the scope. Once a manifest is accepted, its entries are the
 * reference against which files on disk are compared by size and digest.
 */
#include "update/manifest.h"

#include "tests/support/servers.h"
#include "tests/update/signed_release.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace xq {
namespace {

using test::SigningKey;
using test::TempDir;

class Manifests : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(folder());
        // 100000 + 3 bytes give the size 100003 that the first test expects and whose digits the
        // tampering case looks up in the JSON.
        test::write_bytes(folder() + "/ffmpeg", std::string(100000, 'x') + "end");
        test::write_bytes(folder() + "/ffmpeg32", "thirty-two");
        test::publish(folder(), key);
    }
    std::string folder() const { return dir.utf8() + "/tool"; }
    std::string json() const { return test::read_bytes(folder() + "/index.json"); }
    std::string sig() const { return test::read_bytes(folder() + "/index.json.sig"); }

    // Must stay declared before key: members are initialised in declaration order, and the
    // initialiser of key uses dir.
    TempDir dir;
    SigningKey key = test::make_signing_key(dir);
};

TEST_F(Manifests, PublishedFolderVerifies)
{
    test::TrustedKey trust(key);
    std::string error;
    const auto m = verify_manifest(json(), sig(), &error);
    ASSERT_TRUE(m) << error;
    ASSERT_EQ(m->files.size(), 2u);
    const ManifestEntry* e = m->find("ffmpeg");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->size, 100003);
    // The openssl tool computes the digest a second time, so a mistake in the program's own
    // hashing cannot confirm itself. With -r the output begins with the 64 hex digits, which
    // substr cuts out below.
    const std::string openssl = test::run_checked(QStringLiteral("openssl"),
        { QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-r"),
            QString::fromStdString(folder() + "/ffmpeg") });
    EXPECT_EQ(e->sha256, openssl.substr(0, 64));
    EXPECT_EQ(sha256_of_file(folder() + "/ffmpeg"), e->sha256);
    EXPECT_TRUE(file_matches_entry(folder() + "/ffmpeg", *e, &error)) << error;
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(m->find("index.json"), nullptr); // the manifest does not list itself
}

TEST_F(Manifests, TamperedOrForeignManifestsAreRefused)
{
    const SigningKey foreign = test::make_signing_key(dir, "foreign");
    struct Case {
        const char* name;
        std::function<void(std::string& json, std::string& sig)> change;
        bool trust_test_key; // false: the built-in release key is in force
        const char* error;
    };
    // Turning 100003 into 200003 leaves valid JSON, so it is the signature that gives the change
    // away. A signature of 63 or 0 bytes already fails on its length, with a different message.
    const std::vector<Case> cases = {
        { "one byte of the JSON changed", [](std::string& j, std::string&) { j[j.find("100003")] = '2'; },
            true, "bad signature" },
        { "one bit of the signature changed", [](std::string&, std::string& s) { s[10] ^= 1; }, true,
            "bad signature" },
        { "signature cut short", [](std::string&, std::string& s) { s.pop_back(); }, true, "not 64 bytes" },
        { "no signature", [](std::string&, std::string& s) { s.clear(); }, true, "not 64 bytes" },
        { "signed by a foreign key",
            [&](std::string& j, std::string& s) { s = test::sign_bytes(dir, foreign, j); }, true,
            "bad signature" },
        { "test key not trusted by the built-in key", [](std::string&, std::string&) {}, false,
            "bad signature" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string j = json(), s = sig();
        c.change(j, s);
        // Lives for one pass of the loop, so the trust given to one row is gone before the next.
        // The last row relies on this to meet the built-in key.
        std::optional<test::TrustedKey> trust;
        if (c.trust_test_key) {
            trust.emplace(key);
        }
        std::string error;
        EXPECT_FALSE(verify_manifest(j, s, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST_F(Manifests, SignedButMalformedManifestsAreRefused)
{
    test::TrustedKey trust(key);
    const std::string digest(64, 'a');
    // The first three texts hold no list of files. Each of the others has one defect in its
    // entries: a path as name, a negative size, a digest in capitals, a missing digest or a name
    // given twice.
    const std::vector<std::string> texts = {
        "not json",
        "[]",
        "{\"files\":{}}",
        "{\"files\":[{\"name\":\"../ffmpeg\",\"size\":1,\"sha256\":\"" + digest + "\"}]}",
        "{\"files\":[{\"name\":\"..\",\"size\":1,\"sha256\":\"" + digest + "\"}]}",
        "{\"files\":[{\"name\":\"a\",\"size\":-1,\"sha256\":\"" + digest + "\"}]}",
        "{\"files\":[{\"name\":\"a\",\"size\":1,\"sha256\":\"" + std::string(64, 'A') + "\"}]}",
        "{\"files\":[{\"name\":\"a\",\"size\":1}]}",
        "{\"files\":[{\"name\":\"a\",\"size\":1,\"sha256\":\"" + digest
            + "\"},{\"name\":\"a\",\"size\":1,\"sha256\":\"" + digest + "\"}]}",
    };
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        std::string error;
        // Signing with the trusted key gets the text past the signature check, so the refusal has
        // to come from its content.
        EXPECT_FALSE(verify_manifest(t, test::sign_bytes(dir, key, t), &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST_F(Manifests, FileMustMatchItsEntry)
{
    test::TrustedKey trust(key);
    const auto m = verify_manifest(json(), sig());
    ASSERT_TRUE(m);
    const ManifestEntry entry = *m->find("ffmpeg32");
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    };
    // The entry stands for 10 bytes. "thirty-twO" has 10 as well, so the digest decides; the rows
    // with 11 and 9 bytes must be reported as a size difference.
    const std::vector<Case> cases = {
        { "same size, other bytes", "thirty-twO", "SHA-256" },
        { "one byte more", "thirty-two!", "size" },
        { "one byte less", "thirty-tw", "size" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_bytes(dir.utf8() + "/candidate", c.bytes);
        std::string error;
        EXPECT_FALSE(file_matches_entry(dir.utf8() + "/candidate", entry, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    std::string error;
    EXPECT_FALSE(file_matches_entry(dir.utf8() + "/missing", entry, &error));
    // A file that cannot be read yields an empty digest, which can never equal one of 64 digits.
    EXPECT_EQ(sha256_of_file(dir.utf8() + "/missing"), "");
}

TEST_F(Manifests, FetchedFromTheServer)
{
    test::TrustedKey trust(key);
    // The handlers hold references to these locals and to sig_missing. Locals are destroyed in
    // reverse order, so being declared before the server lets them outlive it.
    const std::string j = json(), s = sig();
    bool sig_missing = false;
    test::HttplibServer server;
    server->Get("/tool/index.json",
        [&](const httplib::Request&, httplib::Response& res) { res.set_content(j, "application/json"); });
    server->Get("/tool/index.json.sig", [&](const httplib::Request&, httplib::Response& res) {
        if (sig_missing) {
            res.status = 404;
            return;
        }
        res.set_content(s, "application/octet-stream");
    });
    server.start();
    std::string error;
    const auto m = fetch_manifest(server.url("/tool/index.json"), &error);
    ASSERT_TRUE(m) << error;
    EXPECT_NE(m->find("ffmpeg"), nullptr);

    sig_missing = true;
    // The JSON is still served here; the missing signature alone must make the fetch fail, and the
    // error has to carry the HTTP status.
    EXPECT_FALSE(fetch_manifest(server.url("/tool/index.json"), &error));
    EXPECT_NE(error.find("404"), std::string::npos) << error;

    EXPECT_FALSE(fetch_manifest("http://update.xq-mv.invalid/tool/index.json", &error));
    EXPECT_EQ(error, "host under .invalid is never looked up");
}

} // namespace
} // namespace xq
