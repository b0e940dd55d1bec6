#pragma once

#include "shell/ZLSeedGroupChooser.h"

class QWidget;

// The seed group chooser of the desktop: a modal window listing the
// installed groups, or, when there is none, one that makes the user's own
// group from a pasted seed description.
class ZLSeedGroupDialog : public ZLSeedGroupChooser
{
public:
    explicit ZLSeedGroupDialog(QWidget* parent = nullptr);
    std::optional<std::string> chooseSeedGroup(const std::vector<std::string>& groups, std::string& refusal) override;
    std::optional<std::string> createSeedGroup(const std::filesystem::path& ownSeedsFolder) override;

private:
    QWidget* m_parent;
};
