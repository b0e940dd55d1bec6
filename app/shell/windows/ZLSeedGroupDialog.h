#pragma once

#include "shell/ZLSeedGroupChooser.h"

class QWidget;

// The seed group chooser of the desktop: a modal window listing the
// installed groups.
class ZLSeedGroupDialog : public ZLSeedGroupChooser
{
public:
    explicit ZLSeedGroupDialog(QWidget* parent = nullptr);
    std::optional<std::string> chooseSeedGroup(const std::vector<std::string>& groups, std::string& refusal) override;

private:
    QWidget* m_parent;
};
