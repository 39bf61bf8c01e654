#pragma once
// Release signing for tests: an Ed25519 key pair made at test time, scripts/publish run on a
// folder, and the library's release key swapped for the test key while a scope lives.

#include "tests/support/child_program.h"
#include "tests/support/test_support.h"
#include "update/manifest.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <QStringList>

#include <stdexcept>
#include <string>
#include <vector>

namespace xq::test {

// Runs a program; returns its standard output, throws when it fails. Started with the test
// kit's ChildProgram (not QProcess), so that the thread sanitizer can follow it.
inline std::string run_checked(const QString& program, const QStringList& args)
{
    QString path = program;
    if (!program.contains(QLatin1Char('/'))) {
        // The system's tools, whatever the test has done to PATH.
        path = QStandardPaths::findExecutable(program,
            { QStringLiteral("/usr/local/bin"), QStringLiteral("/usr/bin"), QStringLiteral("/bin") });
    }
    std::vector<std::string> argv { path.toStdString() };
    for (const QString& arg : args) {
        argv.push_back(arg.toStdString());
    }
    ChildProgram p(argv, { "PATH=/usr/local/bin:/usr/bin:/bin" }, ChildProgram::Output::captured);
    if (!p.started() || p.wait(std::chrono::seconds(60)) != 0) {
        throw std::runtime_error(program.toStdString() + " failed: " + p.output());
    }
    return p.output();
}

struct SigningKey {
    std::string pem; // UTF-8 path of the private key
    std::string raw_public; // 32 bytes
};

inline SigningKey make_signing_key(const TempDir& dir, const std::string& name = "release")
{
    SigningKey key { dir.utf8() + "/" + name + ".pem", {} };
    run_checked(QStringLiteral("openssl"),
        { QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("ed25519"),
            QStringLiteral("-out"), QString::fromStdString(key.pem) });
    const std::string der = dir.utf8() + "/" + name + ".pub.der";
    run_checked(QStringLiteral("openssl"),
        { QStringLiteral("pkey"), QStringLiteral("-in"), QString::fromStdString(key.pem),
            QStringLiteral("-pubout"), QStringLiteral("-outform"), QStringLiteral("DER"),
            QStringLiteral("-out"), QString::fromStdString(der) });
    const std::string bytes = read_bytes(der);
    key.raw_public = bytes.substr(bytes.size() - 32);
    return key;
}

// scripts/publish of the source tree, wherever the build folder is.
inline QString publish_script()
{
    return QString::fromUtf8(XQ_SOURCE_DIR "/scripts/publish");
}

inline void publish(const std::string& folder, const SigningKey& key)
{
    run_checked(publish_script(), { QString::fromStdString(folder), QString::fromStdString(key.pem) });
}

// Signs arbitrary bytes the way scripts/publish does; returns the raw signature.
inline std::string sign_bytes(const TempDir& dir, const SigningKey& key, const std::string& bytes)
{
    const std::string in = dir.utf8() + "/to_sign", out = dir.utf8() + "/to_sign.sig";
    write_bytes(in, bytes);
    run_checked(QStringLiteral("openssl"),
        { QStringLiteral("pkeyutl"), QStringLiteral("-sign"), QStringLiteral("-rawin"),
            QStringLiteral("-inkey"), QString::fromStdString(key.pem), QStringLiteral("-in"),
            QString::fromStdString(in), QStringLiteral("-out"), QString::fromStdString(out) });
    return read_bytes(out);
}

// The library trusts `key` while the scope lives.
class TrustedKey {
public:
    explicit TrustedKey(const SigningKey& key) { set_release_public_key(key.raw_public); }
    ~TrustedKey() { set_release_public_key(""); }
    TrustedKey(const TrustedKey&) = delete;
    TrustedKey& operator=(const TrustedKey&) = delete;
};

} // namespace xq::test
