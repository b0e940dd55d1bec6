#include "ZNKeyFile.h"

#include "THBase64.h"
#include "ZNDescription.h"
#include "cipher/THCipherSet2a.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string systemError(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

std::string folderOf(const std::string& path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

nlohmann::json ZNKeyFile::fileJson(const THCipherSet2a& keys)
{
    nlohmann::json file = ZNDescription::describe(keys);
    file["privateKeys"] = { { keys.identifier(), base64Encode(keys.rsaKeys().privateKeyDer()) } };
    return file;
}

bool ZNKeyFile::write(const std::string& path, const THCipherSet2a& keys, bool force, std::string& error)
{
    if (!keys.hasPrivateKey()) {
        error = "no private key to write";
        return false;
    }
    std::string text = fileJson(keys).dump(2) + "\n";

    // mkstemp creates the file with mode 0600; fchmod makes sure of it
    // whatever the umask or platform.
    std::string temp = folderOf(path) + "/.zolan-identity-XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
        error = systemError("cannot create a temporary file in", folderOf(path));
        return false;
    }
    temp = name.data();
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    if (!ok) {
        error = systemError("cannot write", temp);
    }
    if (::close(fd) != 0 && ok) {
        error = systemError("cannot write", temp);
        ok = false;
    }
    if (ok) {
        if (force) {
            // rename replaces atomically: readers see the old or the new key.
            if (::rename(temp.c_str(), path.c_str()) != 0) {
                error = systemError("cannot move the new identity to", path);
                ok = false;
            }
        } else if (::link(temp.c_str(), path.c_str()) != 0) {
            // link refuses an existing target atomically, unlike a check
            // before rename.
            error = errno == EEXIST ? path + " exists already (use --force to replace it)"
                                    : systemError("cannot create", path);
            ok = false;
        }
    }
    ::unlink(temp.c_str()); // after rename it is gone already; harmless
    if (ok) {
        if (int dir = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }
    return ok;
}

std::shared_ptr<THCipherSet2a> ZNKeyFile::read(const std::string& path, std::string& error, std::string& warning)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = systemError("cannot open", path);
        return nullptr;
    }
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        error = path + " is not a regular file";
        return nullptr;
    }
    if (info.st_size > kMaxFileBytes) {
        ::close(fd);
        error = path + " is too large for an identity file";
        return nullptr;
    }
    if ((info.st_mode & 077) != 0) {
        warning = path + " can be read by other users; it holds a private key (chmod 600 it)";
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ::close(fd);
            error = systemError("cannot read", path);
            return nullptr;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (static_cast<long>(text.size()) > kMaxFileBytes) {
            ::close(fd);
            error = path + " is too large for an identity file";
            return nullptr;
        }
    }
    ::close(fd);

    auto file = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (file.is_discarded() || !file.is_object()) {
        error = path + " is not a JSON object";
        return nullptr;
    }
    auto privateKeys = file.find("privateKeys");
    if (privateKeys == file.end() || !privateKeys->is_object() || !privateKeys->contains("2a")
        || !(*privateKeys)["2a"].is_string()) {
        error = path + " has no \"privateKeys\".2a text";
        return nullptr;
    }
    auto der = base64Decode((*privateKeys)["2a"].get<std::string>());
    if (!der) {
        error = path + ": \"privateKeys\".2a is not valid Base64";
        return nullptr;
    }
    auto rsa = RSA::fromPrivateKey(*der);
    if (!rsa) {
        error = path + ": \"privateKeys\".2a is not a valid PKCS #8 RSA private key";
        return nullptr;
    }
    auto keys = std::make_shared<THCipherSet2a>(std::move(*rsa));
    // The description kept beside the key must be this key's, or whoever
    // copied it into a seed file would list a node that cannot answer.
    nlohmann::json expected = ZNDescription::describe(*keys);
    for (const char* member : { "hashname", "parts", "keys" }) {
        if (auto it = file.find(member); it != file.end() && *it != expected[member]) {
            error = path + ": \"" + member + "\" does not match the private key";
            return nullptr;
        }
    }
    return keys;
}
