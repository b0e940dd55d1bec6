#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Asks which seed group to use when several are installed and none is
// stored: the selection window on a desktop, a refusal in a headless device
// (which is told the group on its command line instead).
class ZLSeedGroupChooser
{
public:
    virtual ~ZLSeedGroupChooser() = default;
    // One of `groups`, or nothing with `refusal` saying what to do instead.
    virtual std::optional<std::string> chooseSeedGroup(const std::vector<std::string>& groups, std::string& refusal)
        = 0;
    // No group is installed at all. A desktop lets the user make a group of
    // their own in `ownSeedsFolder` (files as the installed groups) and
    // returns its name; nothing goes on without seeds, as a headless device
    // does, where seeds come from its command line.
    virtual std::optional<std::string> createSeedGroup(const std::filesystem::path& ownSeedsFolder)
    {
        (void)ownSeedsFolder;
        return std::nullopt;
    }
};
