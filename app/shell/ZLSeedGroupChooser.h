#pragma once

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
};
