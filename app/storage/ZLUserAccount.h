#pragma once

#include <filesystem>
#include <string>

// What the system knows of the user, standing in for an address-book card:
// the login name, the full name from the passwd entry's GECOS field and the
// conventional picture file (~/.face).
struct ZLUserAccount
{
    std::string loginName;
    std::string fullName;
    std::filesystem::path pictureFile;

    // The account of the process's user.
    static ZLUserAccount current();
    // The full name split at its first space ("Ada King Lovelace" gives
    // "Ada" and "King Lovelace"); a single word is all first name.
    std::string firstName() const;
    std::string lastName() const;
};
