#pragma once

// Shared pieces of the storage tests: a node and application context, the
// fixture key pairs, a scripted prompt, an in-memory secret store, temporary
// folders and a runner for Debian's sqlcipher shell.

#include "THBase64.h"
#include "crypto/RSA.h"
#include "events/ZLAppContext.h"
#include "storage/ZLKeyPairGenerator.h"
#include "storage/ZLPrompt.h"
#include "storage/ZLSecretStore.h"
#include "telehash/THTestContext.h"
#include "telehash/THWireVectors.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace ZLTest {

namespace fs = std::filesystem;

// A test's node and application context with a readable log.
struct App
{
    explicit App(std::uint64_t seed = 1)
        : node(seed)
        , app(*node)
    {
    }
    THTestContext node;
    ZLAppContext app;

    bool logged(std::string_view fragment) const { return node.log->contains(fragment); }
};

// The cs2a fixture key pairs A and B of the wire vectors (generating RSA
// 2048 keys is far too slow under the sanitizers).
inline std::optional<ZLKeyPair> fixtureKeyPair(const std::string& name)
{
    auto privateKey = THWireVectors::base64("/cs2a/" + name + "/privateKeyPkcs8");
    if (!privateKey) {
        return std::nullopt;
    }
    auto key = RSA::fromPrivateKey(*privateKey);
    if (!key) {
        return std::nullopt;
    }
    return ZLKeyPair { key->publicKeyDer(), key->privateKeyDer() };
}

// Hands out the fixture pairs in turn: A, B, A, ...
class FixtureKeyGenerator : public ZLKeyPairGenerator
{
public:
    std::optional<ZLKeyPair> generateKeyPair() override
    {
        ++calls;
        if (failing) {
            return std::nullopt;
        }
        return fixtureKeyPair(calls % 2 == 1 ? "A" : "B");
    }
    int calls = 0;
    bool failing = false;
};

// Answers with queued choices, then with each request's default; records
// every request.
class ScriptedPrompt : public ZLPrompt
{
public:
    std::size_t ask(const ZLPromptRequest& request) override
    {
        requests.push_back(request);
        if (!answers.empty()) {
            std::string answer = answers.front();
            answers.erase(answers.begin());
            for (std::size_t i = 0; i < request.buttons.size(); ++i) {
                if (request.buttons[i] == answer) {
                    return i;
                }
            }
        }
        return request.defaultButton;
    }
    bool asked(std::string_view message) const
    {
        for (const auto& request : requests) {
            if (request.message == message) {
                return true;
            }
        }
        return false;
    }
    std::vector<std::string> answers;
    std::vector<ZLPromptRequest> requests;
};

// A secret store in memory, with switchable failures.
class MemorySecretStore : public ZLSecretStore
{
public:
    Result fetch(const std::string& service, const std::string& account) override
    {
        if (fetchStatus != Status::Ok) {
            return { fetchStatus, "injected failure", std::nullopt };
        }
        auto found = items.find(service + "/" + account);
        if (found == items.end()) {
            return { Status::NotFound, "no keychain item", std::nullopt };
        }
        return { Status::Ok, {}, found->second };
    }
    Result save(const std::string& service, const std::string& account, const std::string& label,
        const std::string& secret) override
    {
        ++saves;
        if (saveStatus != Status::Ok) {
            return { saveStatus, "injected failure", std::nullopt };
        }
        items[service + "/" + account] = secret;
        labels[service + "/" + account] = label;
        return { Status::Ok, {}, std::nullopt };
    }
    Result remove(const std::string& service, const std::string& account) override
    {
        if (items.erase(service + "/" + account) == 0) {
            return { Status::NotFound, "no keychain item", std::nullopt };
        }
        return { Status::Ok, {}, std::nullopt };
    }

    std::map<std::string, std::string> items;
    std::map<std::string, std::string> labels;
    Status fetchStatus = Status::Ok;
    Status saveStatus = Status::Ok;
    int saves = 0;
};

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir
{
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "zolan-test-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_path = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(m_path, ec);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

inline void writeFile(const fs::path& path, std::string_view content)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Files in a folder (names only), for "nothing was lost" checks.
inline std::vector<std::string> fileNames(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct ShellResult
{
    int exitCode = -1;
    std::string output;
};

// Runs Debian's sqlcipher shell on `database` with `script` on its standard
// input; standard error is folded into the output.
inline ShellResult runSqlcipher(const fs::path& database, const std::string& script)
{
    TempDir scratch;
    fs::path input = scratch.path() / "script.sql";
    writeFile(input, script);
    std::string command = "sqlcipher -batch '" + database.string() + "' < '" + input.string() + "' 2>&1";
    ShellResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return result;
    }
    char buffer[4096];
    std::size_t read;
    while ((read = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, read);
    }
    int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace ZLTest
