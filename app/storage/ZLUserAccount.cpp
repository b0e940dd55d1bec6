/*
 * Reads the process user's passwd entry into an account and splits the full name on demand;
 * whatever the entry lacks stays empty.
 */
#include "ZLUserAccount.h"

#include <pwd.h>
#include <unistd.h>
#include <vector>

ZLUserAccount ZLUserAccount::current()
{
    ZLUserAccount account;
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* result = nullptr;
    // A zero return with a null result means no matching entry. On success the strings point into
    // buffer, hence the copies below.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result) {
        return account;
    }
    if (result->pw_name) {
        account.loginName = result->pw_name;
    }
    if (result->pw_gecos) {
        // GECOS is "Full Name,Room,Work phone,Home phone,Other".
        std::string gecos = result->pw_gecos;
        account.fullName = gecos.substr(0, gecos.find(','));
    }
    if (result->pw_dir && result->pw_dir[0] == '/') {
        account.pictureFile = std::filesystem::path(result->pw_dir) / ".face";
    }
    return account;
}

std::string ZLUserAccount::firstName() const
{
    return fullName.substr(0, fullName.find(' '));
}

std::string ZLUserAccount::lastName() const
{
    // The npos check matters: npos + 1 wraps to 0, which would return a single-word name as the
    // last name too.
    auto space = fullName.find(' ');
    return space == std::string::npos ? std::string() : fullName.substr(space + 1);
}
